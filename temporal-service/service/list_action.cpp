// list: every job schedule on the server, with its paused, running, last-run and
// next-run state; the registry is refreshed on the way (the walk and its
// sharing of calls: listing/).
#include "platform/log/log.h"
#include "platform/temporal/client/schedules.h"
#include "temporal-service/listing/describe_pool.h"
#include "temporal-service/listing/schedule_listing.h"
#include "temporal-service/listing/shared_pages.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/temporal_service.h"

namespace drelk {

namespace tc = platform::temporal;

api::JobResponse TemporalService::listSchedules() {
    listing::DescribePool::Session describes(*describes_, ActionDeadline());
    tc::ScheduleListIterator schedules(pages_->Source(describes.deadline()));  // begins without a call
    auto& log = platform::log::processLog();
    return listing::ListJobSchedules(schedules, describes,
                            {.find = [this](const std::string& jobID) -> std::optional<api::JobStatus> {
                                 std::lock_guard lock(registryMu_);
                                 auto it = scheduleJobs.find(jobID);
                                 if (it == scheduleJobs.end()) return std::nullopt;
                                 return it->second;
                             },
                             .isRunning = [this](const std::string& jobID) { return isRunning(jobID); },
                             .store = [this](const std::string& jobID,
                                             const api::JobStatus& record) {
                                 std::lock_guard lock(registryMu_);
                                 scheduleJobs.insert_or_assign(jobID, record);
                             },
                             .drop = [this](const std::string& jobID, const std::optional<api::JobStatus>& seen) {
                                 dropRecord(jobID, seen);
                             },
                             .log = [&log](const std::string& line) { log.print(line); }});
}

}  // namespace drelk
