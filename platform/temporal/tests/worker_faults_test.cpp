// The worker's fault handling against a fake server in the test process:
// outcome reports retried through an outage, a task that is gone, a stop that
// reports what it killed, tasks that cannot run, history paging, and the
// slots that pollers take before they poll.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/temporal/activity_runner.h"
#include "platform/temporal/payload.h"
#include "platform/temporal/poller.h"
#include "platform/temporal/worker.h"
#include "platform/temporal/worker_shared.h"
#include "platform/temporal/workflow_task_runner.h"

namespace platform::temporal {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

// The server side of the RPCs the worker makes. The rest keep the generated
// service's answer, UNIMPLEMENTED; these answer OK with an empty response
// unless a test says otherwise.
class FakeService : public wsv1::WorkflowService::Service {
public:
    // Each mock has the exact signature of the generated synchronous method, so `override` ties it
    // to the service and gRPC dispatches to it. A mock with no action set returns a
    // default-constructed grpc::Status, which is OK, and leaves the response empty. Actions run on
    // the server's threads, not the test's.
    MOCK_METHOD(grpc::Status, GetSystemInfo,
                (grpc::ServerContext*, const wsv1::GetSystemInfoRequest*, wsv1::GetSystemInfoResponse*), (override));
    MOCK_METHOD(grpc::Status, DescribeNamespace,
                (grpc::ServerContext*, const wsv1::DescribeNamespaceRequest*, wsv1::DescribeNamespaceResponse*),
                (override));
    MOCK_METHOD(grpc::Status, PollWorkflowTaskQueue,
                (grpc::ServerContext*, const wsv1::PollWorkflowTaskQueueRequest*, wsv1::PollWorkflowTaskQueueResponse*),
                (override));
    MOCK_METHOD(grpc::Status, PollActivityTaskQueue,
                (grpc::ServerContext*, const wsv1::PollActivityTaskQueueRequest*, wsv1::PollActivityTaskQueueResponse*),
                (override));
    MOCK_METHOD(grpc::Status, GetWorkflowExecutionHistory,
                (grpc::ServerContext*, const wsv1::GetWorkflowExecutionHistoryRequest*,
                 wsv1::GetWorkflowExecutionHistoryResponse*),
                (override));
    MOCK_METHOD(grpc::Status, RespondWorkflowTaskCompleted,
                (grpc::ServerContext*, const wsv1::RespondWorkflowTaskCompletedRequest*,
                 wsv1::RespondWorkflowTaskCompletedResponse*),
                (override));
    MOCK_METHOD(grpc::Status, RespondWorkflowTaskFailed,
                (grpc::ServerContext*, const wsv1::RespondWorkflowTaskFailedRequest*,
                 wsv1::RespondWorkflowTaskFailedResponse*),
                (override));
    MOCK_METHOD(grpc::Status, RespondActivityTaskCompleted,
                (grpc::ServerContext*, const wsv1::RespondActivityTaskCompletedRequest*,
                 wsv1::RespondActivityTaskCompletedResponse*),
                (override));
    MOCK_METHOD(grpc::Status, RespondActivityTaskFailed,
                (grpc::ServerContext*, const wsv1::RespondActivityTaskFailedRequest*,
                 wsv1::RespondActivityTaskFailedResponse*),
                (override));
    MOCK_METHOD(grpc::Status, RecordActivityTaskHeartbeat,
                (grpc::ServerContext*, const wsv1::RecordActivityTaskHeartbeatRequest*,
                 wsv1::RecordActivityTaskHeartbeatResponse*),
                (override));
    MOCK_METHOD(grpc::Status, RespondQueryTaskCompleted,
                (grpc::ServerContext*, const wsv1::RespondQueryTaskCompletedRequest*,
                 wsv1::RespondQueryTaskCompletedResponse*),
                (override));
};

// Also used with OK: the message "fake" is then carried along, but `ok()` looks only at the code,
// so the client still sees success.
grpc::Status status(grpc::StatusCode code) { return grpc::Status(code, "fake"); }

// Structured log lines written to an in-memory file.
class CapturedLog {
public:
    // memfd_create gives an anonymous file that exists as long as something holds it open, so no
    // path has to be chosen or removed. The sink is built from `fd_`, which must therefore be
    // initialised first.
    CapturedLog() : fd_(::memfd_create("log", 0)), sink_(fd_) {}
    ~CapturedLog() { ::close(fd_); }
    log::Logger Logger() { return log::Logger(sink_); }
    std::string Text() const {
        // Seeking to the end yields the size and leaves the offset where the next line is to be
        // written. The read uses pread at offset 0, which does not move that offset, so a test may
        // read the log and go on logging to it.
        std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
        (void)::pread(fd_, out.data(), out.size(), 0);
        return out;
    }
    // Works on one snapshot of the log. The search resumes one character after each match, so
    // overlapping matches count too: "aa" is found twice in "aaa".
    int Count(std::string_view needle) const {
        const std::string text = Text();
        int n = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    // Declared before `sink_` because members are initialised in declaration order and the sink
    // needs an open descriptor.
    int fd_;
    log::LineSink sink_;
};

// A gRPC server in this process serving `service`, and a client on a channel
// into it. The members are destroyed bottom up: the client, then the server
// (which waits for the calls it is still serving), then the service, whose
// expectations are checked last.
struct Fixture {
    // NiceMock silences the warnings for calls a test sets no expectation on, such as background
    // polls. It does not relax expectations that are set: their call counts still have to match.
    NiceMock<FakeService> service;
    // No listening port is added, so the server can be reached only through its in-process channel
    // and tests running in parallel cannot collide on a port.
    std::unique_ptr<grpc::Server> server = grpc::ServerBuilder().RegisterService(&service).BuildAndStart();
    CapturedLog captured;
    // Declared after `captured`, whose logger it is given, and after `server`, which its channel
    // leads to. The initialisers run in this order, so moving a member up would use one that does
    // not exist yet.
    std::shared_ptr<Client> client = Client::ForStub(
        wsv1::WorkflowService::NewStub(server->InProcessChannel(grpc::ChannelArguments())), Options(),
        captured.Logger());

