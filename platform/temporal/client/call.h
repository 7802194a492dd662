// Making calls: the definitions of `Client::Call` and `Client::ForStub`, and
// `ListCall`, with the generated service stub they go through. Include this
// only where calls are made (the schedule and workflow calls, the worker): it
// parses the generated service and gRPC's client headers.
//
// Thread safety: `Call` and `ListCall` may run on any threads but the
// client's completion thread, many at once; each blocks its caller (backoff
// sleeps included) until answered or its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/status.h>

#include "platform/temporal/client/client.h"
#include "platform/temporal/proto/service.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace platform::temporal {

struct Client::StubHolder {
    std::shared_ptr<Stub> stub;
    std::shared_ptr<OperatorStub> operatorStub{};  // null behind ForStub

    // The stub whose methods `S` names; null when this client has none.
    template <class S>
    S* For() const {
        if constexpr (std::is_same_v<S, OperatorStub>) {
            return operatorStub.get();
        } else {
            return stub.get();
        }
    }
};

template <class StubPtr>
std::shared_ptr<Client> Client::ForStub(StubPtr stub, ConnectOptions options, log::Logger logger) {
    if (options.identity.empty()) options.identity = DefaultIdentity();
    std::shared_ptr<Client> client(new Client(std::move(options), std::move(logger)));
    client->setStub(std::make_unique<StubHolder>(StubHolder{std::shared_ptr<Stub>(std::move(stub))}));
    return client;
}

// A flag one thread raises and another waits on, without taking part in
// gRPC's polling. The wake may come after the waiter, seeing the flag raised,
// has returned: it then lands on a futex nobody waits on, which is harmless,
// and nothing of the flag is read after the store. Reset before a reuse.
class WaitableFlag {
public:
    void Set() {
        raised_.store(1, std::memory_order_release);
        raised_.notify_one();
    }
    void Wait() {
        while (raised_.load(std::memory_order_acquire) == 0) raised_.wait(0, std::memory_order_acquire);
    }
    void Reset() { raised_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<int> raised_{0};
};

// A blocking call's wait for its answer: the completion thread raises the flag.
struct BlockingWait final : Completion {
    WaitableFlag answered;
    void Done() override { answered.Set(); }
};

template <class Req, class Resp, class S>
grpc::Status Client::attempt(Rpc<Req, Resp, S> rpc, const Req& request, Resp* response, const CallOptions& options) {
    if (onCompletionThread()) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "blocking call on the client's completion thread");
    }
    grpc::ClientContext ctx;
    prepare(ctx, attemptDeadline(options));
    ctx.set_wait_for_ready(options.waitForReady);
    if (!track(&ctx)) return grpc::Status(grpc::StatusCode::CANCELLED, "client is closed");
    grpc::Status status;
    {
        std::stop_callback cancelOnStop(options.stop, [&ctx] { ctx.TryCancel(); });
        if (options.stop.stop_requested()) {
            status = grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
        } else if (S* stub = stub_->For<S>(); stub == nullptr) {
            status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such service behind this client");
        } else {
            BlockingWait wait;
            auto reader = (stub->*rpc)(&ctx, request, completions_.get());
            reader->Finish(response, &status, &wait);
            wait.answered.Wait();
        }
    }
    untrack(&ctx);
    return status;
}

// One asynchronous call's state (Client::StartAsync): kept in place from the
// start until its completion has run.
template <class Resp>
struct AsyncCall {
    grpc::ClientContext context;
    Resp response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<Resp>> reader;
};

template <class Req, class Resp, class S, class State>
bool Client::StartAsync(Rpc<Req, Resp, S> rpc, const Req& request, Deadline deadline, State* call, Completion* done) {
    S* stub = stub_->For<S>();
    if (stub == nullptr) return false;
    prepare(call->context, deadline);
    if (!track(&call->context)) return false;
    call->reader = (stub->*rpc)(&call->context, request, completions_.get());
    call->reader->Finish(&call->response, &call->status, done);
    return true;
}

template <class Req, class Resp, class S>
Result<Resp> Client::Call(Rpc<Req, Resp, S> rpc, const Req& request, const CallOptions& options) {
    for (int n = 0;; ++n) {
        Resp response;
        grpc::Status status = attempt(rpc, request, &response, options);
        if (status.ok()) return response;
        const bool attemptRanOut = options.attemptTimeout.count() > 0 &&
                                   status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
                                   Clock::now() < options.deadline;
        bool again = options.retry && (attemptRanOut || IsTransient(status.error_code(), status.error_message())) &&
                     !options.stop.stop_requested();
        if (again) {
            auto wait = JitteredBackoff(std::chrono::milliseconds(200), n, options.maxBackoff);
            if (Clock::now() + wait < options.deadline && SleepUnlessStopped(wait, options.stop)) continue;
        }
        return std::unexpected(RpcFailure(status.error_code(), status.error_message(), status.error_details()));
    }
}


// A list-type call (ListSchedules, ListWorkflowExecutions, Count...): these
// read the visibility store, which a Temporal cluster rate-limits per
// namespace and frontend (RESOURCE_EXHAUSTED; the limiter refills within a
// second, the dev server has none). Transient failures are retried with
// backoff capped at 1 s until 200 ms before the deadline; the time left then
// goes to attempts halfway to it, each with 100 ms or more, so that the call
// does not answer a transient failure while the deadline leaves time for
// another attempt.
template <class Req, class Resp, class S>
Result<Resp> ListCall(Client& client, Client::Rpc<Req, Resp, S> rpc, const Req& request, Deadline deadline) {
    using namespace std::chrono_literals;
    constexpr auto kLastAttempt = 100ms;
    const Deadline early = deadline - 2 * kLastAttempt;  // keeps the last stretch for the attempts below
    Result<Resp> r = client.Call(
        rpc, request, {.deadline = Clock::now() < early ? early : deadline, .retry = true, .stop = {}, .maxBackoff = 1s});
    while (!r && (IsTransient(r.error()) || r.error().Is(StatusCode::kDeadlineExceeded))) {
        const auto left = deadline - Clock::now();
        if (left < kLastAttempt + 20ms) break;
        std::this_thread::sleep_for((left - kLastAttempt) / 2);
        r = client.Call(rpc, request, {.deadline = deadline, .retry = false, .stop = {}});
    }
    return r;
}

}  // namespace platform::temporal
