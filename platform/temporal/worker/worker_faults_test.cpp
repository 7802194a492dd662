// The worker's fault handling against a fake server in the test process:
// outcome reports retried through an outage, a task that is gone, a stop that
// reports what it killed, a drain that takes no new work, tasks that cannot
// run, history paging, and the slots that pollers take before they poll.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/temporal/worker/activity_runner.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/worker/poller.h"
#include "platform/temporal/testing/fake_worker.h"
#include "platform/temporal/worker/worker.h"
#include "platform/temporal/worker/worker_shared.h"
#include "platform/temporal/worker/workflow_task_runner.h"

namespace platform::temporal {
namespace {

using namespace std::chrono_literals;
using ::testing::IsSubstring;
using namespace fake;

// Activity outcome reports: the same request again until the server accepts
// it, or says the task is gone, or refuses it for good.
TEST(ActivityReports, RetriedUntilAcceptedWithTheSameRequest) {
    struct Case {
        std::string name;
        std::vector<grpc::StatusCode> answers;  // the server's answers, in order
        int expectedCalls;
        std::string expectedLine;  // a line the report must leave ("" for none)
    };
    const std::vector<Case> cases = {
        {"accepted at once", {grpc::StatusCode::OK}, 1, ""},
        {"outage, then accepted",
         {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::DEADLINE_EXCEEDED,
          grpc::StatusCode::OK},
         4, ""},
        {"task gone", {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::NOT_FOUND}, 2,
         "Activity task is gone on the server; outcome not reported."},
        {"refused for good", {grpc::StatusCode::INVALID_ARGUMENT}, 1, "Failed to report activity outcome."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto s = f.Shared();
        s->registry.RegisterActivity("Echo", echo, 1);
        std::vector<std::string> sent;
        std::size_t call = 0;
        f.service.respondActivityTaskCompleted.Answer([&](const auto& req, auto&) {
            sent.push_back(req.SerializeAsString());
            EXPECT_EQ(req.task_token(), "token-1") << c.name;
            EXPECT_EQ(DecodeText(req.result().payloads(0)).value(), "echo:hi") << c.name;
            return call < c.answers.size() ? status(c.answers[call++]) : grpc::Status::OK;
        });
        s->attempts.Begin();
        detail::RunActivityTask(s, activityTask("token-1"));
        EXPECT_EQ(f.service.respondActivityTaskCompleted.Calls(), c.expectedCalls);
        for (const auto& r : sent) EXPECT_EQ(r, sent.front());
        EXPECT_EQ(s->attempts.Count(), 0U);
        if (!c.expectedLine.empty()) {
            EXPECT_EQ(f.captured.Count(c.expectedLine), 1) << f.captured.Text();
        }
    }
}

TEST(ActivityReports, ResultOverThePayloadLimitIsReportedAsAFailure) {
    Fixture f;
    auto s = f.Shared();
    s->registry.RegisterActivity(
        "Big", [](ActivityContext&, std::vector<std::string>) -> Result<std::string> {
            return std::string(detail::kMaxPayloadBytes + 1, 'x');
        },
        1);
    f.service.respondActivityTaskFailed.Answer([](const auto& req, auto&) {
        EXPECT_PRED_FORMAT2(IsSubstring, "exceeds the server's payload limit of 2097152", req.failure().message());
        EXPECT_FALSE(req.failure().application_failure_info().non_retryable());
        return grpc::Status::OK;
    });
    s->attempts.Begin();
    detail::RunActivityTask(s, activityTask("token-big", "Big"));
    EXPECT_EQ(f.service.respondActivityTaskCompleted.Calls(), 0);
    EXPECT_EQ(f.service.respondActivityTaskFailed.Calls(), 1);
}

TEST(ActivityReports, RefusedTaskIsAnsweredAtOnceWithARetryableFailure) {
    Fixture f;
    auto s = f.Shared();
    f.service.respondActivityTaskFailed.Answer([](const auto& req, auto&) {
        EXPECT_EQ(req.task_token(), "eager");
        EXPECT_PRED_FORMAT2(IsSubstring, "activity not started: no slot", req.failure().message());
        EXPECT_FALSE(req.failure().application_failure_info().non_retryable());
        return grpc::Status::OK;
    });
    detail::RefuseActivityTask(s, activityTask("eager"), Error("no slot"));
    EXPECT_EQ(f.service.respondActivityTaskFailed.Calls(), 1);
}

// Heartbeat answers end an attempt: a requested cancellation is reported as
// such, an attempt the server no longer holds reports nothing.
TEST(ActivityHeartbeats, AnswersThatEndTheAttempt) {
    struct Case {
        std::string name;
        std::function<grpc::Status(wsv1::RecordActivityTaskHeartbeatResponse&)> answer;
        int canceled, failed;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"cancel requested",
         [](auto& out) {
             out.set_cancel_requested(true);
             return grpc::Status::OK;
         },
         1, 0, "Activity canceled."},
        {"attempt gone", [](auto&) { return status(grpc::StatusCode::NOT_FOUND); }, 0, 0,
         "Activity attempt given up: the server no longer holds it; stopping it, its outcome is not reported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> beats{0};  // outlives the fake server, whose handler counts in it
        Fixture f;
        auto s = f.Shared();
        s->registry.RegisterActivity(
            "Block",
            [](ActivityContext& ctx, std::vector<std::string>) -> Result<std::string> {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, ctx.StopToken(), [] { return false; });
                return fail("stopped");
            },
            1);
        f.service.recordActivityTaskHeartbeat.Answer([&](const auto& req, auto& out) {
            EXPECT_EQ(req.task_token(), "token-hb");
            return ++beats < 3 ? grpc::Status::OK : c.answer(out);  // two plain beats first
        });
        f.service.respondActivityTaskCanceled.Answer([](const auto& req, auto&) {
            EXPECT_EQ(req.task_token(), "token-hb");
            return grpc::Status::OK;
        });
        auto task = activityTask("token-hb", "Block");
        // Beats every second: a timeout long enough that a loaded machine never
        // lets a whole one pass without a beat through, which would give the
        // attempt up before the third answer.
        task.mutable_heartbeat_timeout()->set_seconds(3);
        s->attempts.Begin();
        auto done = std::async(std::launch::async, [&] { detail::RunActivityTask(s, task); });
        if (done.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the attempt was not ended by its heartbeat answer";
            s->stop.request_stop();
        }
        done.get();
        EXPECT_GE(beats, 3);
        EXPECT_EQ(f.service.respondActivityTaskCanceled.Calls(), c.canceled);
        EXPECT_EQ(f.service.respondActivityTaskFailed.Calls(), c.failed);
        EXPECT_EQ(f.service.respondActivityTaskCompleted.Calls(), 0);
        EXPECT_EQ(f.captured.Count(c.line), 1) << f.captured.Text();
    }
}

// A fake server that hands out `tasks` activity tasks of type "Block" and
// then only empty polls (answered after 20 ms, or with `holdPolls` held until
// their caller gives them up, as long polls with no work), and a worker whose
// "Block" activity runs until the worker stops it or the test releases it.
struct StoppableWorker {
    Fixture f;
    std::atomic<int> handed{0};
    std::atomic<int> started{0};
    std::atomic<int> pollsHeld{0};            // polls the fake holds now
    std::atomic<bool> pollingStopped{false};  // set by the test once StopPolling returned
    std::atomic<int> pollsAfterStop{0};
    std::unique_ptr<Worker> worker;
    std::mutex releaseMu;  // guards released
    std::condition_variable_any releaseCv;
    bool released = false;

