/*
 * Feeds answered HTTP requests into the counters, by wrapping a handler or by taking a finished
 * answer.
 */
#include "temporal-service/metrics/http_counters.h"

#include <utility>

namespace drelk::metrics {

platform::http::Handler Counted(Metrics& metrics, std::string route, platform::http::Handler handler) {
    return [&metrics, route = std::move(route), handler = std::move(handler)](const platform::http::Request& r,
                                                                              platform::http::ResponseWriter& w) {
        handler(r, w);
        // Read after the handler has returned, when its status is set; a handler that throws is
        // not counted.
        metrics.HttpRequest(route, w.Status());
    };
}

void CountJobsAnswer(Metrics& metrics, const request::Answer& answer) {
    // `action` is dereferenced only when `ran` is set.
    if (answer.ran) metrics.JobAction(answer.action->metricsLabel, answer.succeeded);
    metrics.HttpRequest("/jobs", answer.status);
}

}  // namespace drelk::metrics
