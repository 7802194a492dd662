/*
 * Changes a job by reading its schedule from the server, merging the request into it, checking the
 * result and writing it back under the conflict token of that read. The server's copy is the base
 * of the merge, not the registry, so a job this process holds no record of can be updated too.
 * UpdateJob knows nothing of the registry: it reports an accepted update through a callback.
 * TemporalService::updateSchedule supplies that callback, which brings record and knowledge up to
 * date under one lock, and runs the whole within the gate for writes.
 */
#include "temporal-service/service/update_action.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/client/schedules.h"
#include "temporal-service/jobs/recipe_activity.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/firing_gap.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal-service/schedule/schedule_settings.h"
#include "temporal-service/schedule/schedule_update.h"
#include "temporal-service/schedule/scheduled_job.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk {

namespace tc = platform::temporal;

// Every refusal returns before `updated` is called, so the caller's registry changes only after
// the server took the update.
api::ActionResult UpdateJob(tc::Client& client, const api::JobRequest& req,
                           const std::function<void(const UpdatedJob&)>& updated,
                           const std::function<bool(tc::Deadline)>& labelsIndexed, std::chrono::milliseconds minInterval) {
    if (req.JobID.empty()) return Failed("Missing job_id");
    // Settings count as given when they differ from default-made ones, so a request with settings
    // alone passes the check below.
    const bool settingsGiven = req.Settings != api::JobSettings{};
    if (req.CronExpr.empty() && req.RecipePath.empty() && !settingsGiven) {
        return Failed("Missing fields: an update needs cron, recipe_path or a setting");
    }
    // One deadline spans both rounds of the loop and every call in them, so a repeat gets only the
    // time the first round left.
    const tc::Deadline deadline = ActionDeadline();
    const std::string id = ScheduleId(req.JobID);
    const auto failed = [&](const platform::Error& e) {
        if (e.NotFound()) return Failed(fmt::format("Job '{}' not found", req.JobID));
        return Failed(fmt::format("Failed to update schedule: {}", e.text()));
    };

    // A change made between our describe and our update (another process, the
    // Temporal CLI) fails the update; it is made once more on what is there then.
    tc::wsv1::DescribeScheduleResponse described;
    // Declared outside the loop, like `described`, because the report to `updated` needs the
    // values of the round that succeeded.
    schedule::JobDefinition job;
    // The loop has no condition, yet runs at most twice: only a conflict in round 0 continues, and
    // a conflict in round 1 is returned as a failure.
    for (int attempt = 0;; ++attempt) {
        // Repeated in the second round because it brings the fresh conflict token as well as the
        // changed schedule to merge into.
        auto d = tc::DescribeSchedule(client, id, deadline);
        if (!d) return failed(d.error());
        // Checked after the describe, so an unknown job is reported as not found even if the file
        // is missing too; once is enough, since the request's path is the same in both rounds.
        if (attempt == 0 && !req.RecipePath.empty() && !jobs::RecipeFileExists(req.RecipePath)) {
            return Failed(fmt::format("Recipe file not found: {}", req.RecipePath));
        }
        described = std::move(*d);
        // The job as its schedule keeps it, with the request's changes: a
        // schedule made before jobs had settings keeps no definition (no cron
        // text); one that cannot be read is not written over.
        auto scheduled = schedule::ReadScheduledJob(described);
        if (!scheduled) return failed(scheduled.error());
        job = scheduled->definition.value_or(schedule::JobDefinition{});
        // Copied before the merge overwrites job.Settings: the steps below compare old and new
        // settings.
        const api::JobSettings kept = job.Settings;
        job.Settings = api::Merged(kept, req.Settings);
        if (!req.CronExpr.empty()) job.Cron = req.CronExpr;
        // The path the runs are given (the action's second input), else the definition's.
        job.RecipePath = req.RecipePath.empty() ? scheduled->RecipePath() : req.RecipePath;
        // The merged settings are checked, not the request's alone, since they are what the
        // schedule will hold.
        if (auto ok = api::ValidateJobSettings(job.Settings); !ok) return Failed(ok.error().text());
        // A job needs a cron or another job to wait for. For example, a job with an empty cron
        // that waits on another is refused here if the request empties After. A schedule without a
        // definition is exempt, as its empty cron text only means that none was kept.
        const bool waits = job.Settings.After.set() && !job.Settings.After.value->empty();
        if (scheduled->definition && job.Cron.empty() && !waits) {
            return Failed("Invalid after: a job with no cron must wait for another job");
        }
        // Uses the merged cron and settings, so new settings are also checked against a cron the
        // request did not touch.
        if (auto ok = schedule::CheckCronZone(job.Cron, job.Settings); !ok) return Failed(ok.error().text());
        // Takes the request's own values, where empty means unchanged, while `job` carries the
        // merged ones for the definition written further down.
        tc::schedulev1::Schedule changed = schedule::UpdatedSchedule(described.schedule(), req.CronExpr, req.RecipePath);
        schedule::UpdateJobSettings(kept, job.Settings, changed);
        // An update of the recipe path alone leaves the timing as it is, so it skips this check
        // and is not refused for a gap the schedule already had.
        if (!req.CronExpr.empty() || settingsGiven) {
            if (auto ok = CheckFiringGap(client, changed.spec(), minInterval, {deadline, req.Principal}); !ok) {
                return Failed(ok.error().text());
            }
        }
        // Writes the merged job as a whole, so the definition agrees with the cron, path and
        // settings put into `changed` above.
        schedule::SetDefinitionInput(job, changed);
        // The labels' index follows the labels (an update replaces every search attribute).
        std::optional<tc::commonv1::SearchAttributes> attributes;
        // labelsIndexed comes last because it may call the server: it is spared when the labels
        // are unchanged and the schedule has no labels attribute to keep right.
        if ((kept.Labels != job.Settings.Labels || described.search_attributes().indexed_fields().contains(
                                                        std::string(schedule::kLabelsAttribute))) &&
            labelsIndexed(deadline)) {
            // Starts from the attributes the schedule has, so that the replacement does not lose
            // the ones unrelated to labels.
            attributes = described.search_attributes();
            schedule::SetLabelsAttribute(job.Settings, *attributes);
        }
        // The conflict token ties this write to the describe of the same round; a schedule changed
        // in between is refused instead of overwritten.
        auto r = tc::UpdateSchedule(client, id, changed, described.conflict_token(), {deadline, req.Principal}, nullptr,
                                    attributes ? &*attributes : nullptr);
        if (r) break;
        if (attempt == 0 && r.error().Is(platform::StatusCode::kFailedPrecondition)) continue;
        return failed(r.error());
    }

    // The paused state comes from the describe, as this action does not change it.
    updated(UpdatedJob{.paused = described.schedule().state().paused(),
                       .recipePath = job.RecipePath,
                       .cron = job.Cron,
                       .settings = job.Settings});
    platform::log::processLog().print(fmt::format("Updated schedule for job: {}", req.JobID));
    return Succeeded("Schedule updated successfully");
}

