// TemporalService: the one object the service's HTTP actions and its job
// executions share.
//
// It owns the Temporal client, the worker on the task queue, the job registry
// (`scheduleJobs`) and the running set (`runningJobs`). Both maps live in memory
// only and are guarded by `registryMu_`, held for one access at a time and never
// across a call to the Temporal server.
//
// `NewTemporalService` connects, starts the worker and publishes the service in
// `globalService`; `Stop` stops the worker, then closes the client.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/error.h"
#include "platform/temporal/client.h"
#include "platform/temporal/connection_security.h"
#include "platform/temporal/worker.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/api/records.h"
#include "temporal-service/jobs/job_tracker.h"

namespace drelk {

struct ServiceSettings {
    std::string temporalAddress;  // host:port of the Temporal frontend
    std::string ns;               // Temporal namespace
    std::chrono::milliseconds heartbeatTimeout{0};    // DRELK_HEARTBEAT_TIMEOUT; zero: no heartbeats
    platform::temporal::ConnectionSecurity security;  // default: a plain connection
    platform::temporal::CallObserver callObserver;    // told of every call to the server; empty: none
};

class TemporalService final : public api::JobActions, public jobs::JobTracker {
public:
    static platform::Result<std::unique_ptr<TemporalService>> NewTemporalService(const ServiceSettings& settings);
    ~TemporalService();

    // Stops the worker (running activities are cancelled, not awaited), then
    // closes the client. The registry, the running set and globalService stay.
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

private:
    TemporalService(std::shared_ptr<platform::temporal::Client> client,
                    std::shared_ptr<platform::temporal::Worker> worker);

    api::JobResponse setPaused(const api::JobRequest& req, bool paused);
    bool isRunning(const std::string& jobID);

    std::shared_ptr<platform::temporal::Client> client;
    std::shared_ptr<platform::temporal::Worker> worker;

    std::mutex registryMu_;  // guards scheduleJobs and runningJobs
    std::unordered_map<std::string, api::JobStatus> scheduleJobs;
    std::unordered_set<std::string> runningJobs;
};

// The one service of the process: empty until NewTemporalService publishes it,
// written once, never cleared.
extern std::atomic<TemporalService*> globalService;

}  // namespace drelk
