/*
 * Puts one path check in front of create and update: the helper yields a refusal, which is
 * returned at once, or nothing, and then the request is forwarded.
 */
#include "temporal-service/service/recipe_guard.h"

#include <optional>
#include <string>

namespace drelk::access {

namespace {

// The refusal of a request whose recipe path lies outside the directories.
std::optional<api::JobResponse> refusal(const api::JobRequest& req, const RecipeDirs& dirs) {
    // Without restricted directories or without a path there is nothing to resolve, so
    // CheckRecipePath is not called.
    if (!dirs.Restricted() || req.RecipePath.empty()) return std::nullopt;
    auto inside = CheckRecipePath(req.RecipePath, dirs);
    if (inside) return std::nullopt;
    return api::JobResponse{.Success = false, .Message = "Invalid recipe path: " + inside.error().text()};
}

}  // namespace

api::JobResponse RecipeGuard::createSchedule(const api::JobRequest& req) {
    if (auto refused = refusal(req, dirs_)) return std::move(*refused);
    return inner_.createSchedule(req);
}

api::JobResponse RecipeGuard::updateSchedule(const api::JobRequest& req) {
    if (auto refused = refusal(req, dirs_)) return std::move(*refused);
    return inner_.updateSchedule(req);
}

}  // namespace drelk::access
