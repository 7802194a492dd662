// The event a target receives about one run's final outcome, and the two
// bodies it is posted as.
//
//   {"type":"run.failed","job_id":"nightly","workflow_id":"drelk-job-nightly-2026-...","run_id":"...",
//    "kind":"scheduled","started_at":"2026-...Z","closed_at":"2026-...Z","attempts":3,
//    "failure":"activity error ...: exit status 1"}
//
// `type` is run.completed, run.failed, run.canceled, run.timed_out or
// run.recovered (a completion after a failed run); a completed or recovered
// run has `session_id`, the others `failure` (cut to 4 KiB). The other names
// are those of the `history` action.
//
// Two events come while the run is open, so they have no `closed_at`,
// `session_id` or `failure` but the moment the run noticed, `noticed_at`:
// run.late (a scheduled run whose first attempt had not started `late_after`
// past `scheduled_at`, its nominal time) and run.slow (a run still open
// `slow_after` past `started_at`).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace drelk::notify {

inline constexpr std::size_t kMaxEventFailureBytes = 4096;

inline constexpr std::string_view kRunLate = "run.late";
inline constexpr std::string_view kRunSlow = "run.slow";

struct RunEvent {
    std::string type{};
    std::string jobId{};
    std::string workflowId{};
    std::string runId{};
    std::string kind{};       // "scheduled" or "manual"
    std::string startedAt{};  // RFC 3339, UTC
    std::string closedAt{};                   // empty for run.late and run.slow
    std::optional<std::string> scheduledAt{};  // a scheduled run's nominal time
    std::optional<std::string> noticedAt{};    // of run.late and run.slow
    std::int64_t attempts = 0;
    std::optional<std::string> sessionId{};
    std::optional<std::string> failure{};
    friend bool operator==(const RunEvent&, const RunEvent&) = default;
};

// The event as JSON (the body of a "json" target); the failure is cut to
// kMaxEventFailureBytes at a character boundary.
std::string EventJson(const RunEvent& event);
[[nodiscard]] platform::Result<RunEvent> ReadEvent(std::string_view json);

// {"text":"..."}: one line for a chat channel (a "slack" target).
std::string SlackJson(const RunEvent& event);

}  // namespace drelk::notify
