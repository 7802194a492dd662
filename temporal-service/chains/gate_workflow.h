// The gate of a job that waits for others: one workflow per downstream job
// (id `chain-gate-<job>`), started or signalled by the last step of each
// upstream run (SignalWithStart, the signal `upstream-finished` carrying the
// run's end as ArrivalJson writes it). For each signal it reads the
// downstream's current links from its schedule (activity ReadChainLinks,
// answering the `after` list as JSON), keeps the run in its state
// (gate_state.h), and when every link holds a counting run starts the chained
// run (activity StartChainedRun: the job, the run's workflow id and the
// trigger's runs as JSON; it answers that id when it started the run, or
// why not: kStartAnswerPaused keeps the runs counted for the next trigger,
// Hold in gate_state.h; kStartAnswerTaken, the id held by a run an earlier
// gate of the job started, makes it try the next number; "skipped" and "gone"
// drop them). After kGateSignalsPerRun signals, with none left unread, it continues
// as new with its state.
//
// Threads: the worker's workflow-task threads, one task of a run at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/temporal/runtime/workflow.h"
#include "temporal-service/chains/gate_state.h"

namespace drelk::chains {

inline constexpr std::string_view kGateWorkflowType = "DrelkChainGate";
inline constexpr std::string_view kUpstreamFinishedSignal = "upstream-finished";
inline constexpr std::string_view kReadLinksActivity = "ReadChainLinks";
inline constexpr std::string_view kStartChainedActivity = "StartChainedRun";
inline constexpr std::size_t kGateSignalsPerRun = 100;
inline constexpr std::string_view kStartAnswerPaused = "paused";
inline constexpr std::string_view kStartAnswerTaken = "taken";

// The gate's workflow id for a downstream job.
std::string GateWorkflowId(std::string_view job);
// A chained run's workflow id: chained-<job>-<n>, unique per trigger, so that a
// start told twice starts one run.
std::string ChainedWorkflowId(std::string_view job, std::int64_t number);

// An upstream run's end as the signal carries it, and back.
std::string ArrivalJson(const Arrival& arrival);
[[nodiscard]] platform::Result<Arrival> ReadArrival(std::string_view json);
// The runs of a trigger as StartChainedRun is given them: [{"job":..,"workflow_id":..,..}].
std::string TriggerRunsJson(const Trigger& trigger);
// The links as ReadChainLinks answers them: the `after` list's JSON ("[]": none).
[[nodiscard]] platform::Result<std::vector<api::AfterLink>> ReadLinks(std::string_view json);

// The gate of `job`, carrying `state` (GateStateJson; empty for a new gate).
platform::temporal::Workflow<std::string> ChainGateWorkflow(platform::temporal::WorkflowContext& ctx, std::string job,
                                                            std::string state);

}  // namespace drelk::chains