    bool holdPolls = false;                   // set before Start

    grpc::Status holdPoll() {
        if (!holdPolls) {
            std::this_thread::sleep_for(20ms);
            return status(grpc::StatusCode::DEADLINE_EXCEEDED);
        }
        ++pollsHeld;
        for (auto until = std::chrono::steady_clock::now() + 10s;
             !CallCancelled() && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(2ms);
        }
        --pollsHeld;
        return status(grpc::StatusCode::DEADLINE_EXCEEDED);
    }

    StoppableWorker(int tasks, WorkerOptions options) {
        f.service.pollWorkflowTaskQueue.Answer([this](const auto&, auto&) {
            if (pollingStopped) ++pollsAfterStop;
            return holdPoll();
        });
        f.service.pollActivityTaskQueue.Answer([this, tasks](const auto&, auto& out) {
            if (pollingStopped) ++pollsAfterStop;
            if (const int n = handed++; n < tasks) {
                out = activityTask("t" + std::to_string(n), "Block");
                return grpc::Status::OK;
            }
            return holdPoll();
        });
        worker = std::make_unique<Worker>(f.client, "queue", options);
        worker->RegisterActivity(
            "Block",
            [this](ActivityContext& ctx, std::vector<std::string>) -> Result<std::string> {
                ++started;
                std::unique_lock lock(releaseMu);
                if (releaseCv.wait(lock, ctx.StopToken(), [this] { return released; })) return std::string("released");
                return fail("stopped by the worker");
            },
            1);
    }

