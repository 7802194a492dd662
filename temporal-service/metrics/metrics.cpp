/*
 * Registers the process's Prometheus metrics in one registry and keeps direct handles to them, so
 * that recording an event is mostly an array index or a map lookup. Series whose labels are known
 * beforehand are made at construction; those by method, error code, route and status are made when
 * first reported, under a mutex. Per-job series live in a separate object that is absent until
 * EnablePerJob publishes it through an atomic pointer. Reading goes through the same registry,
 * either as text or over the HTTP listener.
 */
#include "temporal-service/metrics/metrics.h"

#include <array>
#include <atomic>
#include <optional>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "temporal-service/api/actions.h"
#include "temporal-service/metrics/job_series.h"

namespace drelk::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// An executor runs from milliseconds to its 2-hour limit.
const Histogram::BucketBoundaries kExecutorBuckets{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60,
                                                   300, 900, 1800, 3600, 7200};
// Unary calls take milliseconds; long polls up to about a minute.
const Histogram::BucketBoundaries kRequestBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                  0.5, 1, 2.5, 5, 10, 30, 70};

// gRPC's canonical code names, as Prometheus labels.
std::string_view codeLabel(int code) {
    // The position is the gRPC code, so the order must not change: 5 gives "not_found", 14
    // "unavailable". A code outside 0 to 16 shares the label "unknown" with code 2.
    static constexpr std::array<std::string_view, 17> names{
        "ok",        "cancelled",        "unknown",      "invalid_argument",  "deadline_exceeded", "not_found",
        "already_exists", "permission_denied", "resource_exhausted", "failed_precondition", "aborted",
        "out_of_range", "unimplemented", "internal", "unavailable", "data_loss", "unauthenticated"};
    return code >= 0 && code < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(code)] : "unknown";
}

std::string_view queueLabel(PollQueue q) { return q == PollQueue::Workflow ? "workflow" : "activity"; }

}  // namespace

// Borrowed references and pointers into the registry, which owns the metrics and so must outlive
// this. Members are initialised in the order declared here, whatever the constructor's list says:
// a family must stand before the counters made from it, as outputBytes does before outputCaptured.
struct Metrics::Handles {
    Family<Counter>& actions;
    // Read without a lock, which holds only while nothing is added later. The keys are views of
    // the action table's labels, so that text must outlive this map.
    std::map<std::pair<std::string_view, bool>, Counter*> actionCounters;  // fixed after construction
    Counter& runsStarted;
    Family<Counter>& runsFinished;
    std::array<Counter*, kRunOutcomeLabels.size()> runs{};  // by RunOutcome
    std::array<Counter*, 6> attempts{};  // by AttemptOutcome
    std::array<Counter*, 4> deliveries{};  // by DeliveryOutcome
    Histogram& executorDuration;
    Gauge& executorsRunning;
    Family<Histogram>& requestDuration;
    Family<Counter>& requestErrors;
    std::array<Counter*, 2> pollOutages{};  // by PollQueue
    std::array<Gauge*, 2> pollOutage{};
    // Starts as false, so a first successful poll is no change of state and leaves the gauge at
    // its initial 0.
    std::array<std::atomic<bool>, 2> inOutage{};  // by PollQueue: the last poll of that kind failed
    Family<Counter>& httpRequests;
    Family<Counter>& outputBytes;
    Counter& outputCaptured;
    Counter& outputDropped;
    Counter& storeWriteErrors;
    Histogram& storeWriteDuration;
    std::array<Counter*, 2> moments{};  // late, slow

    // Label sets made on first use; guards requestsByMethod, errorsByMethod, httpByRoute.
    std::mutex dynamicMu;
    // std::less<> lets find() take a string_view, so a method already known costs no string.
    std::map<std::string, Histogram*, std::less<>> requestsByMethod;
    std::map<std::pair<std::string, int>, Counter*, std::less<>> errorsByMethod;
    std::map<std::pair<std::string, int>, Counter*, std::less<>> httpByRoute;

