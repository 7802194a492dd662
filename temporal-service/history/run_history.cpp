/*
 * Turns a job's visibility listing into pages of answer records. RunsQuery builds a filter that
 * may find too much, RunKindOf decides exactly whether a run belongs to the job, SelectPage sorts
 * and cuts one page, and ToRecord shapes a run for the answer. The order in Before ties paging
 * together: a page's last key becomes the token, and once decoded it bounds the next query roughly
 * and the next SelectPage exactly. The functions work on their arguments alone and keep nothing
 * between calls.
 */
#include "temporal-service/history/run_history.h"

#include <absl/strings/escaping.h>
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <charconv>

#include "platform/temporal/runtime/failure.h"
#include "platform/temporal/runtime/payload.h"
#include "temporal-service/ids/job_ids.h"
#include "temporal/api/history/v1/message.pb.h"

namespace drelk::history {

namespace tc = platform::temporal;

namespace {

using google::protobuf::util::TimeUtil;

// Leads each token and is checked on decoding, so a new token layout needs a new value here for
// old tokens to be refused and not misread.
constexpr std::string_view kTokenVersion = "1";
constexpr std::string_view kScheduledByKey = "TemporalScheduledById";

// The longest start of `value` the query language matches as is inside a
// double-quoted literal: everything but '"', '\\' (which no escape gets past
// the server's visibility store) and control characters. New job ids hold
// none of them (CheckNewJobId); a job made through the CLI may.
std::string_view queryable(std::string_view value) {
    // The cast matters: where char is signed, the bytes of a non-ASCII letter are negative and
    // would count as below 0x20, cutting the id there.
    const auto bad = std::find_if(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '"' || c == '\\';
    });
    return value.substr(0, static_cast<std::size_t>(bad - value.begin()));
}

std::string utcSeconds(std::int64_t seconds) {
    return api::FormatUtcSeconds(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

std::string utcText(const google::protobuf::Timestamp& t) { return utcSeconds(t.seconds()); }

// The whole text has to be the number: "12x", an empty text and a value out of Int's range all
// give nullopt.
template <class Int>
std::optional<Int> parseInt(std::string_view s) {
    Int v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

RunKey KeyOf(const workflowv1::WorkflowExecutionInfo& run) {
    return RunKey{.startNanos = TimeUtil::TimestampToNanoseconds(run.start_time()), .runId = run.execution().run_id()};
}

// Newest start first, ties by ascending run id, so two different runs always have one order. A key
// is not before itself, which keeps the token's own run off the next page.
bool Before(const RunKey& a, const RunKey& b) {
    if (a.startNanos != b.startNanos) return a.startNanos > b.startNanos;
    return a.runId < b.runId;
}

// The text inside is like "1:5200000000:RUNID"; the web-safe alphabet lets the token stand in a
// URL unescaped.
std::string EncodePageToken(const RunKey& last) {
    const std::string text = fmt::format("{}:{}:{}", kTokenVersion, last.startNanos, last.runId);
    return absl::WebSafeBase64Escape(absl::string_view(text.data(), text.size()));
}

platform::Result<RunKey> DecodePageToken(std::string_view token) {
    const auto invalid = [] { return platform::InvalidArgumentError("Invalid page_token"); };
    std::string text;
    if (!absl::WebSafeBase64Unescape(absl::string_view(token.data(), token.size()), &text)) return invalid();
    std::string_view rest = text;
    const auto first = rest.find(':');
    if (first == std::string_view::npos || rest.substr(0, first) != kTokenVersion) return invalid();
    rest.remove_prefix(first + 1);
    const auto second = rest.find(':');
    if (second == std::string_view::npos) return invalid();
    auto nanos = parseInt<std::int64_t>(rest.substr(0, second));
    // An empty run id is refused too. Only the first two colons separate, so anything after them
    // is the run id.
    if (!nanos || second + 1 >= rest.size()) return invalid();
    return RunKey{.startNanos = *nanos, .runId = std::string(rest.substr(second + 1))};
}

// An id that can be quoted whole is matched by its exact schedule id and workflow id prefixes.
// Otherwise only its quotable start is asked for: a"b is searched as a, which also finds runs of a
// job named ab, and RunKindOf has to sort those out. The outer parentheses make the time bound
// below apply to all three alternatives.
std::string RunsQuery(std::string_view jobID, const std::optional<RunKey>& after) {
    const std::string_view safe = queryable(jobID);
    std::string query =
        safe.size() == jobID.size()
            ? fmt::format(R"((TemporalScheduledById = "{}" OR WorkflowId STARTS_WITH "{}" OR WorkflowId STARTS_WITH "{}"))",
                          ScheduleId(jobID), ManualWorkflowIdPrefix(jobID), ChainedWorkflowIdPrefix(jobID))
            : fmt::format(R"((TemporalScheduledById STARTS_WITH "{}" OR WorkflowId STARTS_WITH "{}{}" OR WorkflowId STARTS_WITH "{}{}"))",
                          ScheduleId(safe), kManualRunPrefix, safe, kChainedRunPrefix, safe);
    if (after) {
        // Visibility compares times at its own precision: ask up to the end of
        // the token's second and keep the exact order here.
        const std::int64_t ceilSeconds = after->startNanos / 1'000'000'000 + 1;
        // A start at 5200000000 ns gives 5 + 1 = 6, so runs up to second 6 come back; SelectPage
        // drops those not after the token.
        query += fmt::format(R"( AND StartTime <= "{}")", utcSeconds(ceilSeconds));
    }
    return query;
}

// The workflow id is tried first, then the schedule's search attribute; nullopt means the run is
// not this job's, or that its attribute does not decode.
std::optional<std::string_view> RunKindOf(std::string_view jobID, const workflowv1::WorkflowExecutionInfo& run) {
    const std::string& id = run.execution().workflow_id();
    if (IsManualWorkflowIdOf(jobID, id)) return "manual";
    if (IsChainedWorkflowIdOf(jobID, id)) return "chained";
    const auto& fields = run.search_attributes().indexed_fields();
    if (auto it = fields.find(std::string(kScheduledByKey)); it != fields.end()) {
        auto by = tc::DecodeText(it->second);
        if (by && *by == ScheduleId(jobID)) return "scheduled";
    }
    return std::nullopt;
}

HistoryPage SelectPage(std::vector<JobRun> runs, const std::optional<RunKey>& after, std::size_t limit) {
    std::vector<std::pair<RunKey, std::size_t>> order;
    order.reserve(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        RunKey key = KeyOf(runs[i].info);
        if (!after || Before(*after, key)) order.emplace_back(std::move(key), i);
    }
    const std::size_t take = std::min(limit, order.size());
    const auto byAnswer = [](const auto& a, const auto& b) { return Before(a.first, b.first); };
    // Sorts only the `take` first entries, and as keys with indexes, so the runs themselves move
    // once, in the loop below.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(), byAnswer);
    HistoryPage page;
    page.runs.reserve(take);
    for (std::size_t i = 0; i < take; ++i) page.runs.push_back(std::move(runs[order[i].second]));
    // A token is given only when runs remain: 5 left with a limit of 2 gives the key of the
    // second. With a limit of 0, take - 1 would wrap around, hence the second test.
    if (take < order.size() && take > 0) page.nextPageToken = EncodePageToken(order[take - 1].first);
    return page;
}

// Splits the memo's comma-separated ids: "a,b" gives two, "a,,b" keeps an empty one between, and a
// trailing comma adds none. A missing or undecodable memo is nullopt, while an empty text is an
// empty list.
std::optional<std::vector<std::string>> TriggeredByOf(const tc::commonv1::Memo& memo) {
    const auto& fields = memo.fields();
    auto it = fields.find(std::string(kTriggeredByMemoKey));
    if (it == fields.end()) return std::nullopt;
    auto text = tc::DecodeText(it->second);
    if (!text) return std::nullopt;
    std::vector<std::string> ids;
    for (std::string_view rest = *text; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        ids.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return ids;
}

std::string StatusName(tc::enumsv1::WorkflowExecutionStatus status) {
    switch (status) {
        case tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING: return "running";
        case tc::enumsv1::WORKFLOW_EXECUTION_STATUS_COMPLETED: return "completed";
        case tc::enumsv1::WORKFLOW_EXECUTION_STATUS_FAILED: return "failed";
        case tc::enumsv1::WORKFLOW_EXECUTION_STATUS_CANCELED: return "canceled";
        case tc::enumsv1::WORKFLOW_EXECUTION_STATUS_TERMINATED: return "terminated";
        case tc::enumsv1::WORKFLOW_EXECUTION_STATUS_TIMED_OUT: return "timed_out";
        case tc::enumsv1::WORKFLOW_EXECUTION_STATUS_CONTINUED_AS_NEW: return "continued_as_new";
        default: return "unknown";
    }
}

// text[end] is in range because the text is longer than maxBytes. "aé" is the bytes 61 C3 A9; cut
// to 2, it backs off from A9 to C3 and leaves "a", not half a letter.
std::string CutUtf8(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    // Back off continuation bytes (10xxxxxx) to the start of the cut sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::string FailureSummary(const tc::failurev1::Failure& failure) {
    return CutUtf8(tc::FailureText(failure), kMaxFailureBytes);
}

// Only these two statuses carry something ToRecord takes from the close event: a result or a
// failure.
bool NeedsCloseEvent(const workflowv1::WorkflowExecutionInfo& run) {
    return run.status() == tc::enumsv1::WORKFLOW_EXECUTION_STATUS_COMPLETED ||
           run.status() == tc::enumsv1::WORKFLOW_EXECUTION_STATUS_FAILED;
}

// A null closeEvent is valid and leaves out the session id and failure.
api::RunRecord ToRecord(const JobRun& run, const tc::historyv1::HistoryEvent* closeEvent) {
    const auto& info = run.info;
    api::RunRecord r{.WorkflowID = info.execution().workflow_id(),
                     .RunID = info.execution().run_id(),
                     .Kind = std::string(run.kind),
                     .Status = StatusName(info.status()),
                     .StartedAt = utcText(info.start_time())};
    if (info.status() != tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING && info.has_close_time()) {
        r.ClosedAt = utcText(info.close_time());
    }
    if (auto by = TriggeredByOf(info.memo())) r.TriggeredBy = std::move(*by);
    if (closeEvent == nullptr) return r;
    if (closeEvent->has_workflow_execution_completed_event_attributes()) {
        const auto& result = closeEvent->workflow_execution_completed_event_attributes().result();
        auto texts = tc::DecodeTexts(result, 1);
        // A result that does not decode leaves an empty SessionID and does not fail the record.
        r.SessionID = texts ? std::move((*texts)[0]) : std::string();
    } else if (closeEvent->has_workflow_execution_failed_event_attributes()) {
        r.Failure = FailureSummary(closeEvent->workflow_execution_failed_event_attributes().failure());
    }
    return r;
}

}  // namespace drelk::history
