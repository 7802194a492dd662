#include "temporal-service/jobs/recipe_activity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/process/environment.h"
#include "platform/process/run.h"
#include "platform/process/trim_space.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/service/constants.h"

namespace drelk::jobs {

namespace tc = platform::temporal;
namespace proc = platform::process;

namespace {

// Unmarks the job on every way out of an attempt, after its last line.
class RunningMark {
public:
    RunningMark(JobTracker* tracker, const std::string& jobID) : tracker_(tracker), jobID_(jobID) {
        if (tracker_) tracker_->markJobAsRunning(jobID_);
    }
    ~RunningMark() {
        if (tracker_) tracker_->markJobAsNotRunning(jobID_);
    }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    JobTracker* tracker_;
    const std::string& jobID_;
};

proc::Cancellation cancellationOf(const tc::ActivityContext& ctx) {
    proc::Cancellation c{.stop = ctx.StopToken(), .deadline = std::chrono::steady_clock::time_point::max()};
    if (ctx.Deadline() != tc::ActivityContext::Clock::time_point::max()) {
        c.deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         ctx.Deadline() - tc::ActivityContext::Clock::now());
    }
    return c;
}

metrics::AttemptOutcome attemptOutcome(const tc::ActivityContext& ctx, const platform::Result<std::string>& r) {
    using metrics::AttemptOutcome;
    if (r) return AttemptOutcome::Succeeded;
    if (ctx.StopToken().stop_requested()) return AttemptOutcome::Cancelled;
    if (r.error().type == kInvalidRecipeErrorType) return AttemptOutcome::InvalidRecipe;
    if (r.error().type == kExecutionStartErrorType) return AttemptOutcome::StartError;
    return AttemptOutcome::Failed;
}

}  // namespace

std::optional<platform::Error> RecipeFileMissing(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    platform::Error e(fmt::format("stat {}: {}", path, std::strerror(ENOENT)));
    e.type = "PathError";
    return e;
}

platform::Result<std::string> ExecuteDrelkRecipe(tc::ActivityContext& ctx, TrackerSource tracker,
                                                 const std::string& jobID, const std::string& recipePath) {
    const auto& log = ctx.Logger();
    log.info("Executing Drelk recipe", {{"jobID", jobID}, {"recipePath", recipePath}});
    RunningMark mark(tracker(), jobID);

    if (auto missing = RecipeFileMissing(recipePath)) {
        platform::Error e(fmt::format("recipe file not found: {}", recipePath));
        e.type = kInvalidRecipeErrorType;
        e.nonRetryable = true;
        e.cause = std::make_shared<const platform::Error>(std::move(*missing));
        return platform::fail(std::move(e));
    }

    proc::Command command{.program = kExecutorProgram, .args = {jobID, recipePath}, .env = proc::Environ(),
                          .searchPath = std::nullopt, .maxOutput = kMaxRecipeOutput};
    command.env.push_back("DRELK_JOB_ID=" + jobID);
    auto outcome = [&] {
        metrics::ExecutorScope running;
        return proc::Run(command, cancellationOf(ctx));
    }();
    if (!outcome) {
        platform::Error e = platform::Error::wrap("failed to execute recipe", std::move(outcome.error()));
        e.type = kExecutionStartErrorType;
        return platform::fail(std::move(e));
    }
    if (!outcome->Succeeded()) {
        log.error("Recipe execution failed", {{"jobID", jobID}, {"stderr", outcome->err}});
        return platform::fail(fmt::format("recipe execution failed: {}", outcome->err));
    }
    if (outcome->OutTruncated()) {
        log.error("Recipe output exceeds limit", {{"jobID", jobID}, {"limit", kMaxRecipeOutput}});
        return platform::fail(fmt::format("recipe output exceeds {} bytes", kMaxRecipeOutput));
    }
    std::string sessionID(proc::TrimSpace(outcome->out));
    log.info("Recipe executed successfully", {{"jobID", jobID}, {"sessionID", sessionID}});
    return sessionID;
}

void RegisterRecipeActivity(tc::Worker& worker, TrackerSource tracker) {
    worker.RegisterActivity(
        std::string(kRecipeActivityType),
        [tracker](tc::ActivityContext& ctx, std::vector<std::string> args) {
            auto result = ExecuteDrelkRecipe(ctx, tracker, args[0], args[1]);
            metrics::Global().AttemptFinished(attemptOutcome(ctx, result));
            return result;
        },
        2);
}

}  // namespace drelk::jobs
