// The worker against a real Temporal server (TEMPORAL_ADDRESS), driven from
// outside by the Temporal CLI (TEMPORAL_CLI). Skipped when either is unset.
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/temporal/worker/worker.h"

namespace platform::temporal {
namespace {

using namespace std::chrono_literals;

// What the activities saw; reset by each test.
struct Seen {
    // Counts starts, so a retried activity adds one per attempt. It is atomic because activities
    // increment it without taking mu.
    std::atomic<int> attempts{0};
    std::mutex mu;  // guards blocked and stopSeen
    // Shared by both flags, so a waiter must test its own flag in a predicate: a wakeup may be for
    // the other one.
    std::condition_variable cv;
    bool blocked = false;
    bool stopSeen = false;
};
// The activities are plain functions with no captures, so they reach the running test's record
// through this pointer. It must be set before the worker starts and stay valid until the worker is
// gone.
Seen* seen = nullptr;

// At most three attempts, with a constant 100 ms between them since the coefficient is 1.0. An
// error of type "Fatal" ends the activity on its first attempt.
ActivityOptions options() {
    return {.startToCloseTimeout = 60s,
            .retryPolicy = RetryPolicy{.initialInterval = 100ms,
                                       .backoffCoefficient = 1.0,
                                       .maximumInterval = 1s,
                                       .maximumAttempts = 3,
                                       .nonRetryableErrorTypes = {"Fatal"}}};
}

// Runs the activity its first argument names with its second argument.
Workflow<std::string> LiveWorkflow(WorkflowContext& ctx, std::string activity, std::string input) {
    Result<std::string> r = co_await ctx.ExecuteActivity(activity, options(), input);
    // The activity's error is passed on as it is, so its message shows up in the failed run that
    // the CLI prints.
    if (!r) co_return std::unexpected(r.error());
    co_return "done:" + *r;
}

// Runs the activity beside a 1-s timer: says which ended first, then the
// activity's result.
Workflow<std::string> TimedWorkflow(WorkflowContext& ctx, std::string activity, std::string input) {
    auto work = ctx.ExecuteActivity(activity, options(), input);
    auto timer = ctx.StartTimer(1s);
    std::string first = co_await FirstOf(work, timer) == 0 ? "activity" : "timer";
    timer.Cancel();
    Result<std::string> r = co_await work;
    if (!r) co_return std::unexpected(r.error());
    co_return first + " first:" + *r;
}

// A run given "first" continues as new with "second:"; a later run waits for
// one "go" signal and closes with what it carried and the signal's input.
Workflow<std::string> GateWorkflow(WorkflowContext& ctx, std::string carried) {
    if (carried == "first") co_return ctx.ContinueAsNew({"second:"});
    Result<std::vector<std::string>> signal = co_await ctx.NextSignal("go");
    if (!signal) co_return std::unexpected(signal.error());
    co_return carried + (signal->empty() ? "" : (*signal)[0]);
}

// Sleeps for its input's milliseconds, or until the attempt is stopped.
Result<std::string> Sleep(ActivityContext& ctx, std::string ms) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, ctx.StopToken(), std::chrono::milliseconds(std::stoi(ms)), [] { return false; });
    return "slept " + ms;
}

Result<std::string> Echo(ActivityContext&, std::string a) {
    ++seen->attempts;
    return "echo:" + a;
}

// The argument becomes the error's type, which lets a test choose whether the retry policy applies
// to the failure.
Result<std::string> FailTyped(ActivityContext&, std::string type) {
    ++seen->attempts;
    Error e("failing on purpose");
    e.type = type;
    return std::unexpected(e);
}

Result<std::string> Block(ActivityContext& ctx, std::string) {
    ++seen->attempts;
    {
        std::lock_guard lock(seen->mu);
        seen->blocked = true;
    }
    seen->cv.notify_all();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true and nobody notifies this local cv, so only a stop request ends
    // the wait. The _any variant is needed for the overload that takes a stop token.
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    {
        std::lock_guard l(seen->mu);
        seen->stopSeen = true;
    }
    seen->cv.notify_all();
    return fail(Error("stopped"));
}

struct CliResult {
    int status;
    std::string output;
};

