// The job workflow: every run of a job, whether a schedule fired or a client
// asked for a run. It runs the recipe activity once, under a retry policy of at
// most three attempts (or the job's own "retries" and "timeout", which its
// schedule hands the run), and ends with the session identifier or the failure.
//
// Threads: DrelkJobWorkflow runs on the worker's workflow-task threads, one
// task of a run at a time; RegisterJobWorkflow before the worker starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/temporal/worker/worker.h"
#include "platform/temporal/runtime/workflow.h"

namespace drelk::metrics {
class Metrics;
}
namespace drelk::notify {
class FirstAttempts;
}

namespace drelk::jobs {

// Options of the recipe activity: 2 h per attempt, at most 3 attempts 1 s and
// 2 s apart, no retry after "InvalidRecipeError". A non-zero heartbeat timeout
// (crash recovery, off by default) is given to the activity as it is: the
// worker then heartbeats for each attempt, and the server retries an attempt
// whose worker went silent for that long.
platform::temporal::ActivityOptions RecipeActivityOptions(
    std::chrono::milliseconds heartbeatTimeout = std::chrono::milliseconds::zero());

// The job workflow's inputs: job id, recipe path and, optionally, the run's
// limits (run_limits.h; runs started before jobs had settings have two).
inline constexpr std::size_t kJobWorkflowArity = 3;

// One run: the recipe activity with `defaults` (RecipeActivityOptions) under
// the run's limits, `runLimits` (empty: none). Limits that cannot be read fail
// the run before any attempt. Runs are counted in `metrics` (not on replay),
// which outlives the worker. Word of the outcome is first delivered by the
// run itself through `first` (notify_workflow.h; null: every target through
// the notification child), which outlives the worker too.
platform::temporal::Workflow<std::string> DrelkJobWorkflow(platform::temporal::WorkflowContext& ctx, std::string jobID,
                                                           std::string recipePath, std::string runLimits,
                                                           platform::temporal::ActivityOptions defaults,
                                                           metrics::Metrics& metrics,
                                                           const notify::FirstAttempts* first);

// DrelkJobWorkflow with `defaults`, as a registry takes it (kJobWorkflowArity inputs).
platform::temporal::WorkflowFunction JobWorkflowFunction(platform::temporal::ActivityOptions defaults,
                                                         metrics::Metrics& metrics,
                                                         const notify::FirstAttempts* first = nullptr);

// Registers DrelkJobWorkflow under its own name, its activity with the given
// heartbeat timeout (zero: none) and each attempt's deadline (`recipeTimeout`,
// 2 h unless the operator's settings say otherwise).
void RegisterJobWorkflow(platform::temporal::Worker& worker, std::chrono::milliseconds heartbeatTimeout,
                         std::chrono::milliseconds recipeTimeout, metrics::Metrics& metrics,
                         const notify::FirstAttempts* first);

}  // namespace drelk::jobs
