// A worker: polls one task queue for workflow and activity tasks and runs them.
//
//   Worker worker(client, "my-queue");
//   worker.RegisterWorkflow("Greet", Greet);
//   worker.RegisterActivity("Hello", Hello);
//   if (auto ok = worker.Start(); !ok) ...;   // checks the namespace, starts polling
//   ...
//   worker.Stop();                            // stops polling, cancels activities
//
// Registration is done before Start. Start checks the namespace twice with
// DescribeNamespace (workflow side, activity side; 10 s each, transient
// failures retried), then starts the pollers and returns without waiting for
// a task. Each polled task runs on a thread of its own: workflow tasks within
// `workflowTaskSlots`, activity attempts within `activitySlots`; a poller waits
// for a free slot before it polls, so surplus tasks stay on the server. An
// activity whose scheduling asks for eager execution takes a slot reserved when
// the command was made, and its task is run here (the server never queues it).
//
// Threads and stopping. Stop cancels the long polls through their stop tokens
// and joins the pollers and the deadline timer thread; it requests stop on every
// running activity's stop token and returns without waiting for task threads.
// Task threads never touch the Worker: they co-own (shared_ptr) the client, the
// registry, the logger and the stop state, so they may safely outlive Stop and
// the Worker. Once stopped they finish quickly: their own RPCs are cancelled by
// the stop token (outcome reports use a short deadline and end at once when the
// client is closed) and activity code is expected to return when its token
// fires. The destructor stops the worker and then waits for the task threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/client.h"
#include "platform/temporal/registry.h"

namespace platform::temporal {

struct WorkerOptions {
    int workflowPollers = 2;
    int activityPollers = 2;
    std::size_t activitySlots = 1000;
    std::size_t workflowTaskSlots = 1000;
    std::chrono::milliseconds stopTimeout{0};  // how long Stop waits for tasks: zero, it does not
};

namespace detail {
struct WorkerShared;
}

class Worker {
public:
    Worker(std::shared_ptr<Client> client, std::string taskQueue, WorkerOptions options = {});
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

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

    Result<void> Start();
    // Safe to call more than once, and without Start.
    void Stop();

    // The worker's logger: Namespace, TaskQueue and WorkerID pairs.
    const log::Logger& Logger() const;

private:
    Registry& registry();

    std::shared_ptr<detail::WorkerShared> shared_;
    std::vector<std::jthread> pollers_;
    std::jthread timerThread_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace platform::temporal
