/*
 * Forwards each call attempt to Metrics::TemporalRequest, with the gRPC status as its number;
 * metrics is captured by reference.
 */
#include "temporal-service/metrics/observers.h"

namespace drelk::metrics {

platform::temporal::CallObserver TemporalCallObserver(Metrics& metrics) {
    return [&metrics](std::string_view method, platform::temporal::CallDuration took, grpc::StatusCode code) {
        metrics.TemporalRequest(method, took, static_cast<int>(code));
    };
}

}  // namespace drelk::metrics
