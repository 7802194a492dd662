#include "temporal-service/service/backfill_action.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "platform/json/escape.h"
#include "platform/log/log.h"
#include "platform/temporal/client/schedules.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/firing_gap.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal-service/schedule/schedule_settings.h"

namespace drelk {

namespace tc = platform::temporal;

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// The most firings one backfill may run.
constexpr std::size_t kMaxBackfillFirings = 1000;

std::string quoted(const std::string& text) { return platform::json::JsonString(text); }

// One end of the range, or the refusal naming it.
platform::Result<absl::Time> rangeEnd(std::string_view key, const std::string& text) {
    auto t = api::ParsedTime(text);
    if (!t) return platform::InvalidArgumentError(fmt::format("Invalid {}: {}", key, t.error().text()));
    return *t;
}

// %E*S writes a fraction only when there is one: 2026-03-01T00:00:00Z for a whole second,
// 2026-03-01T00:00:00.5Z for half a second past it.
std::string utcText(SystemTime t) {
    return absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*SZ", absl::FromChrono(t), absl::UTCTimeZone());
}

}  // namespace

api::ActionResult BackfillJob(tc::Client& client, const api::JobRequest& req, std::chrono::milliseconds minInterval) {
    if (req.JobID.empty()) return Failed("Missing job_id");
    if (req.From.empty() || req.To.empty()) return Failed("Missing required fields: from, to");
    auto from = rangeEnd("from", req.From);
    if (!from) return Failed(from.error().text());
    auto to = rangeEnd("to", req.To);
    if (!to) return Failed(to.error().text());
    if (*to <= *from) {
        return Failed(fmt::format("Invalid range: from {} is not before to {}", quoted(req.From), quoted(req.To)));
    }
    // The server would start a future firing now, and the schedule would
    // start it again when it comes due.
    if (*to > absl::Now()) {
        return Failed(fmt::format("Invalid range: to {} is in the future; backfill runs past firings only",
                                  quoted(req.To)));
    }
    api::Setting<std::string> overlap = req.Settings.Overlap;
    if (!overlap.set()) overlap.value = "buffer_all";

    const tc::Deadline deadline = ActionDeadline();
    const std::string id = ScheduleId(req.JobID);
    const auto failed = [&](const platform::Error& e) {
        if (e.NotFound()) return Failed(fmt::format("Job '{}' not found", req.JobID));
        return Failed(fmt::format("Failed to backfill schedule: {}", e.text()));
    };
    // The server lists firings after its start and runs a backfill from its
    // start: asked from just before `from`, the list holds a firing at `from`.
    const SystemTime start = absl::ToChronoTime(*from), end = absl::ToChronoTime(*to);
    auto times = tc::ListScheduleMatchingTimes(client, id, start - std::chrono::milliseconds(1), end, deadline);
    if (!times) return failed(times.error());
    if (times->empty()) {
        return Failed(fmt::format("No firings of job '{}' from {} to {}", req.JobID, req.From, req.To));
    }
    // The server lists at most 1,000 firings a call but would run every
    // firing of the range: a range with more than the limit is refused, so
    // that the answer names exactly the runs that start.
    bool tooMany = times->size() > kMaxBackfillFirings;
    if (times->size() == kMaxBackfillFirings) {
        auto more = tc::ListScheduleMatchingTimes(client, id, times->back(), end, deadline);
        if (!more) return failed(more.error());
        tooMany = !more->empty();
    }
    if (tooMany) {
        return Failed(fmt::format("Invalid range: more than {} firings of job '{}' from {} to {}; backfill a shorter range",
                                  kMaxBackfillFirings, req.JobID, req.From, req.To));
    }
    // A job made before DRELK_MIN_INTERVAL was set keeps its schedule; a
    // backfill does not run its firings closer than the setting allows.
    if (auto ok = CheckGaps(*times, minInterval, "Invalid range"); !ok) return Failed(ok.error().text());
    if (auto r = tc::BackfillSchedule(client, id, start, end, schedule::OverlapPolicyOf(overlap),
                                      {deadline, req.Principal});
        !r) {
        return failed(r.error());
    }

    api::BackfillResponse answer;
    answer.FiringTimes.reserve(times->size());
    for (SystemTime t : *times) answer.FiringTimes.push_back(utcText(t));
    platform::log::processLog().print(fmt::format("Backfill requested for job: {}, from {} to {}, firings: {}",
                                                  req.JobID, req.From, req.To, answer.FiringTimes.size()));
    return api::ActionAnswer{.Message = "Backfill requested", .Data = std::move(answer)};
}

api::ActionResult TemporalService::backfillRuns(const api::JobRequest& req) {
    return BackfillJob(*client, req, minInterval_);
}

}  // namespace drelk