// Blocks until the command exits and returns stdout and stderr together. The arguments go through
// a shell, so callers must quote them. Status is -1 if the pipe could not be opened or the command
// did not exit normally.
CliResult runCli(const std::string& args) {
    std::string command = std::string(std::getenv("TEMPORAL_CLI")) + " " + args + " 2>&1";
    CliResult r{-1, ""};
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
    // Called only after reading to end of file: a child still writing to a full pipe would never
    // exit.
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class WorkerLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* address = std::getenv("TEMPORAL_ADDRESS");
        if (address == nullptr || std::getenv("TEMPORAL_CLI") == nullptr) GTEST_SKIP() << "no Temporal server";
        address_ = address;
        ConnectOptions connect;
        connect.address = address_;
        auto client = Client::Connect(connect);
        ASSERT_TRUE(client) << client.error().text();
        client_ = *client;
        queue_ = "worker-live-" + NewRequestId();
        seen = &seen_;
        // No cancellation check reaches an attempt during a test: a
        // cancellation can only come from this worker's own workflow task.
        worker_ = std::make_unique<Worker>(client_, queue_, WorkerOptions{.cancelCheckInterval = std::chrono::hours(1)});
        worker_->RegisterWorkflow("LiveWorkflow", LiveWorkflow);
        worker_->RegisterWorkflow("TimedWorkflow", TimedWorkflow);
        worker_->RegisterWorkflow("GateWorkflow", GateWorkflow);
        worker_->RegisterActivity("Sleep", Sleep);
        worker_->RegisterActivity("Echo", Echo);
        worker_->RegisterActivity("FailTyped", FailTyped);
        worker_->RegisterActivity("Block", Block);
        auto started = worker_->Start();
        ASSERT_TRUE(started) << started.error().text();
    }
    void TearDown() override {
        worker_.reset();
        seen = nullptr;
    }

    std::string workflowArgs(const std::string& verb, const std::string& id, const std::string& activity,
                             const std::string& input, const std::string& type = "LiveWorkflow") const {
        return verb + " --address " + address_ + " --type " + type + " --task-queue " + queue_ + " --workflow-id " + id +
               " --input '\"" + activity + "\"' --input '\"" + input + "\"' -o json";
    }

    // Starts a run of the Block activity as `id` and waits until it blocks.
    void startBlocked(const std::string& id) {
        CliResult r = runCli(workflowArgs("workflow start", id, "Block", "x"));
        ASSERT_EQ(r.status, 0) << r.output;
        std::unique_lock lock(seen_.mu);
        // A failed ASSERT returns from this helper only, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to end the test as well.
        ASSERT_TRUE(seen_.cv.wait_for(lock, 30s, [&] { return seen_.blocked; }));
    }

    // Whether the blocked activity saw its stop within 30 s.
    bool stopSeen() {
        std::unique_lock lock(seen_.mu);
        return seen_.cv.wait_for(lock, 30s, [&] { return seen_.stopSeen; });
    }

    std::string address_;
    std::string queue_;
    std::shared_ptr<Client> client_;
    std::unique_ptr<Worker> worker_;
    // Declared after worker_, so it would be destroyed before it; the reset in TearDown is what
    // keeps it alive for the worker's whole life.
    Seen seen_;
};

TEST_F(WorkerLiveTest, RunCompletesWithTheActivityResult) {
    CliResult r = runCli(workflowArgs("workflow execute", "echo-" + queue_, "Echo", "b"));
    EXPECT_EQ(r.status, 0) << r.output;
    // Echo turns "b" into "echo:b", and the workflow puts "done:" in front.
    EXPECT_NE(r.output.find("done:echo:b"), std::string::npos) << r.output;
    EXPECT_EQ(seen_.attempts, 1);
}

TEST_F(WorkerLiveTest, TimersFireOrAreCancelledOnTheServer) {
    struct Case {
        std::string sleepMs;
        std::string result;
        std::string timerEvent;  // what the server recorded of the timer
    } cases[] = {
        {"0", "activity first:slept 0", "EVENT_TYPE_TIMER_CANCELED"},
        {"2500", "timer first:slept 2500", "EVENT_TYPE_TIMER_FIRED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sleepMs);
        const std::string id = "timed-" + c.sleepMs + "-" + queue_;
        CliResult r = runCli(workflowArgs("workflow execute", id, "Sleep", c.sleepMs, "TimedWorkflow"));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.result), std::string::npos) << r.output;
        CliResult events = runCli("workflow show --address " + address_ + " --workflow-id " + id + " -o json");
        EXPECT_NE(events.output.find("EVENT_TYPE_TIMER_STARTED"), std::string::npos) << events.output;
        EXPECT_NE(events.output.find(c.timerEvent), std::string::npos) << events.output;
    }
}

