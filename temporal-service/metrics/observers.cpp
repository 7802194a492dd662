#include "temporal-service/metrics/observers.h"

#include <utility>

namespace drelk::metrics {

platform::http::Handler Counted(Metrics& metrics, std::string route, platform::http::Handler handler) {
    return [&metrics, route = std::move(route), handler = std::move(handler)](const platform::http::Request& r,
                                                                              platform::http::ResponseWriter& w) {
        handler(r, w);
        metrics.HttpRequest(route, w.Status());
    };
}

void CountJobsAnswer(Metrics& metrics, const api::JobsAnswer& answer) {
    if (!answer.action.empty()) metrics.JobAction(answer.action, answer.succeeded);
    metrics.HttpRequest("/jobs", answer.status);
}

platform::temporal::CallObserver TemporalCallObserver(Metrics& metrics) {
    return [&metrics](std::string_view method, platform::temporal::CallDuration took, grpc::StatusCode code) {
        metrics.TemporalRequest(method, took, static_cast<int>(code));
    };
}

}  // namespace drelk::metrics
