// Heartbeats against a fake server in the test process: each attempt on its
// own clock, many calls at once from one thread but no more than the bound,
// cancellation checks within their budget, a cancellation told locally,
// a stop with calls in flight, and attempts the server has
// given up (NotFound, no heartbeat through for the timeout, a task that
// arrives past its timeout) stopped with their outcome dropped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/temporal/worker/activity_runner.h"
#include "platform/temporal/worker/heartbeater.h"
#include "platform/temporal/testing/fake_worker.h"

namespace platform::temporal {
namespace {

using namespace std::chrono_literals;
using namespace fake;

constexpr auto kHangGuard = 20s;  // no wait of a test lasts longer

// Waits until `done` holds, checking every few milliseconds; false after kHangGuard.
template <class Pred>
bool eventually(Pred done) {
    for (auto until = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

Heartbeater::Attempt attempt(std::string token, std::chrono::milliseconds timeout, std::atomic<int>* gone,
                             log::Logger log) {
    return {.taskToken = std::move(token), .timeout = timeout, .sinceStart = 0ms, .log = std::move(log),
            .onGone = [gone](const Error&) { ++*gone; }, .onCancel = {}, .deadline = Deadline::max(),
            .onDeadline = {}, .workflowId = "wf", .runId = "run", .activityId = "1"};
}

// The beats of `attempts` attempts ("t0", "t1", ...) with heartbeat timeout
// `timeout`, registered at once and watched for `watch`, and how long that
// took from before the first registration to the heartbeater's stop.
struct BeatCount {
    std::map<std::string, int> perToken;
    int gone = 0;
    std::chrono::steady_clock::duration elapsed{};
    std::string log;
};

BeatCount countBeats(int attempts, std::chrono::milliseconds timeout, Heartbeater::Options options,
                     std::chrono::milliseconds watch) {
    std::mutex mu;  // guards perToken
    std::map<std::string, int> perToken;
    Fixture f;
    f.service.recordActivityTaskHeartbeat.Answer([&](const auto& req, auto&) {
        std::lock_guard lock(mu);
        ++perToken[req.task_token()];
        return grpc::Status::OK;
    });
    std::atomic<int> gone{0};
    const auto began = std::chrono::steady_clock::now();
    {
        Heartbeater beats(f.client, f.captured.Logger(), options);
        std::vector<Heartbeater::Registration> regs;
        for (int i = 0; i < attempts; ++i) {
            regs.push_back(beats.Add(attempt("t" + std::to_string(i), timeout, &gone, f.captured.Logger())));
        }
        std::this_thread::sleep_for(watch);
        beats.Stop();
    }
    const auto elapsed = std::chrono::steady_clock::now() - began;
    std::lock_guard lock(mu);
    return {.perToken = perToken, .gone = gone, .elapsed = elapsed, .log = f.captured.Text()};
}

// A heartbeat call that hangs for one attempt holds back no other: while it
// is in flight, a second attempt keeps beating on its own clock (and would be
// given up if it could not).
TEST(Heartbeats, AHangingCallDelaysNoOtherAttempt) {
    // What the fake server's handler uses outlives the server (f), whose
    // threads may still be in the handler when the test body ends.
    std::atomic<int> quickBeats{0};
    std::promise<bool> slowCall;  // whether the quick attempt beat 3 times while it hung
    std::atomic<bool> slowSeen{false};
    Fixture f;
    f.service.recordActivityTaskHeartbeat.Answer([&](const auto& req, auto&) {
        if (req.task_token() == "quick") {
            ++quickBeats;
            return grpc::Status::OK;
        }
        if (slowSeen.exchange(true)) return grpc::Status::OK;  // later beats of the slow one
        const int before = quickBeats;
        bool beatOn = false;
        for (auto until = std::chrono::steady_clock::now() + kHangGuard;
             !CallCancelled() && std::chrono::steady_clock::now() < until;) {
            if (quickBeats - before >= 3) {
                beatOn = true;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        slowCall.set_value(beatOn);
        return grpc::Status::OK;
    });
    Heartbeater beats(f.client, f.captured.Logger());
    std::atomic<int> slowGone{0};
    std::atomic<int> quickGone{0};
    // The slow attempt's first beat comes after 4 s and may hang up to 8 s;
    // the quick one beats every second and is given up after 3 s of silence.
    auto slow = beats.Add(attempt("slow", 12s, &slowGone, f.captured.Logger()));
    auto quick = beats.Add(attempt("quick", 3s, &quickGone, f.captured.Logger()));
    auto hung = slowCall.get_future();
    ASSERT_EQ(hung.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(hung.get());
    EXPECT_EQ(quickGone, 0) << f.captured.Text();
    EXPECT_EQ(slowGone, 0) << f.captured.Text();
}

// No more calls at once than the pool allows, and every attempt is served.
TEST(Heartbeats, AtMostMaxInFlightCallsAtOnce) {
    std::mutex mu;  // guards inFlight, maxInFlight and perToken
    int inFlight = 0;
    int maxInFlight = 0;
    std::map<std::string, int> perToken;
    Fixture f;  // after what its handler uses: its server may still be in a handler at the end
    f.service.recordActivityTaskHeartbeat.Answer([&](const auto& req, auto&) {
        {
            std::lock_guard lock(mu);
            maxInFlight = std::max(maxInFlight, ++inFlight);
            ++perToken[req.task_token()];
        }
        std::this_thread::sleep_for(30ms);
        std::lock_guard lock(mu);
        --inFlight;
        return grpc::Status::OK;
    });
    Heartbeater beats(f.client, f.captured.Logger(), {.maxInFlight = 2});
    std::atomic<int> gone{0};
    std::vector<Heartbeater::Registration> regs;
    for (int i = 0; i < 4; ++i) regs.push_back(beats.Add(attempt("t" + std::to_string(i), 3s, &gone, f.captured.Logger())));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return perToken.size() == 4 && std::ranges::all_of(perToken, [](const auto& kv) { return kv.second >= 2; });
    }));
    beats.Stop();
    std::lock_guard lock(mu);
    EXPECT_LE(maxInFlight, 2);
    EXPECT_EQ(gone, 0) << f.captured.Text();
}

// The calls are asynchronous: many attempts' beats are in flight at once
// (the server holds each until all have arrived, which a bounded set of
// blocking callers could never reach), and their answers (here a
// cancellation) reach every attempt, all on the one heartbeat thread.
TEST(Heartbeats, ManyAttemptsBeatAtOnceFromOneThread) {
    constexpr int kAttempts = 64;
    std::atomic<int> arrived{0};
    Fixture f;  // after what its handler uses: its server may still be in a handler at the end
    f.service.recordActivityTaskHeartbeat.Answer([&](const auto&, auto& out) {
        ++arrived;
        for (auto until = std::chrono::steady_clock::now() + kHangGuard;
             arrived < kAttempts && !CallCancelled() && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(2ms);
        }
        out.set_cancel_requested(true);
        return grpc::Status::OK;
    });
    std::mutex mu;  // guards told
    std::map<std::string, std::thread::id> told;  // the thread each attempt heard of its cancellation on
    std::atomic<int> gone{0};
    {
        Heartbeater beats(f.client, f.captured.Logger());
        std::vector<Heartbeater::Registration> regs;
        for (int i = 0; i < kAttempts; ++i) {
            auto a = attempt("t" + std::to_string(i), 6s, &gone, f.captured.Logger());
            a.onCancel = [&mu, &told, token = a.taskToken] {
                std::lock_guard lock(mu);
                told.emplace(token, std::this_thread::get_id());
            };
            // Beats every 2 s, the first ones together; a call may hang 4 s.
            regs.push_back(beats.Add(std::move(a)));
        }
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mu);
            return told.size() == static_cast<std::size_t>(kAttempts);
        })) << f.captured.Text();
    }
    std::lock_guard lock(mu);
    ASSERT_FALSE(told.empty());
    const std::thread::id beatThread = told.begin()->second;
    EXPECT_NE(beatThread, std::this_thread::get_id());
    EXPECT_TRUE(std::ranges::all_of(told, [&](const auto& kv) { return kv.second == beatThread; }));
    EXPECT_EQ(gone, 0) << f.captured.Text();
}

