/*
 * Builds a lookup that describes one run on the server and reduces the answer to whether it was
 * terminated and when.
 */
#include "temporal-service/jobs/run_end.h"

#include <google/protobuf/util/time_util.h>

#include "platform/temporal/client/workflows.h"
#include "temporal/api/workflow/v1/message.pb.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::jobs {

namespace tc = platform::temporal;

RunEndLookup RunEndOn(std::shared_ptr<tc::Client> client) {
    return [client = std::move(client)](const tc::ActivityInfo& info) -> platform::Result<RunEnd> {
        auto described = tc::DescribeWorkflow(*client, info.workflowId, info.runId,
                                              tc::Clock::now() + std::chrono::seconds(10));
        // A failed call stays an error, so the caller can tell it from a run that was not
        // terminated.
        if (!described) return platform::fail(std::move(described.error()));
        const auto& execution = described->workflow_execution_info();
        // Every other status, closed or still running, gives the default: terminated false,
        // closedAt at the epoch.
        if (execution.status() != tc::enumsv1::WORKFLOW_EXECUTION_STATUS_TERMINATED) return RunEnd{};
        const auto closed = google::protobuf::util::TimeUtil::TimestampToNanoseconds(execution.close_time());
        return RunEnd{.terminated = true,
                      .closedAt = std::chrono::system_clock::time_point(
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(closed)))};
    };
}

}  // namespace drelk::jobs
