/*
 * Groups a store's attempts into runs and deletes the runs past their job's bounds on age and
 * count, then the oldest finished ones while the rest exceeds the size bound. Runs go whole,
 * attempt by attempt, and the first error ends the sweep. Sweeper repeats this on its own thread,
 * each time from a fresh listing, so what a failed sweep left is looked at again in the next.
 */
#include "temporal-service/runlog/retention.h"

#include <malloc.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "platform/log/log.h"

namespace drelk::runlog {
namespace {

struct Run {
    std::optional<Retention> own;  // the job's, as its newest attempt recorded it
    std::string jobId;
    std::string workflowId;
    SystemTime start{};
    bool running = false;
    std::uint64_t bytes = 0;
    std::vector<AttemptKey> attempts;
};

}  // namespace

platform::Result<SweepResult> Sweep(LogStore& store, const SweepSettings& settings, SystemTime now) {
    auto all = store.List("", "");
    if (!all) return platform::fail(all.error());
    std::map<std::tuple<std::string, std::string, std::string>, Run> byRun;
    for (const AttemptMeta& m : *all) {
        Run& run = byRun[{m.key.jobId, m.key.workflowId, m.key.runId}];
        // The empty test lets the first attempt seen set the start; the epoch it begins as would
        // otherwise win the comparison.
        if (run.attempts.empty() || m.start < run.start) run.start = m.start;
        run.jobId = m.key.jobId;
        run.workflowId = m.key.workflowId;
        run.running = run.running || !m.Complete();
        run.bytes += m.storedBytes;
        run.attempts.push_back(m.key);
        // With both at 0 the attempt adds no retention of its own, and own stays as it was.
        if (m.retainRuns > 0 || m.retainSeconds > 0) {
            run.own = Retention{.runs = m.retainRuns, .age = std::chrono::seconds(m.retainSeconds)};
        }
    }
    std::map<std::string, std::vector<Run*>> byJob;
    // The pointers stay valid while byRun lives, since a std::map does not move its elements.
    for (auto& [key, run] : byRun) byJob[run.jobId].push_back(&run);

    SweepResult result;
    std::vector<Run*> kept;
    const auto remove = [&](Run& run) -> platform::Result<> {
        for (const AttemptKey& key : run.attempts) {
            if (auto ok = store.Delete(key); !ok) return ok;
            ++result.attemptsRemoved;
        }
        return {};
    };
    for (auto& [job, runs] : byJob) {
        std::ranges::sort(runs, [](const Run* a, const Run* b) { return a->start > b->start; });  // newest first
        // The job's newest word on its retention, else the service's.
        Retention r = runs.front()->own.value_or(settings.retention);
        // An answer here outranks what the job recorded; nullopt leaves r alone.
        if (settings.retentionOf) {
            if (auto own = settings.retentionOf(job)) r = *own;
        }
        std::uint64_t finished = 0;
        for (Run* run : runs) {
            const bool tooOld = r.age.count() > 0 && now - run->start > r.age;
            // finished counts the newer finished runs: with runs = 2 the third finished one sees 2
            // and goes. Running ones neither count nor go here.
            const bool tooMany = r.runs > 0 && !run->running && finished >= r.runs;
            if (!run->running) ++finished;
            if (tooOld || tooMany) {
                if (auto ok = remove(*run); !ok) return platform::fail(ok.error());
            } else {
                kept.push_back(run);
            }
        }
    }
    std::uint64_t total = 0;
    for (const Run* run : kept) total += run->bytes;
    if (settings.maxBytes > 0 && total > settings.maxBytes) {
        std::ranges::sort(kept, [](const Run* a, const Run* b) { return a->start < b->start; });  // oldest first
        for (Run* run : kept) {
            if (total <= settings.maxBytes) break;
            // A running run's bytes stay in total, so the store can remain over maxBytes when only
            // such runs are left.
            if (run->running) continue;
            if (auto ok = remove(*run); !ok) return platform::fail(ok.error());
            total -= run->bytes;
        }
    }
    result.bytesKept = total;
    return result;
}

Sweeper::Sweeper(LogStore& store, SweepSettings settings) : store_(store), settings_(std::move(settings)) {}

Sweeper::~Sweeper() { Stop(); }

void Sweeper::Start() {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void Sweeper::Stop() {
    // Not joinable before Start or after an earlier Stop, so the destructor's call does nothing
    // after an explicit one.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void Sweeper::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (auto swept = Sweep(store_, settings_, std::chrono::system_clock::now()); !swept) {
            platform::log::processLog().print("Run output sweep failed: " + swept.error().text());
        }
        // A sweep holds every attempt's description at once (megabytes for a
        // store of thousands) on this thread's malloc arena, which keeps the
        // freed pages resident until told: give them back until the next sweep.
        (void)::malloc_trim(0);
        std::unique_lock lock(mu_);
        // The predicate is always false, so only the timeout or a stop request ends the wait. A
        // sweep under way is not interrupted; Stop waits for it.
        wake_.wait_for(lock, stop, settings_.every, [] { return false; });
    }
}

}  // namespace drelk::runlog