TEST_F(WorkerLiveTest, SignalsReachTheRunThatContinuedAsNew) {
    const std::string id = "gate-" + queue_;
    const std::string common = " --address " + address_ + " --workflow-id " + id;
    CliResult started = runCli("workflow start" + common + " --type GateWorkflow --task-queue " + queue_ +
                               " --input '\"first\"' -o json");
    ASSERT_EQ(started.status, 0) << started.output;
    // Signalled once the first run has continued: a signal the first run
    // took would be its own (it never reads one).
    const auto runIdAt = [](const std::string& json) {
        const auto at = json.find("\"runId\"");
        if (at == std::string::npos) return std::string();
        const auto open = json.find('"', json.find(':', at) + 1);
        return json.substr(open + 1, json.find('"', open + 1) - open - 1);
    };
    const std::string firstRun = runIdAt(started.output);
    ASSERT_FALSE(firstRun.empty()) << started.output;
    bool continued = false;
    for (int i = 0; i < 100 && !continued; ++i) {
        CliResult described = runCli("workflow describe" + common + " -o json");
        const std::string run = runIdAt(described.output.substr(described.output.find("workflowExecutionInfo")));
        continued = !run.empty() && run != firstRun;
        if (!continued) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(continued);
    CliResult signaled = runCli("workflow signal" + common + " --name go --input '\"x\"'");
    ASSERT_EQ(signaled.status, 0) << signaled.output;
    CliResult result = runCli("workflow result" + common + " -o json");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("second:x"), std::string::npos) << result.output;
}

TEST_F(WorkerLiveTest, FailuresFollowTheRetryPolicy) {
    struct Case {
        std::string type;
        int attempts;
    } cases[] = {{"Fatal", 1}, {"Passing", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Both cases share one fixture, so the count of the first must not carry over.
        seen_.attempts = 0;
        CliResult r = runCli(workflowArgs("workflow execute", "fail-" + c.type + "-" + queue_, "FailTyped", c.type));
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("failing on purpose"), std::string::npos) << r.output;
        EXPECT_EQ(seen_.attempts, c.attempts);
    }
}

TEST_F(WorkerLiveTest, BlockedActivityRefusesQueriesAndSeesStop) {
    std::string id = "block-" + queue_;
    ASSERT_NO_FATAL_FAILURE(startBlocked(id));
    // Queries are refused at once, not left to time out.
    CliResult q = runCli("workflow query --address " + address_ + " --workflow-id " + id + " --name status");
    EXPECT_NE(q.status, 0);
    EXPECT_NE(q.output.find("unknown queryType status"), std::string::npos) << q.output;
    worker_->Stop();
    EXPECT_TRUE(stopSeen());
    // Stopping the worker does not close the run on the server, so it is ended here; the outcome
    // does not matter to the test.
    runCli("workflow terminate --address " + address_ + " --workflow-id " + id);
}

// A run cancelled from outside: this worker's own workflow task asks the
// server to cancel the activity, and the attempt hears of it from there, not
// from a check an hour away; the server accepts its cancellation and the run
// ends canceled.
TEST_F(WorkerLiveTest, ACancellationThisWorkerRecordsReachesItsAttemptWithoutACheck) {
    std::string id = "cancel-" + queue_;
    ASSERT_NO_FATAL_FAILURE(startBlocked(id));
    CliResult c = runCli("workflow cancel --address " + address_ + " --workflow-id " + id);
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_TRUE(stopSeen());
    CliResult d;
    // The cancel command only records a request, so the run's status is polled until it closes: up
    // to 300 pauses of 100 ms, 30 s plus the time the CLI takes.
    for (int i = 0; i < 300; ++i) {
        d = runCli("workflow describe --address " + address_ + " --workflow-id " + id + " -o json");
        if (d.output.find("WORKFLOW_EXECUTION_STATUS_CANCELED") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(d.output.find("WORKFLOW_EXECUTION_STATUS_CANCELED"), std::string::npos) << d.output;
    // The canceled attempt was not retried.
    EXPECT_EQ(seen_.attempts, 1);
}

TEST_F(WorkerLiveTest, StartFailsForAnUnknownNamespace) {
    ConnectOptions connect;
    connect.address = address_;
    connect.ns = "no-such-namespace-" + queue_;
    auto client = Client::Connect(connect);
    // Connecting succeeds even with a namespace that does not exist; the error comes from Start.
    ASSERT_TRUE(client) << client.error().text();
    Worker worker(*client, queue_);
    auto started = worker.Start();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().text().find("NotFound"), std::string::npos) << started.error().text();
}

}  // namespace
}  // namespace platform::temporal
