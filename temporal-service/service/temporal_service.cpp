#include "temporal-service/service/temporal_service.h"

#include "platform/temporal/client/schedules.h"
#include "temporal-service/ids/job_ids.h"
#include "temporal-service/listing/background_describes.h"
#include "temporal-service/listing/describe_pool.h"
#include "temporal-service/listing/shared_pages.h"
#include "temporal-service/service/constants.h"

namespace drelk {

TemporalService::TemporalService(std::shared_ptr<platform::temporal::Client> c, const jobs::RunningJobs& running,
                                 std::size_t listConcurrency, bool listDescribeAll, LogsSource logs)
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
          kListPageGather)),
      background_(std::make_unique<listing::BackgroundDescribes>(
          *describes_,
          [this](const std::string& scheduleId, const listing::DescribeOutcome& described) {
              applyBackgroundDescribe(scheduleId, described);
          },
          kBackgroundDescribes)),
      listDescribeAll_(listDescribeAll),
      logs_(std::move(logs)) {}

TemporalService::~TemporalService() = default;

void TemporalService::Stop() {
    if (describes_) describes_->Stop();  // first: the background describes waiting end
    if (background_) background_->Stop();
}

bool TemporalService::isRunning(const std::string& jobID) { return running_.IsRunning(jobID); }

void TemporalService::dropRecord(const std::string& jobID, const std::optional<api::JobStatus>& seen) {
    if (!seen) return;
    std::lock_guard lock(registryMu_);
    if (auto it = scheduleJobs.find(jobID); it != scheduleJobs.end() && it->second.CreatedAt == seen->CreatedAt) {
        scheduleJobs.erase(it);
        if (auto k = knowledge_.find(jobID); k != knowledge_.end()) k->second.kept = false;
    }
}

void TemporalService::noteWord(const std::string& jobID, listing::Word word, bool kept) {
    listing::JobKnowledge& k = knowledge_[jobID];
    k.word = word;
    k.wordAt = std::chrono::steady_clock::now();
    ++k.version;
    if (kept) {
        k.kept = true;
        k.specPrint.clear();  // the next page that bears out the word gives it
    }
    if (word == listing::Word::kDeleted) k.kept = false;
}

void TemporalService::applyBackgroundDescribe(const std::string& scheduleId, const listing::DescribeOutcome& described) {
    auto jobID = JobIdOfSchedule(scheduleId);
    if (!jobID || !described) return;  // a later listing asks again; one that is gone, its listing drops
    std::lock_guard lock(registryMu_);
    auto it = scheduleJobs.find(*jobID);
    if (it == scheduleJobs.end()) return;
    listing::JobKnowledge& k = knowledge_[*jobID];
    if (k.kept) return;  // a create or update of this process since has the newer job
    listing::TakeKeptJob(it->second, *described);
    k.kept = true;
    k.specPrint = listing::SpecPrint(described->schedule().spec());
}

}  // namespace drelk
