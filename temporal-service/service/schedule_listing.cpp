// list: every job schedule on the server, with its paused, running, last-run and
// next-run state; the registry is refreshed on the way.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/schedules.h"
#include "temporal-service/service/constants.h"
#include "temporal-service/service/temporal_service.h"

namespace drelk {

namespace tc = platform::temporal;

namespace {

// Whole seconds only: the timestamp's nanos are dropped, so 12.9 s is shown as 12 s.
std::optional<std::string> utcText(const google::protobuf::Timestamp& t) {
    return api::FormatUtcSeconds(std::chrono::sys_seconds(std::chrono::seconds(t.seconds())));
}

}  // namespace

// Builds each job from the record held in the registry, lays the server's description over it, and
// stores the result back before adding it to the answer.
api::JobResponse TemporalService::listSchedules() {
    // One deadline covers the page fetches and every describe call together, not each call on its
    // own.
    const tc::Deadline deadline = tc::Clock::now() + kActionDeadline;
    tc::ScheduleListing listing(*client, deadline);  // begins without a call
    auto& log = platform::log::processLog();

    std::vector<api::JobStatus> jobs;
    while (auto item = listing.Next()) {
        if (!*item) {
            log.print(fmt::format("Error listing schedules: {}", item->error().text()));
            continue;  // the listing ends after a failed page
        }
        const std::string& id = (*item)->schedule_id();
        // Schedules without the prefix are not jobs of this service; for the others, the rest of
        // the id is the job id.
        if (!id.starts_with(kScheduleIdPrefix)) continue;
        std::string jobID = id.substr(kScheduleIdPrefix.size());

        // Copied out so that the registry lock is not held during the describe call to the server.
        std::optional<api::JobStatus> held;
        {
            std::lock_guard lock(registryMu_);
            if (auto it = scheduleJobs.find(jobID); it != scheduleJobs.end()) held = it->second;
        }
        // A job new to this process starts with just its id, and its CreatedAt is the time of this
        // listing.
        api::JobStatus record = held ? std::move(*held) : api::JobStatus{.ID = jobID, .CreatedAt = api::LocalTime::Now()};

        auto described = tc::DescribeSchedule(*client, id, deadline);
        // When the describe call fails, the job is still listed with the state the record already
        // had.
        if (!described) {
            log.print(fmt::format("Warning: Could not get detailed info for schedule {}: {}", id,
                                  described.error().text()));
        } else {
            const auto& info = described->info();
            record.Paused = described->schedule().state().paused();
            record.CurrentlyRunning = isRunning(jobID);
            if (!info.recent_actions().empty()) {
                // The last entry is the newest. Without recent actions, or without an actual time,
                // the LastRun already held stays.
                const auto& last = *info.recent_actions().rbegin();
                if (last.has_actual_time()) record.LastRun = utcText(last.actual_time());
            }
            // When the schedule fires next; a paused schedule does not fire.
            record.NextRun = record.Paused || info.future_action_times().empty()
                                 ? std::nullopt
                                 : utcText(info.future_action_times(0));
        }
        {
            std::lock_guard lock(registryMu_);
            scheduleJobs.insert_or_assign(jobID, record);
        }
        // Moved only now, since the registry needed its own copy first.
        jobs.push_back(std::move(record));
    }
    return api::JobResponse{.Success = true, .Message = "", .Jobs = std::move(jobs)};
}

}  // namespace drelk
