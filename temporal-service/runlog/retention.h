// How long run output is kept, and the thread that sweeps a store by it.
//
//   Sweeper sweeper(store, {.retention = {.runs = 100, .age = 30 days}, .maxBytes = 10 GiB});
//   sweeper.Start();   // sweeps at once, then every `every`
//   ...
//   sweeper.Stop();    // or its destructor
//
// Per job, the newest `runs` runs are kept and none older than `age` (a run
// counts from its first attempt's start), as the job's newest attempt
// recorded its own retention, else as the service's; then, while the store holds more
// than `maxBytes`, the oldest runs of any job go. An attempt still running is
// never removed by count or size, only by age.
//
// Threads: Sweep from any one thread at a time; the Sweeper owns one thread
// between Start and Stop. The store outlives the sweeper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "temporal-service/runlog/store.h"

namespace drelk::runlog {

struct Retention {
    std::uint64_t runs = 100;                         // 0: no bound by count
    std::chrono::seconds age = std::chrono::hours(24 * 30);  // 0: no bound by age
};

struct SweepSettings {
    Retention retention;          // for every job without its own
    std::uint64_t maxBytes = 0;   // the store's whole size; 0: no bound
    std::chrono::seconds every = std::chrono::minutes(1);
    // A job's own retention, when it has one (may be empty).
    std::function<std::optional<Retention>(const std::string& jobId)> retentionOf;
};

struct SweepResult {
    std::uint64_t attemptsRemoved = 0;
    std::uint64_t bytesKept = 0;
};

// One sweep of `store` at `now`.
[[nodiscard]] platform::Result<SweepResult> Sweep(LogStore& store, const SweepSettings& settings, SystemTime now);

class Sweeper {
public:
    Sweeper(LogStore& store, SweepSettings settings);
    ~Sweeper();
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;

    void Start();
    void Stop();

private:
    void run(std::stop_token stop);

    LogStore& store_;
    const SweepSettings settings_;
    std::mutex mu_;                    // guards nothing but the wait: stop_ wakes it
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace drelk::runlog
