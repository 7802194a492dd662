/*
 * Writes a job's settings onto a Temporal schedule message in place, setting or clearing each
 * mapped field so that a setting taken away leaves no old value behind. ApplyJobSettings gives the
 * spec, policies, state and action input to one helper each; UpdateJobSettings runs the same pass,
 * then puts the remaining run count back where it must survive. CheckCronZone stands apart: none
 * of the writing functions call it, so a caller has to run it itself.
 */
#include "temporal-service/schedule/schedule_settings.h"

#include <fmt/format.h>

#include "platform/temporal/runtime/payload.h"
#include "temporal-service/jobs/run_limits.h"
#include "temporal/api/common/v1/message.pb.h"
#include "temporal/api/schedule/v1/message.pb.h"

namespace drelk::schedule {

namespace {

namespace tc = platform::temporal;
namespace schedulev1 = temporal::api::schedule::v1;
namespace enumsv1 = temporal::api::enums::v1;

void setDuration(google::protobuf::Duration* out, absl::Duration d) {
    // Division truncates toward zero and leaves the remainder in d with the same sign, as protobuf
    // wants for a Duration: -1.5s becomes -1 seconds and -500000000 nanos.
    const std::int64_t seconds = absl::IDivDuration(d, absl::Seconds(1), &d);
    out->set_seconds(seconds);
    out->set_nanos(static_cast<std::int32_t>(absl::ToInt64Nanoseconds(d)));
}

void setTime(google::protobuf::Timestamp* out, absl::Time t) {
    const absl::Duration sinceEpoch = t - absl::UnixEpoch();
    absl::Duration rest;
    const std::int64_t seconds = absl::IDivDuration(sinceEpoch, absl::Seconds(1), &rest);
    // Before the epoch the remainder is negative; protobuf wants 0 <= nanos < 1e9.
    if (rest < absl::ZeroDuration()) {
        // Borrows one second to make the rest positive: 0.25s before the epoch divides to 0 rest
        // -0.25s, and is stored as -1 seconds and 750000000 nanos.
        out->set_seconds(seconds - 1);
        out->set_nanos(static_cast<std::int32_t>(absl::ToInt64Nanoseconds(rest + absl::Seconds(1))));
    } else {
        out->set_seconds(seconds);
        out->set_nanos(static_cast<std::int32_t>(absl::ToInt64Nanoseconds(rest)));
    }
}

}  // namespace

enumsv1::ScheduleOverlapPolicy OverlapPolicyOf(const api::Setting<std::string>& s) {
    if (!s.set()) return enumsv1::SCHEDULE_OVERLAP_POLICY_UNSPECIFIED;
    // Settings are checked before they reach a schedule; an unreadable word is the server's skip.
    const auto overlap = api::OverlapOf(*s.value);
    switch (overlap ? *overlap : api::Overlap::Skip) {
        case api::Overlap::Skip: return enumsv1::SCHEDULE_OVERLAP_POLICY_SKIP;
        case api::Overlap::BufferOne: return enumsv1::SCHEDULE_OVERLAP_POLICY_BUFFER_ONE;
        case api::Overlap::BufferAll: return enumsv1::SCHEDULE_OVERLAP_POLICY_BUFFER_ALL;
        case api::Overlap::CancelOther: return enumsv1::SCHEDULE_OVERLAP_POLICY_CANCEL_OTHER;
        case api::Overlap::TerminateOther: return enumsv1::SCHEDULE_OVERLAP_POLICY_TERMINATE_OTHER;
        case api::Overlap::AllowAll: return enumsv1::SCHEDULE_OVERLAP_POLICY_ALLOW_ALL;
    }
    // The switch has no default label, so a compiler can warn when a new Overlap value lacks a
    // case; such a value would end up here.
    return enumsv1::SCHEDULE_OVERLAP_POLICY_UNSPECIFIED;
}

namespace {

// A set setting's value (checked by ValidateJobSettings before it comes
// here); nothing when it is not set.
std::optional<absl::Duration> durationOf(const api::Setting<std::string>& s) {
    if (!s.set()) return std::nullopt;
    auto d = api::ParsedDuration(*s.value);
    // The parse error is dropped: text that does not parse gives the same nullopt as a setting
    // that is not set.
    return d ? std::optional(*d) : std::nullopt;
}

std::optional<absl::Time> timeOf(const api::Setting<std::string>& s) {
    if (!s.set()) return std::nullopt;
    auto t = api::ParsedTime(*s.value);
    return t ? std::optional(*t) : std::nullopt;
}

void applySpec(const api::JobSettings& s, schedulev1::ScheduleSpec& spec) {
    spec.set_timezone_name(s.Timezone.value.value_or(""));
    // Cleared first and touched through mutable_jitter only when there is a value, because that
    // call alone would make the field present with a zero duration. The two times below follow the
    // same pattern.
    spec.clear_jitter();
    if (auto d = durationOf(s.Jitter)) setDuration(spec.mutable_jitter(), *d);
    spec.clear_start_time();
    if (auto t = timeOf(s.StartAt)) setTime(spec.mutable_start_time(), *t);
    spec.clear_end_time();
    if (auto t = timeOf(s.EndAt)) setTime(spec.mutable_end_time(), *t);
}

void applyPolicies(const api::JobSettings& s, schedulev1::SchedulePolicies& policies) {
    policies.set_overlap_policy(OverlapPolicyOf(s.Overlap));
    policies.clear_catchup_window();
    if (auto d = durationOf(s.CatchupWindow)) {
        setDuration(policies.mutable_catchup_window(), *d);
    }
    policies.set_pause_on_failure(s.PauseOnFailure.value.value_or(false));
}

// The job workflow's inputs: job id and recipe path kept, the run's limits
// third when there are any (none: today's two inputs).
void applyRunLimits(const api::JobSettings& s, schedulev1::Schedule& schedule) {
    const jobs::RunLimits limits = RunLimitsOf(s);
    auto* input = schedule.mutable_action()->mutable_start_workflow()->mutable_input();
    // Points into the same list that add_payloads grows, so the size checks below see each change.
    // Everything past the second payload is dropped: four payloads become two, then three if there
    // are limits. A caller that adds more inputs, as SetDefinitionInput does, must do so after
    // this.
    auto* payloads = input->mutable_payloads();
    while (payloads->size() < 2) *input->add_payloads() = tc::EncodeText("");
    while (payloads->size() > 2) payloads->RemoveLast();
    if (!limits.Empty()) *input->add_payloads() = tc::EncodeJsonObject(jobs::RunLimitsJson(limits));
}

void applyMaxRuns(const api::JobSettings& s, schedulev1::ScheduleState& state) {
    // Both fields are written even without max_runs, giving false and 0, so an update that removes
    // the limit also removes its old count.
    state.set_limited_actions(s.MaxRuns.set());
    state.set_remaining_actions(s.MaxRuns.value.value_or(0));
}

}  // namespace

jobs::RunLimits RunLimitsOf(const api::JobSettings& s) {
    // A setting that is not set stays absent instead of turning into a default, so applyRunLimits
    // can tell when there is nothing to pass.
    return jobs::RunLimits{.timeout = s.Timeout.value,
                           .retries = s.Retries.value,
                           .notify = s.Notify.value,
                           .notifyOn = s.NotifyOn.value,
                           .logLimit = s.LogLimit.value,
                           .logRetention = s.LogRetention.value,
                           .lateAfter = s.LateAfter.value,
                           .slowAfter = s.SlowAfter.value};
}

platform::Result<void> CheckCronZone(std::string_view cron, const api::JobSettings& settings) {
    const auto first = cron.find_first_not_of(' ');
    // A cron that is empty or all spaces passes, and returning here keeps npos out of
    // remove_prefix, which must not go past the end.
    if (!settings.Timezone.set() || first == std::string_view::npos) return {};
    cron.remove_prefix(first);
    // The order of the two is free, since "CRON_TZ=" does not start with "TZ=". With a timezone
    // set, "  TZ=Asia/Tokyo 0 3 * * *" is refused and the message names TZ=.
    for (std::string_view prefix : {"CRON_TZ=", "TZ="}) {
        if (cron.starts_with(prefix)) {
            return platform::InvalidArgumentError(fmt::format(
                "Invalid timezone: the cron already names its zone with {}; give one or the other", prefix));
        }
    }
    return {};
}

void ApplyJobSettings(const api::JobSettings& settings, schedulev1::Schedule& schedule) {
    applySpec(settings, *schedule.mutable_spec());
    applyPolicies(settings, *schedule.mutable_policies());
    applyMaxRuns(settings, *schedule.mutable_state());
    applyRunLimits(settings, schedule);
}

void UpdateJobSettings(const api::JobSettings& kept, const api::JobSettings& merged, schedulev1::Schedule& described) {
    const bool keepCount = kept.MaxRuns.value == merged.MaxRuns.value;
    // Must be read before ApplyJobSettings, which resets the count to max_runs. With max_runs 5
    // and 3 runs left, an update of the jitter alone ends at 3 again, while a change to 8 starts
    // at 8.
    const std::int64_t remaining = described.state().remaining_actions();
    ApplyJobSettings(merged, described);
    // Two absent limits also compare equal, so set() is checked too; otherwise an old count would
    // return to a schedule without a limit.
    if (keepCount && merged.MaxRuns.set()) described.mutable_state()->set_remaining_actions(remaining);
}

std::optional<std::string> PausedNoteOf(bool paused, const std::string& notes) {
    // The match is on the whole note: one that merely begins with kApiPauseNote is still listed.
    if (!paused || notes.empty() || notes == kApiPauseNote) return std::nullopt;
    return notes;
}

}  // namespace drelk::schedule
