/*
 * Runs one attempt of a recipe job as a child process and turns its outcome into a session id or a
 * typed error. The worker's closure calls ExecuteDrelkRecipe, which opens the run log and leaves
 * the checks, the start and the sorting of outcomes to executeRecipe; the closure then counts the
 * attempt and asks whether the run was terminated. The error types set on the way are what
 * attemptOutcome reads to pick a metric, so both sides must change together. The activity context
 * is shared throughout: its stop token and deadline end the child, and its stop reason later tells
 * a timeout from a cancellation.
 */
#include "temporal-service/jobs/recipe_activity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "platform/process/environment.h"
#include "platform/process/run.h"
#include "platform/process/trim_space.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/api/job_settings.h"
#include "temporal-service/chains/gate_state.h"
#include "temporal-service/jobs/constants.h"
#include "temporal-service/jobs/run_limits.h"
#include "temporal-service/runlog/capture.h"

namespace drelk::jobs {

namespace tc = platform::temporal;
namespace proc = platform::process;

namespace {

// Unmarks the job on every way out of an attempt, after its last line.
class RunningMark {
public:
    // Keeps a reference to the id, so the string must outlive the mark. With a null tracker both
    // ends do nothing.
    RunningMark(JobTracker* tracker, const std::string& jobID) : tracker_(tracker), jobID_(jobID) {
        if (tracker_) tracker_->markJobAsRunning(jobID_);
    }
    ~RunningMark() {
        if (tracker_) tracker_->markJobAsNotRunning(jobID_);
    }
    // A copy would unmark the job a second time, possibly while the attempt still runs.
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    JobTracker* tracker_;
    const std::string& jobID_;
};

// The two deadlines are on different clock types, so what is carried over is the time left:
// deadline minus now on the context's clock, added to now on the steady clock. A deadline already
// past gives a negative remainder and so a point in the past. The value max() stands for no
// deadline and skips the sum, which could overflow.
proc::Cancellation cancellationOf(const tc::ActivityContext& ctx) {
    proc::Cancellation c{.stop = ctx.StopToken(), .deadline = std::chrono::steady_clock::time_point::max()};
    if (ctx.Deadline() != tc::ActivityContext::Clock::time_point::max()) {
        c.deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         ctx.Deadline() - tc::ActivityContext::Clock::now());
    }
    return c;
}

// A duration as Go prints one ("2h0m0s", "1m30s", "5s", "1.5s", "250ms").
std::string goDuration(std::chrono::milliseconds d) {
    // Works down from whole milliseconds: 90000 gives 30 as seconds and 1 as minutes, hence
    // "1m30s"; 7200000 gives "2h0m0s", as the smaller units are printed even when zero.
    const auto ms = d.count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    std::string secs = fmt::format("{}", ms % 60000 / 1000);
    if (ms % 1000 != 0) {
        // Padding to three digits keeps the place value: 1050 ms gives "050", trimmed to "05",
        // hence "1.05s". The remainder is not zero here, so the loop stops at a digit before the
        // string runs empty.
        std::string frac = fmt::format("{:03}", ms % 1000);
        while (frac.back() == '0') frac.pop_back();
        secs += "." + frac;
    }
    if (ms < 60000) return secs + "s";
    if (ms < 3600000) return fmt::format("{}m{}s", ms / 60000, secs);
    return fmt::format("{}h{}m{}s", ms / 3600000, ms % 3600000 / 60000, secs);
}

// The attempt ran into its deadline: the runner's own clock, or the worker's
// deadline timer that fired the stop token first.
bool pastDeadline(const tc::ActivityContext& ctx, const proc::Outcome& outcome) {
    return outcome.killed == proc::KillCause::Deadline || ctx.WhyStopped() == tc::StopReason::PastDeadline;
}

std::string deadlineMessage(const tc::ActivityContext& ctx) {
    // Without a start time the allowance cannot be worked out, so the message names no length.
    if (ctx.Info().startedTime == tc::ActivityContext::Clock::time_point{}) {
        return "recipe execution failed: killed at its deadline";
    }
    // Rounded, not cut: an allowance that comes out as 89999.6 ms prints as "1m30s", where
    // truncation would print "1m29.999s".
    const auto allowed = std::chrono::round<std::chrono::milliseconds>(ctx.Deadline() - ctx.Info().startedTime);
    return fmt::format("recipe execution failed: killed after {} deadline", goDuration(allowed));
}

// This process's environment less what an executor must not see: the
// credential of the Temporal connection.
std::vector<std::string> executorEnvironment() {
    std::vector<std::string> env = proc::Environ();
    // Works on a local copy, so this process keeps the variable. The "=" in the prefix limits the
    // match to this exact name; a longer name that starts the same way stays in.
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("TEMPORAL_API_KEY="); });
    return env;
}

