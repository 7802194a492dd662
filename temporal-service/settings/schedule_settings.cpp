/*
 * Writes a job's settings into a Temporal schedule and keeps a JSON record of the job beside them,
 * which can be read back later. ApplyJobSettings overwrites the spec, policies, state and workflow
 * inputs; UpdateJobSettings calls it for a schedule that exists already and saves the count of
 * runs left. The record goes into the memo, through SetJobMemo, and into the fourth workflow
 * input, through SetKeptJobInput. Applying settings cuts the inputs back to at most three, so
 * SetKeptJobInput has to come after it. Both KeptJobOf overloads end in keptJobOfJson, whose keys
 * must match those memoJson writes.
 */
#include "temporal-service/settings/schedule_settings.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/json/escape.h"
#include "platform/temporal/runtime/payload.h"
#include "temporal-service/jobs/run_limits.h"
#include "temporal/api/common/v1/message.pb.h"
#include "temporal/api/schedule/v1/message.pb.h"

namespace drelk::settings {

namespace {

namespace bj = boost::json;
namespace tc = platform::temporal;
namespace schedulev1 = temporal::api::schedule::v1;
namespace enumsv1 = temporal::api::enums::v1;

// IDivDuration truncates toward zero and leaves the remainder in d, so seconds and nanos share a
// sign, as protobuf's Duration requires: -1.5 s becomes -1 and -500000000.
void setDuration(google::protobuf::Duration* out, absl::Duration d) {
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
        // Borrows one second: 1.5 s before the epoch divides into -1 and a rest of -0.5 s, and is
        // written as -2 seconds and 500000000 nanos.
        out->set_seconds(seconds - 1);
        out->set_nanos(static_cast<std::int32_t>(absl::ToInt64Nanoseconds(rest + absl::Seconds(1))));
    } else {
        out->set_seconds(seconds);
        out->set_nanos(static_cast<std::int32_t>(absl::ToInt64Nanoseconds(rest)));
    }
}

}  // namespace

// An unset overlap stays UNSPECIFIED, which leaves the choice to the server, while a text that
// OverlapOf does not know counts as Skip.
enumsv1::ScheduleOverlapPolicy OverlapPolicyOf(const api::Setting<std::string>& s) {
    if (!s.set()) return enumsv1::SCHEDULE_OVERLAP_POLICY_UNSPECIFIED;
    switch (api::OverlapOf(*s.value).value_or(api::Overlap::Skip)) {
        case api::Overlap::Skip: return enumsv1::SCHEDULE_OVERLAP_POLICY_SKIP;
        case api::Overlap::BufferOne: return enumsv1::SCHEDULE_OVERLAP_POLICY_BUFFER_ONE;
        case api::Overlap::BufferAll: return enumsv1::SCHEDULE_OVERLAP_POLICY_BUFFER_ALL;
        case api::Overlap::CancelOther: return enumsv1::SCHEDULE_OVERLAP_POLICY_CANCEL_OTHER;
        case api::Overlap::TerminateOther: return enumsv1::SCHEDULE_OVERLAP_POLICY_TERMINATE_OTHER;
        case api::Overlap::AllowAll: return enumsv1::SCHEDULE_OVERLAP_POLICY_ALLOW_ALL;
    }
    // Reached only for an enum value outside the cases above.
    return enumsv1::SCHEDULE_OVERLAP_POLICY_UNSPECIFIED;
}

