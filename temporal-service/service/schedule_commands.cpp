// create, delete, pause and unpause: one call to the Temporal server each, the
// registry brought up to date only after the server accepted.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/client/schedules.h"
#include "platform/temporal/client/workflows.h"
#include "temporal-service/jobs/recipe_activity.h"
#include "temporal-service/listing/shared_pages.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/firing_gap.h"
#include "temporal-service/schedule/schedule_settings.h"
#include "temporal-service/schedule/scheduled_job.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk {

namespace tc = platform::temporal;

namespace {

// The schedule's cron strings: none for a job with no cron (one that only follows others).
std::vector<std::string> cronStrings(const std::string& cron) {
    if (cron.empty()) return {};
    return {cron};
}

}  // namespace

api::ActionResult TemporalService::createSchedule(const api::JobRequest& req) {
    // A job that waits for others may have no cron: it then runs only when they have finished.
    const bool waits = req.Settings.After.set() && !req.Settings.After.value->empty();
    if (req.JobID.empty() || (req.CronExpr.empty() && !waits) || req.RecipePath.empty()) {
        return Failed("Missing required fields: job_id, cron, recipe_path");
    }
    // An id that every reader (the access patterns, the executor, the
    // server's queries) takes for the same text, and that fits the server.
    if (auto ok = CheckNewJobId(req.JobID); !ok) return Failed(ok.error().text());
    // The job's settings (their values were checked as the request was read;
    // a null is no setting) and the job's definition as its schedule keeps it.
    const api::JobSettings given = api::Merged({}, req.Settings);
    if (auto ok = api::ValidateJobSettings(given); !ok) return Failed(ok.error().text());
    if (auto ok = schedule::CheckCronZone(req.CronExpr, given); !ok) return Failed(ok.error().text());
    const schedule::JobDefinition definition{.Cron = req.CronExpr, .RecipePath = req.RecipePath, .Settings = given};
    using SteadyTime = std::chrono::steady_clock::time_point;
    return gatedWrite("Failed to create schedule", [&](SteadyTime takenAt) -> api::ActionResult {
        const tc::Deadline deadline = ActionDeadline();
        if (heldAndOnServer(req.JobID, deadline)) {
            return Failed(fmt::format("Job with ID '{}' already exists", req.JobID));
        }
        if (!jobs::RecipeFileExists(req.RecipePath)) {
            return Failed(fmt::format("Recipe file not found: {}", req.RecipePath));
        }
        // DRELK_MIN_INTERVAL: the job's firings as the server reckons them (firing_gap.h).
        if (minInterval_ > std::chrono::milliseconds::zero()) {
            tc::schedulev1::Schedule probe;
            for (const std::string& cron : cronStrings(req.CronExpr)) probe.mutable_spec()->add_cron_string(cron);
            schedule::ApplyJobSettings(given, probe);
            if (auto ok = CheckFiringGap(*client, probe.spec(), minInterval_, {deadline, req.Principal}); !ok) {
                return Failed(ok.error().text());
            }
        }
        // A principal with max_jobs: what it owns now, with this create reserved (job_owners.h).
        const bool limited = req.MaxJobs.has_value();
        if (limited) {
            auto owned = ownedOnPages(req.Principal, deadline);
            if (!owned) return Failed(fmt::format("Failed to count the jobs of '{}': {}", req.Principal, owned.error().text()));
            auto claim = owners_.Claim(req.Principal, req.JobID, *req.MaxJobs, *owned, std::chrono::steady_clock::now());
            if (!claim) return Failed(claim.error().text());
        }

        tc::StartWorkflowAction action{
            .workflowId = ScheduledWorkflowId(req.JobID),
            .workflowType = std::string(kJobWorkflowType),
            .taskQueue = std::string(kTaskQueue),
            .input = tc::EncodeTexts({req.JobID, req.RecipePath}),
        };
        // Settings and definition go in the one CreateSchedule call.
        const bool indexLabels = given.Labels.set() && labelsIndexed(deadline);
        const tc::ScheduleFill fill = [&definition, &req, indexLabels](tc::schedulev1::Schedule& s, tc::commonv1::Memo& memo,
                                                                       tc::commonv1::SearchAttributes& attributes) {
            schedule::ApplyJobSettings(definition.Settings, s);
            schedule::SetDefinitionInput(definition, s);
            schedule::SetDefinitionMemo(definition, memo);
            schedule::SetOwnerMemo(req.Principal, memo);
            if (indexLabels) schedule::SetLabelsAttribute(definition.Settings, attributes);
        };
        if (auto r = tc::CreateSchedule(*client, ScheduleId(req.JobID), cronStrings(req.CronExpr), action, {deadline, req.Principal}, fill); !r) {
            if (limited) owners_.Abandoned(req.JobID);
            return Failed(fmt::format("Failed to create schedule: {}", r.error().text()));
        }
        if (limited) owners_.Created(req.JobID, std::chrono::steady_clock::now());
        api::JobStatus status{
            .ID = req.JobID,
            .CronExpr = req.CronExpr,
            .RecipePath = req.RecipePath,
            .LastRun = std::nullopt,
            .NextRun = std::nullopt,
            .CurrentlyRunning = false,
            .Paused = false,
            .CreatedAt = api::LocalTime::Now(),
            .Settings = given,
        };
        {
            std::lock_guard lock(registryMu_);
            scheduleJobs.insert_or_assign(req.JobID, std::move(status));
            recordCommand(req.JobID, listing::Command::kCreated, req.RecipePath, takenAt);
        }
        platform::log::processLog().print(fmt::format("Created schedule for job: {}", req.JobID));
        return Succeeded("Schedule created successfully");
    });
}

