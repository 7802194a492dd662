// The recipe activity: checks the recipe file, runs the recipe executor
// ("drelk-scheduler-executor" from PATH) with the job identifier and the recipe
// path, and returns its trimmed standard output, the session identifier.
//
// Standard output is kept up to kMaxRecipeOutput bytes; an executor that
// writes more is read to its end, and its attempt fails with the retryable
// "recipe output exceeds 1048576 bytes".
//
// With recipe directories (DRELK_RECIPE_DIRS), the path is checked again
// just before the executor starts: one that now resolves outside them fails
// the attempt as an invalid recipe, not retried; the executor is given the
// resolved path.
//
// Every attempt's output (both streams, as written) goes to the run output
// store handed in (RunOutput; none: nowhere), with how the attempt ended and
// what it cost; an attempt refused before its start keeps why. The job's own
// log_limit and log_retention come as the activity's optional third input
// (run_limits.h: RunOutputInput), and with them, for a chained run, the runs
// that triggered it: the executor gets DRELK_TRIGGERED_BY (their workflow
// ids, comma-separated) and DRELK_UPSTREAM_<JOB>_SESSION_ID for each
// (chains/gate_state.h: UpstreamSessionVariable). Each log is named by the
// attempt's number in the run: the server's, except in a scheduling after the
// run's first (RescheduledInput), whose attempts follow those the run's log
// holds.
//
// An attempt the server gave up (its heartbeat answered NotFound) has its
// executor stopped; when the server then says the run was terminated, the
// run is counted as such (run_end.h): no workflow task follows a termination.
//
// While an attempt runs, its job is marked as running through the tracker
// handed in (none: the attempt leaves the running set alone).
//
// Threads: ExecuteDrelkRecipe runs on the worker's activity threads, any
// number at once; RecipeFileExists from any thread; RegisterRecipeActivity
// before the worker starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/process/child_user.h"
#include "platform/temporal/worker/worker.h"
#include "temporal-service/access/recipe_dirs.h"
#include "temporal-service/jobs/job_tracker.h"
#include "temporal-service/jobs/run_end.h"
#include "temporal-service/runlog/store.h"

namespace drelk::metrics {
class Metrics;
}

namespace drelk::jobs {

inline constexpr const char* kExecutorProgram = "drelk-scheduler-executor";
inline constexpr const char* kInvalidRecipeErrorType = "InvalidRecipeError";
// The failure type of an attempt whose executor could not be started.
inline constexpr const char* kExecutionStartErrorType = "ExecutionStartError";
// The failure type of an attempt whose executor was killed at the attempt's
// deadline ("recipe execution failed: killed after 2h0m0s deadline"). The
// server has timed the attempt out by then, so it mostly shows in the log.
inline constexpr const char* kDeadlineErrorType = "RecipeTimeoutError";
// The most of an executor's standard output that is kept: it bounds an
// attempt's memory whatever the executor prints, and an output cut short must
// never become a session identifier, so going past it fails the attempt. (The
// server's 2 MiB payload limit on the encoded result is the worker's to
// enforce, for every activity.)
inline constexpr std::size_t kMaxRecipeOutput = 1024 * 1024;

// Each of the kept head and tail of an attempt's output, unless set otherwise.
inline constexpr std::uint64_t kDefaultLogLimit = 1024 * 1024;

// Where attempts' output goes, and how much of it.
struct RunOutput {
    runlog::LogStore* store = nullptr;  // none: not kept; else outlives the worker's activity threads
    std::uint64_t limit = kDefaultLogLimit;
    std::string process;  // this process, as a log's meta names it ("host/pid")
    std::string address;  // where this process answers `logs`
};

// Whether `path` may be a recipe as far as its existence goes: fails with the
// file-status error (kNotFound) when it does not exist (ENOENT, symbolic
// links followed, relative to the working directory); every other answer (a
// directory, permission denied, ...) passes, leaving the judgement to the
// executor. Creating a job checks the same way.
[[nodiscard]] platform::Result<void> RecipeFileExists(const std::string& path);

// `tracker` may be null; the executor is counted in `metrics`.
platform::Result<std::string> ExecuteDrelkRecipe(platform::temporal::ActivityContext& ctx, JobTracker* tracker,
                                                 metrics::Metrics& metrics, const std::string& jobID,
                                                 const std::string& recipePath, const access::RecipeDirs& dirs = {},
                                                 const RunOutput& output = {}, const std::string& outputInput = "",
                                                 const std::optional<platform::process::ChildUser>& user = std::nullopt);

// Registers ExecuteDrelkRecipe under its own name; its attempts mark their
// jobs in `tracker` and are counted in `metrics`, which both must outlive the
// worker's activity threads. `dirs`: where recipes must lie; none: anywhere.
// `output`: where attempts' output goes. `user`: who the executors run as
// (their ids and groups); none: as this process does. `runEnd`: how a run
// whose attempt was given up ended; none: such runs are not counted.
void RegisterRecipeActivity(platform::temporal::Worker& worker, JobTracker& tracker, metrics::Metrics& metrics,
                            access::RecipeDirs dirs = {}, RunOutput output = {},
                            std::optional<platform::process::ChildUser> user = std::nullopt,
                            RunEndLookup runEnd = {});

// After an attempt: when the server gave it up and `runEnd` says its run was
// terminated, counts the run as terminated (and its job's series).
void CountTerminatedRun(const platform::temporal::ActivityContext& ctx, metrics::Metrics& metrics,
                        const RunEndLookup& runEnd, const std::string& jobID);

}  // namespace drelk::jobs
