// The HTTP handlers of the service: "/jobs" (one action per POST) and "/health".
//
// Threads: every function here is safe from any number of threads at once;
// the /jobs screen runs on the I/O threads and the work it hands on on the
// handler pool, which calls the actions (JobActions) from many threads.
#pragma once

#include <functional>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/route.h"
#include "temporal-service/api/job_actions.h"

namespace drelk::api {

// One answer of "/jobs", for counting: its status, and the action that ran
// with its outcome (`action` "" for an answer given without running one).
struct JobsAnswer {
    int status = 0;
    std::string_view action;
    bool succeeded = false;  // the action's JobResponse said success
};
// Told of every answer of "/jobs" once it is written, on the thread that wrote it.
using JobsCounter = std::function<void(const JobsAnswer&)>;

// "/jobs" as a screened route: POST only; reads the body as a JobRequest once,
// on the I/O thread, and answers there what needs no action: 405 for other
// methods, 400 for a body that is not a JobRequest, and an unknown action
// (200, a failed JobResponse). A known action is handed on to the pool with
// the request as read; it answers its JobResponse with status 200. Every
// answer is JSON. `count`, when set, is told of every answer. `actions` must
// outlive the screen and the work it hands on.
platform::http::Screen JobsScreen(JobActions& actions, JobsCounter count = {});

// "/jobs" on the caller's thread: the screen and the action in turn.
void handleJobs(JobActions& actions, const platform::http::Request& r, platform::http::ResponseWriter& w);

// "/health", any method: 200 {"status":"healthy"}.
void handleHealth(const platform::http::Request& r, platform::http::ResponseWriter& w);

// Status `statusCode` and a failed JobResponse carrying `message`. Sets no header.
void writeErrorResponse(platform::http::ResponseWriter& w, int statusCode, std::string_view message);

}  // namespace drelk::api
