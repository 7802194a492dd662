// What feeds the metrics from the parts that know nothing of them: the
// answers of the routed HTTP endpoints (drelk_http_requests_total), the
// outcome of each "/jobs" action that ran (drelk_job_actions_total), and every
// call attempt to the Temporal server (drelk_temporal_request_*).
//
//   mux.HandleInline("/health", metrics::Counted(metrics, "/health", handler));
//   ... JobsScreen(actions, [&](const api::JobsAnswer& a) { metrics::CountJobsAnswer(metrics, a); }) ...
//   connect.callObserver = metrics::TemporalCallObserver(metrics);
//
// Threads: any thread; `metrics` must outlive what it is handed to.
#pragma once

#include <string>

#include "platform/http/mux.h"
#include "platform/temporal/client/call_observer.h"
#include "temporal-service/api/jobs_endpoint.h"
#include "temporal-service/metrics/metrics.h"

namespace drelk::metrics {

// `handler`, with each answer counted in drelk_http_requests_total.
platform::http::Handler Counted(Metrics& metrics, std::string route, platform::http::Handler handler);

// The metrics of "/jobs", in one place.
void CountJobsAnswer(Metrics& metrics, const api::JobsAnswer& answer);

// Every call attempt to Temporal, timed and counted by method.
platform::temporal::CallObserver TemporalCallObserver(Metrics& metrics);

}  // namespace drelk::metrics