// The order of the tests decides the metric. The deadline comes before the stop token because the
// worker's deadline timer fires that token too, and a timeout would otherwise count as cancelled.
// A non-zero exit or an oversized output carries no type and falls through to Failed.
metrics::AttemptOutcome attemptOutcome(const tc::ActivityContext& ctx, const platform::Result<std::string>& r) {
    using metrics::AttemptOutcome;
    if (r) return AttemptOutcome::Succeeded;
    if (r.error().type == kDeadlineErrorType || ctx.WhyStopped() == tc::StopReason::PastDeadline) {
        return AttemptOutcome::Timeout;
    }
    // Any other stop lands here, whatever error the attempt ended with: a start failure after a
    // stop request counts as cancelled, not as StartError.
    if (ctx.StopToken().stop_requested()) return AttemptOutcome::Cancelled;
    if (r.error().type == kInvalidRecipeErrorType) return AttemptOutcome::InvalidRecipe;
    if (r.error().type == kExecutionStartErrorType) return AttemptOutcome::StartError;
    return AttemptOutcome::Failed;
}

}  // namespace

platform::Result<void> RecipeFileExists(const std::string& path) {
    struct stat st {};
    // errno is read only after stat has failed. A path through a regular file gives ENOTDIR and so
    // passes; an empty path gives ENOENT and fails.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
    platform::Error e(fmt::format("stat {}: {}", path, std::strerror(ENOENT)), platform::StatusCode::kNotFound);
    e.type = "PathError";
    return platform::fail(std::move(e));
}