    static ConnectOptions Options() {
        ConnectOptions o;
        o.address = "fake";
        o.identity = "test@host@";
        return o;
    }

    // Each call makes a separate state with its own registry over the same client. Tests declare
    // the result after the fixture, so their reference goes before the server and the log do.
    std::shared_ptr<detail::WorkerShared> Shared(WorkerOptions options = {}) {
        return std::make_shared<detail::WorkerShared>(client, "queue", options);
    }
};

// The task is a first attempt that has just started, with the single text "hi" as input. With
// `echo` as the activity the expected result is therefore "echo:hi". Only the token and the type
// vary between tests, the token being how a report is matched to its task.
wsv1::PollActivityTaskQueueResponse activityTask(std::string token, std::string type = "Echo") {
    wsv1::PollActivityTaskQueueResponse t;
    t.set_task_token(std::move(token));
    t.set_activity_id("5");
    t.mutable_activity_type()->set_name(std::move(type));
    t.set_attempt(1);
    *t.mutable_input() = EncodeTexts({"hi"});
    t.mutable_workflow_execution()->set_workflow_id("wf");
    t.mutable_workflow_execution()->set_run_id("run");
    *t.mutable_started_time() = google::protobuf::util::TimeUtil::GetCurrentTime();
    // Together with a start time of now this gives the attempt about a minute, far more than these
    // tests need, so an attempt timeout does not get mixed up with the fault under test.
    t.mutable_start_to_close_timeout()->set_seconds(60);
    return t;
}

// `at(0)` throws when there are no arguments; the tasks made by `activityTask` carry exactly one.
Result<std::string> echo(ActivityContext&, std::vector<std::string> args) { return "echo:" + args.at(0); }

// Activity outcome reports: the same request again until the server accepts
// it, or says the task is gone, or refuses it for good.
TEST(ActivityReports, RetriedUntilAcceptedWithTheSameRequest) {
    struct Case {
        std::string name;
        std::vector<grpc::StatusCode> answers;  // the server's answers, in order
        // Equals the number of answers in each row. Fewer calls would mean the worker gave up
        // early, more that it went on after a final answer.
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
        // A new fixture for each case: the mock's expectations are checked when it is destroyed at
        // the end of the iteration, and the log starts empty, so the line counts below belong to
        // this case alone.
        Fixture f;
        auto s = f.Shared();
        s->registry.RegisterActivity("Echo", echo, 1);
        std::vector<std::string> sent;
        std::size_t call = 0;
        EXPECT_CALL(f.service, RespondActivityTaskCompleted(_, _, _))
            .Times(c.expectedCalls)
            .WillRepeatedly(Invoke([&](grpc::ServerContext*, const wsv1::RespondActivityTaskCompletedRequest* req,
                                       wsv1::RespondActivityTaskCompletedResponse*) {
                // Keeps the whole request as bytes, so the comparison after the run covers every
                // field and not just the token and the result checked here.
                sent.push_back(req->SerializeAsString());
                EXPECT_EQ(req->task_token(), "token-1");
                EXPECT_EQ(DecodeText(req->result().payloads(0)).value(), "echo:hi");
                // Steps through the row's answers. In the outage case calls 0 and 1 get
                // UNAVAILABLE, call 2 gets DEADLINE_EXCEEDED and call 3 gets OK, which ends the
                // retries after four calls.
                return status(c.answers.at(call++));
            }));
        // No poller runs here, so the test itself counts the attempt in before running it.
        // RunActivityTask has to count it out again on every outcome, including a task that is
        // gone or a refused report, which the check for zero below verifies.
        s->beginAttempt();
        detail::RunActivityTask(s, activityTask("token-1"));
        for (const auto& r : sent) EXPECT_EQ(r, sent.front());
        EXPECT_EQ(s->runningAttempts, 0U);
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
            // One byte over the limit: the message expected below names 2097152 bytes, so this
            // text has 2097153. The activity itself succeeds; it is the size of its result that
            // turns the report into a failure.
            return std::string(detail::kMaxPayloadBytes + 1, 'x');
        },
        1);
    // With zero calls allowed, an attempt to send the oversized result as a completion fails the
    // test even if a failure report follows it.
    EXPECT_CALL(f.service, RespondActivityTaskCompleted(_, _, _)).Times(0);
    EXPECT_CALL(f.service, RespondActivityTaskFailed(_, _, _))
        .WillOnce(Invoke([](grpc::ServerContext*, const wsv1::RespondActivityTaskFailedRequest* req,
                            wsv1::RespondActivityTaskFailedResponse*) {
            EXPECT_THAT(req->failure().message(), ::testing::HasSubstr("exceeds the server's payload limit of 2097152"));
            // The failure stays retryable, so the server may schedule another attempt under the
            // activity's retry policy.
            EXPECT_FALSE(req->failure().application_failure_info().non_retryable());
            return grpc::Status::OK;
        }));
    s->beginAttempt();
    detail::RunActivityTask(s, activityTask("token-big", "Big"));
}

TEST(ActivityReports, RefusedTaskIsAnsweredAtOnceWithARetryableFailure) {
    Fixture f;
    auto s = f.Shared();
    EXPECT_CALL(f.service, RespondActivityTaskFailed(_, _, _))
        .WillOnce(Invoke([](grpc::ServerContext*, const wsv1::RespondActivityTaskFailedRequest* req,
                            wsv1::RespondActivityTaskFailedResponse*) {
            EXPECT_EQ(req->task_token(), "eager");
            EXPECT_THAT(req->failure().message(), ::testing::HasSubstr("activity not started: no slot"));
            EXPECT_FALSE(req->failure().application_failure_info().non_retryable());
            return grpc::Status::OK;
        }));
    // There is no `beginAttempt` and no registered activity: a refusal needs only the task's token
    // and the reason, since nothing is run.
    detail::RefuseActivityTask(s, activityTask("eager"), Error("no slot"));
}

// A fake server that hands out `tasks` activity tasks of type "Block" and
// then only empty polls, and a worker whose "Block" activity runs until the
// worker stops it.
struct StoppableWorker {
    Fixture f;
    // Counts polls, not tasks: it keeps growing with the empty polls that follow. It is atomic
    // because several polls can be served at once on different server threads.
    std::atomic<int> handed{0};
    std::atomic<int> started{0};
    // Declared last so that it is destroyed first: its activity uses `started` and its polls reach
    // handlers that use `handed` and the fixture. Both capture `this`, so the object has to stay
    // where it was built.
    std::unique_ptr<Worker> worker;

