// The process-log lines of "/jobs": with an access file, one audit line for
// every action that changes jobs (run, or refused by the rules or by the
// action), naming the principal, the action, the job and the outcome:
//
//   Audit: principal="ci" action=run_now job="nightly" outcome="success"
//   Audit: principal="reader" action=delete job="nightly" outcome="forbidden"
//   Audit: principal="ops" action=create job="x" outcome="failure: Missing required fields: ..."
//
// and, for refused credentials, one line at most every second, with how many
// came since the last:
//
//   Refused credentials on /jobs: 3 request(s) since the last such line
//
// The job id and the principal are quoted as the caller chose them. Open (no
// access file) there is no one to name: no audit line is written.
//
// Threads: `operator()` from any number of threads at once.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <functional>
#include <string_view>

#include "temporal-service/request/answer.h"

namespace drelk::access {

class AuditLog {
public:
    using Print = std::function<void(std::string_view line)>;
    using Second = std::function<std::int64_t()>;  // a steady clock's second

    // Lines to the process log, refusals throttled by the steady clock.
    AuditLog();
    // Lines to `print`, refusals throttled by `now` (for tests).
    AuditLog(Print print, Second now);

    // Told of every answer of "/jobs" (a request::AnswerObserver).
    void operator()(const request::Answer& answer);

private:
    const Print print_;
    const Second now_;
    std::atomic<std::int64_t> lastLine_{-1};      // the second of the last refusal line
    std::atomic<std::uint64_t> refusedSince_{0};  // refusals since that line
    static constexpr int kForbiddenLinesPerSecond = 20;
    std::mutex forbiddenMu_;  // guards the three below
    std::int64_t forbiddenSecond_ = -1;  // the second the count is of
    int forbiddenLines_ = 0;             // "forbidden" lines written in it
    std::uint64_t forbiddenUntold_ = 0;  // forbidden answers not written since the last line
};

}  // namespace drelk::access
