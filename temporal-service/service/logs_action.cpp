/*
 * Answers requests for an attempt's log from the store, turning to the server where the store
 * cannot tell how things stand. ReadLogs checks the request, reads a view and has LogsAnswerOf
 * shape it, with AttemptRecordOf giving the ending and the cost; AddAttempts puts the same records
 * on history's runs. An attempt with no recorded end is either still running or lost, and
 * RunClosed supplies the server's word on which. followLogs begins with the same read and hands
 * its answer to the follower, or an empty one to wait with when the log is not there yet.
 */
#include "temporal-service/service/logs_action.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/temporal/client/workflows.h"
#include "temporal-service/runlog/read.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk {
namespace {

namespace tc = platform::temporal;
using std::chrono::duration_cast;

// A read refused for what it asked (a range past the end, a run with no log):
// its text is the answer. Any other failure is the store's.
bool refusesTheRequest(const platform::Error& e) {
    return e.Is(platform::StatusCode::kInvalidArgument) || e.NotFound() || e.Is(platform::StatusCode::kOutOfRange);
}
using std::chrono::milliseconds;

std::string utcText(runlog::SystemTime t) {
    return api::FormatRfc3339(api::LocalTime{
        .instant = std::chrono::time_point_cast<std::chrono::nanoseconds>(t), .utcOffsetSeconds = 0});
}

// The store has no log of the run: say whether the server knows it, and then
// where its log is.
api::ActionResult notHere(tc::Client& client, const LogsSource& logs, const api::JobRequest& req,
                          const platform::Error& why) {
    auto described = tc::DescribeWorkflow(client, req.WorkflowID, "", ActionDeadline());
    if (!described && described.error().NotFound()) {
        return Failed(fmt::format("Run '{}' of job '{}' not found", req.WorkflowID, req.JobID));
    }
    // NotFound was dealt with above, so here the server gave no verdict on the run; its own error
    // is reported rather than a guess about where the log lies.
    if (!described) return Failed(fmt::format("Failed to read logs: {}", described.error().text()));
    std::string ranOn;
    // The last pending activity with a worker identity wins. When none has one, ranOn stays empty
    // and the message leaves out the parenthesis.
    for (const auto& pending : described->pending_activities()) {
        if (!pending.last_worker_identity().empty()) ranOn = pending.last_worker_identity();
    }
    return Failed(fmt::format("{} in this process's store ({}): the job's retention removed it, or another process "
                              "ran the run{} and keeps its log in its own store (a shared store lets every process "
                              "answer)",
                              why.text(), logs.where, ranOn.empty() ? "" : fmt::format(" ({})", ranOn)));
}

}  // namespace

bool RunClosed(tc::Client& client, const std::string& workflowId, const std::string& runId) {
    auto described = tc::DescribeWorkflow(client, workflowId, runId, ActionDeadline());
    // A describe that fails counts as not closed, so an unreachable server leaves an attempt shown
    // as running instead of declaring its end lost.
    return described && described->workflow_execution_info().status() !=
                            temporal::api::enums::v1::WORKFLOW_EXECUTION_STATUS_RUNNING;
}

api::AttemptRecord AttemptRecordOf(const runlog::AttemptMeta& meta, bool lost) {
    api::AttemptRecord r;
    // Ended is set for a lost end alone; an ordinary end shows through EndedAt and the fields
    // filled with it below.
    if (lost) r.Ended = api::kAttemptEndLost;
    r.Attempt = meta.key.attempt;
    r.StartedAt = utcText(meta.start);
    r.LogSize = meta.size;
    r.Process = meta.process;
    if (const auto& end = meta.ended) {
        r.EndedAt = utcText(end->end);
        r.DurationMs = duration_cast<milliseconds>(end->end - meta.start).count();
        // An end that carries a failure text gets neither an exit code nor a signal, and its CPU
        // and memory figures stay unset.
        if (!end->failure.empty()) {
            r.Failure = end->failure;
        } else {
            // Signal and exit code exclude each other: a nonzero signal leaves ExitCode unset, so
            // a killed process does not read as one that exited with 0.
            if (end->signal != 0) {
                r.Signal = end->signal;
            } else {
                r.ExitCode = end->exitCode;
            }
            // Whole milliseconds, rounded down: 1999 microseconds show as 1, and 999 as 0.
            r.UserCpuMs = end->userCpuMicros / 1000;
            r.SystemCpuMs = end->systemCpuMicros / 1000;
            r.PeakMemoryKiB = end->peakMemoryKiB;
        }
    }
    return r;
}