namespace {

// Touches just the zone, jitter, start and end, so the cron or calendars in the spec stay. Each
// message field is cleared first because an update passes a schedule that may hold older values,
// and mutable_ is called only with a parsed value since it would create an empty message. An unset
// or unparsable value therefore leaves its field absent.
void applySpec(const api::JobSettings& s, schedulev1::ScheduleSpec& spec) {
    spec.set_timezone_name(s.Timezone.value.value_or(""));
    spec.clear_jitter();
    if (auto d = s.Jitter.set() ? api::ParsedDuration(*s.Jitter.value) : std::nullopt) setDuration(spec.mutable_jitter(), *d);
    spec.clear_start_time();
    if (auto t = s.StartAt.set() ? api::ParsedTime(*s.StartAt.value) : std::nullopt) setTime(spec.mutable_start_time(), *t);
    spec.clear_end_time();
    if (auto t = s.EndAt.set() ? api::ParsedTime(*s.EndAt.value) : std::nullopt) setTime(spec.mutable_end_time(), *t);
}

void applyPolicies(const api::JobSettings& s, schedulev1::SchedulePolicies& policies) {
    policies.set_overlap_policy(OverlapPolicyOf(s.Overlap));
    policies.clear_catchup_window();
    if (auto d = s.CatchupWindow.set() ? api::ParsedDuration(*s.CatchupWindow.value) : std::nullopt) {
        setDuration(policies.mutable_catchup_window(), *d);
    }
    policies.set_pause_on_failure(s.PauseOnFailure.value.value_or(false));
}

// The job workflow's inputs: job id and recipe path kept, the run's limits
// third when there are any (none: today's two inputs).
void applyRunLimits(const api::JobSettings& s, schedulev1::Schedule& schedule) {
    const jobs::RunLimits limits = RunLimitsOf(s);
    auto* input = schedule.mutable_action()->mutable_start_workflow()->mutable_input();
    // Cutting back to two drops the limits and the record of an earlier call, so repeated updates
    // never pile up inputs: four payloads become two, then three if there are limits.
    auto* payloads = input->mutable_payloads();
    while (payloads->size() < 2) *input->add_payloads() = tc::EncodeText("");
    while (payloads->size() > 2) payloads->RemoveLast();
    if (!limits.Empty()) *input->add_payloads() = tc::EncodeJsonObject(jobs::RunLimitsJson(limits));
}

// Restarts the count at the full MaxRuns, which is why UpdateJobSettings reads the remaining runs
// beforehand. With no MaxRuns the schedule is unlimited and the count is 0.
void applyMaxRuns(const api::JobSettings& s, schedulev1::ScheduleState& state) {
    state.set_limited_actions(s.MaxRuns.set());
    state.set_remaining_actions(s.MaxRuns.value.value_or(0));
}

// Cron and path pass through the JSON escaper; the settings are already JSON and are spliced in
// unquoted as a nested object.
std::string memoJson(const KeptJob& job) {
    std::string out = R"({"cron":)";
    platform::json::AppendJsonString(out, job.Cron);
    out.append(R"(,"recipe_path":)");
    platform::json::AppendJsonString(out, job.RecipePath);
    out.append(R"(,"settings":)").append(api::JobSettingsJson(job.Settings)).push_back('}');
    return out;
}

// The job's record as JSON text; nullopt when it cannot be read.
std::optional<KeptJob> keptJobOfJson(const std::string& text);

// A missing key and a value that is not a string look the same to the caller.
std::optional<std::string> textMember(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(bj::string_view(key.data(), key.size()));
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

}  // namespace

// Values are copied as optionals, so an unset setting stays unset. Designated initializers must
// keep the order in which RunLimits declares its fields.
jobs::RunLimits RunLimitsOf(const api::JobSettings& s) {
    return jobs::RunLimits{.timeout = s.Timeout.value,
                           .retries = s.Retries.value,
                           .notify = s.Notify.value,
                           .notifyOn = s.NotifyOn.value,
                           .lateAfter = s.LateAfter.value,
                           .slowAfter = s.SlowAfter.value};
}

// Refuses a zone given twice: " TZ=UTC 0 5 * * *" together with a Timezone setting fails, and the
// message names "TZ=". A blank cron or an unset Timezone passes; the cron itself is not validated
// here.
platform::Result<void> CheckCronZone(std::string_view cron, const api::JobSettings& settings) {
    const auto first = cron.find_first_not_of(' ');
    if (!settings.Timezone.set() || first == std::string_view::npos) return {};
    // The view may be cut here because npos has already returned: removing more than its length is
    // undefined.
    cron.remove_prefix(first);
    for (std::string_view prefix : {"CRON_TZ=", "TZ="}) {
        if (cron.starts_with(prefix)) {
            return platform::fail(platform::Error(fmt::format(
                "Invalid timezone: the cron already names its zone with {}; give one or the other", prefix)));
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

// Keeps the progress of a limited schedule when its limit did not change. With MaxRuns 10 and 4
// runs left, editing only the jitter leaves 4; raising MaxRuns to 20 starts again from 20.
void UpdateJobSettings(const api::JobSettings& kept, const api::JobSettings& merged, schedulev1::Schedule& described) {
    const bool keepCount = kept.MaxRuns.value == merged.MaxRuns.value;
    // Must be read before ApplyJobSettings, which overwrites it.
    const std::int64_t remaining = described.state().remaining_actions();
    ApplyJobSettings(merged, described);
    // When both limits are unset they also compare equal, and the 0 just written has to stand.
    if (keepCount && merged.MaxRuns.set()) described.mutable_state()->set_remaining_actions(remaining);
}

// Replaces the entry under kJobMemoKey and leaves the memo's other fields alone.
void SetJobMemo(const KeptJob& job, temporal::api::common::v1::Memo& memo) {
    (*memo.mutable_fields())[std::string(kJobMemoKey)] = tc::EncodeJsonObject(memoJson(job));
}

// The record's place is fixed at index 3, after job id, recipe path and limits. Anything past the
// third input is removed before appending, so a second call replaces the record.
void SetKeptJobInput(const KeptJob& job, schedulev1::Schedule& schedule) {
    auto* input = schedule.mutable_action()->mutable_start_workflow()->mutable_input();
    while (input->payloads_size() < 2) *input->add_payloads() = tc::EncodeText("");
    // Without limits there are only two inputs; the empty object fills the third place so that the
    // record does not slide into it.
    if (input->payloads_size() < 3) *input->add_payloads() = tc::EncodeJsonObject("{}");
    while (input->payloads_size() > 3) input->mutable_payloads()->RemoveLast();
    *input->add_payloads() = tc::EncodeJsonObject(memoJson(job));
}

std::optional<KeptJob> KeptJobOf(const temporal::api::common::v1::Memo& memo) {
    auto it = memo.fields().find(std::string(kJobMemoKey));
    if (it == memo.fields().end()) return std::nullopt;
    auto text = tc::DecodeArgument(it->second);
    if (!text || text->empty()) return std::nullopt;
    return keptJobOfJson(*text);
}

// The workflow input wins over the memo. A missing, undecodable or unreadable fourth input falls
// through to the memo instead of failing.
std::optional<KeptJob> KeptJobOf(const schedulev1::Schedule& schedule, const temporal::api::common::v1::Memo& memo) {
    const auto& input = schedule.action().start_workflow().input();
    if (input.payloads_size() >= 4) {
        auto text = tc::DecodeArgument(input.payloads(3));
        if (text && !text->empty()) {
            if (auto job = keptJobOfJson(*text)) return job;
        }
    }
    return KeptJobOf(memo);
}

namespace {

// Lenient about cron and path, which become "" when absent, and about absent settings, which stay
// at their defaults. Settings that are present but rejected by the reader void the whole record.
std::optional<KeptJob> keptJobOfJson(const std::string& text) {
    bj::error_code ec;
    bj::value v = bj::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const bj::object& o = v.get_object();
    KeptJob job;
    job.Cron = textMember(o, "cron").value_or("");
    job.RecipePath = textMember(o, "recipe_path").value_or("");
    if (const bj::value* s = o.if_contains("settings"); s != nullptr && s->is_object()) {
        auto settings = api::ReadStoredJobSettings(bj::serialize(*s));
        if (!settings) return std::nullopt;
        job.Settings = api::Merged(api::JobSettings{}, *settings);
    }
    return job;
}

}  // namespace

// Gives back a note only for a paused schedule, and not when it is the API's own kApiPauseNote, so
// callers see just notes that say something more.
std::optional<std::string> PausedNoteOf(bool paused, const std::string& notes) {
    if (!paused || notes.empty() || notes == kApiPauseNote) return std::nullopt;
    return notes;
}

}  // namespace drelk::settings
