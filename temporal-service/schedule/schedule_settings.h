// A job's settings on its Temporal schedule.
//
// The settings map onto the schedule's own fields (create fills them, update
// rewrites them on the described schedule), and the run's limits onto the
// action's third workflow input:
//
//   timezone          ScheduleSpec.timezone_name
//   jitter            ScheduleSpec.jitter
//   start_at, end_at  ScheduleSpec.start_time, end_time
//   overlap           SchedulePolicies.overlap_policy (absent: UNSPECIFIED, the server's skip)
//   catchup_window    SchedulePolicies.catchup_window (absent: unset, the server's 1 year)
//   pause_on_failure  SchedulePolicies.pause_on_failure
//   max_runs          ScheduleState.limited_actions + remaining_actions
//   timeout, retries, the job workflow's third input,
//   notify, notify_on, {"timeout":..,"retries":..,"notify":[..],"notify_on":..,
//   late_after,       "late_after":..,"slow_after":..}
//   slow_after
//                     (left out when neither is set and nothing follows it)
//
// What the job keeps there besides (its definition) and a describe decoded
// once: scheduled_job.h.
//
// Pure functions on messages; no calls, no shared state.
//
// Threads: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/temporal/proto/api.h"
#include "temporal/api/enums/v1/schedule.pb.h"
#include "temporal-service/api/job_settings.h"
#include "temporal-service/jobs/run_limits.h"

namespace drelk::schedule {

// The note our own pause action leaves; any other note on a paused schedule
// is the server's (pause_on_failure) or an operator's, and is shown.
inline constexpr std::string_view kApiPauseNote = "Paused via API";

// The server takes a cron's own zone (a leading CRON_TZ= or TZ=) only when the
// spec names none: a job given both is refused, naming the field:
//   Invalid timezone: the cron already names its zone with CRON_TZ=; give one or the other
[[nodiscard]] platform::Result<void> CheckCronZone(std::string_view cron, const api::JobSettings& settings);

// The schedule's overlap policy for an `overlap` setting (not set: UNSPECIFIED,
// which the server reads as skip, or for a backfill as the schedule's own).
temporal::api::enums::v1::ScheduleOverlapPolicy OverlapPolicyOf(const api::Setting<std::string>& overlap);

// Sets every field of the table above from `settings` (set values; absent
// ones back to the server's defaults), on a schedule whose action is the job
// workflow's. Paused state and notes are not touched; remaining_actions is set
// to max_runs (a fresh count).
void ApplyJobSettings(const api::JobSettings& settings, temporal::api::schedule::v1::Schedule& schedule);

// An update's settings on a described schedule: `merged` (api::Merged of the
// kept settings and the request's) applied as ApplyJobSettings does, except
// that an unchanged max_runs keeps the described remaining_actions. Call it
// after the cron / recipe path rewrite (UpdatedSchedule), which replaces the
// whole ScheduleSpec.
void UpdateJobSettings(const api::JobSettings& kept, const api::JobSettings& merged,
                       temporal::api::schedule::v1::Schedule& described);

// The run's limits of a job's settings: the job workflow's third input (a
// manual run passes them too).
jobs::RunLimits RunLimitsOf(const api::JobSettings& settings);

// The note to list for a schedule: its notes when it is paused and they are
// not our own pause action's (kApiPauseNote) nor empty.
std::optional<std::string> PausedNoteOf(bool paused, const std::string& notes);

}  // namespace drelk::schedule
