/*
 * Writes a job's definition, owner and labels into Temporal messages and reads the definition and
 * owner back. The definition is encoded as one JSON object, placed in the memo and in the action's
 * fourth input, and definitionIn decodes it from either place. ReadScheduledJob gathers
 * definition, run path and spec fingerprint, and ApplyToRecord copies the job onto a registry
 * record. Errors steer the flow: NotFound lets a reader fall back or go on without the part, while
 * DataLoss ends the read.
 */
#include "temporal-service/schedule/scheduled_job.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/json/escape.h"
#include "platform/temporal/runtime/payload.h"
#include "temporal-service/jobs/constants.h"
#include "temporal/api/common/v1/message.pb.h"

namespace drelk::schedule {

namespace {

namespace bj = boost::json;
namespace tc = platform::temporal;
namespace schedulev1 = temporal::api::schedule::v1;

constexpr std::size_t kRecipeInput = 1;      // the job workflow's second input
constexpr std::size_t kDefinitionInput = 3;  // its fourth

// Builds the text by hand, so both strings go through the JSON escaper: a quote in a path is
// escaped and cannot end the string early. The settings arrive as finished JSON and are appended
// as they are.
std::string definitionJson(const JobDefinition& job) {
    std::string out = R"({"cron":)";
    platform::json::AppendJsonString(out, job.Cron);
    out.append(R"(,"recipe_path":)");
    platform::json::AppendJsonString(out, job.RecipePath);
    out.append(R"(,"settings":)").append(api::JobSettingsJson(job.Settings)).push_back('}');
    return out;
}

platform::Error corrupt(std::string_view where, std::string_view why) {
    return platform::Error(fmt::format("the job kept in the schedule's {} cannot be read: {}", where, why),
                           platform::StatusCode::kDataLoss);
}

platform::Error nothingKept() {
    return platform::Error("the schedule keeps no job definition", platform::StatusCode::kNotFound);
}

platform::Result<std::string> textMember(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(bj::string_view(key.data(), key.size()));
    // A missing key reads as empty text, but a present one of another type, such as "cron":5, is
    // an error.
    if (v == nullptr) return std::string();
    if (!v->is_string()) return platform::DataLossError(fmt::format("\"{}\" is not a string", key));
    return std::string(v->get_string());
}

// The definition in a payload; `where` names the payload in errors.
platform::Result<JobDefinition> definitionIn(const tc::commonv1::Payload& payload, std::string_view where) {
    auto text = tc::DecodeArgument(payload);
    if (!text) return platform::fail(corrupt(where, text.error().text()));
    if (text->empty()) return platform::fail(nothingKept());  // a null: nothing kept
    bj::error_code ec;
    bj::value v = bj::parse(*text, ec);
    if (ec) return platform::fail(corrupt(where, ec.message()));
    if (!v.is_object()) return platform::fail(corrupt(where, "not a JSON object"));
    const bj::object& o = v.get_object();
    auto cron = textMember(o, "cron");
    if (!cron) return platform::fail(corrupt(where, cron.error().text()));
    auto path = textMember(o, "recipe_path");
    if (!path) return platform::fail(corrupt(where, path.error().text()));
    JobDefinition job{.Cron = std::move(*cron), .RecipePath = std::move(*path)};
    if (const bj::value* s = o.if_contains("settings"); s != nullptr) {
        if (!s->is_object()) return platform::fail(corrupt(where, "\"settings\" is not an object"));
        auto settings = api::ReadStoredJobSettings(bj::serialize(*s));
        if (!settings) return platform::fail(corrupt(where, settings.error().text()));
        job.Settings = api::Merged(api::JobSettings{}, *settings);
    }
    return job;
}

}  // namespace

void SetDefinitionMemo(const JobDefinition& job, temporal::api::common::v1::Memo& memo) {
    (*memo.mutable_fields())[std::string(kJobMemoKey)] = tc::EncodeJsonObject(definitionJson(job));
}

void SetOwnerMemo(std::string_view principal, temporal::api::common::v1::Memo& memo) {
    if (principal.empty()) return;
    (*memo.mutable_fields())[std::string(kOwnerMemoKey)] = tc::EncodeText(principal);
}

std::optional<std::string> OwnerInMemo(const temporal::api::common::v1::Memo& memo) {
    auto it = memo.fields().find(std::string(kOwnerMemoKey));
    if (it == memo.fields().end()) return std::nullopt;
    auto owner = tc::DecodeText(it->second);
    if (!owner || owner->empty()) return std::nullopt;
    return std::move(*owner);
}

void SetDefinitionInput(const JobDefinition& job, schedulev1::Schedule& schedule) {
    // The reader finds the definition by position, index 3, so exactly three inputs must come
    // before it. Two inputs gain "{}" and then the definition; four, as when one was already
    // written, lose the old definition first. Appending without that trim would leave the old one
    // at index 3, where it would still be read.
    auto* input = schedule.mutable_action()->mutable_start_workflow()->mutable_input();
    while (input->payloads_size() < 2) *input->add_payloads() = tc::EncodeText("");
    if (input->payloads_size() < 3) *input->add_payloads() = tc::EncodeJsonObject("{}");
    while (input->payloads_size() > 3) input->mutable_payloads()->RemoveLast();
    *input->add_payloads() = tc::EncodeJsonObject(definitionJson(job));
}

void SetLabelsAttribute(const api::JobSettings& settings, temporal::api::common::v1::SearchAttributes& attributes) {
    auto& fields = *attributes.mutable_indexed_fields();
    const std::vector<std::string> terms = api::LabelTerms(settings);
    if (terms.empty()) {
        // Erased and not left alone, so labels from an earlier call do not stay when the job has
        // none now.
        fields.erase(std::string(kLabelsAttribute));
        return;
    }
    std::string list = "[";
    for (const std::string& t : terms) {
        // Longer than "[" means a term is already there: two terms give ["a=b","c=d"].
        if (list.size() > 1) list.push_back(',');
        platform::json::AppendJsonString(list, t);
    }
    list.push_back(']');
    fields[std::string(kLabelsAttribute)] = tc::EncodeJsonObject(list);
}

platform::Result<JobDefinition> DefinitionInMemo(const temporal::api::common::v1::Memo& memo) {
    auto it = memo.fields().find(std::string(kJobMemoKey));
    if (it == memo.fields().end()) return platform::fail(nothingKept());
    return definitionIn(it->second, "memo");
}

platform::Result<JobDefinition> DefinitionOf(const schedulev1::Schedule& schedule,
                                             const temporal::api::common::v1::Memo& memo) {
    const auto& input = schedule.action().start_workflow().input();
    if (input.payloads_size() > static_cast<int>(kDefinitionInput)) {
        auto job = definitionIn(input.payloads(kDefinitionInput), "action input");
        // Only NotFound falls through to the memo. A corrupt input is returned as an error,
        // because the memo may hold the older definition from create and would hide the damage.
        if (job || !job.error().NotFound()) return job;
    }
    return DefinitionInMemo(memo);
}

platform::Result<std::string> RunRecipePathOf(const schedulev1::Schedule& schedule) {
    const auto& action = schedule.action();
    const auto none = [] {
        return platform::fail(
            platform::Error("the schedule's action names no recipe path", platform::StatusCode::kNotFound));
    };
    if (!action.has_start_workflow()) return none();
    const auto& start = action.start_workflow();
    // Another workflow type may give its second input a different meaning, so the type is checked
    // before the input is read.
    if (start.workflow_type().name() != kJobWorkflowType ||
        start.input().payloads_size() <= static_cast<int>(kRecipeInput)) {
        return none();
    }
    auto path = tc::DecodeText(start.input().payloads(kRecipeInput));
    if (!path) {
        return platform::fail(platform::Error(
            fmt::format("the schedule's recipe path cannot be read: {}", path.error().text()),
            platform::StatusCode::kDataLoss));
    }
    // An empty path is what the padding in SetDefinitionInput leaves behind, so it counts as none,
    // not as damage.
    if (path->empty()) return none();
    return std::move(*path);
}

std::string SpecFingerprint(const schedulev1::ScheduleSpec& spec) {
    std::string out;
    // The copy is made just when there is zone data to strip; the zone's name stays in the bytes,
    // so a changed zone name still changes the result.
    if (spec.timezone_data().empty()) {
        spec.SerializePartialToString(&out);
    } else {
        schedulev1::ScheduleSpec copy = spec;
        copy.clear_timezone_data();
        copy.SerializePartialToString(&out);
    }
    return out;
}

// The reference points into this object, so it lasts no longer than the job does. With no path in
// the runs and no definition, it refers to the empty runRecipePath.
const std::string& ScheduledJob::RecipePath() const {
    if (!runRecipePath.empty() || !definition) return runRecipePath;
    return definition->RecipePath;
}

platform::Result<ScheduledJob> ReadScheduledJob(const temporal::api::workflowservice::v1::DescribeScheduleResponse& d) {
    ScheduledJob job{.definition = std::nullopt,
                     .runRecipePath = {},
                     .specFingerprint = SpecFingerprint(d.schedule().spec())};
    auto definition = DefinitionOf(d.schedule(), d.memo());
    if (definition) {
        job.definition = std::move(*definition);
    } else if (!definition.error().NotFound()) {
        return platform::fail(definition.error());
    }
    auto path = RunRecipePathOf(d.schedule());
    if (path) {
        job.runRecipePath = std::move(*path);
    } else if (!path.error().NotFound()) {
        return platform::fail(path.error());
    }
    return job;
}

void ApplyToRecord(const ScheduledJob& job, api::JobStatus& record) {
    if (job.definition) {
        if (!job.definition->Cron.empty()) record.CronExpr = job.definition->Cron;
        if (!job.definition->RecipePath.empty()) record.RecipePath = job.definition->RecipePath;
        // The settings are replaced whole, even by empty ones, while an empty cron or path leaves
        // the record's value.
        record.Settings = job.definition->Settings;
    }
    // Comes last so that the definition's path wins here, the reverse of RecipePath(): with
    // "/a.yaml" in the definition and "/b.yaml" in the runs, the record takes "/a.yaml" and
    // RecipePath() gives "/b.yaml".
    if (record.RecipePath.empty()) record.RecipePath = job.runRecipePath;
}

}  // namespace drelk::schedule
