#include "temporal-service/service/cancel_action.h"

#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/client/schedules.h"
#include "platform/temporal/client/workflows.h"
#include "temporal-service/history/job_runs.h"
#include "temporal-service/history/run_history.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk {

namespace tc = platform::temporal;

namespace {

api::ActionResult cancelFailed(const platform::Error& e) {
    return Failed(fmt::format("Failed to request cancellation: {}", e.text()));
}

bool open(const history::workflowv1::WorkflowExecutionInfo& run) {
    return run.status() == tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING;
}

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out.append(out.empty() ? "" : ", ").append(id);
    return out;
}

// The job's runs that are open now.
platform::Result<std::vector<tc::commonv1::WorkflowExecution>> openRuns(tc::Client& client, const std::string& jobID,
                                                                      const CancelPorts& ports, tc::Deadline deadline) {
    const std::string query = history::RunsQuery(jobID, std::nullopt) + R"( AND ExecutionStatus = "Running")";
    // Visibility follows a start within about a second. A run that began just
    // before may be missing from it still: the schedule names the runs it
    // started and has not seen end, this process remembers the runs its
    // run_now started in the last seconds, and while an attempt of the job
    // runs here the listing is read again for a few seconds until it shows one.
    std::vector<tc::commonv1::WorkflowExecution> out;
    const auto add = [&out](const tc::commonv1::WorkflowExecution& run) {
        for (const auto& known : out) {
            if (known.workflow_id() == run.workflow_id() && known.run_id() == run.run_id()) return;
        }
        out.push_back(run);
    };
    auto described = tc::DescribeSchedule(client, ScheduleId(jobID), deadline);
    if (!described && !described.error().NotFound()) return platform::fail(described.error());
    const auto retryUntil = tc::Clock::now() + ports.visibilityWait;
    for (;;) {
        auto runs = history::JobRuns(client, jobID, query, deadline);
        if (!runs) return platform::fail(runs.error());
        for (const history::JobRun& run : *runs) {
            if (open(run.info)) add(run.info.execution());
        }
        if (!out.empty() || !ports.isRunning(jobID) || tc::Clock::now() >= retryUntil) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (described) {
        for (const auto& run : described->info().running_workflows()) add(run);
    }
    for (const auto& run : ports.recent->Recent(jobID)) {
        auto d = tc::DescribeWorkflow(client, run.workflow_id(), run.run_id(), deadline);
        if (!d && !d.error().NotFound()) return platform::fail(d.error());
        if (d && open(d->workflow_execution_info())) add(d->workflow_execution_info().execution());
    }
    return out;
}

}  // namespace

api::ActionResult CancelRuns(tc::Client& client, const api::JobRequest& req, const CancelPorts& ports) {
    if (req.JobID.empty()) return Failed("Missing job_id");
    const tc::Deadline deadline = ActionDeadline();

    std::vector<tc::commonv1::WorkflowExecution> targets;
    if (!req.WorkflowID.empty()) {
        // The run itself is asked, not visibility, which may lag behind a run
        // that has just started.
        auto d = tc::DescribeWorkflow(client, req.WorkflowID, "", deadline);
        if (!d && !d.error().NotFound()) return cancelFailed(d.error());
        if (!d || !open(d->workflow_execution_info()) ||
            !history::RunKindOf(req.JobID, d->workflow_execution_info())) {
            return Failed(fmt::format("Workflow '{}' is not an open run of job '{}'", req.WorkflowID, req.JobID));
        }
        targets.push_back(d->workflow_execution_info().execution());
    } else {
        auto found = openRuns(client, req.JobID, ports, deadline);
        if (!found) return cancelFailed(found.error());
        targets = std::move(*found);
    }

    api::CancelResponse answer;
    for (const auto& run : targets) {
        auto r = tc::RequestCancelWorkflow(client, run.workflow_id(), run.run_id(), "Cancelled via API",
                                           {deadline, req.Principal});
        // A run that closed meanwhile needs nothing more.
        if (!r && r.error().NotFound()) continue;
        if (!r) return cancelFailed(r.error());
        answer.WorkflowIDs.push_back(run.workflow_id());
    }
    if (!answer.WorkflowIDs.empty()) {
        platform::log::processLog().print(fmt::format("Cancellation requested for job: {}, workflows: {}", req.JobID,
                                                      joined(answer.WorkflowIDs)));
    }
    return api::ActionAnswer{.Message = "Cancellation requested", .Data = std::move(answer)};
}

api::ActionResult TemporalService::cancelRuns(const api::JobRequest& req) {
    return CancelRuns(*client, req,
                      {.isRunning = [this](const std::string& jobID) { return isRunning(jobID); },
                       .recent = &recentStarts_});
}

}  // namespace drelk
