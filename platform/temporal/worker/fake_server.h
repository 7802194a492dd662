// An in-process fake of the Temporal frontend for the worker's tests: each
// RPC the worker makes counts its calls and answers through a handler the
// test gives it (OK and an empty response while there is none), on the gRPC
// server's threads; a handler may ask whether its caller has gone
// (CallCancelled). Fixture puts it behind a real in-process channel and
// client, so gRPC's own status and deadline handling is exercised.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>

#include "platform/temporal/client/call.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/runtime/registry.h"
#include "platform/temporal/worker/worker.h"
#include "platform/temporal/worker/worker_shared.h"

namespace platform::temporal::fake {

// The server context of the call a handler is serving, on that thread.
inline thread_local grpc::ServerContext* currentCall = nullptr;

// true when the client of the call being served has given it up (its
// deadline, a cancellation).
inline bool CallCancelled() { return currentCall != nullptr && currentCall->IsCancelled(); }

// One RPC of the fake server: it counts its calls and answers them through
// the handler a test gave it, or with OK and an empty response while there is
// none. Handlers run on the server's threads.
template <class Req, class Resp>
class FakeRpc {
public:
    using Handler = std::function<grpc::Status(const Req&, Resp&)>;

    void Answer(Handler handler) {
        std::lock_guard lock(mu_);
        handler_ = std::make_shared<const Handler>(std::move(handler));
    }
    void AnswerAlways(grpc::Status status) {
        Answer([status](const Req&, Resp&) { return status; });
    }
    int Calls() const { return calls_; }

    grpc::Status Serve(const Req& request, Resp& response) {
        ++calls_;
        std::shared_ptr<const Handler> handler;
        {
            std::lock_guard lock(mu_);
            handler = handler_;
        }
        return handler ? (*handler)(request, response) : grpc::Status::OK;
    }

private:
    std::mutex mu_;  // guards handler_
    std::shared_ptr<const Handler> handler_;
    std::atomic<int> calls_{0};
};

// The server side of the RPCs the worker makes; the others keep the generated
// service's answer, UNIMPLEMENTED. Written by hand rather than with gMock:
// mocks of just these methods nearly doubled a test file's compile time.
#define FAKE_RPC(Method, member)                                                                  \
public:                                                                                            \
    FakeRpc<wsv1::Method##Request, wsv1::Method##Response> member;                                 \
                                                                                                   \
private:                                                                                           \
    grpc::Status Method(grpc::ServerContext* context, const wsv1::Method##Request* request,        \
                        wsv1::Method##Response* response) override {                               \
        currentCall = context;                                                                     \
        return member.Serve(*request, *response);                                                  \
    }

class FakeService final : public wsv1::WorkflowService::Service {
    FAKE_RPC(GetSystemInfo, getSystemInfo)
    FAKE_RPC(DescribeNamespace, describeNamespace)
    FAKE_RPC(PollWorkflowTaskQueue, pollWorkflowTaskQueue)
    FAKE_RPC(PollActivityTaskQueue, pollActivityTaskQueue)
    FAKE_RPC(GetWorkflowExecutionHistory, getWorkflowExecutionHistory)
    FAKE_RPC(RespondWorkflowTaskCompleted, respondWorkflowTaskCompleted)
    FAKE_RPC(RespondWorkflowTaskFailed, respondWorkflowTaskFailed)
    FAKE_RPC(RespondActivityTaskCompleted, respondActivityTaskCompleted)
    FAKE_RPC(RespondActivityTaskFailed, respondActivityTaskFailed)
    FAKE_RPC(RespondActivityTaskCanceled, respondActivityTaskCanceled)
    FAKE_RPC(RecordActivityTaskHeartbeat, recordActivityTaskHeartbeat)
};

#undef FAKE_RPC

inline grpc::Status status(grpc::StatusCode code) { return grpc::Status(code, "fake"); }

// Structured log lines written to an in-memory file.
class CapturedLog {
public:
    CapturedLog() : fd_(::memfd_create("log", 0)), sink_(fd_) {}
    ~CapturedLog() { ::close(fd_); }
    log::Logger Logger() { return log::Logger(sink_); }
    std::string Text() const {
        std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
        (void)::pread(fd_, out.data(), out.size(), 0);
        return out;
    }
    int Count(std::string_view needle) const {
        const std::string text = Text();
        int n = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    int fd_;
    log::LineSink sink_;
};

// A gRPC server in this process serving `service`, and a client on a channel
// into it. The members are destroyed bottom up: the client, then the server
// (which waits for the calls it is still serving), then the service.
struct Fixture {
    FakeService service;
    std::unique_ptr<grpc::Server> server = grpc::ServerBuilder().RegisterService(&service).BuildAndStart();
    CapturedLog captured;
    std::shared_ptr<Client> client = Client::ForStub(
        wsv1::WorkflowService::NewStub(server->InProcessChannel(grpc::ChannelArguments())), Options(),
        captured.Logger());

    static ConnectOptions Options() {
        ConnectOptions o;
        o.address = "fake";
        o.identity = "test@host@";
        return o;
    }

    std::shared_ptr<detail::WorkerShared> Shared(WorkerOptions options = {}) {
        return std::make_shared<detail::WorkerShared>(client, "queue", options);
    }
};

// Now, less `ago`, to the nanosecond (protobuf's TimeUtil::GetCurrentTime
// keeps whole seconds only).
inline google::protobuf::Timestamp timestampAgo(std::chrono::nanoseconds ago = {}) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return google::protobuf::util::TimeUtil::NanosecondsToTimestamp((now - ago).count());
}

inline wsv1::PollActivityTaskQueueResponse activityTask(std::string token, std::string type = "Echo") {
    wsv1::PollActivityTaskQueueResponse t;
    t.set_task_token(std::move(token));
    t.set_activity_id("5");
    t.mutable_activity_type()->set_name(std::move(type));
    t.set_attempt(1);
    *t.mutable_input() = EncodeTexts({"hi"});
    t.mutable_workflow_execution()->set_workflow_id("wf");
    t.mutable_workflow_execution()->set_run_id("run");
    *t.mutable_started_time() = timestampAgo();
    t.mutable_start_to_close_timeout()->set_seconds(60);
    return t;
}

inline Result<std::string> echo(ActivityContext&, std::vector<std::string> args) { return "echo:" + args.at(0); }

}  // namespace platform::temporal::fake
