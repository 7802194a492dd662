// The ids a job goes by on the Temporal server, in one place: its schedule's
// id, the workflow id template its schedule starts runs with, and the
// workflow ids of the runs that run_now starts.
//
//   ScheduleId("nightly")             == "drelk-job-nightly"
//   JobIdOfSchedule("drelk-job-x")    == "x"  (nullopt for any other schedule)
//   ManualWorkflowId("nightly", 1797458467) == "manual-nightly-1797458467"
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

// The workflow id of a run that run_now starts at `unixSeconds`.
inline std::string ManualWorkflowId(std::string_view jobID, std::int64_t unixSeconds) {
    return fmt::format("{}{}", ManualWorkflowIdPrefix(jobID), unixSeconds);
}

}  // namespace drelk
