// Temporal client: one gRPC channel to the workflow service of a Temporal server.
//
//   auto client = Client::Connect({.address = "127.0.0.1:7233", .ns = "default"});
//   client->Call(&Stub::AsyncDescribeSchedule, request, {.deadline = d});   // with call.h
//
// `Connect` writes the client's notice line, opens a plain connection and checks
// the server with exactly one GetSystemInfo call (5 s, no retry; a server that
// answers "unimplemented" counts as reachable). The address may name several
// frontends of one cluster, comma-separated ("10.0.0.1:7233,10.0.0.2:7233"):
// calls then go round-robin over those that are up (see `MakeChannelTarget`).
//
// `Call` runs one unary RPC. Transient failures (UNAVAILABLE, RESOURCE_EXHAUSTED
// unless the message is too large, ABORTED, UNKNOWN, INTERNAL) are retried with
// jittered exponential backoff from 200 ms (capped by `maxBackoff`) until the
// call's deadline; the same request, request id included, is sent again. With
// an `attemptTimeout`, each attempt gets at most that long and an attempt that
// runs out of it is retried too (a hung connection during an outage), which is
// how outcome reports ride out a server restart. Every attempt carries the
// namespace and client headers and can be cut short through a stop token or by
// `Close`, after which every call fails at once.
//
// The identity a call carries is the client's own, or, for a command made
// for someone (`CommandContext`), theirs: a service that acts for the callers
// of its API names each caller in the calls made for them (the server records
// it on the events of the schedules and workflows they change).
//
// `ForStub` puts any implementation of the service interface behind a client
// without a connection check: tests give it a stub on a channel into a fake
// server in the test process.
//
// This header names gRPC and the API's messages only forward; `Call` and
// `ForStub` are defined in call.h, with the generated service they call
// through, so only the files that make calls pay for parsing it.
//
// Threads. Every call, blocking or not, runs on one completion queue that one
// thread of the client's serves (the completion thread): it reads the
// answers, and a blocking call's thread waits on a word of its own until its
// answer is in. gRPC's poller hands the role of polling to another waiting
// thread at every wake-up and then wakes the thread the answer is for, so
// with a queue per blocking call (gRPC's own synchronous calls) each answer
// cost two or three thread wake-ups; with one thread polling it costs one.
// The completion thread runs the `Completion`s of asynchronous calls; a
// blocking call made on it fails at once (it would wait for itself).
//
// The client is safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/support/status_code_enum.h>

#include "platform/base/error.h"
#include "platform/log/log.h"
#include "platform/temporal/client/call_observer.h"
#include "platform/temporal/proto/api.h"

namespace grpc {
class Channel;
class ChannelCredentials;
class ClientContext;
class CompletionQueue;
class Status;
template <class R>
class ClientAsyncResponseReaderInterface;
}  // namespace grpc

namespace platform::temporal {

using Clock = std::chrono::system_clock;
using Deadline = Clock::time_point;

// "<pid>@<host name>@" ("Unknown" when the host name cannot be read).
std::string DefaultIdentity();

// A new random version-4 UUID in its 36-character form.
std::string NewRequestId();

struct ConnectOptions {
    std::string address = "127.0.0.1:7233";
    std::string ns = "default";
    std::string identity;  // empty: DefaultIdentity()
    std::chrono::milliseconds systemInfoTimeout{5000};
    // Transport security (connection_security.h makes these from the Temporal
    // CLI's settings): null credentials mean a plain connection.
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    std::string tlsServerName;                                  // empty: the address's host
    std::vector<std::pair<std::string, std::string>> metadata;  // sent on every call; may hold secrets
    CallObserver callObserver;  // told of every call attempt (call_observer.h); empty: none
};

// A failed RPC as an Error: "rpc error: code = <Name> desc = <message>", with
// the call's status code and the details the server sent (a serialized
// google.rpc.Status).
Error RpcFailure(grpc::StatusCode code, std::string_view message, std::string details = {});
// The same by the canonical code (numbered as gRPC's): for code outside this
// layer that says what failed without speaking gRPC.
Error RpcFailure(StatusCode code, std::string_view message);

struct CallOptions {
    Deadline deadline;
    bool retry = true;
    std::stop_token stop;  // a stop request cancels the attempt in flight
    // Zero: every attempt may take until `deadline`. Otherwise each attempt ends
    // after this long, and one that did is retried like a transient failure.
    std::chrono::milliseconds attemptTimeout{0};
    std::chrono::milliseconds maxBackoff{10'000};
    // Wait (within the deadline) for the connection to come up instead of
    // failing at once while the channel is reconnecting.
    bool waitForReady = false;
};

// The wait before retry number `attempt` (from 0): `first` doubling per
// attempt, capped at `cap`, with ±20% jitter.
std::chrono::milliseconds JitteredBackoff(std::chrono::milliseconds first, int attempt, std::chrono::milliseconds cap);

// Sleeps `d` unless `stop` fires first; false when a stop was requested.
bool SleepUnlessStopped(std::chrono::milliseconds d, const std::stop_token& stop);

// How a client reaches the address it was given.
struct ChannelTarget {
    std::string target;     // for grpc::CreateChannel
    std::string authority;  // the first "host:port" as given (TLS checks its host)
    bool balanced = false;  // several frontends: spread calls over them
};

// One address ("host:port", or any gRPC target) is used as it is. Several,
// comma-separated "host:port" entries become one `ipv4:` (or `ipv6:`) target
// of every address; a host name in such a list is resolved now, once, to its
// IPv4 addresses (else its IPv6 ones). Fails on an empty entry, one without a
// port, a name that does not resolve, or a list that mixes IPv4 and IPv6.
Result<ChannelTarget> MakeChannelTarget(std::string_view address);

// Is this failure worth another attempt within the same deadline?
bool IsTransient(grpc::StatusCode code, std::string_view message);
bool IsTransient(const Error& failure);

// A command to the server made for someone: its deadline, and the identity
// the server records on the events it causes (who asked the service that
// sends it; empty: the client's own). A deadline alone converts to one made
// for no one in particular.
struct CommandContext {
    CommandContext(Deadline d, std::string_view forIdentity = {})  // NOLINT(google-explicit-constructor)
        : deadline(d), identity(forIdentity) {}
    Deadline deadline;
    std::string_view identity;  // must outlive the call
};

// What the client's completion thread runs when an asynchronous call has
// ended (Client::StartAsync). Done must be quick and must not make a blocking
// call through the client.
class Completion {
public:
    virtual void Done() = 0;

protected:
    ~Completion() = default;
};

class Client {
public:
    // `rpc` is the asynchronous method of the generated stub
    // (`&Stub::AsyncDescribeSchedule`), for blocking calls too.
    template <class Req, class Resp, class S>
    using Rpc = std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<Resp>> (S::*)(grpc::ClientContext*,
                                                                                      const Req&,
                                                                                      grpc::CompletionQueue*);

