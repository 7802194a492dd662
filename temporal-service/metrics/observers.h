// Every call attempt to the Temporal server, timed and counted by method in
// drelk_temporal_request_* (the client knows nothing of metrics).
//
//   connect.callObserver = metrics::TemporalCallObserver(metrics);
//
// Threads: the observer runs on the client's completion thread; `metrics`
// must outlive the client.
#pragma once

#include "platform/temporal/client/call_observer.h"
#include "temporal-service/metrics/metrics.h"

namespace drelk::metrics {

platform::temporal::CallObserver TemporalCallObserver(Metrics& metrics);

}  // namespace drelk::metrics
