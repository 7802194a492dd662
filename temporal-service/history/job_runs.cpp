/*
 * Collects a job's runs from the server in two steps that the caller joins. `JobRuns` follows the
 * listing's page tokens and keeps the runs that `RunKindOf` assigns to the job; `Records` fetches
 * close events for the finished runs that need them and turns each run into its answer form.
 * Either one returns the first failure it meets in place of a partial list.
 */
#include "temporal-service/history/job_runs.h"

#include "platform/temporal/client/workflows.h"
#include "temporal/api/history/v1/message.pb.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::history {

namespace tc = platform::temporal;

platform::Result<std::vector<JobRun>> JobRuns(tc::Client& client, std::string_view jobID, const std::string& query,
                                              tc::Deadline deadline) {
    std::vector<JobRun> runs;
    std::string token;
    do {
        auto page = tc::ListWorkflowsPage(client, query, kVisibilityPageSize, token, deadline);
        if (!page) return platform::fail(page.error());
        // Mutable access lets each kept run be moved out of the page; `RunKindOf` has to look at
        // it before the move.
        for (auto& info : *page->mutable_executions()) {
            if (auto kind = RunKindOf(jobID, info)) runs.push_back({std::move(info), *kind});
        }
        token = page->next_page_token();
    } while (!token.empty());
    return runs;
}

platform::Result<std::vector<api::RunRecord>> Records(tc::Client& client, const std::vector<JobRun>& runs,
                                                      tc::Deadline deadline) {
    std::vector<tc::commonv1::WorkflowExecution> closed;
    for (const JobRun& run : runs) {
        if (NeedsCloseEvent(run.info)) closed.push_back(run.info.execution());
    }
    auto events = tc::CloseEvents(client, closed, kCloseEventsInFlight, deadline);
    std::vector<api::RunRecord> records;
    records.reserve(runs.size());
    // Index into `events`, which follows `closed` and not `runs`, so it advances just for runs
    // that need an event. With runs running, failed, completed, events[0] belongs to the second
    // run.
    std::size_t next = 0;
    for (const JobRun& run : runs) {
        const tc::historyv1::HistoryEvent* closeEvent = nullptr;
        if (NeedsCloseEvent(run.info)) {
            const auto& event = events[next++];
            if (!event && !event.error().NotFound()) return platform::fail(event.error());
            if (event) closeEvent = &*event;
        }
        records.push_back(ToRecord(run, closeEvent));
    }
    return records;
}

}  // namespace drelk::history
