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
#include "temporal-service/access/access_rules.h"
#include "temporal-service/access/peer_rule.h"
#include "temporal-service/api/actions.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/request/answer.h"

namespace drelk::api {


// "/jobs" as a route screened in two stages, both on the I/O thread. From the
// header alone: 405 for a method other than POST, and, with rules, who asks
// (below); a request answered there never has its body read. Then, with the
// body: reads it as a JobRequest once and answers what needs no action: 400
// for a body that is not a JobRequest, and an unknown action (200, a failed
// JobResponse). A known action is handed on to the pool with the request as
// read; its ActionResult is answered with status 200, as a JobResponse (a
// refusal: success false, its text the message). Every answer is JSON but
// `logs` with "follow" true, answered (once accepted) by the action's event
// stream (JobActions::followLogs).
// `observe`, when set, is told of every answer. `actions` must outlive the
// screen and the work it hands on.
//
// With `rules` (not null; they must outlive the screen) every request is
// decided before any action runs: from the header, two Authorization fields
// are answered 400 and credentials of no principal 401 (WWW-Authenticate:
// Bearer); with the body, a role or job pattern that forbids the action 403,
// all with a JSON body. A listing shows only the jobs the principal sees.
// Without: open to anyone. With `peers` (not null; it must outlive the
// screen), a peer it does not admit is answered 403 before anything else.
platform::http::HeaderScreen JobsScreen(JobActions& actions, request::AnswerObserver observe = {},
                                  const access::RulesHolder* rules = nullptr,
                                  const access::PeerRule* peers = nullptr);

// "/jobs" on the caller's thread: the screen and the action in turn.
void handleJobs(JobActions& actions, const platform::http::Request& r, platform::http::ResponseWriter& w);

// "/health", any method: 200 {"status":"healthy"}.
void handleHealth(const platform::http::Request& r, platform::http::ResponseWriter& w);

// Status `statusCode` and a failed JobResponse carrying `message`. Sets no header.
void writeErrorResponse(platform::http::ResponseWriter& w, int statusCode, std::string_view message);

}  // namespace drelk::api
