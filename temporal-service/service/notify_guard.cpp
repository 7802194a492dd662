/*
 * Looks up each name in a request's notify before a create or update is forwarded, through one
 * helper that yields either the refusal to send back or nothing, in which case the request goes on
 * as it came.
 */
#include "temporal-service/service/notify_guard.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/json/escape.h"

namespace drelk::notify {

namespace {

std::optional<api::JobResponse> refusal(const api::JobRequest& req, const TargetsHolder& holder) {
    if (!req.Settings.Notify.set()) return std::nullopt;
    // One snapshot serves the whole loop, so the names of a request are all checked against the
    // same targets.
    std::shared_ptr<const Targets> targets = holder.Current();
    for (const std::string& name : *req.Settings.Notify.value) {
        // With no targets held, the first name is refused; an empty list has nothing to refuse and
        // passes.
        if (targets && targets->Find(name) != nullptr) continue;
        return api::JobResponse{
            .Success = false,
            .Message = fmt::format("Invalid notify: no target named {} in DRELK_NOTIFY_FILE", platform::json::JsonString(name))};
    }
    return std::nullopt;
}

}  // namespace

api::JobResponse NotifyGuard::createSchedule(const api::JobRequest& req) {
    if (auto refused = refusal(req, targets_)) return std::move(*refused);
    return inner_.createSchedule(req);
}

api::JobResponse NotifyGuard::updateSchedule(const api::JobRequest& req) {
    if (auto refused = refusal(req, targets_)) return std::move(*refused);
    return inner_.updateSchedule(req);
}

}  // namespace drelk::notify
