// A worker: polls one task queue for workflow and activity tasks and runs them.
//
//   Worker worker(client, "my-queue");
//   worker.RegisterWorkflow("Greet", Greet);
//   worker.RegisterActivity("Hello", Hello);
//   if (auto ok = worker.Start(); !ok) ...;   // checks the namespace, starts polling
//   ...
//   worker.StopPolling();                     // optional: takes no more tasks, running ones go on
//   worker.Stop();                            // stops polling, cancels activities
//
// Registration is done before Start. Start checks the namespace twice with
// DescribeNamespace (workflow side, activity side; 10 s each, transient
// failures retried), then starts the pollers and returns without waiting for
// a task. Before each poll a poller takes an execution slot and its thread
// (SlotPool: workflow tasks within `workflowTaskSlots`, activity attempts
// within `activitySlots`, each poller's permit on a slot of its own beside
// those, so that a burst of eager starts can fill all of them while the
// pollers wait), so surplus tasks stay on the server and a task that is
// handed over always runs. An activity whose scheduling asks for eager
// execution takes a slot reserved when the command was made, and its task is
// run here (the server never queues it).
//
// Where the work runs. A poll ends on the client's completion thread
// (client.h), which starts the next poll at once: a workflow task is run
// there and answered asynchronously, an activity task goes to its slot's
// thread. The poller's own thread only waits: for a slot, or out of a failed
// poll. What blocks (a query, history pages to fetch, a failed task, an
// answer retried through an outage, an activity attempt and its report) runs
// on the slot's thread.
//
// The parts: poller.h (slots, polling, backoff through outages),
// activity_runner.h (attempts, heartbeats, outcome reports) and
// workflow_task_runner.h (history, runtime, answers); worker_shared.h is
// what they share.
//
// Threads and stopping. StopPolling cancels the long polls at once and takes
// no task after them: tasks already held go on (a workflow task is answered,
// asking for no eager activity; an activity attempt already started runs on
// until it ends or Stop kills it; one handed over but not yet started is
// answered with a retryable failure, as is an eager task that comes back
// with a workflow task's answer), so a draining process starts no executor
// that it would kill moments later. Stop cancels the long polls and fires every running
// activity's stop token at once, then waits (at most `stopReportTimeout` in
// all) until the attempts it stopped have reported their failures, so that
// the server retries them promptly elsewhere or after a restart; outcome
// reports still in flight then are cut off. It joins the pollers and the
// heartbeat thread (which also keeps the attempts' deadlines), waits for the
// workflow-task answers it cancelled, and returns. Task threads still
// finishing (a workflow task answering) end soon after; the destructor stops
// the worker and joins them all. Call Stop before closing the client.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"
#include "platform/temporal/runtime/registry.h"

namespace platform::temporal {

struct WorkerOptions {
    int workflowPollers = 2;
    int activityPollers = 2;
    std::size_t activitySlots = 1000;
    std::size_t workflowTaskSlots = 1000;
    // How long Stop waits for the attempts it stopped to report their failures.
    std::chrono::milliseconds stopReportTimeout{5000};
    // How often a running attempt asks the server whether its cancellation
    // was requested, while few run; the checks of all attempts together stay
    // within `cancelChecksPerSecond`, so with many each is checked less often.
    // A cancellation asked for by a workflow task of this worker reaches its
    // attempt at once, without a check (heartbeater.h).
    std::chrono::milliseconds cancelCheckInterval{5000};
    double cancelChecksPerSecond = 50;
};

namespace detail {
struct WorkerShared;
}

class Worker {
public:
    Worker(std::shared_ptr<Client> client, std::string taskQueue, WorkerOptions options = {});
    // The thread that owns the worker; never a task thread of it (it joins them).
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // The Register functions: the owning thread, before Start.
    template <class F>
    void RegisterWorkflow(std::string name, F&& fn) { registry().RegisterWorkflow(std::move(name), std::forward<F>(fn)); }
    void RegisterWorkflow(std::string name, WorkflowFunction fn, std::size_t arity) {
        registry().RegisterWorkflow(std::move(name), std::move(fn), arity);
    }
    template <class F>
    void RegisterActivity(std::string name, F&& fn) { registry().RegisterActivity(std::move(name), std::forward<F>(fn)); }
    void RegisterActivity(std::string name, ActivityFunction fn, std::size_t arity) {
        registry().RegisterActivity(std::move(name), std::move(fn), arity);
    }

    // The owning thread, once.
    Result<void> Start();
    // Stops taking tasks; returns at once. Safe to call more than once, before
    // or after Start and Stop. Any thread.
    void StopPolling();
    // Safe to call more than once, and without Start. The owning thread; never
    // a task thread of this worker (it waits for them).
    void Stop();

    // The worker's logger: Namespace, TaskQueue and WorkerID pairs. Any thread.
    const log::Logger& Logger() const;

private:
    Registry& registry();
    void startThreads();  // may throw std::system_error

    std::shared_ptr<detail::WorkerShared> shared_;
    std::vector<std::thread> pollers_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace platform::temporal