// Each attempt beats about once per interval, never in a burst: over a
// stretch of time no attempt beats more often than its interval, less the
// tenth it may go early, allows.
TEST(Heartbeats, EachAttemptBeatsNoMoreThanOncePerInterval) {
    constexpr int kAttempts = 50;
    // Beats every 200 ms.
    const BeatCount count = countBeats(kAttempts, 600ms, {}, 2s);
    const int most = static_cast<int>(count.elapsed / 180ms) + 1;
    EXPECT_EQ(count.perToken.size(), static_cast<std::size_t>(kAttempts));
    for (const auto& [token, n] : count.perToken) EXPECT_LE(n, most) << token;
}

// The cancellation checks of all attempts share a budget: while few attempts
// run, each is checked every interval; with many, each is checked less often;
// and an attempt with a heartbeat timeout still beats every third of it, or
// the server would time it out.
TEST(CancelChecks, ShareABudgetThatNoHeartbeatTimeoutWaitsFor) {
    // Every 200 ms, 20 checks a second in all: up to 4 attempts keep 200 ms,
    // 40 get 2 s each.
    const Heartbeater::Options options{.cancelCheckInterval = 200ms, .cancelChecksPerSecond = 20};
    constexpr auto kWatch = 2s;
    struct Case {
        const char* name;
        int attempts;
        std::chrono::milliseconds timeout;
        int leastEach;  // beats of each attempt over kWatch, at the least
        int mostInAll;  // beats of all attempts over kWatch, at the most
    };
    const std::vector<Case> cases = {
        {"few attempts: each every interval", 4, 0ms, 5, 4 * 11},
        // Each at most one beat at the interval it was added with, then one
        // per 2 s: 20 a second and one early beat each.
        {"many attempts: the budget", 40, 0ms, 0, 20 * 2 + 40},
        // 300 ms, a third of the timeout, however many run.
        {"many with a heartbeat timeout: a third of it", 40, 900ms, 3, 40 * 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeatCount count = countBeats(c.attempts, c.timeout, options, kWatch);
        int all = 0;
        for (int i = 0; i < c.attempts; ++i) {
            const int n = count.perToken["t" + std::to_string(i)];
            EXPECT_GE(n, c.leastEach) << "t" << i;
            all += n;
        }
        EXPECT_LE(all, c.mostInAll);
        EXPECT_EQ(count.gone, 0) << count.log;
    }
}

// A cancellation this process's own workflow task asked for reaches the
// attempts of that activity of that run at once and once: a heartbeat that
// answers the same later tells no one again, and other activities and runs
// hear nothing.
TEST(CancelChecks, ALocalCancellationTellsThatActivityOfThatRunOnce) {
    std::atomic<bool> cancelledHere{false};
    std::atomic<int> matchBeatsAfter{0};
    Fixture f;
    f.service.recordActivityTaskHeartbeat.Answer([&](const auto& req, auto& out) {
        // The server holds the request once the workflow task recorded it.
        if (req.task_token() == "match" && cancelledHere) {
            out.set_cancel_requested(true);
            ++matchBeatsAfter;
        }
        return grpc::Status::OK;
    });
    std::atomic<int> gone{0};
    std::mutex mu;  // guards told
    std::map<std::string, int> told;
    Heartbeater beats(f.client, f.captured.Logger(), {.cancelCheckInterval = 100ms});
    std::vector<Heartbeater::Registration> regs;
    struct Ids {
        const char* token;
        const char* workflowId;
        const char* runId;
        const char* activityId;
    };
    for (const Ids& ids : {Ids{"match", "wf", "run", "5"}, Ids{"other activity", "wf", "run", "6"},
                           Ids{"other run", "wf", "run-2", "5"}, Ids{"other workflow", "wf-2", "run", "5"}}) {
        auto a = attempt(ids.token, 0ms, &gone, f.captured.Logger());
        a.workflowId = ids.workflowId;
        a.runId = ids.runId;
        a.activityId = ids.activityId;
        a.onCancel = [&mu, &told, token = a.taskToken] {
            std::lock_guard lock(mu);
            ++told[token];
        };
        regs.push_back(beats.Add(std::move(a)));
    }
    cancelledHere = true;
    beats.CancelLocally("wf", "run", "5");
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(told, (std::map<std::string, int>{{"match", 1}}));  // told before CancelLocally returned
    }
    beats.CancelLocally("wf", "run", "5");
    ASSERT_TRUE(eventually([&] { return matchBeatsAfter >= 3; }));
    std::lock_guard lock(mu);
    EXPECT_EQ(told, (std::map<std::string, int>{{"match", 1}}));
    EXPECT_EQ(gone, 0) << f.captured.Text();
}

