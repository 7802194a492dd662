// Per-job series, for alert rules that name a job: each job's last run as
// this process ran it.
//
//   drelk_job_last_run_start_timestamp_seconds{job}   when its last run started (the server's clock)
//   drelk_job_last_run_end_timestamp_seconds{job}     when its last run ended
//   drelk_job_last_success_timestamp_seconds{job}     when its last completed run ended
//   drelk_job_last_failure_timestamp_seconds{job}     when its last failed, timed-out, canceled or terminated run ended
//   drelk_job_runs_finished_total{job,outcome}        runs ended: succeeded|failed|canceled|timed_out|terminated
//   drelk_job_series_dropped_total                    jobs whose series were dropped past the cap
//
// Each process exports the runs whose tasks it ran, so over the processes of
// a deployment the timestamps are right as `max by (job)` and the counts as
// `sum by (job)`; the last run failed when its last failure is after its last
// success. At most `cap` jobs have series: a run of one job more drops the
// series of the job updated longest ago (and counts it as dropped); that job
// is back with its next run. A job that has never run here has no series.
//
// Thread safety: any thread; one lock guards the job table, held for one
// update, never across a call out.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Gauge;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace drelk::metrics {

enum class RunOutcome;

inline constexpr std::size_t kDefaultJobSeriesCap = 10'000;

class JobSeries {
public:
    JobSeries(prometheus::Registry& registry, std::size_t cap);
    ~JobSeries();
    JobSeries(const JobSeries&) = delete;
    JobSeries& operator=(const JobSeries&) = delete;

    void RunStarted(std::string_view job, std::chrono::system_clock::time_point at);
    void RunFinished(std::string_view job, RunOutcome outcome, std::chrono::system_clock::time_point at);

    // Jobs with series now.
    std::size_t Size() const;

private:
    struct Job;
    // The job's series, made (and the cap kept) if it had none; lru_ updated.
    Job& touch(std::string_view job);
    void drop(const std::string& job);

    std::size_t cap_;
    prometheus::Family<prometheus::Gauge>& start_;
    prometheus::Family<prometheus::Gauge>& end_;
    prometheus::Family<prometheus::Gauge>& success_;
    prometheus::Family<prometheus::Gauge>& failure_;
    prometheus::Family<prometheus::Counter>& finished_;
    prometheus::Counter& dropped_;

    mutable std::mutex mu_;  // guards jobs_ and lru_
    std::list<std::string> lru_;  // job ids, the one updated longest ago first
    std::map<std::string, std::unique_ptr<Job>, std::less<>> jobs_;
};

}  // namespace drelk::metrics
