#include "temporal-service/service/update_action.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/client/schedules.h"
#include "temporal-service/jobs/recipe_activity.h"
#include "temporal-service/listing/schedule_listing.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/schedule_update.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk {

namespace tc = platform::temporal;

api::JobResponse UpdateJob(tc::Client& client, const api::JobRequest& req,
                           const std::function<void(const UpdatedJob&)>& updated) {
    if (req.JobID.empty()) return Failed("Missing job_id");
    if (req.CronExpr.empty() && req.RecipePath.empty()) return Failed("Missing fields: cron or recipe_path");
    const tc::Deadline deadline = ActionDeadline();
    const std::string id = ScheduleId(req.JobID);
    const auto failed = [&](const platform::Error& e) {
        if (e.NotFound()) return Failed(fmt::format("Job '{}' not found", req.JobID));
        return Failed(fmt::format("Failed to update schedule: {}", e.text()));
    };

    // A change made between our describe and our update (another process, the
    // Temporal CLI) fails the update; it is made once more on what is there then.
    tc::wsv1::DescribeScheduleResponse described;
    for (int attempt = 0;; ++attempt) {
        auto d = tc::DescribeSchedule(client, id, deadline);
        if (!d) return failed(d.error());
        if (attempt == 0 && !req.RecipePath.empty() && jobs::RecipeFileMissing(req.RecipePath)) {
            return Failed(fmt::format("Recipe file not found: {}", req.RecipePath));
        }
        described = std::move(*d);
        tc::schedulev1::Schedule changed = UpdatedSchedule(described.schedule(), req.CronExpr, req.RecipePath);
        auto r = tc::UpdateSchedule(client, id, changed, described.conflict_token(), deadline);
        if (r) break;
        if (attempt == 0 && r.error().Is(platform::StatusCode::kFailedPrecondition)) continue;
        return failed(r.error());
    }

    updated(UpdatedJob{.paused = described.schedule().state().paused(),
                       .recipePath = req.RecipePath.empty() ? listing::RecipePathOf(described) : req.RecipePath});
    platform::log::processLog().print(fmt::format("Updated schedule for job: {}", req.JobID));
    return Succeeded("Schedule updated successfully");
}

api::JobResponse TemporalService::updateSchedule(const api::JobRequest& req) {
    return UpdateJob(*client, req, [&](const UpdatedJob& job) {
        std::lock_guard lock(registryMu_);
        auto [it, made] = scheduleJobs.try_emplace(req.JobID, api::JobStatus{.ID = req.JobID,
                                                                            .CronExpr = req.CronExpr,
                                                                            .RecipePath = job.recipePath,
                                                                            .LastRun = std::nullopt,
                                                                            .NextRun = std::nullopt,
                                                                            .CurrentlyRunning = false,
                                                                            .Paused = job.paused,
                                                                            .CreatedAt = api::LocalTime::Now()});
        if (!made) {
            if (!req.CronExpr.empty()) it->second.CronExpr = req.CronExpr;
            it->second.RecipePath = job.recipePath;
        }
    });
}

}  // namespace drelk
