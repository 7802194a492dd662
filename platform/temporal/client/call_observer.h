// Watching the client's calls: a function told of every gRPC call attempt the
// client makes to the Temporal server, with the method's name, how long the
// attempt took and its status code. Metrics and tracing hang off it.
//
//   ConnectOptions options{...};
//   options.callObserver = [](std::string_view method, CallDuration took, grpc::StatusCode code) {...};
//
// `method` is the bare RPC name ("StartWorkflowExecution"). The observer runs
// on the client's completion thread (client.h), right after the attempt, for
// every attempt (a retried call is seen once per attempt); it must be quick,
// thread-safe, and must not throw.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <grpcpp/support/status_code_enum.h>

namespace grpc::experimental {
class ClientInterceptorFactoryInterface;
}  // namespace grpc::experimental

namespace platform::temporal {

using CallDuration = std::chrono::steady_clock::duration;
using CallObserver = std::function<void(std::string_view method, CallDuration took, grpc::StatusCode code)>;

// A gRPC client interceptor factory that reports each call to `observer`.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> ObservingInterceptorFactory(
    CallObserver observer);

}  // namespace platform::temporal