    StoppableWorker(int tasks, WorkerOptions options) {
        EXPECT_CALL(f.service, DescribeNamespace(_, _, _)).WillRepeatedly(Return(grpc::Status::OK));
        // DEADLINE_EXCEEDED is how a poll without a task ends, and the worker classes it as an
        // empty poll, not an outage. The short sleep stands for the long poll and keeps the
        // pollers from spinning.
        ON_CALL(f.service, PollWorkflowTaskQueue(_, _, _)).WillByDefault(Invoke([](auto...) {
            std::this_thread::sleep_for(20ms);
            return status(grpc::StatusCode::DEADLINE_EXCEEDED);
        }));
        ON_CALL(f.service, PollActivityTaskQueue(_, _, _))
            .WillByDefault(Invoke([this, tasks](grpc::ServerContext*, const wsv1::PollActivityTaskQueueRequest*,
                                                wsv1::PollActivityTaskQueueResponse* out) {
                // The post-increment gives each poll its own number, even for concurrent polls.
                // With `tasks` = 3, polls 0, 1 and 2 receive t0, t1 and t2, and poll 3 and later
                // ones come back empty.
                if (const int n = handed++; n < tasks) {
                    *out = activityTask("t" + std::to_string(n), "Block");
                    return grpc::Status::OK;
                }
                std::this_thread::sleep_for(20ms);
                return status(grpc::StatusCode::DEADLINE_EXCEEDED);
            }));
        worker = std::make_unique<Worker>(f.client, "queue", options);
        worker->RegisterActivity(
            "Block",
            [this](ActivityContext& ctx, std::vector<std::string>) -> Result<std::string> {
                // Raised before the wait, so `StartAndWait` counts attempts that have really
                // entered the activity.
                ++started;
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                // The predicate is constantly false and nothing notifies the variable, so only a
                // stop request on the attempt's token ends this wait. An attempt whose token is
                // not triggered would block here for good.
                cv.wait(lock, ctx.StopToken(), [] { return false; });
                // The test of killed attempts looks for "stopped" in the reported failure message;
                // keep that word if this text changes.
                return fail("stopped by the worker");
            },
            1);
    }

