/*
 * Keeps a bounded table of jobs, each with its own Prometheus series, and a list of their ids in
 * order of last update. Both run events lock the table, pass through touch() to find or make the
 * job's entry and move it to the newest end, then set the series they concern. When a new job
 * would exceed the cap, the oldest entry goes, and its series leave the registry's families with
 * it.
 */
#include "temporal-service/metrics/job_series.h"

#include <array>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "temporal-service/metrics/metrics.h"

namespace drelk::metrics {

namespace {

double secondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// The families own the metrics; these pointers are borrowed and die with drop(). A null one means
// the series is not exported, so a job that never failed here shows no failure time.
struct JobSeries::Job {
    std::list<std::string>::iterator place;  // in lru_
    prometheus::Gauge* start = nullptr;      // each made on first use
    prometheus::Gauge* end = nullptr;
    prometheus::Gauge* success = nullptr;
    prometheus::Gauge* failure = nullptr;
    std::array<prometheus::Counter*, kRunOutcomeLabels.size()> finished{};  // by RunOutcome
};

// A cap of 0 becomes 1: with 0 the loop in touch() would never end its condition and would take
// the front of an empty list.
JobSeries::JobSeries(prometheus::Registry& r, std::size_t cap)
    : cap_(cap == 0 ? 1 : cap),
      start_(prometheus::BuildGauge()
                 .Name("drelk_job_last_run_start_timestamp_seconds")
                 .Help("When the job's last run that this process ran started, by job.")
                 .Register(r)),
      end_(prometheus::BuildGauge()
               .Name("drelk_job_last_run_end_timestamp_seconds")
               .Help("When the job's last run that this process ran ended, by job.")
               .Register(r)),
      success_(prometheus::BuildGauge()
                   .Name("drelk_job_last_success_timestamp_seconds")
                   .Help("When the job's last completed run that this process ran ended, by job.")
                   .Register(r)),
      failure_(prometheus::BuildGauge()
                   .Name("drelk_job_last_failure_timestamp_seconds")
                   .Help("When the job's last run that did not complete ended in this process, by job.")
                   .Register(r)),
      finished_(prometheus::BuildCounter()
                    .Name("drelk_job_runs_finished_total")
                    .Help("Runs of the job that ended in this process, by job and outcome.")
                    .Register(r)),
      dropped_(prometheus::BuildCounter()
                   .Name("drelk_job_series_dropped_total")
                   .Help("Jobs whose series were dropped to keep the number of per-job series under its cap.")
                   .Register(r)
                   .Add({})) {}

JobSeries::~JobSeries() = default;

// The caller holds mu_. The reference returned is good until the job is dropped, so it must not be
// kept past the lock.
JobSeries::Job& JobSeries::touch(std::string_view job) {
    auto it = jobs_.find(job);
    if (it != jobs_.end()) {
        // Splicing moves the node without invalidating iterators, so `place` stays right.
        lru_.splice(lru_.end(), lru_, it->second->place);
        return *it->second;
    }
    // Room is made before the insert: with a cap of 2 and A, B held, C drops A (2 >= 2), then
    // joins B.
    while (jobs_.size() >= cap_) {
        drop(lru_.front());
        dropped_.Increment();
    }
    auto entry = std::make_unique<Job>();
    entry->place = lru_.insert(lru_.end(), std::string(job));
    return *jobs_.emplace(std::string(job), std::move(entry)).first->second;
}

void JobSeries::drop(const std::string& job) {
    auto it = jobs_.find(job);
    if (it == jobs_.end()) return;
    Job& j = *it->second;
    if (j.start) start_.Remove(j.start);
    if (j.end) end_.Remove(j.end);
    if (j.success) success_.Remove(j.success);
    if (j.failure) failure_.Remove(j.failure);
    for (prometheus::Counter* c : j.finished) {
        if (c) finished_.Remove(c);
    }
    // `job` may refer to this very list node (touch() passes lru_.front()), so it is not read
    // after this; the map entry is erased by iterator.
    lru_.erase(j.place);
    jobs_.erase(it);
}

void JobSeries::RunStarted(std::string_view job, std::chrono::system_clock::time_point at) {
    std::lock_guard lock(mu_);
    Job& j = touch(job);
    if (!j.start) j.start = &start_.Add({{"job", std::string(job)}});
    j.start->Set(secondsOf(at));
}

// A job dropped since its start comes back here without a start series.
void JobSeries::RunFinished(std::string_view job, RunOutcome outcome, std::chrono::system_clock::time_point at) {
    std::lock_guard lock(mu_);
    Job& j = touch(job);
    const std::string label(job);
    if (!j.end) j.end = &end_.Add({{"job", label}});
    j.end->Set(secondsOf(at));
    // A reference to the stored pointer, so the gauge made below is remembered in the job.
    prometheus::Gauge*& last = outcome == RunOutcome::Succeeded ? j.success : j.failure;
    if (!last) last = &(outcome == RunOutcome::Succeeded ? success_ : failure_).Add({{"job", label}});
    last->Set(secondsOf(at));
    const auto i = static_cast<std::size_t>(outcome);
    if (!j.finished[i]) j.finished[i] = &finished_.Add({{"job", label}, {"outcome", kRunOutcomeLabels[i]}});
    j.finished[i]->Increment();
}

std::size_t JobSeries::Size() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

}  // namespace drelk::metrics
