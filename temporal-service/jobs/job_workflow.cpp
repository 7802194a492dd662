#include "temporal-service/jobs/job_workflow.h"

#include "temporal-service/metrics/metrics.h"
#include "temporal-service/jobs/constants.h"
#include "temporal-service/jobs/run_limits.h"
#include "temporal-service/notify/notify_workflow.h"

namespace drelk::jobs {

namespace tc = platform::temporal;

// The defaults before any run limits: at most three attempts of up to 2 hours each, with waits of
// 1 s and then 2 s between them. With three attempts the 60 s ceiling is not reached; it matters
// once more are allowed. An InvalidRecipeError ends the activity at once, since the same recipe
// would fail again.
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

void logChainNotTold(const tc::WorkflowLogger& log, const std::string& jobID, const platform::Error& error) {
    log.error("Drelk job chain trigger failed", {{"jobID", jobID}, {"error", error}});
}

// The trigger step's options: it is retried through outages (no attempt
// limit), so that a run's end is never lost to the jobs that wait for it; an
// attempt whose process died is retried after the heartbeat timeout.
tc::ActivityOptions chainTriggerOptions() {
    using namespace std::chrono_literals;
    return tc::ActivityOptions{
        .startToCloseTimeout = 60s,
        .heartbeatTimeout = 10s,
        .retryPolicy = tc::RetryPolicy{.initialInterval = 1s, .backoffCoefficient = 2.0, .maximumInterval = 10s},
    };
}

std::vector<std::string> chainTriggerInputs(const tc::WorkflowContext& ctx, const std::string& jobID,
                                            const platform::Result<std::string>& outcome) {
    return {jobID, ctx.Info().workflowId, outcome ? "succeeded" : "failed", outcome ? *outcome : std::string()};
}

void logNotifyNotStarted(const tc::WorkflowLogger& log, const std::string& jobID, const platform::Error& error) {
    log.error("Drelk job notification not started", {{"jobID", jobID}, {"error", error}});
}

// The notification child's inputs for this run's outcome, if its limits ask
// for word of it.
std::optional<std::vector<std::string>> noticeOf(const tc::WorkflowContext& ctx, const std::string& jobID,
                                                 const RunLimits& limits, const platform::Result<std::string>& outcome,
                                                 const tc::ActivityFuture& attempt) {
    // An unset list and an empty one both mean that no child is started.
    if (!limits.notify || limits.notify->empty()) return std::nullopt;
    const tc::WorkflowInfo& info = ctx.Info();
    // The run has not closed yet, so its close time is the workflow's own clock at this point.
    // Unlike the system clock, that clock gives the same value on replay, and so the child gets
    // the same inputs.
    notify::RunFacts facts{.jobId = jobID,
                           .workflowId = info.workflowId,
                           .runId = info.runId,
                           .startTime = info.startTime,
                           .closeTime = ctx.Now(),
                           .attempts = attempt.Attempt()};
    // The failure is looked at first because both can be set: after one completed and one failed
    // run, the server still hands on the older completion result.
    facts.previous = info.previousFailure          ? notify::Previous::Failed
                     : info.hasLastCompletionResult ? notify::Previous::Completed
                                                    : notify::Previous::Unknown;
    if (outcome) {
        facts.outcome = notify::RunOutcome::Completed;
        facts.sessionId = *outcome;
    } else {
        // Cancellation is tested before the timeout, so a canceled run is reported as canceled
        // even if the attempt also counts as timed out.
        facts.outcome = tc::IsCanceledError(outcome.error()) ? notify::RunOutcome::Canceled
                        : attempt.TimedOut()                  ? notify::RunOutcome::TimedOut
                                                              : notify::RunOutcome::Failed;
        facts.failure = outcome.error().text();
    }
    // Both a missing word and one that NotifyOnOf does not know fall back to notifying on failure.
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

// A run's start and end, counted by the process that runs the task (not on replay).
void countStarted(const tc::WorkflowContext& ctx, metrics::Metrics& metrics, const std::string& jobID) {
    if (ctx.IsReplaying()) return;
    metrics.RunStarted();
    metrics.JobRunStarted(jobID, ctx.Info().startTime);
}
void countFinished(const tc::WorkflowContext& ctx, metrics::Metrics& metrics, const std::string& jobID,
                   metrics::RunOutcome outcome) {
    if (ctx.IsReplaying()) return;
    metrics.RunFinished(outcome);
    metrics.JobRunFinished(jobID, outcome, ctx.Now());
}

tc::ChildWorkflowOptions notifyChildOptions(const tc::WorkflowContext& ctx, std::string_view type = {}) {
    return tc::ChildWorkflowOptions{.workflowId = notify::NotifyWorkflowId(notify::NoticeKey(ctx.Info().runId, type)),
                                    .parentClose = tc::ParentClose::Abandon};
}

// The targets of the outcome's notice (NotifyInputs) that the run's own
// first attempts leave to the child. Made once, in the task that reaches the
// outcome; a run whose outcome task came before delivery in the run (no
// patch marker there) leaves every target to the child, as it did.
std::vector<std::string> deliverFirst(tc::WorkflowContext& ctx, const notify::FirstAttempts* first,
                                      const std::vector<std::string>& notice) {
    std::vector<std::string> targets = notify::TargetNames(notice[1]);
    if (first == nullptr || !ctx.Patched(notify::kDeliverInRunPatch)) return targets;
    const std::string noticeKey = notify::NoticeKey(ctx.Info().runId, {});
    platform::Result<std::string> done = ctx.SideEffect(notify::kDeliverActivityType, [&]() -> platform::Result<std::string> {
        return (*first)(notice[0], targets, noticeKey);
    });
    return notify::NotDone(targets, done.value_or("{}"));
}

// The moments a run watches for, read from its limits.
struct Watch {
    std::optional<std::chrono::milliseconds> lateAfter{};
    std::optional<std::chrono::milliseconds> slowAfter{};
};

platform::Result<Watch> watchOf(const RunLimits& limits) {
    auto late = LimitDuration("late_after", limits.lateAfter);
    if (!late) return platform::fail(std::move(late.error()));
    auto slow = LimitDuration("slow_after", limits.slowAfter);
    if (!slow) return platform::fail(std::move(slow.error()));
    return Watch{.lateAfter = *late, .slowAfter = *slow};
}

// The notification child's inputs for run.late or run.slow.
std::vector<std::string> momentOf(const tc::WorkflowContext& ctx, const std::string& jobID,
                                                 const RunLimits& limits, std::string_view type) {
    const tc::WorkflowInfo& info = ctx.Info();
    notify::RunFacts facts{.jobId = jobID,
                           .workflowId = info.workflowId,
                           .runId = info.runId,
                           .startTime = info.startTime,
                           .closeTime = ctx.Now(),
                           .scheduledTime = info.scheduledStartTime};
    return notify::MomentInputs(type, limits.notify.value_or(std::vector<std::string>{}), facts);
}

void logMoment(const tc::WorkflowLogger& log, const std::string& jobID, std::string_view type) {
    log.warn(type == notify::kRunLate ? "Drelk job run is late" : "Drelk job run is slow",
             {{"jobID", jobID}, {"event", std::string(type)}});
}

// The time a schedule-to-start time-out must leave the first attempt, so that
// it ends when the run is late: none when the run has no nominal time or no
// late_after; zero or less when the run is late already.
std::optional<std::chrono::milliseconds> timeToLate(const tc::WorkflowContext& ctx, const Watch& watch) {
    const auto& nominal = ctx.Info().scheduledStartTime;
    if (!watch.lateAfter || !nominal) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*nominal + *watch.lateAfter - ctx.Now());
}

// The slow timer's delay: slow_after past the run's start.
std::optional<std::chrono::milliseconds> timeToSlow(const tc::WorkflowContext& ctx, const Watch& watch) {
    if (!watch.slowAfter) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Info().startTime + *watch.slowAfter - ctx.Now());
}

}  // namespace