    // Starts the worker and waits until `n` attempts run.
    void StartAndWait(int n) {
        ASSERT_TRUE(worker->Start());
        // Waits at most about 5 s (500 rounds of 10 ms). The ASSERT after it then tells a worker
        // that started too few attempts from a slow one. An ASSERT here returns from this helper
        // only, not from the calling test.
        for (int i = 0; i < 500 && started < n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(started, n);
    }

    // How long Stop took.
    std::chrono::steady_clock::duration Stop() {
        const auto before = std::chrono::steady_clock::now();
        worker->Stop();
        return std::chrono::steady_clock::now() - before;
    }
};

// Running attempts are stopped by the worker's Stop, and their failures reach
// the server before Stop returns, through a restarting server's refusal.
TEST(WorkerStop, ReportsTheAttemptsItKilled) {
    // A single poller takes the three tasks one after another, yet all three attempts must run
    // side by side, because none of them ends before the stop.
    StoppableWorker w(3, {.activityPollers = 1});
    std::atomic<int> reported{0};
    EXPECT_CALL(w.f.service, RespondActivityTaskFailed(_, _, _))
        .Times(4)
        .WillRepeatedly(Invoke([&](grpc::ServerContext*, const wsv1::RespondActivityTaskFailedRequest* req,
                                   wsv1::RespondActivityTaskFailedResponse*) {
            EXPECT_THAT(req->failure().message(), ::testing::HasSubstr("stopped"));
            // `reported` counts calls, refused ones included. The first call gets UNAVAILABLE and
            // is repeated, so three attempts make 3 + 1 = 4 calls. It is atomic since the attempts
            // may report at the same time.
            return ++reported == 1 ? status(grpc::StatusCode::UNAVAILABLE) : grpc::Status::OK;
        }));
    w.StartAndWait(3);
    EXPECT_LT(w.Stop(), 5s);
    EXPECT_EQ(reported, 4);  // one retried, all three accepted before Stop returned
}

// A stop whose reports cannot get through waits the grace period, not longer.
TEST(WorkerStop, GivesUpOnReportsAfterItsGracePeriod) {
    StoppableWorker w(1, {.activityPollers = 1, .stopReportTimeout = 300ms});
    // ON_CALL sets the answer without an expected count, because how many retries fit into the
    // grace period depends on timing.
    ON_CALL(w.f.service, RespondActivityTaskFailed(_, _, _)).WillByDefault(Return(status(grpc::StatusCode::UNAVAILABLE)));
    w.StartAndWait(1);
    const auto took = w.Stop();
    // Slightly under the 300 ms grace period, to allow for timing slack; it shows that Stop did
    // wait for the report. The wide upper bound leaves room for a loaded machine while still
    // catching a wait without end.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

// The task brings event 1 only, plus the token of the page that follows. `startedEventId` is the
// last event that belongs to the task, which is how a fetched event beyond it can be recognised.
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
        // Includes the event that came with the task: pages {2} and {3} added to event 1 make 3.
        // It is not compared when the fetch is expected to fail.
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
        EXPECT_CALL(f.service, GetWorkflowExecutionHistory(_, _, _))
            .Times(static_cast<int>(c.pages.size()))
            .WillRepeatedly(Invoke([&](grpc::ServerContext*, const wsv1::GetWorkflowExecutionHistoryRequest* req,
                                       wsv1::GetWorkflowExecutionHistoryResponse* out) {
                // Checks that each request passes on the token of the answer before it: the task
                // starts with "p0", the first page answers with "p1" if another one follows, and
                // the last page sets none, which ends the paging.
                EXPECT_EQ(req->next_page_token(), "p" + std::to_string(page));
                for (auto id : c.pages.at(page)) out->mutable_history()->add_events()->set_event_id(id);
                ++page;
                if (page < c.pages.size()) out->set_next_page_token("p" + std::to_string(page));
                return grpc::Status::OK;
            }));
        auto task = workflowTask(3, "p0");
        auto r = detail::FetchHistory(*s, task, {});
        EXPECT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(static_cast<std::size_t>(task.history().events_size()), c.events);
        }
    }
}