api::ActionResult TemporalService::updateSchedule(const api::JobRequest& req) {
    const auto indexed = [this](tc::Deadline deadline) { return labelsIndexed(deadline); };
    // What the registry keeps once the server took the update (`takenAt`: when its first call went).
    const auto updated = [&](const UpdatedJob& job, std::chrono::steady_clock::time_point takenAt) {
        // Taken only now, after the server's answer, so registryMu_ is not held during the calls.
        std::lock_guard lock(registryMu_);
        // The registry is in memory only, so a job may have a schedule but no record here, after a
        // restart for instance; the update then makes one, with the present time as CreatedAt.
        auto [it, made] = scheduleJobs.try_emplace(req.JobID, api::JobStatus{.ID = req.JobID,
                                                                            .CronExpr = job.cron,
                                                                            .RecipePath = job.recipePath,
                                                                            .LastRun = std::nullopt,
                                                                            .NextRun = std::nullopt,
                                                                            .CurrentlyRunning = false,
                                                                            .Paused = job.paused,
                                                                            .CreatedAt = api::LocalTime::Now(),
                                                                            .Settings = job.settings});
        // An existing record keeps its CreatedAt, by which dropRecord recognizes it, and its run
        // times and paused flag.
        if (!made) {
            // An empty cron means the schedule kept no text for it, so what the record has is not
            // wiped.
            if (!job.cron.empty()) it->second.CronExpr = job.cron;
            it->second.RecipePath = job.recipePath;
            it->second.Settings = job.settings;
        }
        // Called under the same lock as the record's change, so no reader sees the new record with
        // the old knowledge, and a describe begun earlier is turned away by its version.
        recordCommand(req.JobID, listing::Command::kUpdated, job.recipePath, takenAt);
    };
    // The lambdas capture by reference, which holds because gatedWrite calls the write before it
    // returns. UpdateJob sets its own deadline inside, apart from the one for the gate.
    return gatedWrite("Failed to update schedule", [&](std::chrono::steady_clock::time_point takenAt) {
        return UpdateJob(*client, req, [&](const UpdatedJob& job) { updated(job, takenAt); }, indexed,
                         minInterval_);
    });
}

}  // namespace drelk
