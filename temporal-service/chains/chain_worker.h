// The worker's side of jobs that wait for others: the gate workflow
// (gate_workflow.h) and the activities that carry a run's end to the gates
// and a gate's trigger to a chained run. Each reads what it needs from the
// server when it runs (the jobs' kept settings, as the listing and describe
// read them), so no process holds the graph in memory only.
//
//   TellChainedJobs (a job run's last step): the jobs that wait for the run's
//     job, from the whole listing (one that began after the step asked, shared
//     by the steps that ask at once: shared_graph.h); SignalWithStart of each one's gate with the
//     run's end. The request id is the run's and the gate's, so a repeated
//     attempt is one signal; the gate counts a run once besides.
//   ReadChainLinks: the downstream's `after`, from its schedule ("[]": gone).
//   StartChainedRun: the downstream's run chained-<job>-<n>, with its current
//     recipe path and settings and the triggering runs (run_limits.h:
//     triggered_by; their ids in the run's memo for history). A start told
//     twice starts one run (the id is refused the second time: done); an id
//     a run of other upstream runs has (an earlier gate's) answers "taken". It
//     answers "paused" without starting when the job is paused (the gate
//     keeps the trigger's runs counted), "gone" when the job no longer exists,
//     and, when a run of the job is open, follows the job's `overlap`:
//     allow_all starts at once; skip (or none) answers "skipped"; the others
//     fail the attempt, so that the server retries it until the open runs
//     have ended (the chained run then starts).
//
// Threads: the worker's activity threads, any number at once; RegisterChains
// before the worker starts.
#pragma once

#include <string_view>

#include "platform/temporal/client/client.h"
#include "platform/temporal/worker/worker.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/chains/gate_workflow.h"

namespace drelk::chains {

// StartChainedRun's answers besides a start (and kStartAnswerPaused, kStartAnswerTaken).
inline constexpr std::string_view kChainSkipped = "skipped";
inline constexpr std::string_view kChainGone = "gone";

// Registers the gate workflow and the three activities with `worker`: the
// listing through `jobs`, every other call through `client`; both must
// outlive the worker's threads.
void RegisterChains(platform::temporal::Worker& worker, platform::temporal::Client& client, api::JobActions& jobs);

}  // namespace drelk::chains