    static Result<std::shared_ptr<Client>> Connect(ConnectOptions options);
    // A client over `stub` (a smart pointer to a Stub) with no connection and
    // no check (for tests; call.h).
    template <class StubPtr>
    static std::shared_ptr<Client> ForStub(StubPtr stub, ConnectOptions options,
                                           log::Logger logger = log::Logger());
    // Not on the completion thread (it joins it), with no call under way.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& Namespace() const { return options_.ns; }
    // The client's own identity.
    const std::string& Identity() const { return options_.identity; }
    // The identity a command made for `caller` carries: the caller's, or the
    // client's own when `caller` is empty.
    std::string IdentityFor(std::string_view caller) const {
        return caller.empty() ? options_.identity : std::string(caller);
    }
    const log::Logger& Logger() const { return logger_; }

    // One unary RPC, retried as described above (call.h).
    template <class Req, class Resp, class S>
    Result<Resp> Call(Rpc<Req, Resp, S> rpc, const Req& request, const CallOptions& options);

    // One attempt of a unary RPC, not retried, with the client's metadata and
    // `deadline` (call.h): `call` is an AsyncCall that stays put until the
    // completion thread has run `done`, its status then in `call->status`;
    // `done` then calls EndAsync(*call). false: the client is closed, nothing
    // was started and `done` will not run. Close cancels the calls started
    // here. Any thread; for many calls without a thread waiting on each.
    template <class Req, class Resp, class S, class State>
    bool StartAsync(Rpc<Req, Resp, S> rpc, const Req& request, Deadline deadline, State* call, Completion* done);
    // Ends what StartAsync began for `call`: the first step of its `done`.
    template <class State>
    void EndAsync(State& call) { untrack(&call.context); }

    // Closes the connection: calls in flight fail, later calls fail at once.
    void Close();

    // Ends the channel's wait between reconnection attempts, so that a server
    // that has come back is reached now (used while probing during an outage).
    void ResetConnectBackoff();

private:
    struct StubHolder;  // the generated stub (call.h)

    Client(ConnectOptions options, log::Logger logger);
    void setStub(std::unique_ptr<StubHolder> stub);
    // The completion thread's loop, until the queue is shut down and drained.
    void serveCompletions();
    bool onCompletionThread() const { return std::this_thread::get_id() == completionThread_.get_id(); }

    // One attempt on a fresh context, tracked so that Close can cancel it.
    template <class Req, class Resp, class S>
    grpc::Status attempt(Rpc<Req, Resp, S> rpc, const Req& request, Resp* response, const CallOptions& options);

    bool track(grpc::ClientContext* ctx);
    void untrack(grpc::ClientContext* ctx);
    void prepare(grpc::ClientContext& ctx, Deadline deadline) const;
    static Deadline attemptDeadline(const CallOptions& options);

    ConnectOptions options_;
    log::Logger logger_;
    std::shared_ptr<grpc::Channel> channel_;  // null behind ForStub
    std::unique_ptr<StubHolder> stub_;

    std::mutex inflightMu_;                    // guards inflight_ and closed_
    std::set<grpc::ClientContext*> inflight_;  // attempts under way
    bool closed_ = false;

    // Every call's queue, and the thread that serves it; shut down and joined
    // by the destructor, when no call is left.
    std::unique_ptr<grpc::CompletionQueue> completions_;
    std::thread completionThread_;
};

}  // namespace platform::temporal
