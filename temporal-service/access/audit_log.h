// The process-log lines of "/jobs": with an access file, one audit line for
// every action that changes something (run or refused by the rules or by the
// action), with the principal, the action, the job and the outcome; and for
// refused credentials one line at most every second, with how many came since
// the last. The job id is quoted, as the caller chose it.
//
//   Audit: principal="ci" action=run_now job="nightly" outcome="success"
//   Refused credentials on /jobs: 3 request(s) since the last such line
//
// Threads: any thread, at once (the handler threads and the I/O threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "temporal-service/api/jobs_endpoint.h"

namespace drelk::access {

class JobsLog {
public:
    void operator()(const api::JobsAnswer& answer);

private:
    std::atomic<std::int64_t> lastLine_{-1};      // steady-clock second of the last refusal line
    std::atomic<std::uint64_t> refusedSince_{0};  // refusals since that line
};

}  // namespace drelk::access
