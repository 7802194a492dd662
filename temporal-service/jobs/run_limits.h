// A run's own limits, which a job's schedule hands each run as the job
// workflow's third input, a small JSON object:
//
//   {"timeout":"30m","retries":5,"notify":["ops"],"notify_on":"failure",
//    "late_after":"5m","slow_after":"1h"}
//
// A chained run (one that jobs it waits for started) carries the runs that
// triggered it, "triggered_by":[{"job":..,"workflow_id":..,"session_id":..}];
// a run_now run asked not to chain carries "chain":false.
//
// Every member is optional; an absent one (or an absent third input, as runs
// started before jobs had settings) keeps the default of RecipeActivityOptions:
// 2 h per attempt, 3 attempts. The timeout is a Go-style duration text as the
// job was given it. `notify` names the targets told of the run's final
// outcome, as `notify_on` (default failure) asks; `late_after` and
// `slow_after` (durations) ask for run.late and run.slow. Pure functions.
//
// Threads: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/runtime/workflow.h"

namespace drelk::jobs {

// An upstream run that triggered a chained run.
struct Upstream {
    std::string job{};
    std::string workflowId{};
    std::string sessionId{};  // empty: the run ended without one
    friend bool operator==(const Upstream&, const Upstream&) = default;
};

struct RunLimits {
    std::optional<std::string> timeout{};   // "timeout": each attempt's start-to-close
    std::optional<std::int64_t> retries{};  // "retries": the retry policy's maximum attempts
    std::optional<std::vector<std::string>> notify{};  // "notify": target names
    std::optional<std::string> notifyOn{};             // "notify_on": failure, always or change
    std::optional<std::int64_t> logLimit{};            // "log_limit": bytes kept of each end of the output
    std::optional<std::string> logRetention{};         // "log_retention": as the job gives it
    std::optional<std::string> lateAfter{};            // "late_after": past the nominal time
    std::optional<std::string> slowAfter{};            // "slow_after": past the run's start
    std::optional<bool> chain{};                       // "chain": false: the run's end starts no job that waits for it
    std::optional<std::vector<Upstream>> triggeredBy{};  // "triggered_by": of a chained run

    bool Empty() const {
        return !timeout && !retries && !notify && !notifyOn && !logLimit && !logRetention && !lateAfter && !slowAfter && !chain &&
               !triggeredBy;
    }
    friend bool operator==(const RunLimits&, const RunLimits&) = default;
};

// The JSON object ("{}" when empty).
std::string RunLimitsJson(const RunLimits& limits);

// What the recipe activity is handed of them, as its third input: the
// output's limit and retention and a chained run's upstream runs as JSON;
// empty when there are none of these (the activity is then scheduled with its
// two inputs, as before).
std::string RunOutputInput(const RunLimits& limits);

// The third input of a scheduling of the recipe activity after the run's
// first one timed out waiting (whose attempts the server numbers from 1
// again): RunOutputInput's object with "rescheduled":true, so that the
// activity numbers its attempts after those the run's log already holds.
std::string RescheduledInput(const RunLimits& limits);

// Whether the activity's third input says so (empty, older or unreadable
// inputs: no).
bool IsRescheduledInput(std::string_view input);

// The third input as the workflow receives it: empty text (no third input) or
// a JSON object as RunLimitsJson writes it. Unknown members are ignored.
[[nodiscard]] platform::Result<RunLimits> ReadRunLimits(std::string_view input);

// A limit's duration (late_after, slow_after): none when not set; a text that
// is not a duration of 1s or more fails naming `name`.
// Whether the run's end tells the jobs that wait for its job (not "chain":false).
inline bool Chains(const RunLimits& limits) { return limits.chain.value_or(true); }

[[nodiscard]] platform::Result<std::optional<std::chrono::milliseconds>> LimitDuration(
    std::string_view name, const std::optional<std::string>& text);

// `base` with the limits applied: a timeout replaces the start-to-close
// timeout, retries the maximum attempts (backoff and non-retryable types kept).
[[nodiscard]] platform::Result<platform::temporal::ActivityOptions> WithRunLimits(
    platform::temporal::ActivityOptions base, const RunLimits& limits);

}  // namespace drelk::jobs