// Stop with calls in flight cancels them and returns; no attempt is given up
// for it, and registrations made or dropped after it are inert.
TEST(Heartbeats, StopCancelsTheCallsInFlight) {
    constexpr int kAttempts = 8;
    std::atomic<int> arrived{0};
    std::atomic<int> sawCancel{0};
    Fixture f;
    f.service.recordActivityTaskHeartbeat.Answer([&](const auto&, auto&) {
        ++arrived;
        for (auto until = std::chrono::steady_clock::now() + kHangGuard;
             !CallCancelled() && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(2ms);
        }
        if (CallCancelled()) ++sawCancel;
        return grpc::Status::OK;
    });
    std::atomic<int> gone{0};
    Heartbeater beats(f.client, f.captured.Logger());
    std::vector<Heartbeater::Registration> regs;
    // Beats every 2 s; a hanging call would end about 4 s after it started.
    for (int i = 0; i < kAttempts; ++i) {
        regs.push_back(beats.Add(attempt("t" + std::to_string(i), 6s, &gone, f.captured.Logger())));
    }
    ASSERT_TRUE(eventually([&] { return arrived == kAttempts; }));
    beats.Stop();
    EXPECT_TRUE(eventually([&] { return sawCancel == kAttempts; }));
    auto late = beats.Add(attempt("late", 6s, &gone, f.captured.Logger()));
    regs.clear();
    beats.Stop();
    EXPECT_EQ(arrived, kAttempts);
    EXPECT_EQ(gone, 0) << f.captured.Text();
    EXPECT_EQ(f.captured.Count("given up"), 0);
}

