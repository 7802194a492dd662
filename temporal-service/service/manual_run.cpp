// run_now: one run of a known job's workflow, started at once, outside its
// schedule, with the recipe path its schedule runs (described first: a job
// known from a listing's page, or changed by another process, has it there)
// and the job's own limits (its timeout and retries, the third input as the
// schedule hands it to its runs; none: today's two inputs).
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/client/schedules.h"
#include "platform/temporal/client/workflows.h"
#include "temporal-service/jobs/run_limits.h"
#include "temporal-service/listing/schedule_listing.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal-service/settings/schedule_settings.h"
#include "temporal/api/common/v1/message.pb.h"

namespace drelk {

namespace tc = platform::temporal;

api::ActionResult TemporalService::runNow(const api::JobRequest& req) {
    if (req.JobID.empty()) return Failed("Missing job_id");
    std::optional<api::JobStatus> seen;
    {
        std::lock_guard lock(registryMu_);
        auto it = scheduleJobs.find(req.JobID);
        if (it == scheduleJobs.end()) {
            return Failed(fmt::format("Job '{}' not found", req.JobID));
        }
        seen = it->second;
    }
    const tc::Deadline deadline = ActionDeadline();
    const std::string scheduleId = ScheduleId(req.JobID);
    std::string recipePath = seen->RecipePath;
    api::JobSettings settings = seen->Settings;
    auto described = tc::DescribeSchedule(*client, scheduleId, deadline);
    if (described) {
        api::JobStatus fresh = *seen;
        fresh.RecipePath.clear();
        listing::TakeKeptJob(fresh, *described);
        if (std::string running = listing::RecipePathOf(*described); !running.empty()) {
            recipePath = std::move(running);  // what the schedule's own runs are given
        } else if (!fresh.RecipePath.empty()) {
            recipePath = std::move(fresh.RecipePath);
        }
        settings = fresh.Settings;
        applyBackgroundDescribe(scheduleId, described);
    } else if (described.error().NotFound()) {
        dropRecord(req.JobID, seen);  // deleted elsewhere
        return Failed(fmt::format("Job '{}' not found", req.JobID));
    }
    // Another failure: the path this process knows, when it knows one.
    if (recipePath.empty()) {
        return Failed(described ? std::string("Failed to start workflow: the job keeps no recipe path")
                                : fmt::format("Failed to start workflow: the job's recipe path could not be read: {}",
                                              described.error().text()));
    }
    auto unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    tc::StartWorkflowAction action{
        .workflowId = ManualWorkflowId(req.JobID, unixSeconds),
        .workflowType = std::string(kJobWorkflowType),
        .taskQueue = std::string(kTaskQueue),
        .input = tc::EncodeTexts({req.JobID, recipePath}),
    };
    const jobs::RunLimits limits = settings::RunLimitsOf(settings);  // run limits and notifications
    if (!limits.Empty()) *action.input.add_payloads() = tc::EncodeJsonObject(jobs::RunLimitsJson(limits));
    auto started = tc::StartWorkflow(*client, action, {deadline, req.Principal});
    if (!started) return Failed(fmt::format("Failed to start workflow: {}", started.error().text()));
    recentStarts_.Remember(req.JobID, action.workflowId, *started);
    platform::log::processLog().print(
        fmt::format("Manual execution started for job: {}, workflow: {}", req.JobID, action.workflowId));
    return api::ActionAnswer{.Message = "Job execution started",
                             .Data = api::RunNowResponse{.SessionID = action.workflowId}};
}

}  // namespace drelk
