/*
 * Turns a list request into a filter that works in two places: as a visibility query that narrows
 * what the server returns, and as a check on each job record. The query may let through more than
 * the filter does, since parts it cannot hold are left out, so its jobs still have to pass Admits.
 * Outcomes are compared as plain text, so the words ReadListFilter accepts must be those
 * LastOutcomeOf returns.
 */
#include "temporal-service/listing/list_filter.h"

#include <array>

#include <fmt/format.h>

#include "temporal-service/ids/job_ids.h"
#include "temporal/api/enums/v1/workflow.pb.h"

namespace drelk::listing {

namespace {

// The refusal text in ReadListFilter spells these words out again, so a change here has to be made
// there too.
constexpr std::array<std::string_view, 5> kOutcomes{"completed", "failed", "canceled", "timed_out", "none"};

// Text that a visibility query may hold between double quotes as it is.
bool plainInQuotes(std::string_view text) {
    return text.find_first_of("\"\\'") == std::string_view::npos;
}

}  // namespace

bool ListFilter::Empty() const {
    // A paused filter of false still counts as a filter: the test is whether the optional holds a
    // value.
    return selector.requirements.empty() && !paused && !lastOutcome && idPrefix.empty();
}

bool ListFilter::Admits(const api::JobStatus& record, std::string_view outcome) const {
    if (!record.ID.starts_with(idPrefix)) return false;
    if (paused && record.Paused != *paused) return false;
    if (lastOutcome && outcome != *lastOutcome) return false;
    if (selector.requirements.empty()) return true;
    // A job without labels is matched as an empty set, so a selector such as !team admits it.
    static const api::LabelSet kNone;
    return selector.Matches(record.Settings.Labels.set() ? *record.Settings.Labels.value : kNone);
}

std::string ListFilter::ServerQuery(ServerApplies applies) const {
    // A prefix with a quote or backslash is dropped whole, not escaped: etl- gives drelk-job-etl-,
    // but a"b gives the bare drelk-job-.
    const std::string prefix = plainInQuotes(idPrefix) ? ScheduleId(idPrefix) : std::string(kScheduleIdPrefix);
    std::string query = fmt::format(R"(ScheduleId STARTS_WITH "{}")", prefix);
    if (applies.paused && paused) query += fmt::format(" AND TemporalSchedulePaused = {}", *paused ? "true" : "false");
    if (applies.labels) {
        // A selector such as !canary yields no server term, and a dangling AND must not follow.
        if (std::string labels = selector.ServerQuery(); !labels.empty()) query += " AND " + labels;
    }
    return query;
}

platform::Result<ListFilter> ReadListFilter(const api::JobRequest& req) {
    ListFilter filter;
    auto selector = ParseSelector(req.Selector);
    if (!selector) return platform::fail(std::move(selector.error()));
    filter.selector = std::move(*selector);
    filter.paused = req.Paused;
    filter.idPrefix = req.IdPrefix;
    if (!req.LastOutcome.empty()) {
        // The match is exact, so Failed is refused.
        if (std::find(kOutcomes.begin(), kOutcomes.end(), req.LastOutcome) == kOutcomes.end()) {
            return platform::fail(platform::Error(
                fmt::format(R"(Invalid last_outcome: "{}" is not one of completed, failed, canceled, timed_out, none)",
                            req.LastOutcome),
                platform::StatusCode::kInvalidArgument));
        }
        filter.lastOutcome = req.LastOutcome;
    }
    return filter;
}

std::string_view LastOutcomeOf(
    const google::protobuf::RepeatedPtrField<temporal::api::schedule::v1::ScheduleActionResult>& recent) {
    namespace enumsv1 = temporal::api::enums::v1;
    // Walks from the newest action back, so failed then running gives failed.
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
        switch (it->start_workflow_status()) {
            case enumsv1::WORKFLOW_EXECUTION_STATUS_COMPLETED:
            case enumsv1::WORKFLOW_EXECUTION_STATUS_CONTINUED_AS_NEW: return "completed";
            case enumsv1::WORKFLOW_EXECUTION_STATUS_FAILED: return "failed";
            case enumsv1::WORKFLOW_EXECUTION_STATUS_CANCELED:
            case enumsv1::WORKFLOW_EXECUTION_STATUS_TERMINATED: return "canceled";
            case enumsv1::WORKFLOW_EXECUTION_STATUS_TIMED_OUT: return "timed_out";
            default: break;  // still running, or not known yet
        }
    }
    return "none";
}

}  // namespace drelk::listing
