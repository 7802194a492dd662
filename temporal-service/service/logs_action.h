// logs: an attempt's output as its log keeps it (a range, or the tail),
// with how the attempt ended and what it cost; and the attempts of runs for
// history.
//
//   ReadLogs(client, {.store = &store, .where = dir}, req);
//
// The store answers for the attempts whose logs it holds: with the local
// directory, those this process ran (and others sharing the directory). A
// run the server knows but the store does not is answered plainly as
// having its log elsewhere. With "follow" the answer is an event stream of
// the log as it grows (TemporalService::followLogs, log_follower.h).
//
// Thread safety: any thread, any number at once (as the store).
#pragma once

#include <string>
#include <vector>

#include "platform/temporal/client/client.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/api/records.h"
#include "temporal-service/runlog/read.h"
#include "temporal-service/runlog/store.h"

namespace drelk {

struct LogsSource {
    runlog::LogStore* store = nullptr;  // none: output is not kept
    std::string where;                  // the store as the operator knows it ("directory /var/...")
};

api::ActionResult ReadLogs(platform::temporal::Client& client, const LogsSource& logs, const api::JobRequest& req);

// Whether the server says the run has closed (an answer it does not give: no).
bool RunClosed(platform::temporal::Client& client, const std::string& workflowId, const std::string& runId);

// A read of a log as `logs` answers it; a piece as its answer shows it. An
// attempt whose end was lost (runlog::EndLost; `runClosed`: the run's
// workflow has closed) is complete, its `ended` saying so.
api::LogsResponse LogsAnswerOf(runlog::LogView view, const std::string& workflowId, bool runClosed = false);
api::LogPiece LogPieceOf(runlog::Piece piece);

// An attempt as history and logs show it; `lost`: its end was lost.
api::AttemptRecord AttemptRecordOf(const runlog::AttemptMeta& meta, bool lost = false);

// Adds to each run the attempts the store holds: the last one, and every one
// when `all`; an attempt without an end before the run's last, or in a run
// that has closed, shows its end as lost. A store that fails leaves the runs as they were.
void AddAttempts(runlog::LogStore& store, const std::string& jobID, std::vector<api::RunRecord>& runs, bool all);

}  // namespace drelk
