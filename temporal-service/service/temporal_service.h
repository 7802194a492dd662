// TemporalService: the actions of the jobs endpoint, over the Temporal client.
//
// It holds the job registry (`scheduleJobs`), in memory only and guarded by
// `registryMu_`, held for one access at a time and never across a call to the
// Temporal server; and it reads the running set, which the recipe activity
// keeps (jobs::RunningJobs).
//
// main.cpp owns the client, the worker and the service: it connects the
// client, starts the worker with the running set, then makes the service on
// the client; at the end it stops the worker, closes the client and then
// calls `Stop`, which ends the listings' describe threads.
//
// Threads: the actions are safe for concurrent use (the HTTP handler threads
// call them); `Stop` once, from main's thread, after the client is closed,
// so that the calls still waiting end.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <optional>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"
#include "platform/temporal/client/peer_watch.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/api/records.h"
#include "temporal-service/jobs/running_jobs.h"
#include "temporal-service/service/log_follower.h"
#include "temporal-service/service/logs_action.h"
#include "temporal-service/listing/schedule_listing.h"
#include "temporal-service/schedule/scheduled_job.h"
#include "temporal-service/service/constants.h"
#include "temporal-service/service/job_owners.h"
#include "temporal-service/service/recent_starts.h"

namespace drelk {

namespace listing {
class BackgroundDescribes;  // listing/background_describes.h
class DescribePool;         // listing/describe_pool.h
class SharedPages;          // listing/shared_pages.h
}  // namespace listing

// The watch of the deployment's other processes on kPresenceQueue, started.
std::unique_ptr<platform::temporal::PeerWatch> WatchPeers(std::shared_ptr<platform::temporal::Client> client);

class TemporalService final : public api::JobActions {
public:
    // `client` connected; `running` outlives the service.
    // `peers` (none: run_now describes every job first) tells whether another
    // process of the deployment can have changed a job since this process
    // took its copy; started, it is stopped by Stop.
    TemporalService(std::shared_ptr<platform::temporal::Client> client, const jobs::RunningJobs& running,
                    std::size_t listConcurrency, LogsSource logs = {},
                    std::chrono::milliseconds minInterval = {},
                    std::unique_ptr<platform::temporal::PeerWatch> peers = nullptr);
    ~TemporalService();

    // Ends the listings' describe threads (the background ones too), the
    // follows of run output and the watch of peers. The registry stays.
    void Stop();

