/*
 * Opens the client's gRPC channel and supplies what calls need around the RPC itself: deadlines,
 * headers, tracking, failure classification and backoff. Connect turns the address into a channel
 * target, builds a Client, whose constructor starts the completion thread, attaches channel and
 * stubs, and probes the server before handing the client out. Calls in flight are kept in a set
 * that shares one mutex with the closed flag, so Close can cancel them and refuse later ones. The
 * destructor closes first, then shuts the queue down, then joins the thread, and that order
 * matters.
 */
#include "platform/temporal/client/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <random>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "platform/temporal/client/call.h"

namespace platform::temporal {

namespace {

// How this client names itself to the server. The server checks versions only
// for client names it knows, so ours is our own.
constexpr const char* kClientName = "drelk-temporal-cpp";
constexpr const char* kClientVersion = "0.1.0";

// A number outside the listed codes, possible because RpcFailure casts from another enum, also
// comes out as "Unknown".
std::string_view codeName(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::OK: return "OK";
        case grpc::StatusCode::CANCELLED: return "Canceled";
        case grpc::StatusCode::UNKNOWN: return "Unknown";
        case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
        case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
        case grpc::StatusCode::NOT_FOUND: return "NotFound";
        case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
        case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
        case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
        case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
        case grpc::StatusCode::ABORTED: return "Aborted";
        case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
        case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
        case grpc::StatusCode::INTERNAL: return "Internal";
        case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
        case grpc::StatusCode::DATA_LOSS: return "DataLoss";
        case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
        default: return "Unknown";
    }
}

// Round-robin over every address of the target; a connection that fails is
// skipped until it is back (gRPC's default, pick-first, would stay on one).
constexpr const char* kRoundRobin = R"({"loadBalancingConfig":[{"round_robin":{}}]})";

// The result is a view into the caller's text, so it lives no longer than that. An entry of blanks
// alone shrinks to empty, which MakeChannelTarget rejects.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One channel target carries a single scheme, `ipv4:` or `ipv6:`, for its whole list, so each
// entry reports its family for comparison with the others.
enum class Family { v4, v6 };

// The addresses of one "host:port" entry of a list, each as the sockaddr
// resolver writes them ("1.2.3.4:7233", "[::1]:7233").
Result<std::pair<Family, std::vector<std::string>>> entryAddresses(std::string_view entry) {
    std::string_view host, port;
    // Brackets keep the colons of an IPv6 address apart from the port's. In "[::1]:7233" the "]:"
    // is at index 4, so the host is the 3 characters from index 1, "::1", and the port starts at
    // index 6.
    if (entry.starts_with('[')) {
        auto close = entry.find("]:");
        if (close == std::string_view::npos) return InvalidArgumentError(fmt::format("\"{}\" has no port", entry));
        host = entry.substr(1, close - 1);
        port = entry.substr(close + 2);
    } else {
        // The last colon splits the entry, so "db:7233" gives "db" and "7233".
        auto colon = entry.rfind(':');
        if (colon == std::string_view::npos) return InvalidArgumentError(fmt::format("\"{}\" has no port", entry));
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    }
    // The empty port needs its own test, because all_of is true for an empty range.
    if (host.empty() || port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
        return InvalidArgumentError(fmt::format("\"{}\" is not host:port", entry));
    }
    // The C functions below need null-terminated strings, which a view into the middle of the list
    // is not.
    const std::string h(host), p(port);
    // Large enough for either family. The parsed bytes are thrown away: only whether inet_pton
    // accepts the text counts, and a literal address then skips the resolver.
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, h.c_str(), buf) == 1) return std::pair{Family::v4, std::vector{h + ":" + p}};
    if (inet_pton(AF_INET6, h.c_str(), buf) == 1) return std::pair{Family::v6, std::vector{"[" + h + "]:" + p}};
    // IPv6 is asked for only when IPv4 yields no address, so a name with both kinds contributes
    // just its IPv4 ones and an entry never mixes families.
    for (int af : {AF_INET, AF_INET6}) {
        addrinfo hints{};
        hints.ai_family = af;
        // Without a socket type the resolver may return the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(h.c_str(), p.c_str(), &hints, &found) != 0) continue;
        std::vector<std::string> out;
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = af == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
            if (inet_ntop(af, raw, text, sizeof text) == nullptr) continue;
            std::string one = af == AF_INET ? fmt::format("{}:{}", text, p) : fmt::format("[{}]:{}", text, p);
            if (std::ranges::find(out, one) == out.end()) out.push_back(std::move(one));
        }
        // Safe to free before returning, since `out` holds its own text copies. Every path that
        // got a list from the resolver passes here.
        freeaddrinfo(found);
        if (!out.empty()) return std::pair{af == AF_INET ? Family::v4 : Family::v6, std::move(out)};
    }
    return UnavailableError(fmt::format("cannot resolve \"{}\"", host));
}

// One generator per thread, so request ids and backoff jitter need no lock.
std::mt19937_64& rng() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen;
}

}  // namespace