api::ActionResult ReadLogs(tc::Client& client, const LogsSource& logs, const api::JobRequest& req) {
    if (req.JobID.empty()) return Failed("Missing job_id");
    if (req.WorkflowID.empty()) return Failed("Missing workflow_id");
    if (!logs.store) return Failed("Run output is not kept by this process");
    // The signed fields are checked before the casts to unsigned below, where an offset of -1
    // would turn into a huge position instead of being refused.
    if (req.Attempt < 0) return Failed(fmt::format("Invalid attempt: {}", req.Attempt));
    if (req.Offset < 0) return Failed(fmt::format("Invalid offset: {}", req.Offset));
    if (req.Limit < 0) return Failed(fmt::format("Invalid limit: {}", req.Limit));
    if (req.Tail < 0) return Failed(fmt::format("Invalid tail: {}", req.Tail));
    // The attempt is narrowed to 32 bits below; without this bound a wider value such as
    // 4294967297 would wrap round to attempt 1.
    if (req.Attempt > INT32_MAX) return Failed(fmt::format("Invalid attempt: {}", req.Attempt));
    const runlog::ReadRequest read{.runId = req.RunID,
                                   .attempt = static_cast<std::uint32_t>(req.Attempt),
                                   .offset = static_cast<std::uint64_t>(req.Offset),
                                   .limit = static_cast<std::uint64_t>(req.Limit),
                                   .tail = static_cast<std::uint64_t>(req.Tail)};
    auto view = runlog::ReadLog(*logs.store, req.JobID, req.WorkflowID, read);
    // Attempt 0 names no particular attempt, so NotFound here means the store has nothing for the
    // run and the server is asked about it. A missing attempt that was named falls through to the
    // next line, which answers with the store's own text.
    if (!view && view.error().NotFound() && req.Attempt == 0) return notHere(client, logs, req, view.error());
    if (!view && refusesTheRequest(view.error())) return Failed(view.error().text());
    if (!view) return Failed(fmt::format("Failed to read logs: {}", view.error().text()));
    // The run's last attempt without an end: running, unless the run has closed.
    const bool closed = !view->meta.Complete() && view->meta.key.attempt >= view->attempts &&
                        RunClosed(client, req.WorkflowID, view->meta.key.runId);
    return api::ActionAnswer{.Message = "",
                             .Jobs = {},
                             .Data = LogsAnswerOf(std::move(*view), req.WorkflowID, closed),
                             .Complete = std::nullopt};
}

api::LogsResponse LogsAnswerOf(runlog::LogView view, const std::string& workflowId, bool runClosed) {
    const bool lost = runlog::EndLost(view.meta, view.attempts, runClosed);
    api::LogsResponse answer;
    answer.WorkflowID = workflowId;
    answer.RunID = view.meta.key.runId;
    answer.Attempts = view.attempts;
    // The pieces' texts are moved out of the view, which this function owns; the metadata read
    // below is left untouched by that.
    for (runlog::Piece& p : view.pieces) answer.Chunks.push_back(LogPieceOf(std::move(p)));
    answer.Offset = view.offset;
    answer.NextOffset = view.nextOffset;
    answer.Size = view.meta.size;
    answer.Dropped = view.meta.Dropped();
    answer.Truncated = answer.Dropped > 0;
    // A lost end counts as complete too, so a reader waiting for completeness is not kept waiting
    // for an end that will not be written; Cost.Ended tells the two cases apart.
    answer.Complete = view.meta.Complete() || lost;
    answer.Cost = AttemptRecordOf(view.meta, lost);
    return answer;
}

api::LogPiece LogPieceOf(runlog::Piece piece) {
    // A gap is given an empty stream name, as its missing bytes are not attributed to stdout or
    // stderr; Gap carries how many were dropped.
    return api::LogPiece{.Stream = piece.gap ? "" : std::string(runlog::StreamName(piece.stream)),
                         .Offset = piece.offset,
                         .Text = std::move(piece.text),
                         .Gap = piece.dropped};
}

