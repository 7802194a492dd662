// run_now: one run of a known job's workflow, started at once, outside its schedule.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/client/workflows.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/settings/schedule_settings.h"
#include "temporal/api/common/v1/message.pb.h"
#include "temporal-service/service/temporal_service.h"

namespace drelk {

namespace tc = platform::temporal;

api::JobResponse TemporalService::runNow(const api::JobRequest& req) {
    const tc::ActingIdentity acting(req.Principal);  // the server records who asked
    if (req.JobID.empty()) return Failed("Missing job_id");
    std::string recipePath;
    jobs::RunLimits limits;
    {
        std::lock_guard lock(registryMu_);
        auto it = scheduleJobs.find(req.JobID);
        if (it == scheduleJobs.end()) {
            return Failed(fmt::format("Job '{}' not found", req.JobID));
        }
        recipePath = it->second.RecipePath;
        limits = settings::RunLimitsOf(it->second.Settings);
    }
    auto unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    tc::StartWorkflowAction action{
        .workflowId = ManualWorkflowId(req.JobID, unixSeconds),
        .workflowType = std::string(kJobWorkflowType),
        .taskQueue = std::string(kTaskQueue),
        .input = tc::EncodeTexts({req.JobID, recipePath}),
    };
    // The job's run limits and notifications, as this process knows them.
    if (!limits.Empty()) *action.input.add_payloads() = tc::EncodeJsonObject(jobs::RunLimitsJson(limits));
    auto started = tc::StartWorkflow(*client, action, ActionDeadline());
    if (!started) return Failed(fmt::format("Failed to start workflow: {}", started.error().text()));
    recentStarts_.Remember(req.JobID, action.workflowId, *started);
    platform::log::processLog().print(
        fmt::format("Manual execution started for job: {}, workflow: {}", req.JobID, action.workflowId));
    return api::JobResponse{.Success = true,
                            .Message = "Job execution started",
                            .Data = api::RunNowResponse{.SessionID = action.workflowId}};
}

}  // namespace drelk
