// The workflow-task core: a polled task (history included) in, commands or a
// task failure out, with a workflow shaped like the service's job workflow.
#include <cstddef>
#include <cstdint>

#include "platform/temporal/workflow_task.h"

namespace tp = platform::temporal;
using namespace std::chrono_literals;

namespace {

tp::Workflow<std::string> JobWorkflow(tp::WorkflowContext& ctx, std::string jobID, std::string recipePath) {
    tp::ActivityOptions options{.startToCloseTimeout = 2h,
                                .retryPolicy = tp::RetryPolicy{.initialInterval = 1s,
                                                               .backoffCoefficient = 2.0,
                                                               .maximumInterval = 60s,
                                                               .maximumAttempts = 3,
                                                               .nonRetryableErrorTypes = {"InvalidRecipeError"}}};
    platform::Result<std::string> r = co_await ctx.ExecuteActivity("RunRecipe", options, jobID, recipePath);
    if (!r) co_return std::unexpected(r.error());
    co_return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tp::Registry registry = [] {
        tp::Registry r;
        r.RegisterWorkflow("JobWorkflow", JobWorkflow);
        return r;
    }();
    static platform::log::LineSink discard(-1);  // writes fail quietly
    tp::wsv1::PollWorkflowTaskQueueResponse task;
    if (!task.ParseFromArray(data, static_cast<int>(size))) return 0;
    tp::WorkflowTaskEnv env{.taskQueue = "queue", .logger = platform::log::Logger(discard), .reserveEagerSlot = {}};
    (void)tp::ProcessWorkflowTask(task, registry, env);
    return 0;
}
