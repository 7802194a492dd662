// TemporalService: the one object the service's HTTP actions and its job
// executions share.
//
// It owns the Temporal client, the worker on the task queue, the job registry
// (`scheduleJobs`) and the running set (`runningJobs`). Both maps live in memory
// only and are guarded by `registryMu_`, held for one access at a time and never
// across a call to the Temporal server.
//
// `NewTemporalService` connects, starts the worker and publishes the service in
// `globalService`; `Stop` stops the worker, then closes the client, then stops
// the listings' describe threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <optional>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"
#include "platform/temporal/client/connection_security.h"
#include "platform/temporal/worker/worker.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/api/records.h"
#include "temporal-service/jobs/job_tracker.h"
#include "temporal-service/service/constants.h"
#include "temporal-service/service/recent_starts.h"

namespace drelk {

namespace listing {
class DescribePool;  // listing/describe_pool.h
class SharedPages;   // listing/shared_pages.h
}  // namespace listing

struct ServiceSettings {
    std::string temporalAddress;  // host:port of the Temporal frontend
    std::string ns;               // Temporal namespace
    // Crash recovery: the recipe activity's heartbeat timeout; zero: none.
    std::chrono::milliseconds heartbeatTimeout{0};
    // DescribeSchedule calls in flight at once, over all listings of the process.
    std::size_t listConcurrency = kDefaultListConcurrency;
    platform::temporal::ConnectionSecurity security;  // default: a plain connection
    platform::temporal::CallObserver callObserver;    // told of every call to the server; empty: none
};

class TemporalService final : public api::JobActions, public jobs::JobTracker {
public:
    static platform::Result<std::unique_ptr<TemporalService>> NewTemporalService(const ServiceSettings& settings);
    ~TemporalService();

    // The worker takes no more tasks (tasks it holds go on); for the drain
    // before Stop. Returns at once; safe to call more than once.
    void StopTakingWork();

    // Stops the worker (running executors are killed at once, and their
    // failures reported to the server within a few seconds), then closes the
    // client. The registry, the running set and globalService stay.
    void Stop();

    // The running set, maintained by the recipe activity.
    void markJobAsRunning(std::string_view jobID) override;
    void markJobAsNotRunning(std::string_view jobID) override;

    // Actions of the jobs endpoint; each answers, none fails otherwise.
    api::JobResponse createSchedule(const api::JobRequest& req) override;
    api::JobResponse deleteSchedule(const api::JobRequest& req) override;
    api::JobResponse pauseSchedule(const api::JobRequest& req) override;
    api::JobResponse unpauseSchedule(const api::JobRequest& req) override;
    api::JobResponse listSchedules() override;
    api::JobResponse runNow(const api::JobRequest& req) override;
    api::JobResponse runHistory(const api::JobRequest& req) override;
    api::JobResponse updateSchedule(const api::JobRequest& req) override;
    api::JobResponse cancelRuns(const api::JobRequest& req) override;

private:
    TemporalService(std::shared_ptr<platform::temporal::Client> client,
                    std::shared_ptr<platform::temporal::Worker> worker, std::size_t listConcurrency);

    api::JobResponse setPaused(const api::JobRequest& req, bool paused);
    bool isRunning(const std::string& jobID);
    // Removes the record of a job whose schedule is gone, if it is still the
    // record `seen` (a create since then made a new one, which stays).
    void dropRecord(const std::string& jobID, const std::optional<api::JobStatus>& seen);
    // Whether the registry's record of `jobID` stands for a schedule on the
    // server; a record whose schedule is gone is dropped on the way.
    bool heldAndOnServer(const std::string& jobID, platform::temporal::Deadline deadline);

    std::shared_ptr<platform::temporal::Client> client;
    std::shared_ptr<platform::temporal::Worker> worker;
    // The listings' describes: one bound on calls in flight for the process,
    // and sharing between concurrent listings. Its threads end in Stop.
    std::unique_ptr<listing::DescribePool> describes_;
    // The listings' pages, shared between concurrent listings.
    std::unique_ptr<listing::SharedPages> pages_;

    std::mutex registryMu_;  // guards scheduleJobs and runningJobs
    std::unordered_map<std::string, api::JobStatus> scheduleJobs;
    // Attempts of each job running in this process now; a job is running while
    // any of its attempts is (a scheduled run and a run_now may overlap).
    std::unordered_map<std::string, std::size_t> runningJobs;
    // Runs started by run_now in the last kRecentStartMemory, by job, for cancel.
    RecentStarts recentStarts_{kRecentStartMemory};
};

// The one service of the process: empty until NewTemporalService publishes it,
// written once, never cleared.
extern std::atomic<TemporalService*> globalService;

}  // namespace drelk
