// Short names for the generated Temporal API, and forward declarations of the
// messages our headers pass through. A header that only passes a message along
// includes this; the file that reads or builds the message includes the
// message's generated header ("temporal/api/<package>/v1/message.pb.h", or
// ".../workflowservice/v1/request_response.pb.h" for requests and responses),
// and only a file that makes calls includes the service (service.h).
#pragma once

namespace temporal::api {
namespace workflowservice::v1 {
class DescribeScheduleResponse;
class DescribeWorkflowExecutionResponse;
class ListSchedulesResponse;
class ListWorkflowExecutionsResponse;
class PollActivityTaskQueueResponse;
class PollWorkflowTaskQueueResponse;
class RecordActivityTaskHeartbeatResponse;
class RequestCancelWorkflowExecutionResponse;
class UpdateScheduleResponse;
}  // namespace workflowservice::v1
namespace common::v1 {
class Memo;
class Payload;
class Payloads;
class WorkflowExecution;
}  // namespace common::v1
namespace schedule::v1 {
class Schedule;
class ScheduleListEntry;
class ScheduleSpec;
}  // namespace schedule::v1
namespace history::v1 {
class History;
class HistoryEvent;
}  // namespace history::v1
namespace command::v1 {
class Command;
class ScheduleActivityTaskCommandAttributes;
class StartChildWorkflowExecutionCommandAttributes;
}  // namespace command::v1
namespace failure::v1 {
class Failure;
}  // namespace failure::v1
namespace enums::v1 {}
namespace taskqueue::v1 {}
}  // namespace temporal::api

namespace platform::temporal {

namespace wsv1 = ::temporal::api::workflowservice::v1;
namespace commonv1 = ::temporal::api::common::v1;
namespace enumsv1 = ::temporal::api::enums::v1;
namespace schedulev1 = ::temporal::api::schedule::v1;
namespace historyv1 = ::temporal::api::history::v1;
namespace commandv1 = ::temporal::api::command::v1;
namespace failurev1 = ::temporal::api::failure::v1;
namespace taskqueuev1 = ::temporal::api::taskqueue::v1;

}  // namespace platform::temporal