platform::Result<std::unordered_set<std::string>> TemporalService::ownedOnPages(const std::string& principal,
                                                                               tc::Deadline deadline) {
    std::unordered_set<std::string> owned;
    tc::ScheduleListIterator schedules(pages_->Source(deadline));
    while (schedules.HasNext()) {
        auto entry = schedules.Next();
        if (!entry) return platform::fail(std::move(entry.error()));
        const std::optional<std::string> jobID = JobIdOfSchedule(entry->schedule_id());
        if (jobID && schedule::OwnerInMemo(entry->memo()) == principal) owned.insert(*jobID);
    }
    return owned;
}

bool TemporalService::heldAndOnServer(const std::string& jobID, tc::Deadline deadline) {
    std::optional<api::JobStatus> seen;
    {
        std::lock_guard lock(registryMu_);
        auto it = scheduleJobs.find(jobID);
        if (it == scheduleJobs.end()) return false;
        seen = it->second;
    }
    // The record may outlive its schedule: deleted through the Temporal CLI or
    // Web UI, or through another process of the deployment. The server decides.
    auto described = tc::DescribeSchedule(*client, ScheduleId(jobID), deadline);
    if (described || !described.error().NotFound()) return true;
    dropRecord(jobID, seen);
    return false;
}

api::ActionResult TemporalService::deleteSchedule(const api::JobRequest& req) {
    if (req.JobID.empty()) return Failed("Missing job_id");
    return gatedWrite("Failed to delete schedule", [&](std::chrono::steady_clock::time_point) -> api::ActionResult {
        if (auto r = tc::DeleteSchedule(*client, ScheduleId(req.JobID), {ActionDeadline(), req.Principal}); !r) {
            return Failed(fmt::format("Failed to delete schedule: {}", r.error().text()));
        }
        owners_.Deleted(req.JobID, std::chrono::steady_clock::now());
        {
            std::lock_guard lock(registryMu_);
            scheduleJobs.erase(req.JobID);
            recordCommand(req.JobID, listing::Command::kDeleted, std::nullopt);
        }
        platform::log::processLog().print(fmt::format("Deleted schedule for job: {}", req.JobID));
        // The gate of a job that waited for others ends with it (none: NotFound, nothing to do).
        (void)tc::RequestCancelWorkflow(*client, ChainGateWorkflowId(req.JobID), "", "job deleted",
                                        {ActionDeadline(), req.Principal});
        return Succeeded("Schedule deleted successfully");
    });
}

api::ActionResult TemporalService::pauseSchedule(const api::JobRequest& req) { return setPaused(req, true); }
api::ActionResult TemporalService::unpauseSchedule(const api::JobRequest& req) { return setPaused(req, false); }

api::ActionResult TemporalService::setPaused(const api::JobRequest& req, bool paused) {
    if (req.JobID.empty()) return Failed("Missing job_id");
    auto id = ScheduleId(req.JobID);
    auto r = paused ? tc::PauseSchedule(*client, id, "Paused via API", {ActionDeadline(), req.Principal})
                    : tc::UnpauseSchedule(*client, id, "Unpaused via API", {ActionDeadline(), req.Principal});
    if (!r) {
        return Failed(fmt::format("Failed to {} schedule: {}", paused ? "pause" : "unpause", r.error().text()));
    }
    {
        std::lock_guard lock(registryMu_);
        if (auto it = scheduleJobs.find(req.JobID); it != scheduleJobs.end()) it->second.Paused = paused;
        recordCommand(req.JobID, paused ? listing::Command::kPaused : listing::Command::kUnpaused, std::nullopt);
    }
    platform::log::processLog().print(
        fmt::format("{} schedule for job: {}", paused ? "Paused" : "Unpaused", req.JobID));
    return Succeeded(paused ? "Schedule paused successfully" : "Schedule unpaused successfully");
}

}  // namespace drelk
