#include "temporal-service/service/recipe_guard.h"

#include <string>

namespace drelk::access {

namespace {

// Whether the request's recipe path, if it has one, lies inside the directories;
// else the refusal.
platform::Result<void> allowed(const api::JobRequest& req, const RecipeDirs& dirs) {
    if (!dirs.Restricted() || req.RecipePath.empty()) return {};
    auto inside = CheckRecipePath(req.RecipePath, dirs);
    if (inside) return {};
    return platform::InvalidArgumentError("Invalid recipe path: " + inside.error().text());
}

}  // namespace

api::ActionResult RecipeGuard::createSchedule(const api::JobRequest& req) {
    if (auto ok = allowed(req, dirs_); !ok) return platform::fail(std::move(ok.error()));
    return inner_.createSchedule(req);
}

api::ActionResult RecipeGuard::updateSchedule(const api::JobRequest& req) {
    if (auto ok = allowed(req, dirs_); !ok) return platform::fail(std::move(ok.error()));
    return inner_.updateSchedule(req);
}

}  // namespace drelk::access