// A run without late_after and slow_after schedules its activity and waits:
// its history is that of a plain activity. late_after costs an on-time run
// nothing: the first attempt is scheduled with a schedule-to-start time-out
// at the run's late moment, which the server carries (a run whose worker died
// is noticed by whichever worker takes the next task); when it ends the
// activity before any attempt started, the run is late and the activity is
// scheduled again without it. slow_after is a timer beside the activity,
// started with it and cancelled with the run's last commands. Each moment is
// sent once, by a child of its own (NoticeKey).
tc::Workflow<std::string> DrelkJobWorkflow(tc::WorkflowContext& ctx, std::string jobID, std::string recipePath,
                                           std::string runLimits, tc::ActivityOptions defaults,
                                           metrics::Metrics& metrics, const notify::FirstAttempts* first) {
    auto log = ctx.Logger();
    logStarted(log, jobID, recipePath);
    countStarted(ctx, metrics, jobID);
    platform::Result<RunLimits> limits = ReadRunLimits(runLimits);
    platform::Result<tc::ActivityOptions> activityOptions =
        limits ? WithRunLimits(std::move(defaults), *limits) : platform::Result<tc::ActivityOptions>(std::unexpected(limits.error()));
    platform::Result<Watch> watch = activityOptions ? watchOf(*limits) : platform::Result<Watch>(std::unexpected(activityOptions.error()));
    if (!watch) {
        logFailed(log, jobID, watch.error());
        countFinished(ctx, metrics, jobID, metrics::RunOutcome::Failed);
        co_return std::unexpected(watch.error());
    }
    std::vector<tc::ChildStartFuture> moments;
    const auto sendMoment = [&](std::string_view type) {
        logMoment(log, jobID, type);
        if (!ctx.IsReplaying()) metrics.RunMoment(type == notify::kRunLate);
        moments.push_back(ctx.StartChildWorkflow(notify::kNotifyWorkflowType, notifyChildOptions(ctx, type), momentOf(ctx, jobID, *limits, type)));
    };
    tc::ActivityOptions firstOptions = *activityOptions;
    const std::optional<std::chrono::milliseconds> lateIn = timeToLate(ctx, *watch);
    bool late = false;
    if (lateIn && lateIn->count() <= 0) {
        late = true;
        sendMoment(notify::kRunLate);
    } else if (lateIn) {
        firstOptions.scheduleToStartTimeout = std::max(*lateIn, std::chrono::milliseconds(1000));
    }
    std::vector<std::string> args{jobID, recipePath};
    if (std::string output = RunOutputInput(*limits); !output.empty()) args.push_back(std::move(output));
    tc::ActivityFuture attempt = ctx.ExecuteActivity(kRecipeActivityType, firstOptions, args);
    const std::optional<std::chrono::milliseconds> slowIn = timeToSlow(ctx, *watch);
    std::optional<tc::TimerFuture> slowTimer;
    if (slowIn) slowTimer.emplace(ctx.StartTimer(*slowIn));
    platform::Result<std::string> sessionID = platform::InternalError("not run");  // the loop below sets it
    bool slow = false;
    for (;;) {
        if (slowTimer && !slowTimer->Ready()) co_await tc::FirstOf(attempt, *slowTimer);
        // Fired: in a task before the attempt's end, in the same one (a busy
        // worker), or at once (the first task came past slow_after); the run
        // was open then each time, so it is slow.
        if (slowTimer && slowTimer->Fired() && !slow) {
            slow = true;
            sendMoment(notify::kRunSlow);
        }
        sessionID = co_await attempt;
        // A schedule-to-start time-out only ever ends the first scheduling:
        // before any attempt it is lateness; after one (a retry that waited
        // too long in the queue) it is not, and the recipe is scheduled again.
        if (sessionID || !attempt.TimedOutWaiting() || firstOptions.scheduleToStartTimeout.count() == 0) break;
        if (!late && attempt.NoAttemptStarted()) {
            late = true;
            sendMoment(notify::kRunLate);
        }
        firstOptions.scheduleToStartTimeout = std::chrono::milliseconds::zero();
        // Its attempts are numbered from 1 again; the input tells the activity
        // to name their logs after the earlier ones. (Replay matches an
        // activity by id and type, so runs scheduled with the older input
        // still replay.)
        if (args.size() == 2) args.emplace_back();
        args[2] = RescheduledInput(*limits);
        attempt = ctx.ExecuteActivity(kRecipeActivityType, *activityOptions, args);
    }
    if (slowTimer) slowTimer->Cancel();
    // Word of the outcome: first attempts made here, and what they leave goes
    // out through a child that outlives the run; the run waits only for the
    // server to start it, so the child is not lost when the run closes.
    std::optional<std::vector<std::string>> notice = noticeOf(ctx, jobID, *limits, sessionID, attempt);
    if (notice) {
        std::vector<std::string> rest = deliverFirst(ctx, first, *notice);
        if (!rest.empty()) {
            (*notice)[1] = notify::TargetNamesJson(rest);
            tc::ChildWorkflowOptions childOptions = notifyChildOptions(ctx);
            moments.push_back(ctx.StartChildWorkflow(notify::kNotifyWorkflowType, childOptions, std::move(*notice)));
        }
    }
    for (tc::ChildStartFuture& child : moments) {
        platform::Result<std::string> started = co_await child;
        if (!started) logNotifyNotStarted(log, jobID, started.error());
    }
    if (!sessionID) {
        logFailed(log, jobID, sessionID.error());
        countFinished(ctx, metrics, jobID, runOutcomeOf(sessionID.error(), attempt));
    } else {
        logCompleted(log, jobID, *sessionID);
        countFinished(ctx, metrics, jobID, metrics::RunOutcome::Succeeded);
    }
    // The last step: the gates of the jobs that wait for this one hear how it
    // ended, as part of this run (a crash before it is answered repeats it;
    // the gate counts a run once). A run canceled on purpose tells none.
    if (Chains(*limits) && (sessionID || !tc::IsCanceledError(sessionID.error()))) {
        platform::Result<std::string> told =
            co_await ctx.ExecuteActivity(kChainTriggerActivityType, chainTriggerOptions(), chainTriggerInputs(ctx, jobID, sessionID));
        if (!told) logChainNotTold(log, jobID, told.error());
    }
    if (!sessionID) co_return std::unexpected(sessionID.error());
    co_return *sessionID;
}

tc::WorkflowFunction JobWorkflowFunction(tc::ActivityOptions defaults, metrics::Metrics& metrics,
                                         const notify::FirstAttempts* first) {
    return [defaults = std::move(defaults), &metrics, first](tc::WorkflowContext& ctx, std::vector<std::string> args) {
        return DrelkJobWorkflow(ctx, std::move(args[0]), std::move(args[1]), std::move(args[2]), defaults, metrics, first);
    };
}

void RegisterJobWorkflow(tc::Worker& worker, std::chrono::milliseconds heartbeatTimeout,
                         std::chrono::milliseconds recipeTimeout, metrics::Metrics& metrics,
                         const notify::FirstAttempts* first) {
    tc::ActivityOptions recipeOptions = RecipeActivityOptions(heartbeatTimeout);
    recipeOptions.startToCloseTimeout = recipeTimeout;
    worker.RegisterWorkflow(std::string(kJobWorkflowType), JobWorkflowFunction(std::move(recipeOptions), metrics, first),
                            kJobWorkflowArity);
}

}  // namespace drelk::jobs
