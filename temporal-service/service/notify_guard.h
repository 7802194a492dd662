// The job actions with notification targets checked: create and update refuse
// a `notify` that names a target the operator's file (DRELK_NOTIFY_FILE, as in
// force now) does not hold, before the actions behind are asked:
//
//   Invalid notify: no target named "pager" in DRELK_NOTIFY_FILE
//
// Every other action, and every request that sets no `notify`, goes through
// unchanged. A target removed from the file later is not checked again: its
// deliveries fail and give up.
//
// Threads: as safe as the actions behind; the holder is read atomically.
#pragma once

#include "temporal-service/api/job_actions.h"
#include "temporal-service/notify/targets.h"

namespace drelk::notify {

class NotifyGuard final : public api::ForwardingJobActions {
public:
    // `inner` and `targets` must outlive the guard.
    NotifyGuard(api::JobActions& inner, const TargetsHolder& targets)
        : ForwardingJobActions(inner), targets_(targets) {}

    api::ActionResult createSchedule(const api::JobRequest& req) override;
    api::ActionResult updateSchedule(const api::JobRequest& req) override;

private:
    const TargetsHolder& targets_;
};

}  // namespace drelk::notify
