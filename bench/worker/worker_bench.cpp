// worker_bench: starts RUNS runs of the job workflow at once on the service's
// task queue, waits until every one of them has closed, and prints how long
// that took and how the runs ended. The service under test is the worker that
// picks them up; this tool is only their client.
//
//   worker_bench ADDRESS RUNS RECIPE_PATH [TIMEOUT_SECONDS]
//
// Namespace: TEMPORAL_NAMESPACE (default "default"). Run i is workflow
// "bench-<tag>-<i>" with job id "bench-<i>". Times of closing are the server's
// own (the close event's time), so how quickly this tool notices a close does
// not enter the figures. Exit status 0 when every run completed, 1 otherwise.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "platform/temporal/client/call.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/client/schedules.h"

namespace {

namespace tc = platform::temporal;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view kTaskQueue = "drelk-task-queue";
constexpr std::string_view kWorkflowType = "DrelkJobWorkflow";
// Enough callers to keep the server busy; on a two-core machine more only
// adds context switches.
constexpr int kStarters = 16;
constexpr int kWaiters = 16;
// Longer than the server's own long-poll expiry (20 s), so that an empty
// answer rather than our deadline ends a quiet poll.
constexpr auto kPollDeadline = 30s;

enum class Outcome { NotStarted, NotClosed, Completed, Failed, Other };

struct Run {
    std::string workflowId;
    std::string runId;
    tc::Clock::time_point started;  // when the server accepted the start
    tc::Clock::time_point closed;   // the close event's time
    Outcome outcome = Outcome::NotStarted;
    std::string failure;            // why it did not start or did not complete
};

// Hands out 0, 1, 2, ... to the threads of one phase.
class Counter {
public:
    explicit Counter(std::size_t end) : end_(end) {}
    std::optional<std::size_t> Next() {
        std::size_t i = next_.fetch_add(1);
        if (i >= end_) return std::nullopt;
        return i;
    }

private:
    std::atomic<std::size_t> next_{0};
    const std::size_t end_;
};

// Runs `work(i)` for every index below `count` on `threads` threads, each
// index exactly once. Each index's Run is touched by one thread only.
template <class F>
void forEachIndex(std::size_t count, int threads, F work) {
    Counter counter(count);
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            while (auto i = counter.Next()) work(*i);
        });
    }
}

std::string failureText(const ::temporal::api::failure::v1::Failure& f) {
    std::string text = f.message();
    for (const auto* c = f.has_cause() ? &f.cause() : nullptr; c; c = c->has_cause() ? &c->cause() : nullptr) {
        text += ": " + c->message();
    }
    return text;
}

void start(tc::Client& client, Run& run, std::string_view jobID, std::string_view recipePath,
           const std::string& runLimits, tc::Deadline deadline) {
    tc::StartWorkflowAction action{.workflowId = run.workflowId,
                                   .workflowType = std::string(kWorkflowType),
                                   .taskQueue = std::string(kTaskQueue),
                                   .input = tc::EncodeTexts({std::string(jobID), std::string(recipePath)})};
    if (!runLimits.empty()) *action.input.add_payloads() = tc::EncodeJsonObject(runLimits);
    auto r = tc::StartWorkflow(client, action, std::min(deadline, tc::Clock::now() + 30s));
    if (!r) {
        run.failure = "start: " + r.error().text();
        return;
    }
    run.started = tc::Clock::now();
    run.runId = *r;
    run.outcome = Outcome::NotClosed;
}

// Long-polls the run's history for its close event until `deadline`.
void awaitClose(tc::Client& client, Run& run, tc::Deadline deadline) {
    namespace enums = ::temporal::api::enums::v1;
    std::string token;
    while (tc::Clock::now() < deadline) {
        tc::wsv1::GetWorkflowExecutionHistoryRequest req;
        req.set_namespace_(client.Namespace());
        req.mutable_execution()->set_workflow_id(run.workflowId);
        req.mutable_execution()->set_run_id(run.runId);
        req.set_wait_new_event(true);
        req.set_history_event_filter_type(enums::HISTORY_EVENT_FILTER_TYPE_CLOSE_EVENT);
        req.set_next_page_token(token);
        auto r = client.Call(&tc::Stub::AsyncGetWorkflowExecutionHistory, req,
                             {.deadline = std::min(deadline, tc::Clock::now() + kPollDeadline), .retry = true, .stop = {}});
        if (!r) {
            if (r.error().Is(platform::StatusCode::kDeadlineExceeded)) continue;
            run.failure = "history: " + r.error().text();
            return;
        }
        if (r->history().events_size() == 0) {
            token = r->next_page_token();
            continue;
        }
        const auto& event = r->history().events(r->history().events_size() - 1);
        run.closed = tc::Clock::time_point(std::chrono::duration_cast<tc::Clock::duration>(
            std::chrono::nanoseconds(google::protobuf::util::TimeUtil::TimestampToNanoseconds(event.event_time()))));
        switch (event.event_type()) {
            case enums::EVENT_TYPE_WORKFLOW_EXECUTION_COMPLETED:
                run.outcome = Outcome::Completed;
                break;
            case enums::EVENT_TYPE_WORKFLOW_EXECUTION_FAILED:
                run.outcome = Outcome::Failed;
                run.failure = failureText(event.workflow_execution_failed_event_attributes().failure());
                break;
            default:
                run.outcome = Outcome::Other;
                run.failure = enums::EventType_Name(event.event_type());
                break;
        }
        return;
    }
    run.failure = "not closed by the deadline";
}

