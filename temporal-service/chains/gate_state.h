// What a downstream job's gate keeps: for each job it waits for, the run that
// finished in the named way since the downstream's own last chained run
// (all of them, once), and when every one has, the chained run to start.
//
//   chains::GateState state;                       // or ReadGateState(carried)
//   auto trigger = chains::Arrive(state, arrival, links);   // links: the downstream's after
//   if (trigger) ... start chained-<job>-<trigger->number> with trigger->runs ...
//
// A run that comes after a trigger counts for the next one, so an upstream
// that finishes while the downstream runs is not lost; one upstream finishing
// twice before the others counts once (its latest run is kept). The same run
// told twice (a retried signal) counts once. The state is written as JSON so
// that the gate carries it across a continue-as-new.
//
// Pure functions; no shared state. Threads: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "temporal-service/api/job_settings.h"

namespace drelk::chains {

// An upstream run's end as its last step tells the gate.
struct Arrival {
    std::string Job{};         // the upstream job
    std::string WorkflowId{};  // its run's workflow id
    bool Succeeded = false;
    std::string SessionId{};   // the run's session id; empty when it failed before one
    friend bool operator==(const Arrival&, const Arrival&) = default;
};

struct GateState {
    std::map<std::string, Arrival> counted{};    // by upstream job: its run that counts for the next trigger
    std::map<std::string, std::string> used{};   // by upstream job: the workflow id the last trigger took
    std::int64_t triggers = 0;                   // chained runs started so far
    friend bool operator==(const GateState&, const GateState&) = default;
};

// The chained run to start: its number (1, 2, ...) and the runs that triggered it, in link order.
struct Trigger {
    std::int64_t number = 0;
    std::vector<Arrival> runs{};
    friend bool operator==(const Trigger&, const Trigger&) = default;
};

// `arrival` into `state` against the downstream's current links; a trigger
// when every link now holds a counting run (the counted runs are then taken).
// An arrival of a job the links do not name, or one that does not count for
// its link's "on", changes nothing.
std::optional<Trigger> Arrive(GateState& state, const Arrival& arrival, const std::vector<api::AfterLink>& links);

// A trigger whose run was not started (its job is paused): its runs count
// again, for the trigger that follows the next counting run, and its number is
// the next one's.
void Hold(GateState& state, Trigger trigger);

// The state as a JSON object, and back; a text that is not one fails (DataLoss).
std::string GateStateJson(const GateState& state);
[[nodiscard]] platform::Result<GateState> ReadGateState(std::string_view json);

// The environment variable that carries an upstream job's session id to the
// downstream executor: DRELK_UPSTREAM_<JOB>_SESSION_ID, where <JOB> is the job
// id with ASCII letters upper-cased, digits kept and every other byte written
// as '_' ("nightly-extract.v2" -> DRELK_UPSTREAM_NIGHTLY_EXTRACT_V2_SESSION_ID).
// Two ids that map to one name share it (the later link's run wins);
// DRELK_TRIGGERED_BY names the runs exactly.
std::string UpstreamSessionVariable(std::string_view job);

}  // namespace drelk::chains