void AddAttempts(runlog::LogStore& store, const std::string& jobID, std::vector<api::RunRecord>& runs, bool all) {
    for (api::RunRecord& run : runs) {
        auto attempts = store.List(jobID, run.WorkflowID);
        // A failed listing skips this run and goes on with the next, so one error does not cost
        // the other runs their attempts.
        if (!attempts) continue;
        // The listing is by workflow id and may hold attempts of other runs under it; left in,
        // they would distort both the highest attempt number and the last record.
        std::erase_if(*attempts, [&](const runlog::AttemptMeta& m) { return m.key.runId != run.RunID; });
        if (attempts->empty()) continue;
        const bool closed = run.Status != "running";
        // The highest number is found before any record is made, because an attempt without an end
        // is judged against it: with attempts 1 and 2 both open in a running run, 1 is lost and 2
        // is still running.
        std::uint32_t last = 0;
        for (const runlog::AttemptMeta& m : *attempts) last = std::max(last, m.key.attempt);
        const auto recordOf = [&](const runlog::AttemptMeta& m) {
            return AttemptRecordOf(m, runlog::EndLost(m, last, closed));
        };
        // This takes the last element in the order the store listed them, which the erase above
        // preserves, so it relies on the listing putting the newest attempt last.
        run.LastAttempt = recordOf(attempts->back());
        if (!all) continue;
        // Reached with at least one attempt in hand, so a run without any keeps Attempts unset
        // rather than showing an empty list.
        run.Attempts.emplace();
        for (const runlog::AttemptMeta& m : *attempts) run.Attempts->push_back(recordOf(m));
    }
}

api::ActionResult TemporalService::readLogs(const api::JobRequest& req) { return ReadLogs(*client, logs_, req); }

// How long a follow waits for the log of a running run to appear.
constexpr std::chrono::seconds kAwaitLog{60};

api::ActionResult TemporalService::followLogs(const api::JobRequest& req, platform::http::ResponseWriter& w) {
    auto first = ReadLogs(*client, logs_, req);
    platform::Result<void> followed;
    if (first) {
        followed = follower_->Follow(req.JobID, std::get<api::LogsResponse>(std::move(*first->Data)), w);
    } else {
        // A run the server runs whose attempt has not begun yet (or whose
        // first output is not flushed): wait for its log a while.
        const bool wellFormed = req.Attempt >= 0 && req.Attempt <= INT32_MAX && req.Offset >= 0 && req.Tail >= 0 &&
                                req.Limit >= 0 && !req.JobID.empty() && !req.WorkflowID.empty();
        // Waiting cannot mend a malformed request, so its refusal goes back before the store or
        // the server is asked again.
        if (!wellFormed) return first;
        const runlog::ReadRequest asked{.runId = req.RunID, .attempt = static_cast<std::uint32_t>(req.Attempt)};
        if (auto probe = runlog::ReadLog(*logs_.store, req.JobID, req.WorkflowID, asked);
            !probe && !probe.error().NotFound()) {
            return first;
        }
        // Waiting makes sense just for a run the server reports as running; for a closed or
        // unknown run, or when the describe fails, the first read's error is the answer.
        auto described = tc::DescribeWorkflow(*client, req.WorkflowID, req.RunID, ActionDeadline());
        if (!described || described->workflow_execution_info().status() !=
                              temporal::api::enums::v1::WORKFLOW_EXECUTION_STATUS_RUNNING) {
            return first;
        }
        // An answer without chunks, naming the run and attempt to wait for. An attempt of 0 stays
        // open until the follower's first successful read pins it.
        api::LogsResponse none;
        none.WorkflowID = req.WorkflowID;
        none.RunID = req.RunID;
        none.Cost.Attempt = asked.attempt;
        followed = follower_->Follow(req.JobID, std::move(none), w, kAwaitLog);
    }
    // A refused follow has left `w` untouched, so the error can still be sent as an ordinary
    // response.
    if (!followed) return platform::fail(followed.error());
    return api::ActionAnswer{.Message = "Following", .Jobs = {}, .Data = std::nullopt, .Complete = std::nullopt};
}

}  // namespace drelk
