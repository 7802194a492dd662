// update: a job's cron expression and/or recipe path changed in place on its
// schedule, everything else the schedule holds kept.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/client/schedules.h"
#include "temporal-service/jobs/recipe_activity.h"
#include "temporal-service/service/constants.h"
#include "temporal-service/service/schedule_listing.h"
#include "temporal-service/service/schedule_update.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk {

namespace tc = platform::temporal;

namespace {

api::JobResponse failure(std::string message) { return api::JobResponse{.Success = false, .Message = std::move(message)}; }

}  // namespace

api::JobResponse TemporalService::updateSchedule(const api::JobRequest& req) {
    if (req.JobID.empty()) return failure("Missing job_id");
    if (req.CronExpr.empty() && req.RecipePath.empty()) return failure("Missing fields: cron or recipe_path");
    const tc::Deadline deadline = tc::Clock::now() + kActionDeadline;
    const std::string id = fmt::format("{}{}", kScheduleIdPrefix, req.JobID);
    const auto failed = [&](const platform::Error& e) {
        if (e.NotFound()) return failure(fmt::format("Job '{}' not found", req.JobID));
        return failure(fmt::format("Failed to update schedule: {}", e.text()));
    };

    // A change made between our describe and our update (another process, the
    // Temporal CLI) fails the update; it is made once more on what is there then.
    tc::wsv1::DescribeScheduleResponse described;
    for (int attempt = 0;; ++attempt) {
        auto d = tc::DescribeSchedule(*client, id, deadline);
        if (!d) return failed(d.error());
        if (attempt == 0 && !req.RecipePath.empty() && jobs::RecipeFileMissing(req.RecipePath)) {
            return failure(fmt::format("Recipe file not found: {}", req.RecipePath));
        }
        described = std::move(*d);
        tc::schedulev1::Schedule changed = UpdatedSchedule(described.schedule(), req.CronExpr, req.RecipePath);
        auto r = tc::UpdateSchedule(*client, id, changed, described.conflict_token(), deadline);
        if (r) break;
        if (attempt == 0 && r.error().Is(platform::StatusCode::kFailedPrecondition)) continue;
        return failed(r.error());
    }

    const bool paused = described.schedule().state().paused();
    const std::string recipePath = req.RecipePath.empty() ? RecipePathOf(described) : req.RecipePath;
    {
        std::lock_guard lock(registryMu_);
        auto [it, made] = scheduleJobs.try_emplace(req.JobID, api::JobStatus{.ID = req.JobID,
                                                                            .CronExpr = req.CronExpr,
                                                                            .RecipePath = recipePath,
                                                                            .LastRun = std::nullopt,
                                                                            .NextRun = std::nullopt,
                                                                            .CurrentlyRunning = false,
                                                                            .Paused = paused,
                                                                            .CreatedAt = api::LocalTime::Now()});
        if (!made) {
            if (!req.CronExpr.empty()) it->second.CronExpr = req.CronExpr;
            it->second.RecipePath = recipePath;
        }
    }
    platform::log::processLog().print(fmt::format("Updated schedule for job: {}", req.JobID));
    return api::JobResponse{.Success = true, .Message = "Schedule updated successfully"};
}

}  // namespace drelk
