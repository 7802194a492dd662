// Short names for the generated Temporal API types used by this layer.
#pragma once

#include "temporal/api/workflowservice/v1/service.grpc.pb.h"

namespace platform::temporal {

namespace wsv1 = ::temporal::api::workflowservice::v1;
namespace commonv1 = ::temporal::api::common::v1;
namespace enumsv1 = ::temporal::api::enums::v1;
namespace schedulev1 = ::temporal::api::schedule::v1;
namespace historyv1 = ::temporal::api::history::v1;
namespace commandv1 = ::temporal::api::command::v1;
namespace failurev1 = ::temporal::api::failure::v1;
namespace taskqueuev1 = ::temporal::api::taskqueue::v1;

// Calls go through the generated interface, so any implementation of it can
// stand behind a Client.
using Stub = wsv1::WorkflowService::StubInterface;

}  // namespace platform::temporal
