/*
 * Carries the end of an upstream run to the gates of the jobs that wait for it, and starts a
 * chained run when a gate asks. The outcomes a gate has to act on (gone, paused, skipped, taken)
 * are returned as plain texts, while anything that could change on another try fails the attempt.
 * Attempts can repeat because they reuse the same ids: the signal's request id, and the workflow
 * id of the chained run. The listing's graph is the one object the attempts share; the rest is
 * read from the server in each call.
 */
#include "temporal-service/chains/chain_worker.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/temporal/client/schedules.h"
#include "platform/temporal/client/workflows.h"
#include "platform/temporal/runtime/payload.h"
#include "temporal-service/chains/chain_graph.h"
#include "temporal-service/chains/gate_workflow.h"
#include "temporal-service/chains/shared_graph.h"
#include "temporal-service/history/run_history.h"
#include "temporal-service/ids/job_ids.h"
#include "temporal-service/jobs/constants.h"
#include "temporal-service/jobs/run_limits.h"
#include "temporal-service/schedule/schedule_settings.h"
#include "temporal-service/schedule/scheduled_job.h"

namespace drelk::chains {

namespace tc = platform::temporal;
namespace bj = boost::json;

namespace {

// Each call within the attempt's time, and never longer than half a minute.
tc::Deadline callDeadline(const tc::ActivityContext& ctx) {
    // Worked out anew for each call, so a loop over many gates does not share one half minute:
    // with five minutes left a call gets 30 seconds, with ten seconds left it gets ten.
    return std::min(ctx.Deadline(), tc::Clock::now() + std::chrono::seconds(30));
}

// `args` holds four texts in this order: the upstream job, its run's workflow id, the outcome and
// the session id. The answer is the told jobs joined by commas, an empty text when none waits.
platform::Result<std::string> tellChainedJobs(const tc::ActivityContext& ctx, tc::Client& client, SharedGraph& graph,
                                              const std::vector<std::string>& args) {
    // Only the exact text "succeeded" counts as a success; any other outcome is passed on as a
    // failure.
    const Arrival arrival{.Job = args[0], .WorkflowId = args[1], .Succeeded = args[2] == "succeeded", .SessionId = args[3]};
    // A listing that missed a page could miss a job that waits: the attempt fails, and is tried again.
    auto links = graph.Read();
    if (!links) return platform::fail(platform::Error::wrap("the jobs that wait could not be read", std::move(links.error())));
    if (links->incomplete) return platform::fail(fmt::format("the jobs that wait could not be read: {}", *links->incomplete));
    const std::vector<std::string> waiting = WaitingFor(links->graph, arrival.Job);
    // Encoded once, before the loop: each gate gets the same arrival and judges it by its own
    // links.
    const tc::commonv1::Payloads signal = tc::EncodeTexts({ArrivalJson(arrival)});
    for (const std::string& downstream : waiting) {
        // The two input texts are the two arguments that the registered gate workflow takes. They
        // matter only when this call starts the gate; one that already runs just gets the signal.
        const tc::StartWorkflowAction gate{.workflowId = GateWorkflowId(downstream),
                                           .workflowType = std::string(kGateWorkflowType),
                                           .taskQueue = std::string(kTaskQueue),
                                           .input = tc::EncodeTexts({downstream, ""})};
        // One request per upstream run and gate: a repeated attempt is the same signal.
        const std::string requestId = fmt::format("{}/{}", arrival.WorkflowId, gate.workflowId);
        auto told = tc::SignalWithStartWorkflow(client, gate, kUpstreamFinishedSignal, signal, requestId,
                                                callDeadline(ctx));
        // Stops at the first gate that cannot be told. With gates A, B and C and a failure at B,
        // the next attempt tells A again under the same request id, then B and C.
        if (!told) return platform::fail(platform::Error::wrap(fmt::format("the gate of {} was not told", downstream),
                                                               std::move(told.error())));
    }
    if (!waiting.empty()) {
        ctx.Logger().info("Chained jobs told", {{"jobID", arrival.Job}, {"workflowID", arrival.WorkflowId},
                                                {"waiting", fmt::format("{}", fmt::join(waiting, ","))}});
    }
    return fmt::format("{}", fmt::join(waiting, ","));
}

// The described job: its kept definition and whether it is paused; nullopt when it is gone.
struct Downstream {
    // Its definition can be absent, so the callers test it before they read settings from it.
    schedule::ScheduledJob job;
    bool paused = false;
};
// Not found is a success without a value, so that a deleted job becomes an answer to the gate; as
// an error it would be retried for nothing. Other errors, and a schedule that cannot be read as a
// job, fail.
platform::Result<std::optional<Downstream>> describeJob(const tc::ActivityContext& ctx, tc::Client& client,
                                                        const std::string& job) {
    auto described = tc::DescribeSchedule(client, ScheduleId(job), callDeadline(ctx));
    if (!described && described.error().NotFound()) return std::optional<Downstream>{};
    if (!described) return platform::fail(std::move(described.error()));
    auto read = schedule::ReadScheduledJob(*described);
    if (!read) return platform::fail(std::move(read.error()));
    return std::optional<Downstream>(Downstream{.job = std::move(*read), .paused = described->schedule().state().paused()});
}

// A job that is gone, one without a kept definition and one without `after` all give "[]". A job
// that waits for extract's success gives [{"job":"extract","on":"success"}].
platform::Result<std::string> readChainLinks(const tc::ActivityContext& ctx, tc::Client& client, const std::string& job) {
    auto downstream = describeJob(ctx, client, job);
    if (!downstream) return platform::fail(std::move(downstream.error()));
    bj::array links;
    if (*downstream && (*downstream)->job.definition) {
        for (const api::AfterLink& l : (*downstream)->job.definition->Settings.After.value.value_or(std::vector<api::AfterLink>{})) {
            links.push_back(bj::object{{"job", l.Job}, {"on", l.On}});
        }
    }
    return bj::serialize(links);
}

// The job's runs that are open now, but `self` (a start told again).
platform::Result<std::size_t> openRuns(const tc::ActivityContext& ctx, tc::Client& client, const std::string& job,
                                       const std::string& self) {
    const std::string query = fmt::format(R"(ExecutionStatus = "Running" AND {})", history::RunsQuery(job, std::nullopt));
    auto page = tc::ListWorkflowsPage(client, query, 100, "", callDeadline(ctx));
    if (!page) return platform::fail(std::move(page.error()));
    // `self` is left out because an earlier attempt may have started that run and lost the answer.
    // Counted, it would make the retry say "skipped" about the run it had started itself.
    // RunKindOf then drops the executions that it does not recognise as runs of this job.
    return static_cast<std::size_t>(std::count_if(page->executions().begin(), page->executions().end(), [&](const auto& run) {
        return run.execution().workflow_id() != self && history::RunKindOf(job, run).has_value();
    }));
}

// Wraps the array in an object, so [..] becomes {"triggered_by":[..]} and the run limits' own
// reader checks it; the chained run gets its upstream runs in that same form. The doubled braces
// are fmt's escapes for single ones.
platform::Result<std::vector<jobs::Upstream>> readRuns(std::string_view json) {
    auto limits = jobs::ReadRunLimits(fmt::format(R"({{"triggered_by":{}}})", json));
    if (!limits) return platform::fail(std::move(limits.error()));
    return std::move(*limits->triggeredBy);
}

// `args` holds the job, the workflow id for the new run and the triggering runs as JSON. The
// checks go from gone to paused to overlap, and nothing is started until all have passed.
platform::Result<std::string> startChainedRun(const tc::ActivityContext& ctx, tc::Client& client,
                                              const std::vector<std::string>& args) {
    const std::string& job = args[0];
    const std::string& id = args[1];
    auto runs = readRuns(args[2]);
    if (!runs) return platform::fail(std::move(runs.error()));
    auto downstream = describeJob(ctx, client, job);
    if (!downstream) return platform::fail(std::move(downstream.error()));
    // This has to come before the paused test, which reads the described job.
    if (!*downstream) return std::string(kChainGone);
    if ((*downstream)->paused) return std::string(kStartAnswerPaused);
    const schedule::ScheduledJob& scheduled = (*downstream)->job;
    // Without a kept definition the default settings apply, and so the overlap below becomes
    // "skip".
    const api::JobSettings settings = scheduled.definition ? scheduled.definition->Settings : api::JobSettings{};
    if (scheduled.RecipePath().empty()) return platform::fail("the job keeps no recipe path");
    const std::string overlap = settings.Overlap.value.value_or("skip");
    // With allow_all open runs do not matter, so the listing call is saved.
    if (overlap != "allow_all") {
        auto open = openRuns(ctx, client, job, id);
        if (!open) return platform::fail(std::move(open.error()));
        // With two runs open, skip ends the matter with an answer, while any other overlap fails
        // on the next line, and the retry looks again.
        if (*open > 0 && overlap == "skip") return std::string(kChainSkipped);
        if (*open > 0) return platform::fail(fmt::format("{} run(s) of {} still open (overlap {})", *open, job, overlap));
    }
    jobs::RunLimits limits = schedule::RunLimitsOf(settings);
    // `runs` is moved from here on; the loop below must read the upstream runs from `limits`.
    limits.triggeredBy = std::move(*runs);
    // Kept in link order and used twice: joined as the memo of the new run, and compared with the
    // memo of a run that already has the id.
    std::vector<std::string> ids;
    for (const jobs::Upstream& u : *limits.triggeredBy) ids.push_back(u.workflowId);
    // The input has three payloads in a fixed order: the job, its recipe path and, appended after
    // these two, the run limits as a JSON object.
    tc::StartWorkflowAction action{.workflowId = id,
                                   .workflowType = std::string(kJobWorkflowType),
                                   .taskQueue = std::string(kTaskQueue),
                                   .input = tc::EncodeTexts({job, scheduled.RecipePath()})};
    *action.input.add_payloads() = tc::EncodeJsonObject(jobs::RunLimitsJson(limits));
    (*action.memo.mutable_fields())[std::string(history::kTriggeredByMemoKey)] = tc::EncodeText(fmt::format("{}", fmt::join(ids, ",")));
    auto started = tc::StartWorkflowUnderNewId(client, action, callDeadline(ctx));
    if (!started && started.error().AlreadyExists()) {
        // Refused as taken: by an earlier attempt of this start (the same
        // runs), or by a gate before this one (the job made again under its
        // id): then the gate takes the next number.
        auto taken = tc::DescribeWorkflow(client, id, "", callDeadline(ctx));
        if (!taken) return platform::fail(std::move(taken.error()));
        // The memo tells the two cases apart. If the run under this id was triggered by a1 and b1
        // and so is this start, an earlier attempt did the work and the id is returned as after a
        // fresh start. If its memo names a0 and b0, the answer is "taken".
        if (history::TriggeredByOf(taken->workflow_execution_info().memo()) != ids) return std::string(kStartAnswerTaken);
    } else if (!started) {
        return platform::fail(std::move(started.error()));
    }
    ctx.Logger().info("Chained run started", {{"jobID", job}, {"workflowID", id}});
    return id;
}

}  // namespace

// The handlers keep a reference to `client`, and the shared graph is built on `jobs`; both are
// used long after this function has returned.
void RegisterChains(tc::Worker& worker, tc::Client& client, api::JobActions& jobs) {
    worker.RegisterWorkflow(
        std::string(kGateWorkflowType),
        [](tc::WorkflowContext& ctx, std::vector<std::string> args) {
            return ChainGateWorkflow(ctx, std::move(args[0]), std::move(args[1]));
        },
        2);
    // One graph for all attempts of the trigger activity, so that those running at once can share
    // a listing. The handler's copy of the pointer keeps it alive once this function ends.
    auto graph = std::make_shared<SharedGraph>(jobs);
    worker.RegisterActivity(
        std::string(kChainTriggerActivityType),
        [&client, graph](tc::ActivityContext& ctx, std::vector<std::string> args) {
            return tellChainedJobs(ctx, client, *graph, args);
        },
        4);
    worker.RegisterActivity(
        std::string(kReadLinksActivity),
        [&client](tc::ActivityContext& ctx, std::vector<std::string> args) { return readChainLinks(ctx, client, args[0]); }, 1);
    worker.RegisterActivity(
        std::string(kStartChainedActivity),
        [&client](tc::ActivityContext& ctx, std::vector<std::string> args) { return startChainedRun(ctx, client, args); }, 3);
}

}  // namespace drelk::chains