// Each attempt's deadline is told once when it passes, never before it, and
// never once its registration is dropped; beats go on beside it.
TEST(Deadlines, ToldOnceWhenTheyPassAndNotAfterTheRegistrationIsDropped) {
    struct Case {
        std::string name;
        std::chrono::milliseconds in;  // the deadline, from Add
        bool dropFirst;                // the registration is dropped at once
        int told;
    };
    const std::vector<Case> cases = {
        {"passes while registered", 300ms, false, 1},
        {"already past when added", -50ms, false, 1},
        {"registration dropped before it", 300ms, true, 0},
        {"far away", 3600s, false, 0},
    };
    Fixture f;
    f.service.recordActivityTaskHeartbeat.AnswerAlways(status(grpc::StatusCode::OK));
    Heartbeater beats(f.client, f.captured.Logger());
    struct Seen {
        std::atomic<int> told{0};
        std::atomic<bool> early{false};
    };
    std::vector<std::unique_ptr<Seen>> seen;
    std::vector<Heartbeater::Registration> regs;
    for (const Case& c : cases) {
        auto& one = *seen.emplace_back(std::make_unique<Seen>());
        const Deadline deadline = Clock::now() + c.in;
        std::atomic<int> gone{0};
        Heartbeater::Attempt a = attempt(c.name, 0ms, &gone, f.captured.Logger());
        a.onGone = {};
        a.deadline = deadline;
        a.onDeadline = [&one, deadline] {
            if (Clock::now() < deadline) one.early = true;
            ++one.told;
        };
        auto reg = beats.Add(std::move(a));
        if (!c.dropFirst) regs.push_back(std::move(reg));
    }
    ASSERT_TRUE(eventually([&] { return seen[0]->told == 1 && seen[1]->told == 1; }));
    // Past the dropped one's deadline by as much again: still untold.
    std::this_thread::sleep_for(600ms);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(seen[i]->told.load(), cases[i].told);
        EXPECT_FALSE(seen[i]->early.load());
    }
    beats.Stop();
}