    // Adding a label set here exports it as 0 from the first scrape, so a rate or an alert rule
    // has a starting value before the first event.
    explicit Handles(prometheus::Registry& r)
        : actions(prometheus::BuildCounter()
                      .Name("drelk_job_actions_total")
                      .Help("Job actions answered by the HTTP API, by action and outcome.")
                      .Register(r)),
          runsStarted(prometheus::BuildCounter()
                          .Name("drelk_runs_started_total")
                          .Help("Job workflow runs that began in this process.")
                          .Register(r)
                          .Add({})),
          runsFinished(prometheus::BuildCounter()
                           .Name("drelk_runs_finished_total")
                           .Help("Job workflow runs that ended in this process, by outcome.")
                           .Register(r)),
          executorDuration(prometheus::BuildHistogram()
                               .Name("drelk_executor_duration_seconds")
                               .Help("How long one recipe executor ran, from start to end.")
                               .Register(r)
                               .Add({}, kExecutorBuckets)),
          executorsRunning(prometheus::BuildGauge()
                               .Name("drelk_executors_running")
                               .Help("Recipe executors running now.")
                               .Register(r)
                               .Add({})),
          requestDuration(prometheus::BuildHistogram()
                              .Name("drelk_temporal_request_duration_seconds")
                              .Help("Duration of one gRPC call attempt to the Temporal server, by method.")
                              .Register(r)),
          requestErrors(prometheus::BuildCounter()
                            .Name("drelk_temporal_request_errors_total")
                            .Help("gRPC call attempts to the Temporal server that failed, by method and code.")
                            .Register(r)),
          httpRequests(prometheus::BuildCounter()
                           .Name("drelk_http_requests_total")
                           .Help("HTTP requests answered by the routed endpoints, by route and status.")
                           .Register(r)),
          outputBytes(prometheus::BuildCounter()
                          .Name("drelk_run_output_bytes_total")
                          .Help("Bytes executors wrote, by what became of them: kept or dropped (the middle of a long output).")
                          .Register(r)),
          outputCaptured(outputBytes.Add({{"kind", "kept"}})),
          outputDropped(outputBytes.Add({{"kind", "dropped"}})),
          storeWriteErrors(prometheus::BuildCounter()
                               .Name("drelk_run_output_store_errors_total")
                               .Help("Writes of run output to its store that failed (the attempt's capture stops there).")
                               .Register(r)
                               .Add({})),
          storeWriteDuration(prometheus::BuildHistogram()
                                 .Name("drelk_run_output_store_write_seconds")
                                 .Help("Duration of one write of run output to its store.")
                                 .Register(r)
                                 .Add({}, kRequestBuckets)) {
        // Both outcomes of each action are made now; JobAction() looks them up and never adds one.
        for (const api::Action& a : api::AllActions()) {
            for (bool ok : {true, false}) {
                actionCounters[{a.what.metricsLabel, ok}] =
                    &actions.Add({{"action", std::string(a.what.metricsLabel)}, {"outcome", ok ? "success" : "failure"}});
            }
        }
        // kRunOutcomeLabels must be in the order of RunOutcome, as RunFinished() indexes this
        // array by the enum's value.
        for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = &runsFinished.Add({{"outcome", kRunOutcomeLabels[i]}});
        auto& attemptFamily = prometheus::BuildCounter()
                                  .Name("drelk_recipe_attempts_total")
                                  .Help("Recipe activity attempts run in this process, by outcome.")
                                  .Register(r);
        // In the order of AttemptOutcome: the enum's value picks the counter. A new outcome needs
        // its name here at the same position and a larger `attempts`, or AttemptFinished() reads
        // past the end.
        const std::array<const char*, 6> attemptNames{"succeeded",      "failed",    "start_error",
                                                      "invalid_recipe", "cancelled", "timeout"};
        for (std::size_t i = 0; i < attemptNames.size(); ++i) attempts[i] = &attemptFamily.Add({{"outcome", attemptNames[i]}});
        auto& deliveryFamily = prometheus::BuildCounter()
                                   .Name("drelk_notification_deliveries_total")
                                   .Help("Notification delivery attempts in this process by outcome, and deliveries that gave up.")
                                   .Register(r);
        // Likewise in the order of DeliveryOutcome. "gave_up" stands for a whole delivery rather
        // than one attempt, so the outcomes do not add up to the number of attempts.
        const std::array<const char*, 4> deliveryNames{"delivered", "failed", "gone", "gave_up"};
        for (std::size_t i = 0; i < deliveryNames.size(); ++i) deliveries[i] = &deliveryFamily.Add({{"outcome", deliveryNames[i]}});
        auto& momentFamily = prometheus::BuildCounter()
                                 .Name("drelk_run_moments_total")
                                 .Help("Runs found late (late_after) or slow (slow_after) in this process.")
                                 .Register(r);
        moments[0] = &momentFamily.Add({{"event", "late"}});
        moments[1] = &momentFamily.Add({{"event", "slow"}});
        auto& outages = prometheus::BuildCounter()
                            .Name("drelk_temporal_poll_outages_total")
                            .Help("Times polling the task queue began to fail, by queue kind.")
                            .Register(r);
        auto& outage = prometheus::BuildGauge()
                           .Name("drelk_temporal_poll_outage")
                           .Help("1 while polling the task queue fails, by queue kind.")
                           .Register(r);
        // Placed by the enum's value, which pollOutage() uses as its index; the two kinds must
        // therefore be 0 and 1.
        for (PollQueue q : {PollQueue::Workflow, PollQueue::Activity}) {
            pollOutages[static_cast<std::size_t>(q)] = &outages.Add({{"queue", std::string(queueLabel(q))}});
            pollOutage[static_cast<std::size_t>(q)] = &outage.Add({{"queue", std::string(queueLabel(q))}});
        }
    }
};

