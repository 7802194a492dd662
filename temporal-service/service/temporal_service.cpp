#include "temporal-service/service/temporal_service.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/client/schedules.h"
#include "temporal-service/jobs/job_workflow.h"
#include "temporal-service/jobs/recipe_activity.h"
#include "temporal-service/listing/describe_pool.h"
#include "temporal-service/listing/shared_pages.h"
#include "temporal-service/service/constants.h"

namespace drelk {

std::atomic<TemporalService*> globalService{nullptr};

namespace {

jobs::JobTracker* currentTracker() { return globalService.load(std::memory_order_acquire); }

}  // namespace

TemporalService::TemporalService(std::shared_ptr<platform::temporal::Client> c,
                                 std::shared_ptr<platform::temporal::Worker> w, std::size_t listConcurrency)
    : client(std::move(c)),
      worker(std::move(w)),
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

platform::Result<std::unique_ptr<TemporalService>> TemporalService::NewTemporalService(
    const ServiceSettings& settings) {
    platform::temporal::ConnectOptions options;
    options.address = settings.temporalAddress;
    options.ns = settings.ns;
    options.systemInfoTimeout = std::chrono::seconds(5);
    settings.security.ApplyTo(options);
    options.callObserver = settings.callObserver;
    auto connected = platform::temporal::Client::Connect(std::move(options));
    if (!connected) return platform::fail(platform::Error::wrap("failed to create temporal client", connected.error()));
    std::shared_ptr<platform::temporal::Client> client = std::move(*connected);

    auto worker = std::make_shared<platform::temporal::Worker>(client, std::string(kTaskQueue));
    jobs::RegisterJobWorkflow(*worker, settings.heartbeatTimeout);
    jobs::RegisterRecipeActivity(*worker, &currentTracker);

    if (auto started = worker->Start(); !started) {
        client->Close();
        return platform::fail(platform::Error::wrap("failed to start worker", started.error()));
    }
    platform::log::processLog().print("Connected to Temporal server successfully");

    std::unique_ptr<TemporalService> service(
        new TemporalService(std::move(client), std::move(worker), settings.listConcurrency));
    globalService.store(service.get(), std::memory_order_release);
    return service;
}

void TemporalService::StopTakingWork() {
    if (worker) worker->StopPolling();
}

void TemporalService::Stop() {
    auto& log = platform::log::processLog();
    log.print("Shutting down Temporal service...");
    if (worker) worker->Stop();
    if (client) client->Close();
    if (describes_) describes_->Stop();
    log.print("Temporal service stopped");
}

void TemporalService::markJobAsRunning(std::string_view jobID) {
    {
        std::lock_guard lock(registryMu_);
        ++runningJobs[std::string(jobID)];
    }
    platform::log::processLog().print(fmt::format("Marked job {} as running", jobID));
}

void TemporalService::markJobAsNotRunning(std::string_view jobID) {
    {
        std::lock_guard lock(registryMu_);
        if (auto it = runningJobs.find(std::string(jobID)); it != runningJobs.end() && --it->second == 0) {
            runningJobs.erase(it);
        }
    }
    platform::log::processLog().print(fmt::format("Marked job {} as not running", jobID));
}

bool TemporalService::isRunning(const std::string& jobID) {
    std::lock_guard lock(registryMu_);
    return runningJobs.contains(jobID);
}

void TemporalService::dropRecord(const std::string& jobID, const std::optional<api::JobStatus>& seen) {
    if (!seen) return;
    std::lock_guard lock(registryMu_);
    if (auto it = scheduleJobs.find(jobID); it != scheduleJobs.end() && it->second.CreatedAt == seen->CreatedAt) {
        scheduleJobs.erase(it);
    }
}

}  // namespace drelk
