// A fake of the Temporal frontend for every test that needs one (the worker's,
// the client's, the service's actions): each RPC of the generated service
// counts its calls and answers through a handler the test gives it (OK and an
// empty response while there is none), on the gRPC server's threads; a
// handler may ask whether its caller has gone (CallCancelled). ServerFixture
// puts it behind a real in-process channel and client, LoopbackServer on a
// loopback port for a client that connects, so gRPC's own status and deadline
// handling is exercised.
//
//   ServerFixture f;
//   f.service.describeSchedule.AnswerAlways(status(grpc::StatusCode::NOT_FOUND));
//   auto r = DescribeSchedule(*f.client, "s", Clock::now() + 5s);
//
// Thread safety: handlers run on the server's threads, so what they touch
// needs a lock or an atomic; `Answer` may be called at any time from any
// thread. The worker's helpers (a fixture with worker state, tasks) are in
// fake_worker.h.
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

// The server side of every RPC the project calls (called_rpcs.txt). Written by
// hand rather than with gMock: mocks of just the worker's methods nearly
// doubled a test file's compile time.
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
    FAKE_RPC(RespondQueryTaskCompleted, respondQueryTaskCompleted)
    FAKE_RPC(CreateSchedule, createSchedule)
    FAKE_RPC(DeleteSchedule, deleteSchedule)
    FAKE_RPC(DescribeSchedule, describeSchedule)
    FAKE_RPC(DescribeTaskQueue, describeTaskQueue)
    FAKE_RPC(PatchSchedule, patchSchedule)
    FAKE_RPC(UpdateSchedule, updateSchedule)
    FAKE_RPC(ListSchedules, listSchedules)
    FAKE_RPC(ListScheduleMatchingTimes, listScheduleMatchingTimes)
    FAKE_RPC(StartWorkflowExecution, startWorkflowExecution)
    FAKE_RPC(SignalWithStartWorkflowExecution, signalWithStartWorkflowExecution)
    FAKE_RPC(DescribeWorkflowExecution, describeWorkflowExecution)
    FAKE_RPC(ListWorkflowExecutions, listWorkflowExecutions)
    FAKE_RPC(RequestCancelWorkflowExecution, requestCancelWorkflowExecution)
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
struct ServerFixture {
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
};

// A gRPC server serving `service` on a free loopback port, for clients that
// connect (Client::Connect) as they would to a frontend. `service` must
// outlive it.
class LoopbackServer {
public:
    explicit LoopbackServer(grpc::Service& service) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&service);
        server_ = builder.BuildAndStart();
    }
    ~LoopbackServer() { Stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Ends the server now: calls in flight are cancelled, new ones refused.
    void Stop() {
        if (server_) server_->Shutdown(Clock::now());
    }

private:
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

// Now, less `ago`, to the nanosecond (protobuf's TimeUtil::GetCurrentTime
// keeps whole seconds only).
inline google::protobuf::Timestamp timestampAgo(std::chrono::nanoseconds ago = {}) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return google::protobuf::util::TimeUtil::NanosecondsToTimestamp((now - ago).count());
}

}  // namespace platform::temporal::fake
