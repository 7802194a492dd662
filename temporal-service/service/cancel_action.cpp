// cancel: cancellation requested for a job's open runs, or for one of them.
// The runs' workflows then cancel their recipe activity and end as canceled;
// the worker running an attempt learns of it from its next heartbeat and
// kills the executor.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/workflows.h"
#include "temporal-service/service/constants.h"
#include "temporal-service/service/run_history.h"
#include "temporal-service/service/temporal_service.h"

namespace drelk {

namespace tc = platform::temporal;

namespace {

api::JobResponse failure(std::string message) { return api::JobResponse{.Success = false, .Message = std::move(message)}; }

api::JobResponse cancelFailed(const platform::Error& e) {
    return failure(fmt::format("Failed to request cancellation: {}", e.text()));
}

bool open(const history::workflowv1::WorkflowExecutionInfo& run) {
    return run.status() == tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING;
}

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out.append(out.empty() ? "" : ", ").append(id);
    return out;
}

}  // namespace

api::JobResponse TemporalService::cancelRuns(const api::JobRequest& req) {
    if (req.JobID.empty()) return failure("Missing job_id");
    const tc::Deadline deadline = tc::Clock::now() + kActionDeadline;

    std::vector<tc::commonv1::WorkflowExecution> targets;
    if (!req.WorkflowID.empty()) {
        // The run itself is asked, not visibility, which may lag behind a run
        // that has just started.
        auto d = tc::DescribeWorkflow(*client, req.WorkflowID, "", deadline);
        if (!d && !d.error().NotFound()) return cancelFailed(d.error().ToError());
        if (!d || !open(d->workflow_execution_info()) ||
            !history::RunKindOf(req.JobID, d->workflow_execution_info())) {
            return failure(fmt::format("Workflow '{}' is not an open run of job '{}'", req.WorkflowID, req.JobID));
        }
        targets.push_back(d->workflow_execution_info().execution());
    } else {
        auto runs = history::JobRuns(*client, req.JobID,
                                     history::RunsQuery(req.JobID, std::nullopt) + R"( AND ExecutionStatus = "Running")",
                                     deadline);
        if (!runs) return cancelFailed(runs.error());
        for (const history::JobRun& run : *runs) {
            if (open(run.info)) targets.push_back(run.info.execution());
        }
    }

    api::CancelResponse answer;
    for (const auto& run : targets) {
        auto r = tc::RequestCancelWorkflow(*client, run.workflow_id(), run.run_id(), "Cancelled via API", deadline);
        // A run that closed meanwhile needs nothing more.
        if (!r && r.error().NotFound()) continue;
        if (!r) return cancelFailed(r.error().ToError());
        answer.WorkflowIDs.push_back(run.workflow_id());
    }
    if (!answer.WorkflowIDs.empty()) {
        platform::log::processLog().print(fmt::format("Cancellation requested for job: {}, workflows: {}", req.JobID,
                                                      joined(answer.WorkflowIDs)));
    }
    return api::JobResponse{.Success = true, .Message = "Cancellation requested", .Data = std::move(answer)};
}

}  // namespace drelk