TEST(HistoryPaging, AFailedPageFailsTheTaskOnItsFirstAttempt) {
    Fixture f;
    auto s = f.Shared();
    // WillOnce also means exactly one call, so a NOT_FOUND page must not be fetched again before
    // the workflow task is failed.
    EXPECT_CALL(f.service, GetWorkflowExecutionHistory(_, _, _)).WillOnce(Return(status(grpc::StatusCode::NOT_FOUND)));
    EXPECT_CALL(f.service, RespondWorkflowTaskFailed(_, _, _))
        .WillOnce(Invoke([](grpc::ServerContext*, const wsv1::RespondWorkflowTaskFailedRequest* req,
                            wsv1::RespondWorkflowTaskFailedResponse*) {
            EXPECT_EQ(req->cause(), enumsv1::WORKFLOW_TASK_FAILED_CAUSE_WORKFLOW_WORKER_UNHANDLED_FAILURE);
            EXPECT_THAT(req->failure().message(), ::testing::HasSubstr("failed to fetch workflow history"));
            return grpc::Status::OK;
        }));
    auto task = workflowTask(3, "p0");
    // Set explicitly because the protobuf default is 0, and the case under test is the first
    // attempt of the task.
    task.set_attempt(1);
    detail::RunWorkflowTask(s, task);
}