double percentile(std::vector<double> sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

void report(const std::vector<Run>& runs, tc::Clock::time_point t0, tc::Clock::time_point startsDone) {
    std::map<Outcome, int> counts;
    std::map<std::string, int> failures;
    std::vector<double> latencies;
    tc::Clock::time_point lastClose = t0;
    for (const auto& run : runs) {
        ++counts[run.outcome];
        if (!run.failure.empty()) ++failures[run.failure];
        if (run.outcome == Outcome::Completed || run.outcome == Outcome::Failed || run.outcome == Outcome::Other) {
            latencies.push_back(Seconds(run.closed - run.started).count());
            lastClose = std::max(lastClose, run.closed);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const double startPhase = Seconds(startsDone - t0).count();
    const double wall = Seconds(lastClose - t0).count();
    const int started = static_cast<int>(runs.size()) - counts[Outcome::NotStarted];
    fmt::print("  runs started: {} of {} in {:.2f} s ({:.1f} starts/s)\n", started, runs.size(), startPhase,
               startPhase > 0 ? started / startPhase : 0.0);
    fmt::print("  runs closed: {} completed, {} failed, {} otherwise, {} not closed\n", counts[Outcome::Completed],
               counts[Outcome::Failed], counts[Outcome::Other], counts[Outcome::NotClosed]);
    fmt::print("  wall time, first start to last close: {:.2f} s\n", wall);
    fmt::print("  completed runs/s: {:.1f}\n", wall > 0 ? counts[Outcome::Completed] / wall : 0.0);
    fmt::print("  start to close per run: p50 {:.2f} s, p99 {:.2f} s, max {:.2f} s\n", percentile(latencies, 0.5),
               percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back());
    fmt::print("  this client's CPU (user+sys): {:.2f} s\n", cpuSeconds());
    for (const auto& [text, n] : failures) fmt::print("  failure x{}: {}\n", n, text);
    std::fflush(stdout);
}

template <class T>
std::optional<T> number(const char* text) {
    T v{};
    std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    auto runCount = argc >= 4 ? number<std::size_t>(argv[2]) : std::nullopt;
    auto timeout = argc >= 5 ? number<int>(argv[4]) : std::optional<int>(240);
    if (argc < 4 || argc > 5 || !runCount || !timeout) {
        std::fprintf(stderr, "usage: worker_bench ADDRESS RUNS RECIPE_PATH [TIMEOUT_SECONDS]\n");
        return 2;
    }
    const std::string recipePath = argv[3];
    // DRELK_BENCH_RUN_LIMITS: the run's limits as a job's schedule hands them
    // ({"slow_after":"1h"}); unset: none.
    const char* limitsText = std::getenv("DRELK_BENCH_RUN_LIMITS");
    const std::string runLimits = limitsText ? limitsText : "";
    const char* ns = std::getenv("TEMPORAL_NAMESPACE");
    tc::ConnectOptions options;
    options.address = argv[1];
    options.ns = ns && *ns ? ns : "default";
    auto client = tc::Client::Connect(std::move(options));
    if (!client) {
        std::fprintf(stderr, "worker_bench: %s\n", client.error().text().c_str());
        return 2;
    }
    const tc::Deadline deadline = tc::Clock::now() + std::chrono::seconds(*timeout);
    const std::string tag = tc::NewRequestId().substr(0, 8);
    std::vector<Run> runs(*runCount);
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i].workflowId = fmt::format("bench-{}-{}", tag, i);

    const auto t0 = tc::Clock::now();
    forEachIndex(runs.size(), kStarters, [&](std::size_t i) {
        start(**client, runs[i], fmt::format("bench-{}", i), recipePath, runLimits, deadline);
    });
    const auto startsDone = tc::Clock::now();
    forEachIndex(runs.size(), kWaiters, [&](std::size_t i) {
        if (runs[i].outcome == Outcome::NotClosed) awaitClose(**client, runs[i], deadline);
    });
    (*client)->Close();

    report(runs, t0, startsDone);
    bool allCompleted = std::all_of(runs.begin(), runs.end(), [](const Run& r) { return r.outcome == Outcome::Completed; });
    return allCompleted ? 0 : 1;
}
