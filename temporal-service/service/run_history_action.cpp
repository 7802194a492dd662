// history: a job's runs as the server keeps them, newest first, a page at a
// time, each closed run with its result or failure.
#include <fmt/format.h>

#include "platform/temporal/client/schedules.h"
#include "platform/temporal/client/workflows.h"
#include "temporal-service/service/constants.h"
#include "temporal-service/service/run_history.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk {

namespace tc = platform::temporal;

namespace {

api::JobResponse failure(std::string message) { return api::JobResponse{.Success = false, .Message = std::move(message)}; }

api::JobResponse readFailed(const platform::Error& e) {
    return failure(fmt::format("Failed to read history: {}", e.text()));
}

}  // namespace

platform::Result<std::vector<history::JobRun>> history::JobRuns(tc::Client& client, std::string_view jobID,
                                                                const std::string& query, tc::Deadline deadline) {
    std::vector<history::JobRun> runs;
    std::string token;
    do {
        auto page = tc::ListWorkflowsPage(client, query, kVisibilityPageSize, token, deadline);
        if (!page) return platform::fail(page.error());
        for (auto& info : *page->mutable_executions()) {
            if (auto kind = history::RunKindOf(jobID, info)) runs.push_back({std::move(info), *kind});
        }
        token = page->next_page_token();
    } while (!token.empty());
    return runs;
}

api::JobResponse TemporalService::runHistory(const api::JobRequest& req) {
    if (req.JobID.empty()) return failure("Missing job_id");
    const std::int64_t limit = req.Limit == 0 ? history::kDefaultLimit : req.Limit;
    if (limit < 1 || limit > history::kMaxLimit) return failure(fmt::format("Invalid limit: {}", limit));
    std::optional<history::RunKey> after;
    if (!req.PageToken.empty()) {
        after = history::DecodePageToken(req.PageToken);
        if (!after) return failure("Invalid page_token");
    }
    const tc::Deadline deadline = tc::Clock::now() + kActionDeadline;

    auto runs = history::JobRuns(*client, req.JobID, history::RunsQuery(req.JobID, after), deadline);
    if (!runs) return failure(fmt::format("Failed to read history: {}", runs.error().text()));
    if (runs->empty() && !after) {
        // No runs: the job counts as known while its schedule exists.
        auto described = tc::DescribeSchedule(*client, fmt::format("{}{}", kScheduleIdPrefix, req.JobID), deadline);
        if (!described && described.error().NotFound()) return failure(fmt::format("Job '{}' not found", req.JobID));
        if (!described) return readFailed(described.error());
    }
    history::HistoryPage page = history::SelectPage(std::move(*runs), after, static_cast<std::size_t>(limit));

    std::vector<tc::commonv1::WorkflowExecution> closed;
    for (const history::JobRun& run : page.runs) {
        if (history::NeedsCloseEvent(run.info)) closed.push_back(run.info.execution());
    }
    auto events = tc::CloseEvents(*client, closed, kCloseEventsInFlight, deadline);
    api::HistoryResponse answer{.Runs = {}, .NextPageToken = std::move(page.nextPageToken)};
    answer.Runs.reserve(page.runs.size());
    std::size_t next = 0;
    for (const history::JobRun& run : page.runs) {
        const tc::historyv1::HistoryEvent* closeEvent = nullptr;
        if (history::NeedsCloseEvent(run.info)) {
            const auto& event = events[next++];
            // A run the server dropped since the listing (its retention ran
            // out) is answered without its result.
            if (!event && !event.error().NotFound()) return readFailed(event.error());
            if (event) closeEvent = &*event;
        }
        answer.Runs.push_back(history::ToRecord(run, closeEvent));
    }
    return api::JobResponse{.Success = true, .Message = "", .Data = std::move(answer)};
}

}  // namespace drelk