// Eager activity tasks handed back with a workflow task's answer are run if a
// slot is free, and answered at once with a retryable failure if none is.
TEST(EagerActivities, WithoutASlotAreRefusedAtOnce) {
    Fixture f;
    // With zero activity slots none can be free, so the refusal does not depend on timing or on
    // other attempts.
    auto s = f.Shared({.activitySlots = 0});
    s->registry.RegisterActivity("Echo", echo, 1);
    EXPECT_CALL(f.service, RespondWorkflowTaskCompleted(_, _, _))
        .WillOnce(Invoke([](grpc::ServerContext*, const wsv1::RespondWorkflowTaskCompletedRequest*,
                            wsv1::RespondWorkflowTaskCompletedResponse* out) {
            *out->add_activity_tasks() = activityTask("eager-1");
            return grpc::Status::OK;
        }));
    EXPECT_CALL(f.service, RespondActivityTaskFailed(_, _, _))
        .WillOnce(Invoke([](grpc::ServerContext*, const wsv1::RespondActivityTaskFailedRequest* req,
                            wsv1::RespondActivityTaskFailedResponse*) {
            EXPECT_EQ(req->task_token(), "eager-1");
            return grpc::Status::OK;
        }));
    // A task for a workflow type nobody registered still gets answered (with
    // a failed task); here the answer carries an eager activity.
    s->registry.RegisterWorkflow(
        "Wf", [](WorkflowContext&, std::vector<std::string>) -> Workflow<std::string> { co_return "done"; }, 0);
    // The smallest history of a first workflow task: execution started, task scheduled, task
    // started. Its last event id matches the started event id 3 and there is no page token, so no
    // history has to be fetched. "Wf" returns at once, and the answer therefore goes out through
    // RespondWorkflowTaskCompleted.
    wsv1::PollWorkflowTaskQueueResponse task;
    task.set_task_token("wft");
    task.mutable_workflow_type()->set_name("Wf");
    task.set_started_event_id(3);
    auto* e1 = task.mutable_history()->add_events();
    e1->set_event_id(1);
    e1->set_event_type(enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_STARTED);
    e1->mutable_workflow_execution_started_event_attributes()->mutable_workflow_type()->set_name("Wf");
    auto* e2 = task.mutable_history()->add_events();
    e2->set_event_id(2);
    e2->set_event_type(enumsv1::EVENT_TYPE_WORKFLOW_TASK_SCHEDULED);
    auto* e3 = task.mutable_history()->add_events();
    e3->set_event_id(3);
    e3->set_event_type(enumsv1::EVENT_TYPE_WORKFLOW_TASK_STARTED);
    detail::RunWorkflowTask(s, task);
}

TEST(WorkflowTaskAnswers, RetriedThroughAnOutageUntilAcceptedOrGone) {
    // The two answers that end the retries: accepted, or the task no longer exists on the server.
    for (grpc::StatusCode last : {grpc::StatusCode::OK, grpc::StatusCode::NOT_FOUND}) {
        SCOPED_TRACE(static_cast<int>(last));
        Fixture f;
        auto s = f.Shared();
        s->registry.RegisterWorkflow(
            "Wf", [](WorkflowContext&, std::vector<std::string>) -> Workflow<std::string> { co_return "done"; }, 0);
        int calls = 0;
        EXPECT_CALL(f.service, RespondWorkflowTaskCompleted(_, _, _)).Times(3).WillRepeatedly(Invoke([&](auto...) {
            // Calls 1 and 2 get UNAVAILABLE and call 3 gets `last`, hence the three expected calls
            // in both rounds.
            return ++calls < 3 ? status(grpc::StatusCode::UNAVAILABLE) : status(last);
        }));
        wsv1::PollWorkflowTaskQueueResponse task;
        task.set_task_token("wft");
        task.mutable_workflow_type()->set_name("Wf");
        task.set_started_event_id(3);
        for (auto [id, type] : {std::pair{1, enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_STARTED},
                                std::pair{2, enumsv1::EVENT_TYPE_WORKFLOW_TASK_SCHEDULED},
                                std::pair{3, enumsv1::EVENT_TYPE_WORKFLOW_TASK_STARTED}}) {
            auto* e = task.mutable_history()->add_events();
            e->set_event_id(id);
            e->set_event_type(type);
            if (id == 1) e->mutable_workflow_execution_started_event_attributes()->mutable_workflow_type()->set_name("Wf");
        }
        detail::RunWorkflowTask(s, task);
        // Both endings take the same number of calls, so the log line is what tells them apart:
        // once for NOT_FOUND, absent after an accepted answer.
        EXPECT_EQ(f.captured.Count("Workflow task is gone"), last == grpc::StatusCode::NOT_FOUND ? 1 : 0);
    }
}

