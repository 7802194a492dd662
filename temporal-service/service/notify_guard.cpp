#include "temporal-service/service/notify_guard.h"

#include <string>

#include <fmt/format.h>

#include "platform/json/escape.h"

namespace drelk::notify {

namespace {

// Whether every target the request's `notify` names, if it sets one, is in
// the file in force; else the refusal naming the first that is not.
platform::Result<void> allowed(const api::JobRequest& req, const TargetsHolder& holder) {
    if (!req.Settings.Notify.set()) return {};
    std::shared_ptr<const Targets> targets = holder.Current();
    for (const std::string& name : *req.Settings.Notify.value) {
        if (targets && targets->Find(name) != nullptr) continue;
        return platform::InvalidArgumentError(fmt::format("Invalid notify: no target named {} in DRELK_NOTIFY_FILE",
                                                         platform::json::JsonString(name)));
    }
    return {};
}

}  // namespace

api::ActionResult NotifyGuard::createSchedule(const api::JobRequest& req) {
    if (auto ok = allowed(req, targets_); !ok) return platform::fail(std::move(ok.error()));
    return inner_.createSchedule(req);
}

api::ActionResult NotifyGuard::updateSchedule(const api::JobRequest& req) {
    if (auto ok = allowed(req, targets_); !ok) return platform::fail(std::move(ok.error()));
    return inner_.updateSchedule(req);
}

}  // namespace drelk::notify