namespace {

// The attempt's number in the run's log. The server numbers the attempts of
// one scheduling; a scheduling after the run's first (RescheduledInput) starts
// at 1 again, so its attempts take the numbers after those the log holds of
// the run (each attempt's log is made at its start), never an earlier log's.
std::uint32_t attemptNumber(const tc::ActivityContext& ctx, const std::string& jobID, const RunOutput& output,
                            const std::string& outputInput) {
    // Anything below 1 becomes 1, which also keeps a negative number from wrapping in the cast to
    // unsigned.
    const auto own = static_cast<std::uint32_t>(std::max(ctx.Info().attempt, 1));
    // Attempts of the first scheduling, and those without a store, return here and cost no
    // listing.
    if (output.store == nullptr || !IsRescheduledInput(outputInput)) return own;
    auto kept = output.store->List(jobID, ctx.Info().workflowId);
    if (!kept) {
        ctx.Logger().warn("Run output: the run's earlier attempts could not be listed",
                          {{"jobID", jobID}, {"error", kept.error()}});
        // A failed listing does not fail the attempt: it goes on under the server's number.
        return own;
    }
    std::uint32_t last = 0;
    for (const runlog::AttemptMeta& m : *kept) {
        // The listing is by workflow id, which several runs can share, so other runs' logs are
        // left out of the maximum.
        if (m.key.runId == ctx.Info().runId) last = std::max(last, m.key.attempt);
    }
    // With logs 1 to 3 held and the server at attempt 2, this gives max(2, 4) = 4. With none held,
    // last is 0 and the server's number stands.
    return std::max(own, last + 1);
}

// The job's own output settings (the activity's third input) over the service's.
runlog::AttemptMeta attemptMeta(const tc::ActivityContext& ctx, const std::string& jobID, const RunOutput& output,
                                const std::string& outputInput) {
    runlog::AttemptMeta meta;
    std::uint64_t limit = output.limit;
    if (auto own = ReadRunLimits(outputInput); own) {
        // A negative limit is ignored and the service's stays; zero is a valid setting and is
        // taken as it is.
        if (own->logLimit && *own->logLimit >= 0) limit = static_cast<std::uint64_t>(*own->logLimit);
        if (own->logRetention) {
            // A retention that does not parse leaves both retain fields at their defaults instead
            // of failing the attempt.
            if (auto r = api::ParsedLogRetention(*own->logRetention)) {
                meta.retainRuns = static_cast<std::uint64_t>(r->runs);
                meta.retainSeconds = absl::ToInt64Seconds(r->age);
            }
        }
    }
    // The number is worked out from the logs already in the store, so this has to happen before
    // the Capture for this attempt exists; otherwise the attempt would count its own log.
    meta.key = {jobID, ctx.Info().workflowId, ctx.Info().runId, attemptNumber(ctx, jobID, output, outputInput)};
    meta.start = std::chrono::system_clock::now();
    // The one limit applies to both ends: at 1 MiB, the head and the tail may each take 1 MiB.
    meta.keepHead = limit;
    meta.keepTail = limit;
    meta.process = output.process;
    meta.address = output.address;
    return meta;
}

// What a chained run's executor learns of the runs that triggered it:
// DRELK_TRIGGERED_BY, their workflow ids comma-separated, and each one's
// session id as DRELK_UPSTREAM_<JOB>_SESSION_ID (UpstreamSessionVariable).
void addUpstreamEnvironment(const std::string& outputInput, std::vector<std::string>& env) {
    auto own = ReadRunLimits(outputInput);
    // A run that was not chained, or an input that cannot be read, adds no variable at all, so an
    // executor can tell the two kinds of run apart by presence.
    if (!own || !own->triggeredBy) return;
    std::string ids;
    for (const Upstream& u : *own->triggeredBy) {
        if (!ids.empty()) ids.push_back(',');
        ids += u.workflowId;
    }
    env.push_back("DRELK_TRIGGERED_BY=" + ids);
    for (const Upstream& u : *own->triggeredBy) env.push_back(chains::UpstreamSessionVariable(u.job) + "=" + u.sessionId);
}

// The first step that fails decides the error: existence, location, start, deadline, exit status,
// output size. The first two are marked nonRetryable; the later ones may be tried again. A failure
// before proc::Run returns an outcome leaves the capture unfinished, and the caller closes it.
platform::Result<std::string> executeRecipe(tc::ActivityContext& ctx, JobTracker* tracker, metrics::Metrics& metrics,
                                            const std::string& jobID, const std::string& recipePath,
                                            const access::RecipeDirs& dirs, runlog::Capture& capture,
                                            const std::string& outputInput,
                                            const std::optional<platform::process::ChildUser>& user) {
    const auto& log = ctx.Logger();
    log.info("Executing Drelk recipe", {{"jobID", jobID}, {"recipePath", recipePath}});
    // Set before the checks, so a refused recipe is marked and unmarked as well.
    RunningMark mark(tracker, jobID);

    if (auto exists = RecipeFileExists(recipePath); !exists) {
        platform::Error e(fmt::format("recipe file not found: {}", recipePath), platform::StatusCode::kNotFound);
        e.type = kInvalidRecipeErrorType;
        e.nonRetryable = true;
        // The file-status error travels along as the cause, so the reason from stat is not lost
        // behind the shorter message.
        e.cause = std::make_shared<const platform::Error>(std::move(exists.error()));
        return platform::fail(std::move(e));
    }
    // Checked again now, just before the start: a link swapped since the job
    // was made must not run a file outside the directories. The executor gets
    // the path as resolved here.
    auto resolved = access::CheckRecipePath(recipePath, dirs);
    if (!resolved) {
        platform::Error e(fmt::format("invalid recipe: {}", resolved.error().text()), platform::StatusCode::kInvalidArgument);
        e.type = kInvalidRecipeErrorType;
        e.nonRetryable = true;
        log.error("Recipe refused", {{"jobID", jobID}, {"error", e.text()}});
        return platform::fail(std::move(e));
    }

    proc::Command command{.program = kExecutorProgram, .args = {jobID, resolved->string()}, .env = executorEnvironment(),
                          .searchPath = std::nullopt, .maxOutput = kMaxRecipeOutput, .onOutput = {}, .user = user};
    // Added after the inherited entries, so that the executor sees this id even when the service's
    // own environment holds a DRELK_JOB_ID.
    command.env.push_back("DRELK_JOB_ID=" + jobID);
    addUpstreamEnvironment(outputInput, command.env);
    command.onOutput = capture.Sink();
    // The inner function bounds the ExecutorScope to the child's run, so it has ended before the
    // outcome is sorted. The time left until the deadline is also taken here, right at the start
    // of the child.
    auto outcome = [&] {
        metrics::ExecutorScope running(metrics);
        return proc::Run(command, cancellationOf(ctx));
    }();
    // Done before the outcome is judged, so a failed or killed run gets its real end in the log.
    // The caller's Finish on failure comes later and must not replace it.
    if (outcome) capture.Finish(runlog::EndOf(*outcome, std::chrono::system_clock::now()));
    if (!outcome) {
        platform::Error e = platform::Error::wrap("failed to execute recipe", std::move(outcome.error()));
        e.type = kExecutionStartErrorType;
        return platform::fail(std::move(e));
    }
    // Success is tested first: an executor that finished properly just as the deadline passed
    // keeps its result.
    if (!outcome->Succeeded() && pastDeadline(ctx, *outcome)) {
        platform::Error e(deadlineMessage(ctx));
        e.type = kDeadlineErrorType;
        log.error("Recipe execution failed", {{"jobID", jobID}, {"error", e.text()}, {"stderr", outcome->err}});
        return platform::fail(std::move(e));
    }
    if (!outcome->Succeeded()) {
        log.error("Recipe execution failed", {{"jobID", jobID}, {"stderr", outcome->err}});
        return platform::fail(fmt::format("recipe execution failed: {}", outcome->err));  // the executor's reason: unknown to us
    }
    // Tested after the exit status, so an executor that both overran and failed reports its own
    // failure.
    if (outcome->OutTruncated()) {
        log.error("Recipe output exceeds limit", {{"jobID", jobID}, {"limit", kMaxRecipeOutput}});
        return platform::ResourceExhaustedError(fmt::format("recipe output exceeds {} bytes", kMaxRecipeOutput));
    }
    // Copied into a string of its own because the outcome ends with this function. Only the ends
    // are trimmed; line breaks inside the output stay.
    std::string sessionID(proc::TrimSpace(outcome->out));
    log.info("Recipe executed successfully", {{"jobID", jobID}, {"sessionID", sessionID}});
    return sessionID;
}

}  // namespace

