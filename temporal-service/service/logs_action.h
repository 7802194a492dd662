// logs: an attempt's output as its log keeps it (a range, or the tail),
// with how the attempt ended and what it cost; and the attempts of runs for
// history.
//
//   ReadLogs(client, {.store = &store, .where = dir}, req);
//
// The store answers for the attempts whose logs it holds: with the local
// directory, those this process ran (and others sharing the directory). A
// run the server knows but the store does not is answered plainly as
// having its log elsewhere.
//
// Thread safety: any thread, any number at once (as the store).
#pragma once

#include <string>
#include <vector>

#include "platform/temporal/client/client.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/api/records.h"
#include "temporal-service/runlog/store.h"

namespace drelk {

struct LogsSource {
    runlog::LogStore* store = nullptr;  // none: output is not kept
    std::string where;                  // the store as the operator knows it ("directory /var/...")
};

api::ActionResult ReadLogs(platform::temporal::Client& client, const LogsSource& logs, const api::JobRequest& req);

// An attempt as history and logs show it.
api::AttemptRecord AttemptRecordOf(const runlog::AttemptMeta& meta);

// Adds to each run the attempts the store holds: the last one, and every one
// when `all`. A store that fails leaves the runs as they were.
void AddAttempts(runlog::LogStore& store, const std::string& jobID, std::vector<api::RunRecord>& runs, bool all);

}  // namespace drelk
