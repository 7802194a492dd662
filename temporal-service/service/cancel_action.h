// cancel: cancellation requested for a job's open runs, or for one of them.
// The runs' workflows then cancel their recipe activity and end as canceled;
// the worker running an attempt learns of it (at once when its own workflow
// task recorded the cancellation, otherwise from its next heartbeat) and
// kills the executor.
//
//   CancelRuns(client, req, {.isRunning = ..., .recent = &recentStarts});
//
// Thread safety: any thread may call it, any number at once; it blocks its
// caller for the action's calls (and up to `visibilityWait` more, see below).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/temporal/client/client.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/service/constants.h"
#include "temporal-service/service/recent_starts.h"

namespace drelk {

// What cancel reads of this process besides the server.
struct CancelPorts {
    // Whether an attempt of the job runs in this process now (the running set).
    std::function<bool(const std::string& jobID)> isRunning;
    RecentStarts* recent = nullptr;  // run_now's memory; outlives the call
    // How long visibility is read again while the job runs here but
    // visibility shows none of its runs open yet.
    std::chrono::milliseconds visibilityWait = kCancelVisibilityWait;
};

// The cancel action: with `req.WorkflowID`, that run if it is an open run of
// the job; otherwise every open run of the job that the server's visibility,
// the job's schedule or run_now's memory knows of.
api::ActionResult CancelRuns(platform::temporal::Client& client, const api::JobRequest& req, const CancelPorts& ports);

}  // namespace drelk