platform::Result<std::string> ExecuteDrelkRecipe(tc::ActivityContext& ctx, JobTracker* tracker,
                                                 metrics::Metrics& metrics, const std::string& jobID,
                                                 const std::string& recipePath, const access::RecipeDirs& dirs,
                                                 const RunOutput& output, const std::string& outputInput,
                                                 const std::optional<platform::process::ChildUser>& user) {
    // Built before the checks, so that a refused attempt has a log to keep its reason in.
    runlog::Capture capture(output.store, attemptMeta(ctx, jobID, output, outputInput), ctx.Logger(), metrics);
    auto result = executeRecipe(ctx, tracker, metrics, jobID, recipePath, dirs, capture, outputInput, user);
    // Refused or not started: the log keeps why (after a run, it has its end).
    if (!result) capture.Finish({.end = std::chrono::system_clock::now(), .failure = result.error().text()});
    return result;
}

void CountTerminatedRun(const tc::ActivityContext& ctx, metrics::Metrics& metrics, const RunEndLookup& runEnd,
                        const std::string& jobID) {
    // The server is asked only when it gave the attempt up; after a cancellation, a worker stop or
    // a normal end no lookup is made.
    if (!runEnd || ctx.WhyStopped() != tc::StopReason::Gone) return;
    auto end = runEnd(ctx.Info());
    if (!end) {
        ctx.Logger().warn("Could not learn how a run given up by the server ended",
                          {{"jobID", jobID}, {"error", end.error().text()}});
        return;
    }
    if (!end->terminated) return;  // the attempt timed out; its run goes on
    ctx.Logger().info("Drelk job run terminated", {{"jobID", jobID}});
    // Counted twice on purpose: once over the whole service and once for the job, the latter with
    // the closing time from the lookup, not the present time.
    metrics.RunFinished(metrics::RunOutcome::Terminated);
    metrics.JobRunFinished(jobID, metrics::RunOutcome::Terminated, end->closedAt);
}

void RegisterRecipeActivity(tc::Worker& worker, JobTracker& tracker, metrics::Metrics& metrics, access::RecipeDirs dirs,
                            RunOutput output, std::optional<platform::process::ChildUser> user, RunEndLookup runEnd) {
    worker.RegisterActivity(
        std::string(kRecipeActivityType),
        [tracker = &tracker, &metrics, dirs = std::move(dirs), output = std::move(output), user = std::move(user),
         runEnd = std::move(runEnd)](tc::ActivityContext& ctx, std::vector<std::string> args) {
            // The arguments are by position: job id, recipe path, output input. The settings live
            // inside the closure, while the tracker and the metrics are only pointed to.
            auto result = ExecuteDrelkRecipe(ctx, tracker, metrics, args[0], args[1], dirs, output, args[2], user);
            // By now the capture and the running mark are gone, and the result is only read, so
            // neither this count nor the lookup after it changes what the server is told.
            metrics.AttemptFinished(attemptOutcome(ctx, result));
            CountTerminatedRun(ctx, metrics, runEnd, args[0]);
            return result;
        },
        3);
}

}  // namespace drelk::jobs
