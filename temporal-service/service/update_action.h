// update: a job's cron expression, recipe path and/or settings changed in
// place on its schedule, everything else the schedule holds kept
// (schedule::UpdatedSchedule, schedule::UpdateJobSettings): the request's settings are
// merged with the ones the schedule keeps (a null clears one), the merged ones
// checked, and the job kept again in the action's fourth input.
//
//   UpdateJob(client, req, [&](const UpdatedJob& job) { ... the registry ... }, indexed);
//
// Thread safety: any thread may call it, any number at once; it blocks its
// caller for the action's calls, and calls `updated` on the same thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/temporal/client/client.h"
#include "temporal-service/api/job_actions.h"

namespace drelk {

// The job as the server keeps it once the update was accepted.
struct UpdatedJob {
    bool paused = false;
    std::string recipePath;  // the new one, or the one the schedule kept
    std::string cron;        // the new one, or the one the schedule kept (empty: none kept)
    api::JobSettings settings;  // the job's settings after the update (set ones only)
};

// The update action. A change made on the server between its describe and its
// update (another process, the Temporal CLI) fails the update with
// FAILED_PRECONDITION; it is then made once more on what is there. `updated`
// is told of the accepted update before the answer. `labelsIndexed` tells
// whether the server has the labels' search attribute (then the update
// rewrites it when the labels change). With `minInterval` (DRELK_MIN_INTERVAL),
// an update that gives a cron or settings is refused when the schedule it
// makes fires closer than that (firing_gap.h).
api::ActionResult UpdateJob(platform::temporal::Client& client, const api::JobRequest& req,
                           const std::function<void(const UpdatedJob&)>& updated,
                           const std::function<bool(platform::temporal::Deadline)>& labelsIndexed,
                           std::chrono::milliseconds minInterval = {});

}  // namespace drelk
