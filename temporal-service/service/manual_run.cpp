// run_now: one run of a known job's workflow, started at once, outside its
// schedule, with the recipe path its schedule's runs are given and the job's
// own limits (its timeout and retries, the third input as the schedule hands
// it to its runs; none: today's two inputs).
//
// Which path: this process's copy when it is current, that is when this
// process took it itself (its create or update, or an earlier describe of
// run_now's) and the watch of peers knows that no other process of the
// deployment has written since (peer_watch.h: this process was the only one
// on the presence queue all along); otherwise (another process is about, a
// job known from a listing) the schedule is described first and the copy
// refreshed.
//
// With "chain": false the run's limits say so, and its end tells none of
// the jobs that wait for it.
//
// Which id: the first run of a second is "manual-<job>-<Unix seconds>"; the
// server refuses a start under an id any run has had, so a later run of the
// same second (in this process or another) takes the next ordinal,
// "manual-<job>-<Unix seconds>-2", and so on. This process tries first the
// ordinal after the last it gave out in that second; one taken by another
// process is refused and the next tried.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/client/schedules.h"
#include "platform/temporal/client/workflows.h"
#include "temporal-service/jobs/run_limits.h"
#include "temporal-service/schedule/schedule_settings.h"
#include "temporal-service/schedule/scheduled_job.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal/api/common/v1/message.pb.h"

namespace drelk {

namespace tc = platform::temporal;

namespace {

// What a run of the job is given.
struct RunInputs {
    std::string recipePath;
    api::JobSettings settings;
};

}  // namespace

api::ActionResult TemporalService::runNow(const api::JobRequest& req) {
    if (req.JobID.empty()) return Failed("Missing job_id");
    std::optional<api::JobStatus> seen;
    std::uint64_t seenVersion = 0;
    std::optional<RunInputs> inputs;  // this process's copy, when current
    {
        std::lock_guard lock(registryMu_);
        auto it = scheduleJobs.find(req.JobID);
        if (it == scheduleJobs.end()) return Failed(fmt::format("Job '{}' not found", req.JobID));
        seen = it->second;
        if (auto k = knowledge_.find(req.JobID); k != knowledge_.end()) {
            const listing::JobKnowledge& known = k->second;
            seenVersion = known.version;
            if (known.knowsDefinition && !known.runRecipePath.empty() && known.copyTakenAt && peers_ &&
                peers_->AloneSince(*known.copyTakenAt)) {
                inputs = RunInputs{.recipePath = known.runRecipePath, .settings = it->second.Settings};
            }
        }
    }
    const tc::Deadline deadline = ActionDeadline();
    if (!inputs) {
        const auto describedAt = std::chrono::steady_clock::now();
        auto described = tc::DescribeSchedule(*client, ScheduleId(req.JobID), deadline);
        if (!described && described.error().NotFound()) {
            dropRecord(req.JobID, seen);  // deleted elsewhere
            return Failed(fmt::format("Job '{}' not found", req.JobID));
        }
        if (!described) {
            // Another failure: the copy may be older than what another process wrote.
            return Failed(fmt::format("Failed to start workflow: the job's recipe path could not be read: {}",
                                      described.error().text()));
        }
        auto job = schedule::ReadScheduledJob(*described);
        if (!job) return Failed(fmt::format("Failed to start workflow: {}", job.error().text()));
        if (job->RecipePath().empty()) return Failed("Failed to start workflow: the job keeps no recipe path");
        inputs = RunInputs{.recipePath = job->RecipePath(),
                           .settings = job->definition ? job->definition->Settings : seen->Settings};
        storeDescribed(req.JobID, *job, seenVersion, describedAt);
    }

    tc::StartWorkflowAction action{
        .workflowId = {},
        .workflowType = std::string(kJobWorkflowType),
        .taskQueue = std::string(kTaskQueue),
        .input = tc::EncodeTexts({req.JobID, inputs->recipePath}),
    };
    jobs::RunLimits limits = schedule::RunLimitsOf(inputs->settings);  // run limits and notifications
    if (!req.Chain) limits.chain = false;
    if (!limits.Empty()) *action.input.add_payloads() = tc::EncodeJsonObject(jobs::RunLimitsJson(limits));
    const auto unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    // Stays when every ordinal of this second was given out already.
    platform::Result<std::string> started = platform::ResourceExhaustedError("no start tried");
    // The ordinals this process gave out this second are skipped without a call.
    for (int ordinal = recentStarts_.ClaimOrdinal(req.JobID, unixSeconds); ordinal <= kMaxManualRunsPerSecond;
         ordinal = recentStarts_.ClaimOrdinal(req.JobID, unixSeconds, ordinal + 1)) {
        action.workflowId = ManualWorkflowId(req.JobID, unixSeconds, ordinal);
        started = tc::StartWorkflowUnderNewId(*client, action, {deadline, req.Principal});
        if (started || !started.error().AlreadyExists()) break;  // taken elsewhere: the next ordinal
    }
    if (!started) return Failed(fmt::format("Failed to start workflow: {}", started.error().text()));
    recentStarts_.Remember(req.JobID, action.workflowId, *started);
    platform::log::processLog().print(
        fmt::format("Manual execution started for job: {}, workflow: {}", req.JobID, action.workflowId));
    return api::ActionAnswer{.Message = "Job execution started",
                             .Data = api::RunNowResponse{.SessionID = action.workflowId}};
}

}  // namespace drelk
