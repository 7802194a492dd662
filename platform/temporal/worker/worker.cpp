/*
 * Starts and stops the threads that poll one task queue, with the state they use held in one
 * shared object. Start checks the namespace and launches the pollers; each poll loop passes a
 * task, together with its slot permit, to the workflow or activity runner. Shutdown is staged
 * through separate stop sources: polling ends the intake, stop also cancels running work, and
 * abandon cuts off late reports. The started_ and stopped_ flags and the list of pollers have no
 * lock, so Start, Stop and destruction must stay on one thread.
 */
#include "platform/temporal/worker/worker.h"

#include <system_error>

#include "platform/temporal/client/call.h"
#include "platform/temporal/worker/activity_runner.h"
#include "platform/temporal/worker/poller.h"
#include "platform/temporal/worker/worker_shared.h"
#include "platform/temporal/worker/workflow_task_runner.h"

namespace platform::temporal {

using detail::WorkerShared;

Worker::Worker(std::shared_ptr<Client> client, std::string taskQueue, WorkerOptions options)
    : shared_(std::make_shared<WorkerShared>(std::move(client), std::move(taskQueue), options)) {}

Worker::~Worker() {
    // Must come before the joins, which wait without a time limit for tasks still running.
    Stop();
    // Joins every task thread; each holds the shared state until it ends.
    shared_->activitySlots.Join();
    shared_->workflowSlots.Join();
}

Registry& Worker::registry() { return shared_->registry; }

const log::Logger& Worker::Logger() const { return shared_->logger; }

Result<void> Worker::Start() {
    if (started_ || stopped_) return FailedPreconditionError("worker already started");
    auto& s = *shared_;
    // One namespace check for each side of the worker, as the official SDKs do.
    for (int side = 0; side < 2; ++side) {
        wsv1::DescribeNamespaceRequest req;
        req.set_namespace_(s.client->Namespace());
        auto r = s.client->Call(&Stub::AsyncDescribeNamespace, req,
                                {.deadline = detail::after(detail::kCallDeadline), .retry = true, .stop = s.stop.get_token()});
        if (!r) return fail(r.error());
    }
    // Set only once both checks pass, so a failed check leaves Start free to be called again.
    started_ = true;
    try {
        startThreads();
    } catch (const std::system_error& e) {
        // Some pollers may already be running; Stop ends and joins them, and sets stopped_, so
        // this worker cannot be started again.
        Stop();
        return fail(Error(std::string("cannot start the worker's threads: ") + e.what(), StatusCode::kResourceExhausted));
    }
    s.logger.info("Started Worker");
    return {};
}

void Worker::startThreads() {
    auto& s = *shared_;
    wsv1::PollWorkflowTaskQueueRequest wfReq;
    wfReq.set_namespace_(s.client->Namespace());
    wfReq.mutable_task_queue()->set_name(s.taskQueue);
    wfReq.mutable_task_queue()->set_kind(enumsv1::TASK_QUEUE_KIND_NORMAL);
    wfReq.set_identity(s.client->Identity());
    wsv1::PollActivityTaskQueueRequest actReq;
    actReq.set_namespace_(s.client->Namespace());
    actReq.mutable_task_queue()->set_name(s.taskQueue);
    actReq.mutable_task_queue()->set_kind(enumsv1::TASK_QUEUE_KIND_NORMAL);
    actReq.set_identity(s.client->Identity());

    for (int i = 0; i < s.options.workflowPollers; ++i) {
        // Each thread owns a copy of the request and a share of the state, because startThreads
        // returns while the pollers still run.
        pollers_.emplace_back([shared = shared_, wfReq] {
            detail::RunGuarded(*shared, "workflow poller", shared->polling.get_token(), [&] {
                detail::PollLoop(shared, shared->workflowSlots, &Stub::AsyncPollWorkflowTaskQueue, wfReq,
                                 [&shared](SlotPool::Permit permit, wsv1::PollWorkflowTaskQueueResponse task) {
                                     detail::AnswerWorkflowTask(shared, std::move(permit), std::move(task));
                                 });
            });
        });
    }
    for (int i = 0; i < s.options.activityPollers; ++i) {
        pollers_.emplace_back([shared = shared_, actReq] {
            detail::RunGuarded(*shared, "activity poller", shared->polling.get_token(), [&] {
                detail::PollLoop(shared, shared->activitySlots, &Stub::AsyncPollActivityTaskQueue, actReq,
                                 [&shared](SlotPool::Permit permit, wsv1::PollActivityTaskQueueResponse task) {
                                     detail::StartActivity(shared, std::move(permit), std::move(task));
                                 });
            });
        });
    }
}

// Leaves the stop source and both slot pools alone, so tasks already held can finish and report.
void Worker::StopPolling() { shared_->polling.request_stop(); }

void Worker::Stop() {
    // The destructor calls Stop again after an explicit one; that second call ends here.
    if (stopped_) return;
    stopped_ = true;
    auto& s = *shared_;
    // Cancels the long polls and fires every activity's stop token; the
    // process runner kills each executor on this very thread.
    s.polling.request_stop();
    s.stop.request_stop();
    // Wakes a poller blocked in Acquire, so joining it below does not depend on a running task
    // freeing its slot.
    s.activitySlots.Stop();
    s.workflowSlots.Stop();
    (void)s.attempts.WaitUntilNone(s.options.stopReportTimeout);
    s.abandon.request_stop();  // reports still under way give up now
    for (auto& t : pollers_) t.join();
    pollers_.clear();
    s.answers.WaitUntilNone();  // cancelled by the stop above; each ends on the completion thread
    // Kept running until here, so attempts winding down during the waits above still have it.
    s.heartbeats.Stop();
    if (started_) s.logger.info("Stopped Worker");
}

}  // namespace platform::temporal