    // Actions of the jobs endpoint: what each did, or its refusal; the commands
    // each sends the server carry the request's principal.
    api::ActionResult createSchedule(const api::JobRequest& req) override;
    api::ActionResult deleteSchedule(const api::JobRequest& req) override;
    api::ActionResult pauseSchedule(const api::JobRequest& req) override;
    api::ActionResult unpauseSchedule(const api::JobRequest& req) override;
    api::ActionResult listSchedules(const api::JobRequest& req) override;
    api::ActionResult runNow(const api::JobRequest& req) override;
    api::ActionResult runHistory(const api::JobRequest& req) override;
    api::ActionResult updateSchedule(const api::JobRequest& req) override;
    api::ActionResult cancelRuns(const api::JobRequest& req) override;
    api::ActionResult backfillRuns(const api::JobRequest& req) override;
    api::ActionResult readLogs(const api::JobRequest& req) override;
    api::ActionResult followLogs(const api::JobRequest& req, platform::http::ResponseWriter& w) override;

private:
    api::ActionResult setPaused(const api::JobRequest& req, bool paused);
    bool isRunning(const std::string& jobID);
    // The ids of the jobs the server's pages show `principal` owns (every
    // page read, shared with the listings); a page that fails fails it.
    platform::Result<std::unordered_set<std::string>> ownedOnPages(const std::string& principal,
                                                                  platform::temporal::Deadline deadline);
    // Whether the server has the labels' search attribute registered (asked
    // by a query on it that the server refuses when it is not: a yes is kept,
    // a no for kLabelsRecheck, since an operator may register it meanwhile;
    // a call that fails otherwise is asked again next time).
    bool labelsIndexed(platform::temporal::Deadline deadline);
    // Removes the record of a job whose schedule is gone, if it is still the
    // record `seen` (a create since then made a new one, which stays).
    void dropRecord(const std::string& jobID, const std::optional<api::JobStatus>& seen);
    // Whether the registry's record of `jobID` stands for a schedule on the
    // server; a record whose schedule is gone is dropped on the way.
    bool heldAndOnServer(const std::string& jobID, platform::temporal::Deadline deadline);
    // Records a command the server acknowledged for `jobID` (what listings
    // hold against the server's pages); `wroteRecipePath` (when the command
    // wrote the job's definition): the record's cron, recipe path and
    // settings are now the schedule's, its runs given that path. Under
    // registryMu_.
    // `takenAt`: when the command's first call was sent.
    void recordCommand(const std::string& jobID, listing::Command command, std::optional<std::string> wroteRecipePath,
                       std::chrono::steady_clock::time_point takenAt = {});
    // A write (create, update, delete) goes only once the other processes of
    // the deployment are sure to see this one (peer_watch.h); `write` makes it
    // (given when its first call is sent) and its answer waits until this
    // process's presence covered it. `failure` begins the refusal when the
    // gate stays shut until the action's deadline.
    api::ActionResult gatedWrite(std::string_view failure,
                                 const std::function<api::ActionResult(std::chrono::steady_clock::time_point)>& write);
    // A background describe's answer: the definition of a job not described yet.
    void applyBackgroundDescribe(const std::string& scheduleId, const listing::DescribeOutcome& described);
    // A describe's job (sent at `takenAt`) on the record `seen` of `jobID`,
    // unless a command of this process came since (version `seenVersion`).
    // Takes registryMu_.
    void storeDescribed(const std::string& jobID, const schedule::ScheduledJob& job, std::uint64_t seenVersion,
                        std::chrono::steady_clock::time_point takenAt);

    std::shared_ptr<platform::temporal::Client> client;
    const jobs::RunningJobs& running_;  // the running set, kept by the recipe activity
    // The listings' describes: one bound on calls in flight for the process,
    // and sharing between concurrent listings. Its threads end in Stop.
    std::unique_ptr<listing::DescribePool> describes_;
    // The listings' pages, shared between concurrent listings.
    std::unique_ptr<listing::SharedPages> pages_;
    // Describes of jobs a listing answered from their pages only.
    std::unique_ptr<listing::BackgroundDescribes> background_;
    const LogsSource logs_;  // where attempts' output is read
    const std::chrono::milliseconds minInterval_;  // DRELK_MIN_INTERVAL; zero: off
    std::unique_ptr<LogFollower> follower_;  // with a store: the follows of logs; its thread ends in Stop
    std::unique_ptr<platform::temporal::PeerWatch> peers_;  // may be null; its thread ends in Stop

    // labelsIndexed's answer once the server gave it: 0 not asked yet, 1 yes,
    // 2 no as of labelsAskedAt_ (steady clock ticks).
    std::atomic<int> labelsIndexed_{0};
    std::atomic<std::int64_t> labelsAskedAt_{0};

    std::mutex registryMu_;  // guards scheduleJobs and knowledge_
    std::unordered_map<std::string, api::JobStatus> scheduleJobs;
    // What listings and run_now hold besides the records: whether the job's
    // definition is known and since when, the schedule spec it was read
    // with, the last acknowledged command. A job deleted here keeps its entry
    // until the pages stop showing it.
    std::unordered_map<std::string, listing::JobKnowledge> knowledge_;
    // Runs started by run_now in the last kRecentStartMemory, by job, for cancel.
    RecentStarts recentStarts_{kRecentStartMemory};
    // Creates and deletes of this process that the pages may not show yet, for max_jobs.
    JobOwners owners_{listing::kCommandMemory};
};

}  // namespace drelk
