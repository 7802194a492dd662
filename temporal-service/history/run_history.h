// The history action's rules, apart from the calls: which runs of the server
// belong to a job, their order and paging, and each run as the answer shows it.
//
// A job's runs are the runs its schedule started (search attribute
// TemporalScheduledById = "drelk-job-<job>") and its manual runs (workflow id
// "manual-<job>-<unix seconds>", "-<ordinal>" after it for a later run of
// the same second) and its chained runs ("chained-<job>-<n>", started by the
// jobs it waits for; their memo names the runs that triggered them). Visibility lists them in its own order and
// takes no ORDER BY, so a history reads every run of the job that may belong
// to the page, then orders them newest first by start time (run id breaking
// ties) and cuts the page. The page token names the last run answered, so a
// later page starts right after it however many runs have started since.
//
//   auto query = RunsQuery("nightly", std::nullopt);
//   ... list every page of `query`, keep runs whose RunKindOf is set (job_runs.h) ...
//   HistoryPage page = SelectPage(std::move(runs), after, limit);
//
// Thread safety: pure functions, callable from any thread; none makes a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/proto/api.h"
#include "temporal-service/api/records.h"
#include "temporal/api/enums/v1/workflow.pb.h"
#include "temporal/api/workflow/v1/message.pb.h"

namespace drelk::history {

namespace workflowv1 = ::temporal::api::workflow::v1;

inline constexpr std::int64_t kDefaultLimit = 20;
inline constexpr std::int64_t kMaxLimit = 100;
// A failure text longer than this is cut (at a character boundary).
inline constexpr std::size_t kMaxFailureBytes = 4096;

// Where a run stands in the answer's order: newest start first, then run id.
struct RunKey {
    std::int64_t startNanos = 0;  // since the Unix epoch
    std::string runId;
    bool operator==(const RunKey&) const = default;
};
RunKey KeyOf(const workflowv1::WorkflowExecutionInfo& run);
// Whether `a` comes before `b` in the answer.
bool Before(const RunKey& a, const RunKey& b);

// Opaque to clients: URL-safe base64 of "<version>:<start nanos>:<run id>".
std::string EncodePageToken(const RunKey& last);
// Fails ("Invalid page_token") on anything EncodePageToken does not make.
platform::Result<RunKey> DecodePageToken(std::string_view token);

// The visibility query for `jobID`'s runs; with `after`, only runs that may
// come after it (started no later than its second). Values that the query
// language cannot carry (quotes, backslashes, control bytes) end the compared
// text before them, so the query may match more runs than the job's: callers
// keep only those RunKindOf accepts.
std::string RunsQuery(std::string_view jobID, const std::optional<RunKey>& after);

// A chained run's memo field: the workflow ids of the runs that triggered it,
// comma-separated (a text payload).
inline constexpr std::string_view kTriggeredByMemoKey = "drelk_triggered_by";
// The runs a chained run's memo names; none when it names none.
std::optional<std::vector<std::string>> TriggeredByOf(const ::temporal::api::common::v1::Memo& memo);

// "scheduled", "manual" or "chained" for a run of `jobID`; nullopt for any other run (of
// job "a-1" when the job is "a", say).
std::optional<std::string_view> RunKindOf(std::string_view jobID, const workflowv1::WorkflowExecutionInfo& run);

// A job's run with its kind.
struct JobRun {
    workflowv1::WorkflowExecutionInfo info;
    std::string_view kind;  // static text
};

// The page after `after` (none: the newest runs) of at most `limit` runs, in
// the answer's order, and the token of the next page (empty: no more runs).
struct HistoryPage {
    std::vector<JobRun> runs;
    std::string nextPageToken;
};
HistoryPage SelectPage(std::vector<JobRun> runs, const std::optional<RunKey>& after, std::size_t limit);

// The answer's status words: "running", "completed", "failed", "canceled",
// "terminated", "timed_out" (and "continued_as_new").
std::string StatusName(platform::temporal::enumsv1::WorkflowExecutionStatus status);

// A failure's message with its causes joined ("message: cause: cause"), cut
// to kMaxFailureBytes.
std::string FailureSummary(const platform::temporal::failurev1::Failure& failure);

// `text` cut to at most `maxBytes` without splitting a UTF-8 sequence.
std::string CutUtf8(std::string text, std::size_t maxBytes);

// A run as the answer shows it; `closeEvent` (null when not read) gives a
// completed run's session id and a failed run's failure.
api::RunRecord ToRecord(const JobRun& run, const platform::temporal::historyv1::HistoryEvent* closeEvent);

// Whether a run needs its close event for the answer (completed or failed).
bool NeedsCloseEvent(const workflowv1::WorkflowExecutionInfo& run);

}  // namespace drelk::history