// The registry must exist before Handles, whose constructor registers everything in it.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()), h_(std::make_unique<Handles>(*registry_)) {}

Metrics::~Metrics() = default;

// An action that is not in the table is ignored, so an unexpected name can neither fail here nor
// create a new series.
void Metrics::JobAction(std::string_view action, bool success) {
    auto it = h_->actionCounters.find({action, success});
    if (it != h_->actionCounters.end()) it->second->Increment();
}

// Prometheus counters hold doubles, which count whole bytes exactly up to 2^53. Either figure may
// be 0, which leaves its counter as it was.
void Metrics::RunOutput(std::uint64_t kept, std::uint64_t dropped) {
    h_->outputCaptured.Increment(static_cast<double>(kept));
    h_->outputDropped.Increment(static_cast<double>(dropped));
}

// Failed writes are timed as well, so the histogram's count is of all writes reported and the
// error counter is a part of it.
void Metrics::LogStoreWrite(Seconds took, bool ok) {
    h_->storeWriteDuration.Observe(took.count());
    if (!ok) h_->storeWriteErrors.Increment();
}

void Metrics::RunStarted() { h_->runsStarted.Increment(); }

void Metrics::RunFinished(RunOutcome outcome) { h_->runs[static_cast<std::size_t>(outcome)]->Increment(); }

void Metrics::RunMoment(bool late) { h_->moments[late ? 0 : 1]->Increment(); }

// A second call changes nothing: the first cap stays. The check itself takes no lock, so calls
// must not overlap; main makes its call before the worker starts.
void Metrics::EnablePerJob(std::size_t cap) {
    if (perJob_) return;
    perJob_ = std::make_unique<JobSeries>(*registry_, cap);
    // Published last, with release order: a thread that loads the pointer with acquire sees a
    // fully built JobSeries. perJob_ keeps the ownership.
    perJobSeries_.store(perJob_.get(), std::memory_order_release);
}

void Metrics::JobRunStarted(std::string_view job, std::chrono::system_clock::time_point at) {
    // Null until EnablePerJob() has run; the event is then dropped, not kept for later.
    if (JobSeries* s = perJobSeries_.load(std::memory_order_acquire)) s->RunStarted(job, at);
}

void Metrics::JobRunFinished(std::string_view job, RunOutcome outcome, std::chrono::system_clock::time_point at) {
    if (JobSeries* s = perJobSeries_.load(std::memory_order_acquire)) s->RunFinished(job, outcome, at);
}

void Metrics::AttemptFinished(AttemptOutcome outcome) { h_->attempts[static_cast<std::size_t>(outcome)]->Increment(); }

void Metrics::NotificationDelivery(DeliveryOutcome outcome) {
    h_->deliveries[static_cast<std::size_t>(outcome)]->Increment();
}

void Metrics::ExecutorStarted() { h_->executorsRunning.Increment(); }

// Must follow exactly one ExecutorStarted(), or the running gauge drifts; ExecutorScope below
// keeps the two paired.
void Metrics::ExecutorFinished(Seconds took) {
    h_->executorsRunning.Decrement();
    h_->executorDuration.Observe(took.count());
}

