// The workflow-task core: a polled task (history included) in, commands or a
// task failure out, with the replay tests' workflow (one retried activity).
#include <cstddef>
#include <cstdint>

#include "platform/temporal/testing/history_builder.h"
#include "platform/temporal/runtime/workflow_task.h"

namespace tp = platform::temporal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tp::Registry registry = [] {
        tp::Registry r;
        r.RegisterWorkflow("OneActivityWorkflow", tp::testing::OneActivityWorkflow);
        return r;
    }();
    static platform::log::LineSink discard(-1);  // writes fail quietly
    tp::wsv1::PollWorkflowTaskQueueResponse task;
    if (!task.ParseFromArray(data, static_cast<int>(size))) return 0;
    tp::WorkflowTaskEnv env{.taskQueue = "queue", .logger = platform::log::Logger(discard), .reserveEagerSlot = {}};
    (void)tp::ProcessWorkflowTask(task, registry, env);
    return 0;
}
