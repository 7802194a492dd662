#include "temporal-service/service/temporal_service.h"

#include "platform/temporal/client/schedules.h"
#include "temporal-service/listing/describe_pool.h"
#include "temporal-service/listing/shared_pages.h"
#include "temporal-service/service/constants.h"

namespace drelk {

TemporalService::TemporalService(std::shared_ptr<platform::temporal::Client> c, const jobs::RunningJobs& running,
                                 std::size_t listConcurrency)
    : client(std::move(c)),
      running_(running),
      describes_(std::make_unique<listing::DescribePool>(
          [cl = client](const std::string& scheduleId, platform::temporal::Deadline deadline) {
              return platform::temporal::DescribeSchedule(*cl, scheduleId, deadline);
          },
          listConcurrency)),
      pages_(std::make_unique<listing::SharedPages>(
          [cl = client](const std::string& token, platform::temporal::Deadline deadline) {
              return platform::temporal::ListSchedulesPage(*cl, token, deadline);
          },
          kListPageGather)) {}

TemporalService::~TemporalService() = default;

void TemporalService::Stop() {
    if (describes_) describes_->Stop();
}

bool TemporalService::isRunning(const std::string& jobID) { return running_.IsRunning(jobID); }

void TemporalService::dropRecord(const std::string& jobID, const std::optional<api::JobStatus>& seen) {
    if (!seen) return;
    std::lock_guard lock(registryMu_);
    if (auto it = scheduleJobs.find(jobID); it != scheduleJobs.end() && it->second.CreatedAt == seen->CreatedAt) {
        scheduleJobs.erase(it);
    }
}

}  // namespace drelk
