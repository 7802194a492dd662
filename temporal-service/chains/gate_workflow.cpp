/*
 * Turns upstream run ends into starts of one downstream job's chained runs. The workflow loop
 * takes a signal, decodes it, fetches the links through an activity and passes both to Arrive,
 * which changes the GateState and may yield a trigger; a second activity is then asked to start
 * that trigger's run. The state is a local of the coroutine and leaves it only as JSON, handed to
 * the next run by continue-as-new. The JSON readers wrap their input in a larger document, so that
 * the parsers of gate states and job settings do the checking.
 */
#include "temporal-service/chains/gate_workflow.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "temporal-service/ids/job_ids.h"

namespace drelk::chains {

namespace tc = platform::temporal;
namespace bj = boost::json;

namespace {

// These keys must stay the ones ReadGateState reads: ArrivalJson's text comes back through it in
// ReadArrival.
bj::object arrivalObject(const Arrival& a) {
    return bj::object{{"job", a.Job}, {"workflow_id", a.WorkflowId}, {"succeeded", a.Succeeded}, {"session_id", a.SessionId}};
}

tc::ActivityOptions gateActivityOptions() {
    using namespace std::chrono_literals;
    // Retries wait 1s, 2s, 4s, 8s and 16s, then 30s each time, as the doubled 32s exceeds the cap.
    return tc::ActivityOptions{
        .startToCloseTimeout = 30s,
        .heartbeatTimeout = 10s,  // a process that died with the attempt: retried soon
        .retryPolicy = tc::RetryPolicy{.initialInterval = 1s, .backoffCoefficient = 2.0, .maximumInterval = 30s},
    };
}

// The lines of a gate, outside the coroutine (g++ 12 cannot keep a braced list in its frame).
void logIgnored(const tc::WorkflowLogger& log, const std::string& job, const std::string& why) {
    log.warn("Chain gate ignored a signal", {{"jobID", job}, {"error", why}});
}
void logTriggered(const tc::WorkflowLogger& log, const std::string& job, const std::string& workflowId) {
    log.info("Chain gate started a chained run", {{"jobID", job}, {"workflowID", workflowId}});
}
void logNotStarted(const tc::WorkflowLogger& log, const std::string& job, const std::string& workflowId,
                   const std::string& why) {
    log.warn("Chain gate started no chained run", {{"jobID", job}, {"workflowID", workflowId}, {"reason", why}});
}

// The start waits out the open runs of a job whose overlap asks it to (its
// attempts fail until they have ended): retried without limit, soon.
tc::ActivityOptions startActivityOptions() {
    using namespace std::chrono_literals;
    // The waits grow 1s, 1.5s, 2.25s, 3.375s and then stay at 5s, so a start follows soon after
    // the last open run ends.
    return tc::ActivityOptions{
        .startToCloseTimeout = 30s,
        .heartbeatTimeout = 10s,
        .retryPolicy = tc::RetryPolicy{.initialInterval = 1s, .backoffCoefficient = 1.5, .maximumInterval = 5s},
    };
}

}  // namespace

std::string GateWorkflowId(std::string_view job) { return ChainGateWorkflowId(job); }

// The `drelk::` is needed: unqualified, the name finds this function first and it would call
// itself without end.
std::string ChainedWorkflowId(std::string_view job, std::int64_t number) { return drelk::ChainedWorkflowId(job, number); }

std::string ArrivalJson(const Arrival& arrival) { return bj::serialize(arrivalObject(arrival)); }

platform::Result<Arrival> ReadArrival(std::string_view json) {
    // One counted run in a state reads the same way.
    auto state = ReadGateState(fmt::format(R"({{"counted":[{}],"used":{{}},"triggers":0}})", json));
    // An empty text leaves `"counted":[]`, a state without a run, so a successful parse alone does
    // not prove there is a first element to take.
    if (!state || state->counted.size() != 1) {
        return platform::fail(platform::Error("an upstream run's end is not readable", platform::StatusCode::kInvalidArgument));
    }
    return std::move(state->counted.begin()->second);
}

std::string TriggerRunsJson(const Trigger& trigger) {
    bj::array runs;
    for (const Arrival& a : trigger.runs) runs.push_back(arrivalObject(a));
    return bj::serialize(runs);
}

platform::Result<std::vector<api::AfterLink>> ReadLinks(std::string_view json) {
    auto settings = api::ReadStoredJobSettings(fmt::format(R"({{"after":{}}})", json));
    if (!settings) return platform::fail(std::move(settings.error()));
    return settings->After.value.value_or(std::vector<api::AfterLink>{});
}

tc::Workflow<std::string> ChainGateWorkflow(tc::WorkflowContext& ctx, std::string job, std::string carried) {
    GateState state;
    if (!carried.empty()) {
        // An unreadable state ends the workflow with an error; going on with a blank one would
        // lose the counted runs and begin the numbers again.
        auto read = ReadGateState(carried);
        if (!read) co_return std::unexpected(read.error());
        state = std::move(*read);
    }
    const tc::WorkflowLogger log = ctx.Logger();
    for (std::size_t taken = 0;; ++taken) {
        // Ignored signals count too. Unread signals hold the switch back because the next run is
        // given only the job and the state: with 130 delivered up front, the loop passes 100 and
        // continues as new at 130.
        if (taken >= kGateSignalsPerRun && !ctx.HasUnreadSignal(kUpstreamFinishedSignal)) {
            co_return ctx.ContinueAsNew({job, GateStateJson(state)});
        }
        platform::Result<std::vector<std::string>> signal = co_await ctx.NextSignal(kUpstreamFinishedSignal);
        if (!signal) co_return std::unexpected(signal.error());
        // A signal without input becomes an empty text, which ReadArrival refuses, so a malformed
        // signal is logged and skipped instead of ending the gate.
        auto arrival = ReadArrival(signal->empty() ? std::string() : (*signal)[0]);
        if (!arrival) {
            logIgnored(log, job, arrival.error().text());
            continue;
        }
        // Links are read anew for each readable signal, so an edited `after` list counts from the
        // next arrival on.
        platform::Result<std::string> linksJson = co_await ctx.ExecuteActivity(kReadLinksActivity, gateActivityOptions(), job);
        if (!linksJson) co_return std::unexpected(linksJson.error());
        auto links = ReadLinks(*linksJson);
        if (!links) co_return std::unexpected(links.error());
        std::optional<Trigger> trigger = Arrive(state, *arrival, *links);
        if (!trigger) continue;
        std::string id = ChainedWorkflowId(job, trigger->number);
        platform::Result<std::string> started = co_await ctx.ExecuteActivity(
            kStartChainedActivity, startActivityOptions(), job, id, TriggerRunsJson(*trigger));
        while (started && *started == kStartAnswerTaken) {
            // The state's counter moves along with the trigger, so later triggers go on from
            // there: if chained-load-1 is taken, this trigger becomes 2 and the next one 3.
            trigger->number = ++state.triggers;
            id = ChainedWorkflowId(job, trigger->number);
            started = co_await ctx.ExecuteActivity(kStartChainedActivity, startActivityOptions(), job, id,
                                                   TriggerRunsJson(*trigger));
        }
        if (!started) co_return std::unexpected(started.error());
        if (*started == id) {
            logTriggered(log, job, id);
            continue;
        }
        logNotStarted(log, job, id, *started);
        // Must follow the last use of the trigger, which is moved away here. Any other answer
        // leaves its runs dropped.
        if (*started == kStartAnswerPaused) Hold(state, std::move(*trigger));
    }
}

}  // namespace drelk::chains
