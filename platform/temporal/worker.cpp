/*
 * Runs a Temporal worker: poller threads long-poll one task queue for workflow and activity tasks
 * and hand each task to a detached thread, which normally answers the server when done. A poller
 * takes a slot before it polls and passes it on with the task. All threads co-own one state
 * holding the client, registry, slots, timers and stop source. Functions are registered first,
 * then Start checks the namespace and launches the threads. Stop ends polling and signals running
 * activities; destruction also waits for the task threads.
 */
#include "platform/temporal/worker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/system_timer.hpp>
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "platform/temporal/failure.h"
#include "platform/temporal/payload.h"
#include "platform/temporal/workflow_task.h"

namespace platform::temporal {

namespace detail {

// A counting semaphore whose waits end on a stop request; written by hand
// because std::counting_semaphore cannot be woken through a stop token.
class Slots {
public:
    explicit Slots(std::size_t n) : free_(n) {}
    // false when stop was requested before a slot freed up
    bool Acquire(const std::stop_token& stop) {
        std::unique_lock lock(mu_);
        // With a slot free this succeeds even if stop has already been requested; false needs both
        // a stop and no free slot.
        if (!cv_.wait(lock, stop, [this] { return free_ > 0; })) return false;
        --free_;
        return true;
    }
    // Does not wait for a slot, so a workflow task thread can ask for an activity slot without
    // stalling behind running activities.
    bool TryAcquire() {
        std::lock_guard lock(mu_);
        if (free_ == 0) return false;
        --free_;
        return true;
    }
    // Nothing checks for an upper bound: every successful acquire needs exactly one matching
    // release, since an extra one would raise the limit for good.
    void Release(std::size_t n = 1) {
        {
            std::lock_guard lock(mu_);
            free_ += n;
        }
        // Wakes all waiters because n slots can serve several pollers; those that find free_ at 0
        // again go back to waiting.
        cv_.notify_all();
    }

private:
    std::mutex mu_;  // guards free_
    std::condition_variable_any cv_;
    std::size_t free_;
};

// Everything a task thread may touch; co-owned so that it outlives the Worker
// for as long as one of those threads runs.
struct WorkerShared {
    // Members are initialized in declaration order, so client and taskQueue must stay declared
    // before logger, which reads them. It has to read the members, as the parameters have been
    // moved from by then.
    WorkerShared(std::shared_ptr<Client> c, std::string queue, WorkerOptions o)
        : client(std::move(c)), taskQueue(std::move(queue)), options(o),
          logger(client->Logger().with(
              {{"Namespace", client->Namespace()}, {"TaskQueue", taskQueue}, {"WorkerID", client->Identity()}})),
          activitySlots(o.activitySlots), workflowSlots(o.workflowTaskSlots) {}

    std::shared_ptr<Client> client;
    const std::string taskQueue;
    const WorkerOptions options;
    Registry registry;  // written before Start, read-only afterwards
    const log::Logger logger;
    std::stop_source stop;  // Stop: ends polls and every activity's token
    Slots activitySlots;
    Slots workflowSlots;
    boost::asio::io_context timers;  // activity deadlines, run by the Worker's timer thread
    std::atomic<bool> pollOutage{false};  // an outage has been logged and not yet its recovery

    std::mutex tasksMu;  // guards runningTasks
    std::condition_variable tasksCv;
    // Counts workflow and activity threads alike; ~Worker waits for it to reach zero.
    std::size_t runningTasks = 0;
};

}  // namespace detail

namespace {

using detail::WorkerShared;
using google::protobuf::util::TimeUtil;
using namespace std::chrono_literals;

constexpr auto kPollDeadline = 70s;       // the server holds a long poll about 60 s
constexpr auto kCallDeadline = 10s;       // completions, history pages, namespace checks
constexpr auto kProbeDeadline = 5s;       // is the server back?

Deadline after(std::chrono::seconds d) { return Clock::now() + d; }

// Takes Clock to count from the Unix epoch, as the protobuf timestamp does; anything finer than
// Clock's tick is dropped.
Clock::time_point toTimePoint(const google::protobuf::Timestamp& t) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(TimeUtil::TimestampToNanoseconds(t))));
}