// The lock covers the lookups and the making of new series. The updates come after it, through
// pointers that stay valid because nothing here removes a method's or a code's series; the
// Prometheus metrics themselves may be updated from several threads.
void Metrics::TemporalRequest(std::string_view method, Seconds took, int code) {
    Histogram* duration = nullptr;
    Counter* errors = nullptr;
    {
        std::lock_guard lock(h_->dynamicMu);
        auto it = h_->requestsByMethod.find(method);
        if (it == h_->requestsByMethod.end()) {
            it = h_->requestsByMethod
                     .emplace(std::string(method),
                              &h_->requestDuration.Add({{"method", std::string(method)}}, kRequestBuckets))
                     .first;
        }
        duration = it->second;
        // 0 is gRPC's OK, so a successful call makes no error series. A call failing with 14 on a
        // method first seen now makes two series: the method's histogram and its "unavailable"
        // counter.
        if (code != 0) {
            auto key = std::make_pair(std::string(method), code);
            auto e = h_->errorsByMethod.find(key);
            if (e == h_->errorsByMethod.end()) {
                e = h_->errorsByMethod
                        .emplace(key, &h_->requestErrors.Add(
                                          {{"method", std::string(method)}, {"code", std::string(codeLabel(code))}}))
                        .first;
            }
            errors = e->second;
        }
    }
    duration->Observe(took.count());
    if (errors) errors->Increment();

    std::optional<PollQueue> queue;
    if (method == "PollWorkflowTaskQueue") queue = PollQueue::Workflow;
    if (method == "PollActivityTaskQueue") queue = PollQueue::Activity;
    constexpr int kCancelled = 1;  // our own stop cancels polls; that is no outage
    // A cancelled poll neither begins nor ends an outage, though it was counted above as a failed
    // request. Methods other than the two polls leave `queue` empty and stop here.
    if (queue && code != kCancelled) pollOutage(*queue, code != 0);
}

void Metrics::pollOutage(PollQueue queue, bool failed) {
    auto i = static_cast<std::size_t>(queue);
    // Only a change of state counts: two pollers of a kind report alike.
    if (h_->inOutage[i].exchange(failed) == failed) return;
    // Polls ending with codes 14, 14, 0: the first exchange returns false, so the outage is
    // counted and the gauge goes to 1; the second returns true, no change; the third sets the
    // gauge back to 0. The counter has risen by 1. Because exchange is atomic, of two pollers that
    // fail together just one counts it.
    if (failed) h_->pollOutages[i]->Increment();
    h_->pollOutage[i]->Set(failed ? 1 : 0);
}

// One series for each pair of route and status, made at its first answer and kept for the life of
// the process. `route` should therefore be a fixed pattern such as "/jobs", not a path holding
// ids, which would add series without bound.
void Metrics::HttpRequest(std::string_view route, int status) {
    Counter* c = nullptr;
    {
        std::lock_guard lock(h_->dynamicMu);
        auto key = std::make_pair(std::string(route), status);
        auto it = h_->httpByRoute.find(key);
        if (it == h_->httpByRoute.end()) {
            it = h_->httpByRoute
                     .emplace(key, &h_->httpRequests.Add({{"route", std::string(route)}, {"status", std::to_string(status)}}))
                     .first;
        }
        c = it->second;
    }
    // Outside the lock: the counter is never removed, and its increment is atomic.
    c->Increment();
}

std::string Metrics::Text() const {
    std::ostringstream out;
    // Collects from the whole registry, so per-job series are included once they are enabled.
    prometheus::TextSerializer().Serialize(out, registry_->Collect());
    return out.str();
}

// The steady clock keeps a change of the system time from distorting the duration, or making it
// negative.
ExecutorScope::ExecutorScope(Metrics& metrics) : metrics_(metrics), started_(std::chrono::steady_clock::now()) {
    metrics_.ExecutorStarted();
}

// Runs however the scope is left, an exception included, so the running gauge comes down again.
ExecutorScope::~ExecutorScope() { metrics_.ExecutorFinished(std::chrono::steady_clock::now() - started_); }

namespace {

// Owns the HTTP server that answers scrapes: destroying the listener stops it, which is what
// main's reset() relies on.
class ExposerListener final : public Listener {
public:
    explicit ExposerListener(std::unique_ptr<prometheus::Exposer> exposer) : exposer_(std::move(exposer)) {}
    int Port() const override {
        // Asks the server for the port it is bound to instead of repeating the setting; 0 means it
        // reports none.
        auto ports = exposer_->GetListeningPorts();
        return ports.empty() ? 0 : ports.front();
    }

private:
    std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace

platform::Result<std::unique_ptr<Listener>> Listen(const std::string& port, const Metrics& metrics,
                                                   const std::string& host) {
    // prometheus-cpp reports a failed bind by throwing; it stops here.
    try {
        auto exposer = std::make_unique<prometheus::Exposer>(fmt::format("{}:{}", host.empty() ? "0.0.0.0" : host, port), 2);
        // The exposer holds the registry by a weak pointer, so the listener does not keep the
        // metrics alive; the Metrics object has to outlive its use.
        exposer->RegisterCollectable(metrics.Registry(), "/metrics");
        return std::make_unique<ExposerListener>(std::move(exposer));
    } catch (const std::exception& e) {
        // The caller gets the failure as an error value naming the port, and decides whether to go
        // on; main ends the start.
        return platform::UnavailableError(fmt::format("cannot listen on port {}: {}", port, e.what()));
    }
}

}  // namespace drelk::metrics
