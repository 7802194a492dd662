// The HTTP handlers of the service: "/jobs" (one action per POST) and "/health".
#pragma once

#include <string_view>

#include "platform/http/request.h"
#include "temporal-service/api/job_actions.h"

namespace drelk::api {

// "/jobs": POST only; reads a JobRequest, runs the action it names and answers
// its JobResponse with status 200. 405 for other methods, 400 for a body that
// is not a JobRequest. Every answer is JSON.
void handleJobs(JobActions& actions, const platform::http::Request& r, platform::http::ResponseWriter& w);

// The screen of "/jobs" (see platform::http::Screen): answers, as handleJobs
// would, what needs no action (wrong method, a body that is not a JobRequest,
// an action without a row) and returns true; false for a request that names
// an action, which handleJobs then runs. Never blocks.
bool screenJobs(const platform::http::Request& r, platform::http::ResponseWriter& w);

// "/health", any method: 200 {"status":"healthy"}.
void handleHealth(const platform::http::Request& r, platform::http::ResponseWriter& w);

// Status `statusCode` and a failed JobResponse carrying `message`. Sets no header.
void writeErrorResponse(platform::http::ResponseWriter& w, int statusCode, std::string_view message);

}  // namespace drelk::api
