#include "temporal-service/jobs/job_workflow.h"

#include <cstdlib>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "platform/log/log.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/jobs/constants.h"
#include "temporal-service/jobs/run_limits.h"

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

// The activity's options for one run: `defaults` under the run's own limits.
platform::Result<tc::ActivityOptions> runOptions(const std::string& runLimits, tc::ActivityOptions defaults) {
    auto limits = ReadRunLimits(runLimits);
    if (!limits) return platform::fail(std::move(limits.error()));
    return WithRunLimits(std::move(defaults), *limits);
}

}  // namespace

tc::Workflow<std::string> DrelkJobWorkflow(tc::WorkflowContext& ctx, std::string jobID, std::string recipePath,
                                           std::string runLimits, tc::ActivityOptions defaults) {
    auto log = ctx.Logger();
    logStarted(log, jobID, recipePath);
    if (!ctx.IsReplaying()) metrics::Global().RunStarted();
    platform::Result<tc::ActivityOptions> activityOptions = runOptions(runLimits, std::move(defaults));
    if (!activityOptions) {
        logFailed(log, jobID, activityOptions.error());
        if (!ctx.IsReplaying()) metrics::Global().RunFinished(false);
        co_return std::unexpected(activityOptions.error());
    }
    std::vector<std::string> args{jobID, recipePath};
    platform::Result<std::string> sessionID =
        co_await ctx.ExecuteActivity(kRecipeActivityType, *activityOptions, std::move(args));
    if (!sessionID) {
        logFailed(log, jobID, sessionID.error());
        if (!ctx.IsReplaying()) metrics::Global().RunFinished(false);
        co_return std::unexpected(sessionID.error());
    }
    logCompleted(log, jobID, *sessionID);
    if (!ctx.IsReplaying()) metrics::Global().RunFinished(true);
    co_return *sessionID;
}

std::chrono::milliseconds RecipeTimeoutSetting() {
    const char* text = std::getenv("DRELK_RECIPE_TIMEOUT");
    if (text == nullptr || *text == '\0') return RecipeActivityOptions().startToCloseTimeout;
    absl::Duration d;
    if (!absl::ParseDuration(text, &d) || d < absl::Milliseconds(1)) {
        platform::log::processLog().fatal(
            fmt::format("Invalid DRELK_RECIPE_TIMEOUT: {:?} is not a positive duration such as 2h", text));
    }
    return std::chrono::milliseconds(absl::ToInt64Milliseconds(d));
}

tc::WorkflowFunction JobWorkflowFunction(tc::ActivityOptions defaults) {
    return [defaults = std::move(defaults)](tc::WorkflowContext& ctx, std::vector<std::string> args) {
        return DrelkJobWorkflow(ctx, std::move(args[0]), std::move(args[1]), std::move(args[2]), defaults);
    };
}

void RegisterJobWorkflow(tc::Worker& worker, std::chrono::milliseconds heartbeatTimeout) {
    tc::ActivityOptions recipeOptions = RecipeActivityOptions(heartbeatTimeout);
    recipeOptions.startToCloseTimeout = RecipeTimeoutSetting();
    worker.RegisterWorkflow(std::string(kJobWorkflowType), JobWorkflowFunction(std::move(recipeOptions)),
                            kJobWorkflowArity);
}

}  // namespace drelk::jobs