    // Starts the worker and waits until `n` attempts run.
    void StartAndWait(int n) {
        ASSERT_TRUE(worker->Start());
        for (int i = 0; i < 500 && started < n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(started, n);
    }

    void Release() {
        {
            std::lock_guard lock(releaseMu);
            released = true;
        }
        releaseCv.notify_all();
    }

    // How long Stop took.
    std::chrono::steady_clock::duration Stop() {
        const auto before = std::chrono::steady_clock::now();
        worker->Stop();
        return std::chrono::steady_clock::now() - before;
    }
};

// Runs a workflow task either way the worker does: on a task thread with
// blocking calls, or (`whereItWasPolled`) on the calling thread with its
// answer on the client's completion thread, which hands what blocks to the
// slot's thread; returns once all it started has ended.
void runWorkflowTask(const std::shared_ptr<detail::WorkerShared>& s, wsv1::PollWorkflowTaskQueueResponse task,
                     bool whereItWasPolled) {
    if (!whereItWasPolled) return detail::RunWorkflowTask(s, std::move(task));
    auto permit = s->workflowSlots.TryAcquirePoller();
    ASSERT_TRUE(permit) << permit.error().text();
    detail::AnswerWorkflowTask(s, std::move(*permit), std::move(task));
    s->answers.WaitUntilNone();
    for (int i = 0; i < 2000 && (s->workflowSlots.InUse() > 0 || s->activitySlots.InUse() > 0); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(s->workflowSlots.InUse(), 0U);
}

const char* how(bool whereItWasPolled) { return whereItWasPolled ? "answered where polled" : "on a task thread"; }

// A workflow task of a new run of `type`: events 1 to 3.
wsv1::PollWorkflowTaskQueueResponse startedWorkflowTask(const std::string& type) {
    wsv1::PollWorkflowTaskQueueResponse task;
    task.set_task_token("wft");
    task.mutable_workflow_type()->set_name(type);
    task.set_started_event_id(3);
    for (auto [id, kind] : {std::pair{1, enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_STARTED},
                            std::pair{2, enumsv1::EVENT_TYPE_WORKFLOW_TASK_SCHEDULED},
                            std::pair{3, enumsv1::EVENT_TYPE_WORKFLOW_TASK_STARTED}}) {
        auto* e = task.mutable_history()->add_events();
        e->set_event_id(id);
        e->set_event_type(kind);
        if (id == 1) e->mutable_workflow_execution_started_event_attributes()->mutable_workflow_type()->set_name(type);
    }
    return task;
}

// A drain: after StopPolling no poll reaches the server, while the attempt
// already running goes on to its end and reports its result.
TEST(WorkerDrain, StopPollingTakesNoNewWorkAndLetsRunningAttemptsFinish) {
    StoppableWorker w(1, {.workflowPollers = 2, .activityPollers = 2});
    std::promise<std::string> reported;
    w.f.service.respondActivityTaskCompleted.Answer([&](const auto& req, auto&) {
        reported.set_value(DecodeText(req.result().payloads(0)).value());
        return grpc::Status::OK;
    });
    w.holdPolls = true;
    w.StartAndWait(1);
    // Every poller has its poll held by the server: any poll the server sees
    // from now on was sent after StopPolling.
    for (int i = 0; i < 1000 && w.pollsHeld < 4; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(w.pollsHeld, 4);
    w.pollingStopped = true;
    w.worker->StopPolling();
    w.worker->StopPolling();  // a second call changes nothing
    // The held polls end; a poller still running would poll again at once.
    for (int i = 0; i < 1000 && w.pollsHeld > 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    w.Release();
    auto result = reported.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "released");
    EXPECT_EQ(w.pollsAfterStop, 0);
    EXPECT_EQ(w.f.service.respondActivityTaskFailed.Calls(), 0);
    w.Stop();
}

// Polls that end at once are started again where they end, with no thread
// between them; a stop still ends every poller, and no poll is started after it.
TEST(WorkerDrain, PollsStartedAgainWhereTheyEndStillStop) {
    Fixture f;
    std::atomic<int> polls{0};
    f.service.pollWorkflowTaskQueue.Answer([&](const auto&, auto&) {
        ++polls;
        return grpc::Status::OK;  // no task
    });
    f.service.pollActivityTaskQueue.Answer([&](const auto&, auto&) {
        ++polls;
        return grpc::Status::OK;
    });
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Worker w(f.client, "queue", {.workflowPollers = 2, .activityPollers = 2});
        ASSERT_TRUE(w.Start());
        const int before = polls;
        for (int i = 0; i < 1000 && polls < before + 40; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_GE(polls, before + 40);
        w.StopPolling();
        // Returns once every poller was handed back: a poll started again
        // after the stop, and not cancelled, would keep one polling for ever.
        auto stopped = std::async(std::launch::async, [&w] { w.Stop(); });
        ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
        // The server may still see the polls that were under way (one per
        // poller), never one started later.
        const int atStop = polls;
        std::this_thread::sleep_for(100ms);
        EXPECT_LE(polls - atStop, 4);
    }
}

// A task that reaches a runner after polling stopped, from a poll or with a
// workflow task's answer (eager), is answered with a retryable failure at
// once and never started.
TEST(WorkerDrain, TasksHandedOverAfterPollingStoppedAreRefusedNotStarted) {
    for (const int way : {0, 1, 2}) {
        const bool eager = way > 0;
        SCOPED_TRACE(eager ? std::string("eager, ") + how(way == 2) : "polled");
        Fixture f;
        auto s = f.Shared();
        std::atomic<int> ran{0};
        s->registry.RegisterActivity(
            "Echo", [&](ActivityContext&, std::vector<std::string>) -> Result<std::string> {
                ++ran;
                return std::string("ran");
            },
            1);
        f.service.respondActivityTaskFailed.Answer([](const auto& req, auto&) {
            EXPECT_PRED_FORMAT2(IsSubstring, "worker is stopping", req.failure().message());
            EXPECT_FALSE(req.failure().application_failure_info().non_retryable());
            return grpc::Status::OK;
        });
        s->polling.request_stop();
        if (eager) {
            s->registry.RegisterWorkflow(
                "Wf", [](WorkflowContext&, std::vector<std::string>) -> Workflow<std::string> { co_return "done"; },
                0);
            f.service.respondWorkflowTaskCompleted.Answer([](const auto&, auto& out) {
                *out.add_activity_tasks() = activityTask("eager-late");
                return grpc::Status::OK;
            });
            runWorkflowTask(s, startedWorkflowTask("Wf"), way == 2);
            EXPECT_EQ(f.service.respondWorkflowTaskCompleted.Calls(), 1);
        } else {
            s->attempts.Begin();
            detail::RunActivityTask(s, activityTask("late"));
        }
        EXPECT_EQ(ran, 0);
        EXPECT_EQ(f.service.respondActivityTaskFailed.Calls(), 1);
        EXPECT_EQ(f.service.respondActivityTaskCompleted.Calls(), 0);
        EXPECT_EQ(s->attempts.Count(), 0U);
    }
}

// Running attempts are stopped by the worker's Stop, and their failures reach
// the server before Stop returns, through a restarting server's refusal.
TEST(WorkerStop, ReportsTheAttemptsItKilled) {
    StoppableWorker w(3, {.activityPollers = 1});
    std::atomic<int> reported{0};
    w.f.service.respondActivityTaskFailed.Answer([&](const auto& req, auto&) {
        EXPECT_PRED_FORMAT2(IsSubstring, "stopped", req.failure().message());
        return ++reported == 1 ? status(grpc::StatusCode::UNAVAILABLE) : grpc::Status::OK;
    });
    w.StartAndWait(3);
    EXPECT_LT(w.Stop(), 5s);
    EXPECT_EQ(reported, 4);  // one retried, all three accepted before Stop returned
}

// A stop whose reports cannot get through waits the grace period, not longer.
TEST(WorkerStop, GivesUpOnReportsAfterItsGracePeriod) {
    StoppableWorker w(1, {.activityPollers = 1, .stopReportTimeout = 300ms});
    w.f.service.respondActivityTaskFailed.AnswerAlways(status(grpc::StatusCode::UNAVAILABLE));
    w.StartAndWait(1);
    const auto took = w.Stop();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

wsv1::PollWorkflowTaskQueueResponse workflowTask(std::int64_t startedEventId, std::string nextPage) {
    wsv1::PollWorkflowTaskQueueResponse t;
    t.set_task_token("wft");
    t.set_started_event_id(startedEventId);
    t.set_next_page_token(std::move(nextPage));
    t.mutable_workflow_execution()->set_workflow_id("wf");
    t.mutable_history()->add_events()->set_event_id(1);
    return t;
}

TEST(HistoryPaging, FetchesEveryPageAndRejectsOnePastTheTask) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::int64_t>> pages;  // event ids of each page after the first
        bool ok;
        std::size_t events;
    };
    const std::vector<Case> cases = {
        {"one more page", {{2, 3}}, true, 3},
        {"two more pages", {{2}, {3}}, true, 3},
        {"a page past the started event", {{2, 3, 4}}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto s = f.Shared();
        std::size_t page = 0;
        f.service.getWorkflowExecutionHistory.Answer([&](const auto& req, auto& out) {
            EXPECT_EQ(req.next_page_token(), "p" + std::to_string(page)) << c.name;
            if (page == c.pages.size()) return grpc::Status::OK;  // one call too many: counted below
            for (auto id : c.pages[page]) out.mutable_history()->add_events()->set_event_id(id);
            ++page;
            if (page < c.pages.size()) out.set_next_page_token("p" + std::to_string(page));
            return grpc::Status::OK;
        });
        auto task = workflowTask(3, "p0");
        auto r = detail::FetchHistory(*s, task, {});
        EXPECT_EQ(f.service.getWorkflowExecutionHistory.Calls(), static_cast<int>(c.pages.size()));
        EXPECT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(static_cast<std::size_t>(task.history().events_size()), c.events);
        }
    }
}

// A task that cannot be run is answered with a failed task on its first
// attempt: a history page that cannot be fetched, a workflow type nobody
// registered.
TEST(FailedWorkflowTasks, AreAnsweredOnTheirFirstAttempt) {
    for (const bool polled : {false, true}) {
        for (const bool unregistered : {false, true}) {
            SCOPED_TRACE(std::string(how(polled)) + (unregistered ? ", unregistered type" : ", history page failed"));
            Fixture f;
            auto s = f.Shared();
            f.service.getWorkflowExecutionHistory.AnswerAlways(status(grpc::StatusCode::NOT_FOUND));
            f.service.respondWorkflowTaskFailed.Answer([unregistered](const auto& req, auto&) {
                if (unregistered) {
                    EXPECT_PRED_FORMAT2(IsSubstring, "Nobody", req.failure().message());
                } else {
                    EXPECT_EQ(req.cause(), enumsv1::WORKFLOW_TASK_FAILED_CAUSE_WORKFLOW_WORKER_UNHANDLED_FAILURE);
                    EXPECT_PRED_FORMAT2(IsSubstring, "failed to fetch workflow history", req.failure().message());
                }
                return grpc::Status::OK;
            });
            auto task = unregistered ? startedWorkflowTask("Nobody") : workflowTask(3, "p0");
            task.set_attempt(1);
            runWorkflowTask(s, task, polled);
            EXPECT_EQ(f.service.getWorkflowExecutionHistory.Calls(), unregistered ? 0 : 1);
            EXPECT_EQ(f.service.respondWorkflowTaskFailed.Calls(), 1);
            EXPECT_EQ(f.service.respondWorkflowTaskCompleted.Calls(), 0);
        }
    }
}

// Eager activity tasks handed back with a workflow task's answer are run if a
// slot is free, and answered at once with a retryable failure if none is.
TEST(EagerActivities, WithoutASlotAreRefusedAtOnce) {
    for (const bool polled : {false, true}) {
        SCOPED_TRACE(how(polled));
        Fixture f;
        auto s = f.Shared({.activitySlots = 0});
        s->registry.RegisterActivity("Echo", echo, 1);
        f.service.respondWorkflowTaskCompleted.Answer([](const auto&, auto& out) {
            *out.add_activity_tasks() = activityTask("eager-1");
            return grpc::Status::OK;
        });
        f.service.respondActivityTaskFailed.Answer([](const auto& req, auto&) {
            EXPECT_EQ(req.task_token(), "eager-1");
            return grpc::Status::OK;
        });
        // A task for a workflow type nobody registered still gets answered (with
        // a failed task); here the answer carries an eager activity.
        s->registry.RegisterWorkflow(
            "Wf", [](WorkflowContext&, std::vector<std::string>) -> Workflow<std::string> { co_return "done"; }, 0);
        const auto task = startedWorkflowTask("Wf");
        runWorkflowTask(s, task, polled);
        EXPECT_EQ(f.service.respondWorkflowTaskCompleted.Calls(), 1);
        EXPECT_EQ(f.service.respondActivityTaskFailed.Calls(), 1);
    }
}

TEST(WorkflowTaskAnswers, RetriedThroughAnOutageUntilAcceptedOrGone) {
    for (const bool polled : {false, true}) {
        SCOPED_TRACE(how(polled));
        for (grpc::StatusCode last : {grpc::StatusCode::OK, grpc::StatusCode::NOT_FOUND}) {
            SCOPED_TRACE(static_cast<int>(last));
            Fixture f;
            auto s = f.Shared();
            s->registry.RegisterWorkflow(
                "Wf", [](WorkflowContext&, std::vector<std::string>) -> Workflow<std::string> { co_return "done"; }, 0);
            int calls = 0;
            f.service.respondWorkflowTaskCompleted.Answer([&](const auto&, auto&) {
                return ++calls < 3 ? status(grpc::StatusCode::UNAVAILABLE) : status(last);
            });
            const auto task = startedWorkflowTask("Wf");
            runWorkflowTask(s, task, polled);
            EXPECT_EQ(f.service.respondWorkflowTaskCompleted.Calls(), 3);
            EXPECT_EQ(f.captured.Count("Workflow task is gone"), last == grpc::StatusCode::NOT_FOUND ? 1 : 0);
        }
    }
}

// A workflow whose one step is a side effect, which notes the thread it ran on.
std::atomic<int> sideEffects{0};
std::atomic<std::thread::id> sideEffectThread{};
Workflow<std::string> SideEffecting(WorkflowContext& ctx, std::vector<std::string>) {
    Result<std::string> r = ctx.SideEffect("Send", [] {
        ++sideEffects;
        sideEffectThread = std::this_thread::get_id();
        return Result<std::string>(std::string("sent"));
    });
    co_return r.value_or("not sent");
}

// A side effect never runs where a poll ended (there, on the client's
// completion thread, every call's answer waits): the task goes on to the
// slot's thread, runs it once and is answered with its marker.
TEST(WorkflowTaskAnswers, ASideEffectRunsOnTheSlotsThread) {
    for (const bool polled : {false, true}) {
        SCOPED_TRACE(how(polled));
        Fixture f;
        auto s = f.Shared();
        s->registry.RegisterWorkflow("Wf", SideEffecting, 0);
        std::mutex answeredMu;
        wsv1::RespondWorkflowTaskCompletedRequest answered;  // guarded by answeredMu
        f.service.respondWorkflowTaskCompleted.Answer([&](const auto& req, auto&) {
            std::lock_guard lock(answeredMu);
            answered = req;
            return grpc::Status::OK;
        });
        sideEffects = 0;
        sideEffectThread = std::thread::id{};
        runWorkflowTask(s, startedWorkflowTask("Wf"), polled);
        EXPECT_EQ(sideEffects.load(), 1);
        if (polled) EXPECT_NE(sideEffectThread.load(), std::this_thread::get_id());
        ASSERT_EQ(f.service.respondWorkflowTaskCompleted.Calls(), 1);
        std::lock_guard lock(answeredMu);
        ASSERT_EQ(answered.commands_size(), 2);
        EXPECT_EQ(answered.commands(0).record_marker_command_attributes().marker_name(), "Send");
        EXPECT_EQ(answered.commands(1).command_type(), enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION);
    }
}

// Polling through an outage: one line when it starts, the server probed until
// it answers, one line when polling resumes.
TEST(PollOutage, LoggedOnceEachWayAndProbedUntilTheServerAnswers) {
    Fixture f;
    auto s = f.Shared();
    int probes = 0;
    f.service.getSystemInfo.Answer([&](const auto&, auto&) {
        return ++probes < 2 ? status(grpc::StatusCode::UNAVAILABLE) : grpc::Status::OK;
    });
    const Error down = RpcFailure(grpc::StatusCode::UNAVAILABLE, "connection refused");
    EXPECT_TRUE(detail::WaitAfterPollFailure(*s, detail::PollFailure::Outage, down, 0, {}));
    EXPECT_EQ(f.service.getSystemInfo.Calls(), 2);
    detail::PollSucceeded(*s);  // later polls say nothing more
    EXPECT_EQ(f.captured.Count("Failed to poll for task"), 1) << f.captured.Text();
    EXPECT_EQ(f.captured.Count("Polling for tasks resumed."), 1) << f.captured.Text();

    // A stop ends the wait at once.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(detail::WaitAfterPollFailure(*s, detail::PollFailure::Refused, down, 0, stop.get_token()));
}

TEST(PollOutage, ClassifiesAndBacksOff) {
    using detail::PollFailure;
    const std::vector<std::pair<grpc::StatusCode, PollFailure>> kinds = {
        {grpc::StatusCode::DEADLINE_EXCEEDED, PollFailure::EmptyPoll},
        {grpc::StatusCode::UNAVAILABLE, PollFailure::Outage},
        {grpc::StatusCode::INTERNAL, PollFailure::Outage},
        {grpc::StatusCode::NOT_FOUND, PollFailure::Refused},  // namespace not found
        {grpc::StatusCode::PERMISSION_DENIED, PollFailure::Refused},
        {grpc::StatusCode::RESOURCE_EXHAUSTED, PollFailure::Refused},
    };
    for (auto [code, kind] : kinds) EXPECT_EQ(detail::ClassifyPollError(code), kind) << static_cast<int>(code);
    // 1 s doubling to 10 s, within ±20%.
    const std::vector<std::pair<int, double>> backoff = {{0, 1000}, {1, 2000}, {2, 4000}, {3, 8000}, {4, 10000},
                                                         {9, 10000}};
    for (auto [failures, ms] : backoff) {
        auto d = static_cast<double>(detail::RefusalBackoff(failures).count());
        EXPECT_GE(d, ms * 0.8 - 1) << failures;
        EXPECT_LE(d, ms * 1.2 + 1) << failures;
    }
}

TEST(SlotPool, PermitsHoldSlotsAndThreadsAndRetireWhenIdle) {
    SlotPool pool(2, 100ms);
    auto a = pool.TryAcquire();
    auto b = pool.TryAcquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(pool.TryAcquire());  // both slots taken
    EXPECT_EQ(pool.InUse(), 2U);
    { auto unused = std::move(*b); }  // a permit dropped unused gives its slot back
    EXPECT_EQ(pool.InUse(), 1U);

    std::promise<std::thread::id> ran;
    std::move(*a).Run([&] { ran.set_value(std::this_thread::get_id()); });
    const auto first = ran.get_future().get();
    EXPECT_NE(first, std::this_thread::get_id());
    for (int i = 0; i < 100 && pool.InUse() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.InUse(), 0U);

    // A task that throws ends neither its thread's loop nor the slot's release.
    auto c = pool.TryAcquire();
    ASSERT_TRUE(c);
    std::move(*c).Run([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 100 && pool.InUse() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.InUse(), 0U);
}

// The pollers' permits have slots of their own: eager starts (TryAcquire)
// fill every task slot while the pollers hold theirs, and a poller gets a
// permit only while its task would fit.
TEST(SlotPool, PollersPermitsLeaveEveryTaskSlotToTheTasks) {
    SlotPool pool(3, 100ms, 2);
    auto pollA = pool.Acquire({});
    auto pollB = pool.Acquire({});
    ASSERT_TRUE(pollA && pollB);
    std::vector<SlotPool::Permit> eager;
    for (int i = 0; i < 3; ++i) {
        auto p = pool.TryAcquire();
        ASSERT_TRUE(p) << i;
        eager.push_back(std::move(*p));
    }
    EXPECT_FALSE(pool.TryAcquire());  // the task slots are full; the pollers' are not for eager starts
    EXPECT_EQ(pool.InUse(), 5U);

    // A poller whose poll brings a task now runs it beside the others, and
    // gets no new permit until a task ends.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::move(*pollA).Run([released] { released.wait(); });
    std::stop_source stop;
    auto next = std::async(std::launch::async, [&] { return pool.Acquire(stop.get_token()).has_value(); });
    EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
    eager.pop_back();  // an eager start dropped unused: still no room, a task too many runs
    EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
    eager.pop_back();  // room for one task: the poller may wait for it
    EXPECT_TRUE(next.get());
    release.set_value();
}

// Every task handed over starts at once, however long the others run: a
// permit secured while tasks handed over still wait for their idle threads
// gets a thread of its own, not one of theirs (else the last task would wait
// until some task ended: a minute later, for long recipes).
TEST(SlotPool, APermitTakenWhileTasksWaitForTheirThreadsGetsItsOwn) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        SlotPool pool(3, 10s);
        std::atomic<int> started{0};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        const auto task = [&started, released] {
            ++started;
            released.wait();
        };
        auto a = pool.TryAcquire();
        auto b = pool.TryAcquire();
        ASSERT_TRUE(a && b);
        std::move(*a).Run(task);
        auto c = pool.TryAcquire();  // most often while a's task is still queued
        ASSERT_TRUE(c);
        std::move(*b).Run(task);
        std::move(*c).Run(task);
        for (int i = 0; i < 400 && started < 3; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(started, 3);
        release.set_value();
        if (started != 3) break;
    }
}

TEST(SlotPool, StopWakesAWaitingAcquire) {
    SlotPool pool(1);
    auto held = pool.TryAcquire();
    ASSERT_TRUE(held);
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return pool.Acquire(stop.get_token()).has_value(); });
    std::this_thread::sleep_for(50ms);
    pool.Stop();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(pool.TryAcquire());
}

}  // namespace
}  // namespace platform::temporal
