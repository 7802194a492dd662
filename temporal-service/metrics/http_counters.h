// The request counters of the HTTP routes, over the service's metrics:
// every answer in drelk_http_requests_total, and for "/jobs" the outcome of
// each action that ran in drelk_job_actions_total.
//
//   mux.HandleInline("/health", metrics::Counted(metrics, "/health", api::handleHealth));
//   api::JobsScreen(actions, [&m](const request::Answer& a) { metrics::CountJobsAnswer(m, a); });
//
// Threads: as Metrics, from any thread; `metrics` must outlive the handler.
#pragma once

#include <string>

#include "platform/http/route.h"
#include "temporal-service/request/answer.h"
#include "temporal-service/metrics/metrics.h"

namespace drelk::metrics {

// `handler`, with each answer counted under `route`.
platform::http::Handler Counted(Metrics& metrics, std::string route, platform::http::Handler handler);

// One answer of "/jobs": counted under its status, and when an action ran,
// under the action's label and whether it succeeded.
void CountJobsAnswer(Metrics& metrics, const request::Answer& answer);

}  // namespace drelk::metrics