// Polling through an outage: one line when it starts, the server probed until
// it answers, one line when polling resumes.
TEST(PollOutage, LoggedOnceEachWayAndProbedUntilTheServerAnswers) {
    Fixture f;
    auto s = f.Shared();
    int probes = 0;
    // The wait probes the server with GetSystemInfo. The first probe is refused and the second
    // answered, so exactly two calls are made and the wait returns true, meaning that polling may
    // go on.
    EXPECT_CALL(f.service, GetSystemInfo(_, _, _)).Times(2).WillRepeatedly(Invoke([&](auto...) {
        return ++probes < 2 ? status(grpc::StatusCode::UNAVAILABLE) : grpc::Status::OK;
    }));
    const RpcError down{grpc::StatusCode::UNAVAILABLE, "connection refused", ""};
    // The empty braces at the end are a default stop token, which can never be triggered; only the
    // server's answer can end this wait.
    EXPECT_TRUE(detail::WaitAfterPollFailure(*s, detail::PollFailure::Outage, down, 0, {}));
    detail::PollSucceeded(*s);  // later polls say nothing more
    EXPECT_EQ(f.captured.Count("Failed to poll for task"), 1) << f.captured.Text();
    EXPECT_EQ(f.captured.Count("Polling for tasks resumed."), 1) << f.captured.Text();

    // A stop ends the wait at once.
    std::stop_source stop;
    // Requested before the call, so the wait begins with a token already stopped. It must return
    // false, telling the poller to end instead of polling again.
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
    // Failure 3 gives 8000 ms, accepted from 6399 to 9601. Failure 4 would double to 16000 but is
    // capped at 10000, and the 20% is allowed around the cap, so up to 12001 passes. The extra
    // millisecond on each side absorbs rounding to whole milliseconds.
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
    // `Run` is called on an rvalue because it uses up the permit: the slot now belongs to the task
    // and is given back when the task has ended.
    std::move(*a).Run([&] { ran.set_value(std::this_thread::get_id()); });
    const auto first = ran.get_future().get();
    EXPECT_NE(first, std::this_thread::get_id());
    // The promise is fulfilled inside the task, before its slot is released, so the count may
    // still be 1 at this point. The loop polls for up to about half a second instead of checking
    // at once.
    for (int i = 0; i < 100 && pool.InUse() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.InUse(), 0U);

    // A task that throws ends neither its thread's loop nor the slot's release.
    auto c = pool.TryAcquire();
    ASSERT_TRUE(c);
    // An exception that escaped a thread's function would terminate the whole process, so the pool
    // has to catch it and still release the slot.
    std::move(*c).Run([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 100 && pool.InUse() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.InUse(), 0U);
}

TEST(SlotPool, StopWakesAWaitingAcquire) {
    SlotPool pool(1);
    // Takes the only slot, so the Acquire below has to wait. Declared after the pool, the permit
    // is destroyed before it.
    auto held = pool.TryAcquire();
    ASSERT_TRUE(held);
    std::stop_source stop;
    // Runs on its own thread because Acquire blocks. Its stop token is not triggered in this test,
    // which leaves `pool.Stop()` as the thing that wakes it.
    auto waiting = std::async(std::launch::async, [&] { return pool.Acquire(stop.get_token()).has_value(); });
    // Gives the other thread time to enter the wait, so that the stop meets a blocked Acquire and
    // not one that has yet to begin.
    std::this_thread::sleep_for(50ms);
    pool.Stop();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(pool.TryAcquire());
}

}  // namespace
}  // namespace platform::temporal
