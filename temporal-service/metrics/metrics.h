// The service's Prometheus metrics: one registry with named handles, and an
// optional listener that serves it as `GET /metrics` in the text format.
//
//   metrics::Metrics metrics;                  // one per process, made by main, handed to the parts
//   metrics.JobAction("create", true);
//   { metrics::ExecutorScope running(metrics); ... run the executor ... }
//   auto listener = metrics::Listen("9464", metrics);   // only when METRICS_PORT is set
//
// Families (labels are bounded: no job identifier becomes a label, except in
// the per-job series that EnablePerJob turns on, job_series.h, whose number
// is capped):
//   drelk_job_actions_total{action,outcome}           HTTP job actions; outcome success|failure
//   drelk_runs_started_total                          job workflow runs that began
//   drelk_runs_finished_total{outcome}                succeeded|failed|canceled (a cancel asked for)|
//                                                     timed_out (the recipe's attempt ran out of time)|
//                                                     terminated (ended by the server while its executor ran)
//   drelk_recipe_attempts_total{outcome}              succeeded|failed|start_error|invalid_recipe|cancelled|
//                                                     timeout
//   drelk_executor_duration_seconds                   histogram: one executor, start to end
//   drelk_executors_running                           executors running now
//   drelk_temporal_request_duration_seconds{method}   histogram: one gRPC call attempt to Temporal
//   drelk_temporal_request_errors_total{method,code}  failed attempts, by gRPC code name
//   drelk_temporal_poll_outages_total{queue}          times polling began to fail; queue workflow|activity
//   drelk_temporal_poll_outage{queue}                 1 while polling fails (from a failed poll to the
//                                                     next good one), else 0
//   drelk_http_requests_total{route,status}           answers of the routed HTTP endpoints
//   drelk_notification_deliveries_total{outcome}      delivery attempts: delivered|failed|gone, and
//                                                     deliveries that gave_up (no more attempts)
//   drelk_run_output_bytes_total{kind}                executor output: kept|dropped (past the bounds)
//   drelk_run_output_store_errors_total               failed writes of run output to its store
//   drelk_run_output_store_write_seconds              histogram: one write of run output to its store
//   drelk_run_moments_total{event}                    runs found late|slow (late_after, slow_after)
//
// Runs are counted by the process that executes the run's workflow task (not
// on replay), attempts and executors by the process that runs them: with
// several processes on one task queue, sum over them. A terminated run has no
// workflow task after its end: it is counted by the process whose executor
// it stopped (recipe_activity.h), and not at all when none ran at the time.
//
// Thread safety: every handle is safe to use from any thread at any time
// (prometheus-cpp keeps atomic values). The process's Metrics must outlive
// every thread that counts (main never destroys it: activity threads may
// still count while the process exits).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace drelk::metrics {

// Timeout: killed at the attempt's deadline; Cancelled: stopped by the
// worker's stop, or given up because the server no longer holds the attempt.
enum class RunOutcome { Succeeded, Failed, Canceled, TimedOut, Terminated };
// The outcome label of each RunOutcome, in its order.
inline constexpr std::array<const char*, 5> kRunOutcomeLabels{"succeeded", "failed", "canceled", "timed_out",
                                                              "terminated"};
enum class AttemptOutcome { Succeeded, Failed, StartError, InvalidRecipe, Cancelled, Timeout };
enum class PollQueue { Workflow, Activity };
enum class DeliveryOutcome { Delivered, Failed, Gone, GaveUp };

class JobSeries;

class Metrics {
public:
    using Seconds = std::chrono::duration<double>;

    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // action: the metrics label of an action of the table (api/actions.h);
    // any other is not counted.
    void JobAction(std::string_view action, bool success);
    void RunStarted();
    void RunFinished(RunOutcome outcome);
    // A run found late (late) or slow.
    void RunMoment(bool late);
    // Per-job series (job_series.h) from now on, for at most `cap` jobs; call
    // once, before any run. Until then the two calls below do nothing.
    void EnablePerJob(std::size_t cap);
    void JobRunStarted(std::string_view job, std::chrono::system_clock::time_point at);
    void JobRunFinished(std::string_view job, RunOutcome outcome, std::chrono::system_clock::time_point at);
    void AttemptFinished(AttemptOutcome outcome);
    void NotificationDelivery(DeliveryOutcome outcome);
    void ExecutorStarted();
    void ExecutorFinished(Seconds took);
    // An attempt's output once it ended: the bytes kept and those dropped.
    void RunOutput(std::uint64_t kept, std::uint64_t dropped);
    // One write of run output to its store (an append's or a flush's).
    void LogStoreWrite(Seconds took, bool ok);
    // One call attempt to the Temporal server. method: the RPC's name
    // ("StartWorkflowExecution"); code: its gRPC status code, 0 for OK. A
    // failed poll (other than one cancelled by a stop) begins an outage of its
    // queue kind, the next successful poll of that kind ends it.
    void TemporalRequest(std::string_view method, Seconds took, int code);
    // route: the exact path of a routed endpoint ("/jobs", "/health").
    void HttpRequest(std::string_view route, int status);

    // The exposition, exactly as GET /metrics serves it.
    std::string Text() const;
    const std::shared_ptr<prometheus::Registry>& Registry() const { return registry_; }

private:
    struct Handles;
    std::shared_ptr<prometheus::Registry> registry_;
    void pollOutage(PollQueue queue, bool began);

    std::unique_ptr<Handles> h_;
    std::unique_ptr<JobSeries> perJob_;  // set once by EnablePerJob
    std::atomic<JobSeries*> perJobSeries_{nullptr};  // perJob_ once set
};

// Counts one executor as running for its lifetime and observes its duration.
class ExecutorScope {
public:
    explicit ExecutorScope(Metrics& metrics);
    ~ExecutorScope();
    ExecutorScope(const ExecutorScope&) = delete;
    ExecutorScope& operator=(const ExecutorScope&) = delete;

private:
    Metrics& metrics_;
    std::chrono::steady_clock::time_point started_;
};

// A listener serving `metrics` on "GET /metrics" on every interface; its
// threads stop when it is destroyed, which must come before `metrics`'s end.
class Listener {
public:
    virtual ~Listener() = default;
    virtual int Port() const = 0;
};

// port: decimal, "0" for any free port. Fails when it cannot bind.
// On `host` (an address as DRELK_LISTEN gives it: IPv6 in brackets; empty:
// every interface).
[[nodiscard]] platform::Result<std::unique_ptr<Listener>> Listen(const std::string& port, const Metrics& metrics,
                                                                 const std::string& host = "");

}  // namespace drelk::metrics
