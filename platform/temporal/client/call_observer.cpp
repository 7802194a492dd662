/*
 * Times each RPC on a channel and hands its method name, duration and status to one observer
 * function. The channel holds the factory, and gRPC asks it for a new interceptor per call. gRPC
 * then runs that interceptor at the call's hook points, where it takes the start time and later
 * reports.
 */
#include "platform/temporal/client/call_observer.h"

#include <string>

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/interceptor.h>

namespace platform::temporal {

namespace {

namespace ex = grpc::experimental;

// One per call: notes when the call's first message leaves and reports at its status.
class ObservingInterceptor final : public ex::Interceptor {
public:
    ObservingInterceptor(std::string_view method, const CallObserver& observer) : method_(method), observer_(observer) {}

    void Intercept(ex::InterceptorBatchMethods* methods) override {
        if (methods->QueryInterceptionHookPoint(ex::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
            started_ = std::chrono::steady_clock::now();
        }
        if (methods->QueryInterceptionHookPoint(ex::InterceptionHookPoints::POST_RECV_STATUS)) {
            const grpc::Status* status = methods->GetRecvStatus();
            observer_(method_, std::chrono::steady_clock::now() - started_,
                      status ? status->error_code() : grpc::StatusCode::UNKNOWN);
        }
        // Needed on every path: gRPC holds the batch until the interceptor lets it go on, so a
        // missing Proceed would hang the call.
        methods->Proceed();
    }

private:
    std::string_view method_;  // points into the channel's method registry, which outlives the call
    const CallObserver& observer_;  // owned by the factory, which the channel keeps
    // Set at construction as well, so the duration is still meaningful if a call ends without
    // reaching the send hook.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

class ObservingFactory final : public ex::ClientInterceptorFactoryInterface {
public:
    explicit ObservingFactory(CallObserver observer) : observer_(std::move(observer)) {}

    ex::Interceptor* CreateClientInterceptor(ex::ClientRpcInfo* info) override {
        // "/temporal.api.workflowservice.v1.WorkflowService/StartWorkflowExecution" -> the last part.
        std::string_view method = info->method() ? info->method() : "";
        // A name without a slash is kept whole.
        if (auto slash = method.rfind('/'); slash != std::string_view::npos) method.remove_prefix(slash + 1);
        // gRPC takes ownership of the returned pointer and deletes the interceptor with its call.
        return new ObservingInterceptor(method, observer_);
    }

private:
    CallObserver observer_;
};

}  // namespace

std::unique_ptr<ex::ClientInterceptorFactoryInterface> ObservingInterceptorFactory(CallObserver observer) {
    return std::make_unique<ObservingFactory>(std::move(observer));
}

}  // namespace platform::temporal
