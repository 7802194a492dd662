/*
 * Checks that firings keep a minimum distance, either in a list the caller already has or for a
 * schedule spec that only the server can turn into times. For a spec, it creates a paused schedule
 * under a fresh id, lists that schedule's firings, deletes it, and passes the list to the same
 * pairwise comparison. Server errors come back with their own status code, while a gap that is too
 * small gives an invalid-argument error.
 */
#include "temporal-service/service/firing_gap.h"

#include <algorithm>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "platform/temporal/client/schedules.h"
#include "temporal-service/service/constants.h"
#include "temporal/api/schedule/v1/message.pb.h"

namespace drelk {

namespace tc = platform::temporal;

namespace {

using SystemTime = std::chrono::system_clock::time_point;

std::string durationText(std::chrono::nanoseconds d) { return absl::FormatDuration(absl::FromChrono(d)); }

std::string utcText(SystemTime t) {
    return absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*SZ", absl::FromChrono(t), absl::UTCTimeZone());
}

// A spec with none of these four lists filled gives the server no times to compare, so the caller
// skips the probe.
bool fires(const tc::schedulev1::ScheduleSpec& spec) {
    return spec.cron_string_size() > 0 || spec.interval_size() > 0 || spec.calendar_size() > 0 ||
           spec.structured_calendar_size() > 0;
}

}  // namespace

// Starting at the second element lets an empty or single-entry list pass. A gap equal to min is
// allowed, a repeated time counts as a gap of zero and is refused, and the first narrow pair ends
// the scan.
platform::Result<void> CheckGaps(const std::vector<SystemTime>& times, std::chrono::milliseconds min,
                                 std::string_view what) {
    if (min <= std::chrono::milliseconds::zero()) return {};
    for (std::size_t i = 1; i < times.size(); ++i) {
        const auto gap = times[i] - times[i - 1];
        if (gap >= min) continue;
        return platform::fail(platform::Error(
            fmt::format("{}: firings {} apart ({} and {}), closer than DRELK_MIN_INTERVAL={}", what,
                        durationText(gap), utcText(times[i - 1]), utcText(times[i]), durationText(min)),
            platform::StatusCode::kInvalidArgument));
    }
    return {};
}

platform::Result<void> CheckFiringGap(tc::Client& client, const tc::schedulev1::ScheduleSpec& spec,
                                      std::chrono::milliseconds min, const tc::CommandContext& command) {
    if (min <= std::chrono::milliseconds::zero() || !fires(spec)) return {};
    const std::string id = fmt::format("{}{}", kProbeSchedulePrefix, tc::NewRequestId());
    const tc::StartWorkflowAction action{.workflowId = id, .workflowType = "DrelkFiringProbe",
                                         .taskQueue = std::string(kTaskQueue), .input = {}};
    const tc::ScheduleFill fill = [&spec](tc::schedulev1::Schedule& s, tc::commonv1::Memo&,
                                          tc::commonv1::SearchAttributes&) {
        *s.mutable_spec() = spec;
        // The caller's spec stays untouched, as only the probe's copy loses its jitter.
        s.mutable_spec()->clear_jitter();
        s.mutable_state()->set_paused(true);
        s.mutable_state()->set_notes("The scheduler's check of DRELK_MIN_INTERVAL; it never runs, delete it freely");
    };
    // If creation fails, return before listing or deleting.
    if (auto made = tc::CreateSchedule(client, id, {}, action, command, fill); !made) {
        return platform::fail(platform::Error(fmt::format("Failed to check DRELK_MIN_INTERVAL: {}", made.error().text()),
                                              made.error().code));
    }
    // From now, or from the job's start_at when that comes later.
    SystemTime from = std::chrono::system_clock::now();
    if (spec.has_start_time()) {
        const SystemTime start = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
            std::chrono::seconds(spec.start_time().seconds()) + std::chrono::nanoseconds(spec.start_time().nanos())));
        // The listing leaves out its own start instant, so stepping back 1ms keeps a firing
        // exactly at the start time in the list.
        from = std::max(from, start - std::chrono::milliseconds(1));
    }
    auto times = tc::ListScheduleMatchingTimes(client, id, from, from + std::chrono::hours(24 * 366), command.deadline);
    (void)tc::DeleteSchedule(client, id, command);  // a probe left behind is paused and says what it is
    // Deleting before looking at the listing's result removes the probe on the failure path too.
    if (!times) {
        return platform::fail(platform::Error(fmt::format("Failed to check DRELK_MIN_INTERVAL: {}", times.error().text()),
                                              times.error().code));
    }
    return CheckGaps(*times, min, "Invalid cron");
}

}  // namespace drelk