// An attempt that runs into its start-to-close deadline is stopped as past
// its deadline, and its outcome, too late for the server, is not reported.
TEST(Deadlines, AnAttemptPastItsDeadlineIsStoppedAndItsOutcomeNotSent) {
    Fixture f;
    auto s = f.Shared();
    f.service.recordActivityTaskHeartbeat.AnswerAlways(status(grpc::StatusCode::OK));
    std::atomic<StopReason> why{StopReason::None};
    s->registry.RegisterActivity(
        "Hold",
        [&](ActivityContext& ctx, std::vector<std::string>) -> Result<std::string> {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait_for(lock, ctx.StopToken(), kHangGuard, [] { return false; });
            why = ctx.WhyStopped();
            return fail("stopped");
        },
        1);
    auto task = activityTask("hold-1", "Hold");
    task.mutable_start_to_close_timeout()->set_seconds(0);
    task.mutable_start_to_close_timeout()->set_nanos(400'000'000);
    *task.mutable_started_time() = timestampAgo(0ms);
    s->attempts.Begin();
    detail::RunActivityTask(s, task);
    EXPECT_EQ(why.load(), StopReason::PastDeadline);
    EXPECT_EQ(f.service.respondActivityTaskFailed.Calls(), 0) << f.captured.Text();
    EXPECT_EQ(f.service.respondActivityTaskCompleted.Calls(), 0);
    EXPECT_EQ(s->attempts.Count(), 0U);
    s->heartbeats.Stop();
}

// An attempt the server has given up is stopped (StopReason::Gone) and its
// outcome is not reported; one that arrives past its heartbeat timeout is
// asked about before it starts; one whose heartbeats get through runs to its
// end.
TEST(GoneAttempts, AreStoppedAndTheirOutcomeDropped) {
    struct Case {
        std::string name;
        grpc::StatusCode heartbeatAnswer;
        std::chrono::milliseconds startedAgo;  // when the server started the attempt
        bool gone;
        bool stoppedAtEntry;  // the attempt's token had fired before the activity ran
    };
    const std::vector<Case> cases = {
        {"heartbeat answered NotFound", grpc::StatusCode::NOT_FOUND, 0ms, true, false},
        {"no heartbeat through for the timeout", grpc::StatusCode::UNAVAILABLE, 0ms, true, false},
        {"handed over past its heartbeat timeout", grpc::StatusCode::NOT_FOUND, 5s, true, true},
        // The server still holds it: the clocks disagree, the server decides.
        {"past its heartbeat timeout by our clock only", grpc::StatusCode::OK, 5s, false, false},
        {"heartbeats get through", grpc::StatusCode::OK, 0ms, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto s = f.Shared();
        f.service.recordActivityTaskHeartbeat.AnswerAlways(status(c.heartbeatAnswer));
        std::atomic<bool> stoppedAtEntry{false};
        std::atomic<StopReason> why{StopReason::None};
        // Runs until stopped, or 3.5 s (more than twice the heartbeat timeout).
        s->registry.RegisterActivity(
            "Hold",
            [&](ActivityContext& ctx, std::vector<std::string>) -> Result<std::string> {
                stoppedAtEntry = ctx.StopToken().stop_requested();
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait_for(lock, ctx.StopToken(), 3500ms, [] { return false; });
                why = ctx.WhyStopped();
                return ctx.StopToken().stop_requested() ? fail("stopped") : Result<std::string>("held");
            },
            1);
        auto task = activityTask("hold-1", "Hold");
        task.mutable_heartbeat_timeout()->set_seconds(1);
        task.mutable_heartbeat_timeout()->set_nanos(500'000'000);
        *task.mutable_started_time() = timestampAgo(c.startedAgo);
        s->attempts.Begin();
        detail::RunActivityTask(s, task);
        EXPECT_EQ(why.load(), c.gone ? StopReason::Gone : StopReason::None);
        EXPECT_EQ(stoppedAtEntry.load(), c.stoppedAtEntry);
        EXPECT_EQ(f.service.respondActivityTaskFailed.Calls(), 0);
        EXPECT_EQ(f.service.respondActivityTaskCompleted.Calls(), c.gone ? 0 : 1);
        EXPECT_EQ(f.captured.Count("Activity attempt given up"), c.gone ? 1 : 0) << f.captured.Text();
        if (!c.gone) {
            EXPECT_GE(f.service.recordActivityTaskHeartbeat.Calls(), 3);
        }
        EXPECT_EQ(s->attempts.Count(), 0U);
        s->heartbeats.Stop();
    }
}

}  // namespace
}  // namespace platform::temporal
