// What the parts of a worker share: the poller, the activity runner and the
// workflow-task runner. Internal to the worker; not for the worker's users.
//
// The Worker owns this through a shared_ptr that its task threads also hold;
// the Worker's destructor joins every task thread before it lets go, so the
// state outlives all of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>


#include "platform/log/log.h"
#include "platform/temporal/client/client.h"
#include "platform/temporal/worker/heartbeater.h"
#include "platform/temporal/runtime/registry.h"
#include "platform/temporal/worker/slot_pool.h"
#include "platform/temporal/worker/worker.h"

namespace platform::temporal::detail {

// A count of things under way that Stop waits for. Any thread.
class InFlight {
public:
    void Begin() {
        std::lock_guard lock(mu_);
        ++count_;
    }
    // Notified under the lock: once a waiter has seen none left, nothing of
    // this is touched again, so the last End may be the last touch of the
    // state that holds it.
    void End() {
        std::lock_guard lock(mu_);
        --count_;
        none_.notify_all();
    }
    void WaitUntilNone() {
        std::unique_lock lock(mu_);
        none_.wait(lock, [this] { return count_ == 0; });
    }
    // true once none is under way; false when `timeout` passed first.
    bool WaitUntilNone(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return none_.wait_for(lock, timeout, [this] { return count_ == 0; });
    }
    std::size_t Count() const {
        std::lock_guard lock(mu_);
        return count_;
    }

private:
    mutable std::mutex mu_;  // guards count_
    std::condition_variable none_;
    std::size_t count_ = 0;
};

struct WorkerShared : std::enable_shared_from_this<WorkerShared> {
    WorkerShared(std::shared_ptr<Client> c, std::string queue, WorkerOptions o)
        : client(std::move(c)),
          taskQueue(std::move(queue)),
          options(o),
          logger(client->Logger().with(
              {{"Namespace", client->Namespace()}, {"TaskQueue", taskQueue}, {"WorkerID", client->Identity()}})),
          // Each poller's permit has a slot of its own, so that the tasks
          // can use all of theirs (slot_pool.h).
          activitySlots(o.activitySlots, std::chrono::minutes(1), static_cast<std::size_t>(std::max(o.activityPollers, 0))),
          workflowSlots(o.workflowTaskSlots, std::chrono::minutes(1),
                        static_cast<std::size_t>(std::max(o.workflowPollers, 0))),
          heartbeats(client, logger,
                     {.cancelCheckInterval = o.cancelCheckInterval, .cancelChecksPerSecond = o.cancelChecksPerSecond}) {}

    std::shared_ptr<Client> client;
    const std::string taskQueue;
    const WorkerOptions options;
    Registry registry;  // written before Start, read-only afterwards
    const log::Logger logger;

    // StopPolling (and Stop): ends the polls; no task is taken after it.
    std::stop_source polling;
    // Stop: fires every running activity's token, and ends the polls too.
    std::stop_source stop;
    // The end of Stop's grace period: cancels outcome reports still in flight.
    std::stop_source abandon;

    SlotPool activitySlots;
    SlotPool workflowSlots;
    Heartbeater heartbeats;

    std::atomic<bool> pollOutage{false};    // an outage has been logged and not yet its recovery
    std::atomic<bool> threadOutage{false};  // no task thread could be had; logged once

    // Activity attempts handed to a thread and not yet reported: Stop waits
    // (bounded) until their failures have reached the server.
    InFlight attempts;
    // Workflow-task answers under way on the client's completion thread
    // (AnswerWorkflowTask): Stop waits until they have ended, and they hold
    // no reference to this state, so none can outlive it.
    InFlight answers;
};

// Runs a worker thread's loop; what a library throws out of it (an allocation
// failure, a system_error at a resource limit) is logged and the loop started
// again a second later, so the thread never ends the process or quietly dies.
// On the thread whose loop it is.
template <class Loop>
void RunGuarded(WorkerShared& s, std::string_view what, const std::stop_token& stop, Loop loop) {
    while (!stop.stop_requested()) {
        try {
            loop();
            return;
        } catch (const std::exception& e) {
            s.logger.error("Worker thread failed; restarting it.", {{"Thread", what}, {"Error", e.what()}});
        } catch (...) {
            s.logger.error("Worker thread failed; restarting it.", {{"Thread", what}, {"Error", "unknown exception"}});
        }
        SleepUnlessStopped(std::chrono::seconds(1), stop);
    }
}

// The deadline `d` from now. Any thread.
inline Deadline after(std::chrono::milliseconds d) { return Clock::now() + d; }

// How long one call of the task runners may take, and how reports retry.
inline constexpr std::chrono::seconds kCallDeadline{10};
inline constexpr std::chrono::seconds kReportAttemptTimeout{10};
inline constexpr std::chrono::seconds kReportMaxBackoff{2};

}  // namespace platform::temporal::detail
