#include "temporal-service/listing/schedule_listing.h"

#include <deque>

#include <fmt/format.h>

#include "platform/temporal/runtime/payload.h"
#include "temporal-service/ids/job_ids.h"
#include "temporal-service/jobs/constants.h"
#include "temporal-service/settings/schedule_settings.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::listing {

namespace tc = platform::temporal;

namespace {

std::optional<std::string> utcText(const google::protobuf::Timestamp& t) {
    return api::FormatUtcSeconds(std::chrono::sys_seconds(std::chrono::seconds(t.seconds())));
}

// A job schedule whose describe has been requested.
struct Requested {
    std::string scheduleId;
    std::string jobID;
    api::LocalTime createdAt;  // for a record the registry does not hold: before the describe
    DescribePool::Handle describe;
};

// An item of the walk in listing order: a job schedule, or a page that failed.
using Item = platform::Result<Requested>;

}  // namespace

std::string RecipePathOf(const tc::wsv1::DescribeScheduleResponse& described) {
    const auto& action = described.schedule().action();
    if (!action.has_start_workflow()) return {};
    const auto& start = action.start_workflow();
    if (start.workflow_type().name() != kJobWorkflowType || start.input().payloads_size() < 2) return {};
    auto path = tc::DecodeText(start.input().payloads(1));
    return path ? std::move(*path) : std::string();
}

namespace {

void refresh(api::JobStatus& record, const tc::wsv1::DescribeScheduleResponse& described, bool running) {
    const auto& info = described.info();
    // What create or the last update wrote on the schedule (in any process)
    // is the job's; a schedule made before jobs kept it keeps the record's.
    if (auto kept = settings::KeptJobOf(described.schedule(), described.memo())) {
        if (!kept->Cron.empty()) record.CronExpr = std::move(kept->Cron);
        if (!kept->RecipePath.empty()) record.RecipePath = std::move(kept->RecipePath);
        record.Settings = std::move(kept->Settings);
    }
    if (record.RecipePath.empty()) record.RecipePath = RecipePathOf(described);
    record.Paused = described.schedule().state().paused();
    record.PausedNote = settings::PausedNoteOf(record.Paused, described.schedule().state().notes());
    record.CurrentlyRunning = running;
    if (!info.recent_actions().empty()) {
        const auto& last = *info.recent_actions().rbegin();
        if (last.has_actual_time()) record.LastRun = utcText(last.actual_time());
    }
    // When the schedule fires next; a paused schedule does not fire.
    record.NextRun = record.Paused || info.future_action_times().empty() ? std::nullopt
                                                                         : utcText(info.future_action_times(0));
}

}  // namespace

api::JobResponse ListJobSchedules(tc::ScheduleListIterator& listing, DescribePool::Session& describes,
                                  const ListingPorts& ports) {
    // Every entry of a fetched page is requested at once, so that a listing
    // that began a little later than another joins its calls still waiting
    // for a slot instead of trailing it with calls of its own. The next page is
    // fetched only once fewer than `ahead` requests are left: enough to keep
    // the pool's slots busy while it comes, and pages stay fetched on demand.
    const std::size_t ahead = 2 * describes.Pool().Limit();
    std::deque<Item> pending;
    std::size_t requested = 0;  // Requested items in `pending`
    bool listed = false;        // the listing has no more entries

    std::vector<api::JobStatus> jobs;
    for (;;) {
        while (!listed && (requested < ahead || listing.Buffered())) {
            if (!listing.HasNext()) {
                listed = true;
                continue;
            }
            auto entry = listing.Next();
            if (!entry) {
                pending.emplace_back(std::unexpected(std::move(entry.error())));  // the listing ends after a failed page
            } else if (auto jobID = JobIdOfSchedule(entry->schedule_id())) {
                const std::string& id = entry->schedule_id();
                pending.emplace_back(Requested{.scheduleId = id,
                                               .jobID = std::move(*jobID),
                                               .createdAt = api::LocalTime::Now(),
                                               .describe = describes.Request(id)});
                ++requested;
            }
        }
        if (pending.empty()) break;
        Item item = std::move(pending.front());
        pending.pop_front();
        if (!item) {
            ports.log(fmt::format("Error listing schedules: {}", item.error().text()));
            continue;
        }
        Requested& job = *item;
        --requested;
        const std::shared_ptr<const DescribeOutcome> answer = describes.Await(job.describe);
        const DescribeOutcome& described = *answer;

        const std::optional<api::JobStatus> held = ports.find(job.jobID);
        api::JobStatus record = held ? *held : api::JobStatus{.ID = job.jobID, .CreatedAt = job.createdAt};
        if (!described) {
            ports.log(fmt::format("Warning: Could not get detailed info for schedule {}: {}", job.scheduleId,
                                  described.error().text()));
            // The server's listing may still show a schedule that was just
            // deleted, here or by any other client: it is gone, and so is its
            // record, or a create of the same job would be refused.
            if (described.error().NotFound()) {
                ports.drop(job.jobID, held);
                continue;
            }
        } else {
            refresh(record, *described, ports.isRunning(job.jobID));
        }
        ports.store(job.jobID, record);
        jobs.push_back(std::move(record));
    }
    return api::JobResponse{.Success = true, .Message = "", .Jobs = std::move(jobs)};
}

}  // namespace drelk::listing
