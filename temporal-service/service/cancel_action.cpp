// cancel: cancellation requested for a job's open runs, or for one of them.
// The runs' workflows then cancel their recipe activity and end as canceled;
// the worker running an attempt learns of it from its next heartbeat and
// kills the executor.
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"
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

platform::Result<std::vector<tc::commonv1::WorkflowExecution>> TemporalService::openRuns(const std::string& jobID,
                                                                                       tc::Deadline deadline) {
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
    auto described = tc::DescribeSchedule(*client, fmt::format("{}{}", kScheduleIdPrefix, jobID), deadline);
    if (!described && !described.error().NotFound()) return platform::fail(described.error());
    const auto retryUntil = tc::Clock::now() + kCancelVisibilityWait;
    for (;;) {
        auto runs = history::JobRuns(*client, jobID, query, deadline);
        if (!runs) return platform::fail(runs.error());
        for (const history::JobRun& run : *runs) {
            if (open(run.info)) add(run.info.execution());
        }
        if (!out.empty() || !isRunning(jobID) || tc::Clock::now() >= retryUntil) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (described) {
        for (const auto& run : described->info().running_workflows()) add(run);
    }
    for (const auto& run : recentStarts(jobID)) {
        auto d = tc::DescribeWorkflow(*client, run.workflow_id(), run.run_id(), deadline);
        if (!d && !d.error().NotFound()) return platform::fail(d.error());
        if (d && open(d->workflow_execution_info())) add(d->workflow_execution_info().execution());
    }
    return out;
}

void TemporalService::rememberManualStart(const std::string& jobID, const std::string& workflowId,
                                          const std::string& runId) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(recentMu_);
    auto& starts = recentStarts_[jobID];
    std::erase_if(starts, [&](const RecentStart& s) { return now - s.at > kRecentStartMemory; });
    starts.push_back({workflowId, runId, now});
}

std::vector<tc::commonv1::WorkflowExecution> TemporalService::recentStarts(const std::string& jobID) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<tc::commonv1::WorkflowExecution> out;
    std::lock_guard lock(recentMu_);
    auto it = recentStarts_.find(jobID);
    if (it == recentStarts_.end()) return out;
    std::erase_if(it->second, [&](const RecentStart& s) { return now - s.at > kRecentStartMemory; });
    for (const RecentStart& s : it->second) {
        tc::commonv1::WorkflowExecution e;
        e.set_workflow_id(s.workflowId);
        e.set_run_id(s.runId);
        out.push_back(std::move(e));
    }
    if (it->second.empty()) recentStarts_.erase(it);
    return out;
}

api::JobResponse TemporalService::cancelRuns(const api::JobRequest& req) {
    if (req.JobID.empty()) return failure("Missing job_id");
    const tc::Deadline deadline = tc::Clock::now() + kActionDeadline;

    std::vector<tc::commonv1::WorkflowExecution> targets;
    if (!req.WorkflowID.empty()) {
        // The run itself is asked, not visibility, which may lag behind a run
        // that has just started.
        auto d = tc::DescribeWorkflow(*client, req.WorkflowID, "", deadline);
        if (!d && !d.error().NotFound()) return cancelFailed(d.error());
        if (!d || !open(d->workflow_execution_info()) ||
            !history::RunKindOf(req.JobID, d->workflow_execution_info())) {
            return failure(fmt::format("Workflow '{}' is not an open run of job '{}'", req.WorkflowID, req.JobID));
        }
        targets.push_back(d->workflow_execution_info().execution());
    } else {
        auto found = openRuns(req.JobID, deadline);
        if (!found) return cancelFailed(found.error());
        targets = std::move(*found);
    }

    api::CancelResponse answer;
    for (const auto& run : targets) {
        auto r = tc::RequestCancelWorkflow(*client, run.workflow_id(), run.run_id(), "Cancelled via API", deadline);
        // A run that closed meanwhile needs nothing more.
        if (!r && r.error().NotFound()) continue;
        if (!r) return cancelFailed(r.error());
        answer.WorkflowIDs.push_back(run.workflow_id());
    }
    if (!answer.WorkflowIDs.empty()) {
        platform::log::processLog().print(fmt::format("Cancellation requested for job: {}, workflows: {}", req.JobID,
                                                      joined(answer.WorkflowIDs)));
    }
    return api::JobResponse{.Success = true, .Message = "Cancellation requested", .Data = std::move(answer)};
}

}  // namespace drelk