std::string DefaultIdentity() {
    // The zeroed buffer is offered one byte short, so the name stays terminated even if
    // gethostname cuts it off without a terminator.
    char host[256] = {};
    std::string name = gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? std::string(host) : "Unknown";
    return fmt::format("{}@{}@", getpid(), name);
}

std::string NewRequestId() {
    // Version 4, variant 1 (RFC 4122), from a per-thread generator seeded by
    // the system's random device.
    std::uint64_t hi = rng()(), lo = rng()();
    // Bits 12 to 15 become the version digit: a third group of abcd turns into 4bcd.
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
    // The top two bits become binary 10, so the fourth group starts with 8, 9, a or b: ffff turns
    // into bfff.
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff, lo >> 48,
                       lo & 0xffffffffffffULL);
}

// The cast relies on both enums using the same numbers. IsTransient later casts the stored code
// back.
Error RpcFailure(grpc::StatusCode code, std::string_view message, std::string details) {
    Error e(fmt::format("rpc error: code = {} desc = {}", codeName(code), message), static_cast<StatusCode>(code));
    e.details = std::move(details);
    return e;
}

Error RpcFailure(StatusCode code, std::string_view message) {
    return RpcFailure(static_cast<grpc::StatusCode>(code), message);
}

Result<ChannelTarget> MakeChannelTarget(std::string_view address) {
    // A lone address is passed on unparsed, so other gRPC target forms keep working and a mistake
    // in it shows up only when connecting.
    if (address.find(',') == std::string_view::npos) return ChannelTarget{std::string(address), std::string(address), false};
    ChannelTarget out{.target = {}, .authority = {}, .balanced = true};
    std::optional<Family> family;
    std::string list;
    for (std::string_view rest = address; ;) {
        const auto comma = rest.find(',');
        // For the last entry `comma` is npos and substr takes all that is left. A trailing comma
        // leaves an empty rest, which is refused as an empty entry.
        const std::string_view entry = trim(rest.substr(0, comma));
        if (entry.empty()) return InvalidArgumentError(fmt::format("TEMPORAL_ADDRESS \"{}\" has an empty entry", address));
        auto found = entryAddresses(entry);
        if (!found) return fail(Error::wrap(fmt::format("TEMPORAL_ADDRESS \"{}\"", address), found.error()));
        if (family && *family != found->first) {
            return InvalidArgumentError(fmt::format("TEMPORAL_ADDRESS \"{}\" mixes IPv4 and IPv6 addresses", address));
        }
        family = found->first;
        // Kept as written, before resolution, so that a host name rather than one of its numeric
        // addresses is presented.
        if (out.authority.empty()) out.authority = std::string(entry);
        for (const std::string& a : found->second) list += (list.empty() ? "" : ",") + a;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    out.target = (*family == Family::v4 ? "ipv4:" : "ipv6:") + list;
    return out;
}

bool IsTransient(grpc::StatusCode code, std::string_view message) {
    switch (code) {
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::ABORTED:
        case grpc::StatusCode::UNKNOWN:
        case grpc::StatusCode::INTERNAL:
            return true;
        // This code covers both a server short of capacity, which may recover, and an oversized
        // message, which would fail again when resent unchanged. Only the text tells them apart.
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
            return message.find("message larger than max") == std::string_view::npos &&
                   message.find("too large") == std::string_view::npos;
        default:
            return false;
    }
}

// The stored message has the "rpc error" prefix in front, which does not disturb the substring
// search.
bool IsTransient(const Error& failure) {
    return IsTransient(static_cast<grpc::StatusCode>(failure.code), failure.message);
}

// The thread starts running inside this initializer list, so completionThread_ must stay declared
// after completions_, the queue it reads.
Client::Client(ConnectOptions options, log::Logger logger)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      completions_(std::make_unique<grpc::CompletionQueue>()),
      completionThread_([this] { serveCompletions(); }) {}

Client::~Client() {
    Close();
    // No call is under way (each holds the client), so the queue drains at once.
    completions_->Shutdown();
    // The loop ends when Next returns false, on a queue both shut down and empty. Destroying a
    // thread that was not joined would terminate the process.
    completionThread_.join();
}

// Whatever is put on the queue must use a `Completion*` as its tag, converted to that base type
// before it becomes void*. Done runs right here, so a slow one delays every answer behind it.
void Client::serveCompletions() {
    void* tag = nullptr;
    bool ok = false;
    // A unary call's Finish always comes out with ok set; the call's status says how it went.
    while (completions_->Next(&tag, &ok)) static_cast<Completion*>(tag)->Done();
}

Result<std::shared_ptr<Client>> Client::Connect(ConnectOptions options) {
    log::Logger logger;
    logger.info("No logger configured for temporal client. Created default one.");
    if (options.identity.empty()) options.identity = DefaultIdentity();

    // Resolved before the client exists, so a bad address fails without starting a thread. The
    // options are moved into the client next and must be read from there afterwards.
    auto target = MakeChannelTarget(options.address);
    if (!target) return fail(target.error());

    std::shared_ptr<Client> client(new Client(std::move(options), logger));
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(128 * 1024 * 1024);
    // The server refuses pings more often than every 10 s; stay well above.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
    // With a ping after 30 s and 15 s allowed for its answer, a dead connection is noticed after
    // about 45 s.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 15'000);
    // Reconnect soon after a restart of the server. (The minimum backoff is
    // left alone: gRPC also takes it as the bound of one connection attempt.)
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5'000);
    if (target->balanced) {
        args.SetServiceConfigJSON(kRoundRobin);
        // The name the server (and TLS, unless overridden) sees: the first entry's.
        args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target->authority);
    }
    if (!client->options_.tlsServerName.empty()) args.SetSslTargetNameOverride(client->options_.tlsServerName);
    auto credentials = client->options_.credentials ? client->options_.credentials : grpc::InsecureChannelCredentials();
    // The interceptor is installed only when there is an observer, so other clients do not pay for
    // it.
    if (client->options_.callObserver) {
        std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> observers;
        observers.push_back(ObservingInterceptorFactory(client->options_.callObserver));
        client->channel_ = grpc::experimental::CreateCustomChannelWithInterceptors(target->target,
                                                                                   credentials, args, std::move(observers));
    } else {
        client->channel_ = grpc::CreateCustomChannel(target->target, credentials, args);
    }
    // Both stubs share the one channel. They must be in place before the probe below, which calls
    // through them.
    client->setStub(std::make_unique<StubHolder>(
        StubHolder{.stub = std::shared_ptr<Stub>(wsv1::WorkflowService::NewStub(client->channel_)),
                   .operatorStub = std::shared_ptr<OperatorStub>(
                       ::temporal::api::operatorservice::v1::OperatorService::NewStub(client->channel_))}));

    wsv1::GetSystemInfoRequest req;
    auto info = client->Call(&Stub::AsyncGetSystemInfo, req,
                             {.deadline = Clock::now() + client->options_.systemInfoTimeout, .retry = false, .stop = {}});
    if (!info && !info.error().Is(StatusCode::kUnimplemented)) {
        client->Close();
        return fail(info.error());
    }
    return client;
}

