#include "temporal-service/jobs/job_workflow.h"

#include "temporal-service/metrics/metrics.h"
#include "temporal-service/jobs/constants.h"
#include "temporal-service/jobs/run_limits.h"
#include "temporal-service/notify/notify_workflow.h"

namespace drelk::jobs {

namespace tc = platform::temporal;

tc::ActivityOptions RecipeActivityOptions(std::chrono::milliseconds heartbeatTimeout) {
    using namespace std::chrono_literals;
    return tc::ActivityOptions{
        .startToCloseTimeout = 2h,
        .heartbeatTimeout = heartbeatTimeout,
        .retryPolicy = tc::RetryPolicy{.initialInterval = 1s,
                                       .backoffCoefficient = 2.0,
                                       .maximumInterval = 60s,
                                       .maximumAttempts = 3,
                                       .nonRetryableErrorTypes = {"InvalidRecipeError"}},
    };
}

namespace {

// The lines of a run. They live outside the coroutine body: g++ 12 cannot keep
// a braced list of pairs in a coroutine frame.
void logStarted(const tc::WorkflowLogger& log, const std::string& jobID, const std::string& recipePath) {
    log.info("Starting Drelk job workflow", {{"jobID", jobID}, {"recipePath", recipePath}});
}
void logFailed(const tc::WorkflowLogger& log, const std::string& jobID, const platform::Error& error) {
    log.error("Drelk job workflow failed", {{"jobID", jobID}, {"error", error}});
}
void logCompleted(const tc::WorkflowLogger& log, const std::string& jobID, const std::string& sessionID) {
    log.info("Drelk job workflow completed", {{"jobID", jobID}, {"sessionID", sessionID}});
}

void logNotifyNotStarted(const tc::WorkflowLogger& log, const std::string& jobID, const platform::Error& error) {
    log.error("Drelk job notification not started", {{"jobID", jobID}, {"error", error}});
}

// The notification child's inputs for this run's outcome, if its limits ask
// for word of it.
std::optional<std::vector<std::string>> noticeOf(const tc::WorkflowContext& ctx, const std::string& jobID,
                                                 const RunLimits& limits, const platform::Result<std::string>& outcome,
                                                 const tc::ActivityFuture& attempt) {
    if (!limits.notify || limits.notify->empty()) return std::nullopt;
    const tc::WorkflowInfo& info = ctx.Info();
    notify::RunFacts facts{.jobId = jobID,
                           .workflowId = info.workflowId,
                           .runId = info.runId,
                           .startTime = info.startTime,
                           .closeTime = ctx.Now(),
                           .attempts = attempt.Attempt()};
    facts.previous = info.previousFailure          ? notify::Previous::Failed
                     : info.hasLastCompletionResult ? notify::Previous::Completed
                                                    : notify::Previous::Unknown;
    if (outcome) {
        facts.outcome = notify::RunOutcome::Completed;
        facts.sessionId = *outcome;
    } else {
        facts.outcome = tc::IsCanceledError(outcome.error()) ? notify::RunOutcome::Canceled
                        : attempt.TimedOut()                  ? notify::RunOutcome::TimedOut
                                                              : notify::RunOutcome::Failed;
        facts.failure = outcome.error().text();
    }
    const notify::NotifyOn on = notify::NotifyOnOf(limits.notifyOn.value_or("failure")).value_or(notify::NotifyOn::Failure);
    return notify::NotifyInputs(on, *limits.notify, facts);
}

// How a run whose attempt failed ended, for drelk_runs_finished_total: a
// cancel asked for, the attempt's time run out, or a failure.
metrics::RunOutcome runOutcomeOf(const platform::Error& failure, const tc::ActivityFuture& attempt) {
    if (tc::IsCanceledError(failure)) return metrics::RunOutcome::Canceled;
    if (attempt.TimedOut()) return metrics::RunOutcome::TimedOut;
    return metrics::RunOutcome::Failed;
}

tc::ChildWorkflowOptions notifyChildOptions(const tc::WorkflowContext& ctx) {
    return tc::ChildWorkflowOptions{.workflowId = notify::NotifyWorkflowId(ctx.Info().runId),
                                    .parentClose = tc::ParentClose::Abandon};
}

}  // namespace

tc::Workflow<std::string> DrelkJobWorkflow(tc::WorkflowContext& ctx, std::string jobID, std::string recipePath,
                                           std::string runLimits, tc::ActivityOptions defaults,
                                           metrics::Metrics& metrics) {
    auto log = ctx.Logger();
    logStarted(log, jobID, recipePath);
    if (!ctx.IsReplaying()) metrics.RunStarted();
    platform::Result<RunLimits> limits = ReadRunLimits(runLimits);
    platform::Result<tc::ActivityOptions> activityOptions =
        limits ? WithRunLimits(std::move(defaults), *limits) : platform::Result<tc::ActivityOptions>(std::unexpected(limits.error()));
    if (!activityOptions) {
        logFailed(log, jobID, activityOptions.error());
        if (!ctx.IsReplaying()) metrics.RunFinished(metrics::RunOutcome::Failed);
        co_return std::unexpected(activityOptions.error());
    }
    std::vector<std::string> args{jobID, recipePath};
    if (std::string output = RunOutputInput(*limits); !output.empty()) args.push_back(std::move(output));
    tc::ActivityFuture attempt = ctx.ExecuteActivity(kRecipeActivityType, *activityOptions, std::move(args));
    platform::Result<std::string> sessionID = co_await attempt;
    // Word of the outcome goes out through a child that outlives the run; the
    // run waits only for the server to start it, so the child is not lost
    // when the run closes.
    std::optional<std::vector<std::string>> notice = noticeOf(ctx, jobID, *limits, sessionID, attempt);
    if (notice) {
        tc::ChildWorkflowOptions childOptions = notifyChildOptions(ctx);
        platform::Result<std::string> child =
            co_await ctx.StartChildWorkflow(notify::kNotifyWorkflowType, childOptions, std::move(*notice));
        if (!child) logNotifyNotStarted(log, jobID, child.error());
    }
    if (!sessionID) {
        logFailed(log, jobID, sessionID.error());
        if (!ctx.IsReplaying()) metrics.RunFinished(runOutcomeOf(sessionID.error(), attempt));
        co_return std::unexpected(sessionID.error());
    }
    logCompleted(log, jobID, *sessionID);
    if (!ctx.IsReplaying()) metrics.RunFinished(metrics::RunOutcome::Succeeded);
    co_return *sessionID;
}

tc::WorkflowFunction JobWorkflowFunction(tc::ActivityOptions defaults, metrics::Metrics& metrics) {
    return [defaults = std::move(defaults), &metrics](tc::WorkflowContext& ctx, std::vector<std::string> args) {
        return DrelkJobWorkflow(ctx, std::move(args[0]), std::move(args[1]), std::move(args[2]), defaults, metrics);
    };
}

void RegisterJobWorkflow(tc::Worker& worker, std::chrono::milliseconds heartbeatTimeout,
                         std::chrono::milliseconds recipeTimeout, metrics::Metrics& metrics) {
    tc::ActivityOptions recipeOptions = RecipeActivityOptions(heartbeatTimeout);
    recipeOptions.startToCloseTimeout = recipeTimeout;
    worker.RegisterWorkflow(std::string(kJobWorkflowType), JobWorkflowFunction(std::move(recipeOptions), metrics),
                            kJobWorkflowArity);
}

}  // namespace drelk::jobs
