// The ids a job goes by on the Temporal server, in one place: its schedule's
// id, the workflow id template its schedule starts runs with, and the
// workflow ids of the runs that run_now and the jobs it waits for start.
//
//   ScheduleId("nightly")             == "drelk-job-nightly"
//   JobIdOfSchedule("drelk-job-x")    == "x"  (nullopt for any other schedule)
//   ManualWorkflowId("nightly", 1797458467)    == "manual-nightly-1797458467"
//   ManualWorkflowId("nightly", 1797458467, 2) == "manual-nightly-1797458467-2"
//   IsManualWorkflowIdOf("nightly", "manual-nightly-1797458467-2") == true
//   CheckNewJobId("-x")               fails: "Invalid job_id: ..." (see below)
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/error.h"

namespace drelk {

inline constexpr std::string_view kScheduleIdPrefix = "drelk-job-";
inline constexpr std::string_view kManualRunPrefix = "manual-";

inline std::string ScheduleId(std::string_view jobID) { return fmt::format("{}{}", kScheduleIdPrefix, jobID); }

// The job of a job schedule's id; nullopt for a schedule that is not a job's.
inline std::optional<std::string> JobIdOfSchedule(std::string_view scheduleId) {
    if (!scheduleId.starts_with(kScheduleIdPrefix)) return std::nullopt;
    return std::string(scheduleId.substr(kScheduleIdPrefix.size()));
}

// The workflow id a job's schedule starts its runs with; the server fills in
// the template ("workflow-<job>-{{.ScheduledTime.Unix}}") as it keeps it.
inline std::string ScheduledWorkflowId(std::string_view jobID) {
    return fmt::format("workflow-{}-{{{{.ScheduledTime.Unix}}}}", jobID);
}

// What every run_now run of the job has its workflow id begin with.
inline std::string ManualWorkflowIdPrefix(std::string_view jobID) {
    return fmt::format("{}{}-", kManualRunPrefix, jobID);
}

// The most runs run_now starts for one job within one second; the ordinal
// of a run within its second takes at most this many digits.
inline constexpr int kMaxManualRunsPerSecond = 9999;

// The workflow id of the `ordinal`-th run that run_now starts for the job in
// the second `unixSeconds`: the first keeps the plain id, a later one in the
// same second has its ordinal appended.
inline std::string ManualWorkflowId(std::string_view jobID, std::int64_t unixSeconds, int ordinal = 1) {
    if (ordinal <= 1) return fmt::format("{}{}", ManualWorkflowIdPrefix(jobID), unixSeconds);
    return fmt::format("{}{}-{}", ManualWorkflowIdPrefix(jobID), unixSeconds, ordinal);
}

// Whether `workflowId` is one that run_now gives the job's runs: the job's
// prefix, the seconds, and an ordinal of 2 to kMaxManualRunsPerSecond when
// there is one (so that job "a-1"'s run "manual-a-1-1797458467" is not job
// "a"'s: its seconds would be 1 and its ordinal ten digits long).
inline bool IsManualWorkflowIdOf(std::string_view jobID, std::string_view workflowId) {
    const std::string prefix = ManualWorkflowIdPrefix(jobID);
    if (!workflowId.starts_with(prefix)) return false;
    std::string_view rest = workflowId.substr(prefix.size());
    const auto digits = [](std::string_view t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return digits(rest);
    const std::string_view seconds = rest.substr(0, dash), ordinal = rest.substr(dash + 1);
    if (!digits(seconds) || !digits(ordinal) || ordinal.front() == '0' || ordinal.size() > 4) return false;
    return ordinal != "1";
}

// What every chained run of the job (one started by the jobs it waits for)
// has its workflow id begin with; the n-th is "chained-<job>-<n>", n from 1.
inline constexpr std::string_view kChainedRunPrefix = "chained-";
inline std::string ChainedWorkflowIdPrefix(std::string_view jobID) { return fmt::format("{}{}-", kChainedRunPrefix, jobID); }
inline std::string ChainedWorkflowId(std::string_view jobID, std::int64_t number) {
    return fmt::format("{}{}", ChainedWorkflowIdPrefix(jobID), number);
}
// Whether `workflowId` is one of the job's chained runs: its prefix and a
// number (job "a"'s "chained-a-3", not job "a-1"'s "chained-a-1-3").
inline bool IsChainedWorkflowIdOf(std::string_view jobID, std::string_view workflowId) {
    const std::string prefix = ChainedWorkflowIdPrefix(jobID);
    if (!workflowId.starts_with(prefix)) return false;
    const std::string_view n = workflowId.substr(prefix.size());
    return !n.empty() && n.front() != '0' && n.find_first_not_of("0123456789") == std::string_view::npos;
}

// The workflow id of the gate of a job that waits for others.
inline std::string ChainGateWorkflowId(std::string_view jobID) { return fmt::format("chain-gate-{}", jobID); }

// The longest job id whose ids all fit the server's limit on ids (1,000
// bytes by default): the longest is a scheduled run's workflow id,
// "workflow-" + id + "-{{.ScheduledTime.Unix}}" + "-2006-01-02T15:04:05Z".
inline constexpr std::size_t kMaxJobIdBytes = 1000 - 54;

// Whether `jobID` may name a new job: not empty, at most kMaxJobIdBytes
// bytes, no control character (NUL included: every id the job goes by must
// mean the same text to every reader, the access rules' patterns and the
// executor's environment included), not starting with "-" (the executor takes
// it as its first argument, where it would read as an option), and neither
// '"' nor '\\', which the server's visibility queries cannot match inside a
// value (a job's history must read only its own runs). Jobs made before, or
// through the Temporal CLI, keep working whatever their ids.
inline platform::Result<void> CheckNewJobId(std::string_view jobID) {
    auto invalid = [](std::string_view why) { return platform::InvalidArgumentError(fmt::format("Invalid job_id: {}", why)); };
    if (jobID.size() > kMaxJobIdBytes) {
        return invalid(fmt::format("longer than {} bytes ({} bytes)", kMaxJobIdBytes, jobID.size()));
    }
    if (jobID.starts_with('-')) return invalid("it must not start with \"-\"");
    for (std::size_t i = 0; i < jobID.size(); ++i) {
        const auto c = static_cast<unsigned char>(jobID[i]);
        if (c < 0x20 || c == 0x7f) return invalid(fmt::format("a control character (byte {:#04x}) at byte {}", c, i));
        if (c == '"' || c == '\\') return invalid(fmt::format("{:?} at byte {} (the server's queries cannot match it)", static_cast<char>(c), i));
    }
    return {};
}

}  // namespace drelk
