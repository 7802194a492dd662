// The generated workflow service stub, for the files that make calls (through
// Client::Call, client/call.h). Parsing it costs seconds of compile time per
// file: everything else names the API through api.h.
#pragma once

#include "platform/temporal/proto/api.h"
#include "temporal/api/operatorservice/v1/service.grpc.pb.h"
#include "temporal/api/workflowservice/v1/service.grpc.pb.h"

namespace platform::temporal {

// Calls go through the generated interface, so any implementation of it can
// stand behind a Client.
using Stub = wsv1::WorkflowService::StubInterface;
// The operator service, on the same connection (search attributes).
using OperatorStub = ::temporal::api::operatorservice::v1::OperatorService::StubInterface;

}  // namespace platform::temporal