void Client::setStub(std::unique_ptr<StubHolder> stub) { stub_ = std::move(stub); }

void Client::ResetConnectBackoff() {
    if (channel_) grpc::experimental::ChannelResetConnectionBackoff(channel_.get());
}

// The earlier of the two limits wins: with a 10 s attemptTimeout and 4 s left until the deadline,
// the attempt gets 4 s.
Deadline Client::attemptDeadline(const CallOptions& options) {
    if (options.attemptTimeout.count() <= 0) return options.deadline;
    return std::min(options.deadline, Clock::now() + options.attemptTimeout);
}

void Client::prepare(grpc::ClientContext& ctx, Deadline deadline) const {
    ctx.set_deadline(deadline);
    ctx.AddMetadata("temporal-namespace", options_.ns);
    ctx.AddMetadata("client-name", kClientName);
    ctx.AddMetadata("client-version", kClientVersion);
    // AddMetadata adds and does not replace, so an option that repeats one of the keys above is
    // sent beside it.
    for (const auto& [key, value] : options_.metadata) ctx.AddMetadata(key, value);
}

// Checking and inserting under one lock leaves no gap: a call is either in the set when Close
// walks it or refused here. On false the caller must not start the call.
bool Client::track(grpc::ClientContext* ctx) {
    std::lock_guard lock(inflightMu_);
    if (closed_) return false;
    inflight_.insert(ctx);
    return true;
}

// Must run before the context is destroyed, because Close follows the raw pointers in the set.
void Client::untrack(grpc::ClientContext* ctx) {
    std::lock_guard lock(inflightMu_);
    inflight_.erase(ctx);
}

void Client::Close() {
    std::lock_guard lock(inflightMu_);
    if (closed_) return;
    closed_ = true;
    // Holding the lock keeps these contexts alive, since untrack has to wait for it. TryCancel
    // only requests the cancellation, so calls may still be ending when Close returns.
    for (grpc::ClientContext* ctx : inflight_) ctx->TryCancel();
    // Dropping our channel reference lets gRPC tear the connection down once the
    // cancelled calls have returned; a gRPC channel reports no close failure.
}

std::chrono::milliseconds JitteredBackoff(std::chrono::milliseconds first, int attempt, std::chrono::milliseconds cap) {
    // The clamp keeps the shift valid for any attempt number. From 200 ms, attempt 3 gives 1600
    // ms, and attempt 6 gives 12800 ms, which a 10 s cap cuts to 10000.
    double base = static_cast<double>(first.count()) * static_cast<double>(1ULL << std::clamp(attempt, 0, 20));
    base = std::min(base, static_cast<double>(cap.count()));
    // Jitter comes after the cap, so a wait capped at 10 s lasts between 8 and 12 s.
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    return std::chrono::milliseconds(static_cast<long>(base * jitter(rng())));
}

bool SleepUnlessStopped(std::chrono::milliseconds d, const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so spurious wake-ups go back to waiting and only the timeout or
    // a stop ends it. A stop requested beforehand returns at once.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace platform::temporal