std::chrono::nanoseconds toDuration(const google::protobuf::Duration& d) {
    return std::chrono::nanoseconds(TimeUtil::DurationToNanoseconds(d));
}

// Runs `body` on a thread of its own, counted in runningTasks until it ends.
// false when no thread could be started (body not run).
template <class F>
bool spawnTask(const std::shared_ptr<WorkerShared>& s, F body) {
    {
        std::lock_guard lock(s->tasksMu);
        // Counted before the thread exists, so ~Worker cannot see zero between creation and first
        // run. A workflow task starting an eager activity raises the count while its own entry
        // still stands, so there is no gap there either.
        ++s->runningTasks;
    }
    try {
        // The thread needs its own shared_ptr: once the count drops, ~Worker may return and give
        // up its reference while this thread has yet to notify tasksCv. body must not throw, as an
        // exception leaving a thread function ends the process.
        std::thread([s, body = std::move(body)]() mutable {
            body();
            {
                std::lock_guard lock(s->tasksMu);
                --s->runningTasks;
            }
            s->tasksCv.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(s->tasksMu);
            // No notify is needed here. By the time ~Worker waits, the pollers are joined, and a
            // workflow task that fails to spawn is itself still counted and notifies when it ends.
            --s->runningTasks;
        }
        s->logger.error("Unable to start a task thread.", {{"Error", e.what()}});
        return false;
    }
}

// After a failed poll: backs off (200 ms doubling to 10 s, with jitter) and
// probes the server with a short call until it answers, so that a recovery is
// noticed (and logged once) at once rather than when a long poll returns.
void waitForServer(WorkerShared& s, const std::stop_token& stop) {
    thread_local std::mt19937 gen{std::random_device{}()};
    for (int failures = 0; !stop.stop_requested(); ++failures) {
        // failures 0 gives 200 ms, 1 gives 400, 5 gives 6400, and 6 would give 12800 but is cut to
        // 10000. Clamping the exponent keeps the shift in range however long the outage lasts.
        double ms = std::min(200.0 * static_cast<double>(1U << std::min(failures, 6)), 10'000.0);
        // Applied after the cap, so a pause can reach about 12 s. The spread keeps several pollers
        // from probing in step.
        ms *= std::uniform_real_distribution<double>(0.8, 1.2)(gen);
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (cv.wait_for(lock, stop, std::chrono::milliseconds(static_cast<long>(ms)), [] { return false; })) return;
        auto probe = s.client->Call(&Stub::GetSystemInfo, wsv1::GetSystemInfoRequest(),
                                    {.deadline = after(kProbeDeadline), .retry = false, .stop = stop});
        // UNIMPLEMENTED counts as an answer too: a server without this call is still up.
        if (probe || probe.error().code == grpc::StatusCode::UNIMPLEMENTED) break;
    }
    // Several pollers may wait out the same outage; exchange lets just one of them log its end.
    if (!stop.stop_requested() && s.pollOutage.exchange(false)) s.logger.info("Polling for tasks resumed.");
}

// One poller's loop; `onTask` takes over the slot of every task it gets.
template <class Req, class Resp, class OnTask>
void pollLoop(const std::shared_ptr<WorkerShared>& s, detail::Slots& slots, Client::Rpc<Req, Resp> rpc,
              const Req& request, OnTask onTask) {
    std::stop_token stop = s->stop.get_token();
    while (!stop.stop_requested()) {
        // Capacity comes first: a task is requested only once a slot is held, so it never waits
        // here for room while its timeout runs.
        if (!slots.Acquire(stop)) break;
        // The loop does its own retrying, hence retry is off. The deadline is absolute and has to
        // be computed anew each round.
        auto r = s->client->Call(rpc, request, {.deadline = after(kPollDeadline), .retry = false, .stop = stop});
        if (!r) {
            // A round that yields no task must give its slot back, or the pool would shrink by one
            // each time.
            slots.Release();
            if (stop.stop_requested()) break;
            if (r.error().code == grpc::StatusCode::DEADLINE_EXCEEDED) continue;  // an empty long poll
            if (!s->pollOutage.exchange(true)) {
                s->logger.warn("Failed to poll for task; retrying until the server answers.",
                               {{"Error", r.error().ToError()}});
            }
            waitForServer(*s, stop);
            continue;
        }
        // A successful reply with an empty token carries no task.
        if (r->task_token().empty()) {
            slots.Release();
            continue;
        }
        onTask(std::move(*r));
    }
}

void reportActivity(const std::shared_ptr<WorkerShared>& s, const std::string& token, const Result<std::string>& outcome,
                    const log::Logger& log) {
    // Without a stop token, an activity that ends during shutdown can still report its outcome;
    // ~Worker waits for the call because this thread is still counted.
    const CallOptions opts{.deadline = after(kCallDeadline), .retry = true, .stop = {}};
    // The two calls have different response types, so only an error is copied into this common
    // result for the log line at the end.
    RpcResult<bool> sent = true;
    if (outcome) {
        wsv1::RespondActivityTaskCompletedRequest req;
        req.set_task_token(token);
        *req.mutable_result() = EncodeTexts({*outcome});
        req.set_identity(s->client->Identity());
        req.set_namespace_(s->client->Namespace());
        if (auto r = s->client->Call(&Stub::RespondActivityTaskCompleted, req, opts); !r) sent = std::unexpected(r.error());
    } else {
        log.error("Activity error.", {{"Error", outcome.error()}});
        wsv1::RespondActivityTaskFailedRequest req;
        req.set_task_token(token);
        *req.mutable_failure() = ToFailure(outcome.error());
        req.set_identity(s->client->Identity());
        req.set_namespace_(s->client->Namespace());
        if (auto r = s->client->Call(&Stub::RespondActivityTaskFailed, req, opts); !r) sent = std::unexpected(r.error());
    }
    if (!sent) log.warn("Failed to report activity outcome.", {{"Error", sent.error().ToError()}});
}

// Calls the activity function; a thrown exception becomes a failure here.
Result<std::string> invokeActivity(const WorkerShared& s, ActivityContext& ctx,
                                   const wsv1::PollActivityTaskQueueResponse& task) {
    const Registry::ActivityEntry* entry = s.registry.FindActivity(task.activity_type().name());
    if (entry == nullptr) {
        return fail(Error("unable to find activityType=" + task.activity_type().name()));
    }
    auto args = DecodeTexts(task.input(), entry->arity);
    if (!args) return fail(Error::wrap("cannot decode the activity's arguments", args.error()));
    // Nothing may escape from here: on a task thread it would end the process instead of failing
    // one activity.
    try {
        return entry->fn(ctx, std::move(*args));
    } catch (const std::exception& e) {
        return fail(Error(std::string("activity threw: ") + e.what()));
    } catch (...) {
        return fail(Error("activity threw an exception"));
    }
}

// One activity attempt, on its own thread; releases its slot when done.
void runActivity(const std::shared_ptr<WorkerShared>& s, const wsv1::PollActivityTaskQueueResponse& task,
                 bool holdsSlot) {
    // An attempt of 0, the value of an unset protobuf field, is passed on as 1.
    ActivityInfo info{.activityId = task.activity_id(),
                      .activityType = task.activity_type().name(),
                      .attempt = task.attempt() > 0 ? task.attempt() : 1,
                      .workflowType = task.workflow_type().name(),
                      .workflowId = task.workflow_execution().workflow_id(),
                      .runId = task.workflow_execution().run_id(),
                      .taskQueue = s->taskQueue};
    log::Logger log = s->logger.with({{"ActivityID", info.activityId},
                                      {"ActivityType", info.activityType},
                                      {"Attempt", info.attempt},
                                      {"WorkflowType", info.workflowType},
                                      {"WorkflowID", info.workflowId},
                                      {"RunID", info.runId}});

    // max() means no deadline: no timer is armed and the lateness check further down cannot hold.
    // A timeout of zero is treated like an absent one.
    auto deadline = Clock::time_point::max();
    if (task.has_start_to_close_timeout() && toDuration(task.start_to_close_timeout()).count() > 0) {
        deadline = toTimePoint(task.started_time()) +
                   std::chrono::duration_cast<Clock::duration>(toDuration(task.start_to_close_timeout()));
    }
    if (task.has_schedule_to_close_timeout() && toDuration(task.schedule_to_close_timeout()).count() > 0) {
        // The earlier limit wins. Scheduled at 11:59:50 with 35 s overall and started at 12:00:00
        // with 30 s per attempt, the limits are 12:00:25 and 12:00:30, so the deadline is
        // 12:00:25.
        deadline = std::min(deadline, toTimePoint(task.scheduled_time()) + std::chrono::duration_cast<Clock::duration>(
                                                                              toDuration(task.schedule_to_close_timeout())));
    }

    // Separate from the worker's stop source, so a deadline cancels this attempt alone. The copies
    // captured below share one stop state.
    std::stop_source attemptStop;
    std::optional<Result<std::string>> outcome;
    {
        // If the worker is already stopping, the callback runs during this construction and the
        // activity starts with its token fired.
        std::stop_callback onWorkerStop(s->stop.get_token(), [attemptStop]() mutable { attemptStop.request_stop(); });
        boost::asio::system_timer timer(s->timers);
        if (deadline != Clock::time_point::max()) {
            timer.expires_at(deadline);
            timer.async_wait([attemptStop](const boost::system::error_code& ec) mutable {
                // cancel() completes the wait with an error, which must not fire the token. The
                // handler owns a copy of the stop source, so it may run on the timer thread after
                // this function has returned.
                if (!ec) attemptStop.request_stop();
            });
        }
        ActivityContext ctx(info, log, attemptStop.get_token(), deadline);
        outcome.emplace(invokeActivity(*s, ctx, task));
        timer.cancel();
    }
    // The deadline only signals the token and does not interrupt the function, so a result can
    // come back late, even a successful one.
    if (Clock::now() > deadline) {
        log.warn("Activity outcome arrived after its deadline; not reported.",
                 {{"Outcome", *outcome ? std::string("completed") : outcome->error().text()}});
    } else {
        reportActivity(s, task.task_token(), *outcome, log);
    }
    if (holdsSlot) s->activitySlots.Release();
}

// `holdsSlot`: the task took an activity slot, to be released when it ends.
void startActivity(const std::shared_ptr<WorkerShared>& s, wsv1::PollActivityTaskQueueResponse task,
                   bool holdsSlot = true) {
    // Exactly one side releases the slot: runActivity if the thread started, this function if it
    // did not.
    if (!spawnTask(s, [s, task = std::move(task), holdsSlot] { runActivity(s, task, holdsSlot); }) && holdsSlot) {
        s->activitySlots.Release();
    }
}

// Appends the history pages the poll response did not carry.
Result<void> fetchHistory(const WorkerShared& s, wsv1::PollWorkflowTaskQueueResponse& task, const std::stop_token& stop) {
    std::string token = task.next_page_token();
    while (!token.empty()) {
        wsv1::GetWorkflowExecutionHistoryRequest req;
        req.set_namespace_(s.client->Namespace());
        *req.mutable_execution() = task.workflow_execution();
        req.set_next_page_token(token);
        auto r = s.client->Call(&Stub::GetWorkflowExecutionHistory, req,
                                {.deadline = after(kCallDeadline), .retry = true, .stop = stop});
        // Pages already appended stay in task on an error; the caller then fails the task rather
        // than process a partial history.
        if (!r) return fail(Error::wrap("failed to fetch workflow history", r.error().ToError()));
        for (const auto& e : r->history().events()) {
            // With a started event of 12, a page holding event 13 is rejected, since replay must
            // not see past the task being handled.
            if (e.event_id() > task.started_event_id()) {
                return fail(Error(fmt::format("history page holds event {} beyond the task's started event {}",
                                              e.event_id(), task.started_event_id())));
            }
            *task.mutable_history()->add_events() = e;
        }
        token = r->next_page_token();
    }
    return {};
}

void respondFailed(const WorkerShared& s, const wsv1::PollWorkflowTaskQueueResponse& task,
                   const WorkflowTaskFailure& failure, const log::Logger& log, const std::stop_token& stop) {
    log.warn("Failed to process workflow task.",
             {{"Error", failure.error}, {"Cause", enumsv1::WorkflowTaskFailedCause_Name(failure.cause)},
              {"TaskAttempt", task.attempt()}});
    if (task.attempt() > 1) return;  // later attempts are left to time out, so a broken task does not spin
    wsv1::RespondWorkflowTaskFailedRequest req;
    req.set_task_token(task.task_token());
    req.set_cause(failure.cause);
    *req.mutable_failure() = ToFailure(failure.error);
    req.set_identity(s.client->Identity());
    req.set_namespace_(s.client->Namespace());
    auto r = s.client->Call(&Stub::RespondWorkflowTaskFailed, req,
                            {.deadline = after(kCallDeadline), .retry = true, .stop = stop});
    if (!r && !stop.stop_requested()) log.warn("Failed to report workflow task failure.", {{"Error", r.error().ToError()}});
}

// This runtime answers no queries; saying so at once spares the caller the query's timeout.
void refuseQuery(WorkerShared& s, const wsv1::PollWorkflowTaskQueueResponse& task, const std::stop_token& stop) {
    wsv1::RespondQueryTaskCompletedRequest req;
    req.set_task_token(task.task_token());
    req.set_completed_type(enumsv1::QUERY_RESULT_TYPE_FAILED);
    req.set_error_message("unknown queryType " + task.query().query_type());
    req.set_namespace_(s.client->Namespace());
    (void)s.client->Call(&Stub::RespondQueryTaskCompleted, req,
                         {.deadline = after(kCallDeadline), .retry = true, .stop = stop});
    // runWorkflowTask returns right after this call without reaching its own release, so the slot
    // is given back here.
    s.workflowSlots.Release();
}

// One workflow task, on its own thread; releases its slot when done.
void runWorkflowTask(const std::shared_ptr<WorkerShared>& s, wsv1::PollWorkflowTaskQueueResponse task) {
    std::stop_token stop = s->stop.get_token();
    if (task.has_query()) return refuseQuery(*s, task, stop);
    log::Logger log = s->logger.with({{"WorkflowType", task.workflow_type().name()},
                                      {"WorkflowID", task.workflow_execution().workflow_id()},
                                      {"RunID", task.workflow_execution().run_id()}});
    std::size_t reserved = 0;  // activity slots held for eager starts
    WorkflowTaskResult result;
    if (auto fetched = fetchHistory(*s, task, stop); !fetched) {
        result = std::unexpected(WorkflowTaskFailure{enumsv1::WORKFLOW_TASK_FAILED_CAUSE_WORKFLOW_WORKER_UNHANDLED_FAILURE,
                                                     fetched.error()});
    } else {
        // Each true return takes an activity slot in advance and counts it in reserved, so an
        // activity handed back with the completion already has room. Both are captured by
        // reference, so the callback is valid only within this function.
        WorkflowTaskEnv env{.taskQueue = s->taskQueue, .logger = s->logger, .reserveEagerSlot = [&] {
                                if (stop.stop_requested() || !s->activitySlots.TryAcquire()) return false;
                                ++reserved;
                                return true;
                            }};
        result = ProcessWorkflowTask(task, s->registry, env);
    }

    if (!result) {
        respondFailed(*s, task, result.error(), log, stop);
    } else {
        wsv1::RespondWorkflowTaskCompletedRequest req;
        req.set_task_token(task.task_token());
        for (auto& c : *result) *req.add_commands() = std::move(c);
        req.set_identity(s->client->Identity());
        req.set_namespace_(s->client->Namespace());
        // Queries attached to a workflow task are answered by id inside its completion, with the
        // same refusal refuseQuery gives.
        for (const auto& [id, query] : task.queries()) {
            auto& answer = (*req.mutable_query_results())[id];
            answer.set_result_type(enumsv1::QUERY_RESULT_TYPE_FAILED);
            answer.set_error_message("unknown queryType " + query.query_type());
        }
        auto r = s->client->Call(&Stub::RespondWorkflowTaskCompleted, req,
                                 {.deadline = after(kCallDeadline), .retry = true, .stop = stop});
        if (!r) {
            if (!stop.stop_requested()) log.warn("Failed to complete workflow task.", {{"Error", r.error().ToError()}});
        } else {
            // Eager activity tasks are never queued on the server: run them here, on the reserved slots.
            for (auto& a : *r->mutable_activity_tasks()) {
                // Reserved slots are used up first. With 2 reserved and 3 tasks returned, two use
                // the reservations and the third tries for a free slot; if there is none it runs
                // without one, and holdsSlot false keeps it from releasing a slot it never took.
                bool holdsSlot = reserved > 0 || s->activitySlots.TryAcquire();
                if (reserved > 0) --reserved;
                startActivity(s, std::move(a), holdsSlot);
            }
        }
    }
    // Returns reservations the server did not use, which is all of them when processing or the
    // completion call failed.
    if (reserved > 0) s->activitySlots.Release(reserved);
    s->workflowSlots.Release();
}

}  // namespace

Worker::Worker(std::shared_ptr<Client> client, std::string taskQueue, WorkerOptions options)
    : shared_(std::make_shared<detail::WorkerShared>(std::move(client), std::move(taskQueue), options)) {}

// Waits without a time limit, so an activity that ignores its stop token delays destruction. It
// must not run on a task thread, which would wait for its own count to drop.
Worker::~Worker() {
    Stop();
    std::unique_lock lock(shared_->tasksMu);
    shared_->tasksCv.wait(lock, [this] { return shared_->runningTasks == 0; });
}

Registry& Worker::registry() { return shared_->registry; }

const log::Logger& Worker::Logger() const { return shared_->logger; }

Result<void> Worker::Start() {
    // started_ is set only after both namespace checks pass, so a failed Start may be repeated.
    // After Stop there is no restart, as a stop request cannot be withdrawn.
    if (started_ || stopped_) return fail(Error("worker already started"));
    auto& s = *shared_;
    // One namespace check for each side of the worker, as the official SDKs do.
    for (int side = 0; side < 2; ++side) {
        wsv1::DescribeNamespaceRequest req;
        req.set_namespace_(s.client->Namespace());
        auto r = s.client->Call(&Stub::DescribeNamespace, req,
                                {.deadline = after(kCallDeadline), .retry = true, .stop = s.stop.get_token()});
        if (!r) return fail(r.error().ToError());
    }
    started_ = true;

    // Runs the deadline timers until Stop stops the io_context.
    timerThread_ = std::jthread([shared = shared_] {
        // Without the guard, run() would return as soon as no timer was pending, as is the case
        // before the first activity.
        auto guard = boost::asio::make_work_guard(shared->timers);
        shared->timers.run();
    });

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
        // Each thread owns its copy of the request and a share of the state, so pollLoop can hold
        // both by reference while it runs.
        pollers_.emplace_back([shared = shared_, wfReq] {
            pollLoop(shared, shared->workflowSlots, &Stub::PollWorkflowTaskQueue, wfReq,
                     [&shared](wsv1::PollWorkflowTaskQueueResponse task) {
                         // The task thread may outlive the poller, so it copies shared instead of
                         // borrowing the poller's.
                         if (!spawnTask(shared, [shared, task = std::move(task)]() mutable {
                                 runWorkflowTask(shared, std::move(task));
                             })) {
                             shared->workflowSlots.Release();
                         }
                     });
        });
    }
    for (int i = 0; i < s.options.activityPollers; ++i) {
        pollers_.emplace_back([shared = shared_, actReq] {
            pollLoop(shared, shared->activitySlots, &Stub::PollActivityTaskQueue, actReq,
                     [&shared](wsv1::PollActivityTaskQueueResponse task) { startActivity(shared, std::move(task)); });
        });
    }
    s.logger.info("Started Worker");
    return {};
}

// Does not wait for running tasks; ~Worker does that. The early return makes a second call
// harmless, such as the one from ~Worker after an explicit Stop.
void Worker::Stop() {
    if (stopped_) return;
    stopped_ = true;
    shared_->stop.request_stop();  // cancels the long polls and fires every activity's stop token
    // Must follow the stop request, or the join would wait on pollers that keep looping. Once they
    // are joined, no new task can come from a poll, which ~Worker relies on when it waits for the
    // count.
    for (auto& t : pollers_) t.join();
    pollers_.clear();
    if (timerThread_.joinable()) {
        // Activities may still be running, but they can do without their deadline timers: the stop
        // request has already fired the tokens those timers would fire.
        shared_->timers.stop();
        timerThread_.join();
    }
    if (started_) shared_->logger.info("Stopped Worker");
}

}  // namespace platform::temporal
