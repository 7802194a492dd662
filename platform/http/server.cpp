#include "platform/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/connection.h"
#include "platform/http/mux.h"
#include "platform/http/server_core.h"

namespace platform::http {

namespace asio = boost::asio;
using detail::ServerCore;
using detail::Tcp;

namespace {

// An Asio failure's canonical code: its errno when it carries one.
StatusCode codeOf(const boost::system::error_code& ec) {
    const bool isErrno = ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
    return isErrno ? CodeOfErrno(ec.value()) : StatusCode::kUnknown;
}

Error listenError(std::string_view address, std::string_view step, const boost::system::error_code& ec) {
    return Error("listen tcp " + std::string(address) + ": " + std::string(step) + ": " + ec.message(), codeOf(ec));
}

// Opens, binds and listens; on failure returns the error and names the step.
boost::system::error_code openListener(Tcp::acceptor& acceptor, const Tcp::endpoint& endpoint,
                                       std::string_view& step) {
    boost::system::error_code ec;
    auto failed = [&](std::string_view failedStep) {
        step = failedStep;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return ec;
    };
    if (acceptor.open(endpoint.protocol(), ec)) return failed("socket");
    if (acceptor.set_option(Tcp::acceptor::reuse_address(true), ec)) return failed("setsockopt");
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        // One socket for IPv4 and IPv6 alike, as "every interface" promises.
        if (acceptor.set_option(boost::asio::ip::v6_only(false), ec)) return failed("setsockopt");
    }
    if (acceptor.bind(endpoint, ec)) return failed("bind");
    if (acceptor.listen(boost::asio::socket_base::max_listen_connections, ec)) return failed("listen");
    return ec;
}

// Accept errors that say "not now" (out of descriptors or memory, a peer
// that left early) rather than "never again".
bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    static constexpr std::array kTemporary{EMFILE,      ENFILE,      ENOBUFS, ENOMEM,       ECONNABORTED,
                                           EPERM,       EPROTO,      EINTR,   EAGAIN,       ENETDOWN,
                                           ENOPROTOOPT, EHOSTDOWN,   ENONET,  EHOSTUNREACH, EOPNOTSUPP,
                                           ENETUNREACH, ECONNRESET};
    return ec.category() == boost::system::system_category() &&
           std::ranges::find(kTemporary, ec.value()) != kTemporary.end();
}

// Runs one share's context until it runs out of work; a handler that throws
// is reported and the loop goes on.
void runIo(ServerCore& core, asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            core.Diagnose(std::string("http: I/O thread caught an error: ") + e.what());
        } catch (...) {
            core.Diagnose("http: I/O thread caught an unknown error");
        }
    }
}

std::vector<std::unique_ptr<detail::IoShare>> makeShares(unsigned threads) {
    std::vector<std::unique_ptr<detail::IoShare>> shares;
    for (unsigned i = 0; i < std::max(1u, threads); ++i) shares.push_back(std::make_unique<detail::IoShare>());
    return shares;
}

}  // namespace

std::size_t ConnectionCapFor(std::uint64_t descriptorLimit) {
    constexpr std::uint64_t kReserve = 2 * 1000 + 64;  // 1,000 children with two pipes each, and the rest
    std::uint64_t reserve = std::min(kReserve, descriptorLimit / 2);
    return static_cast<std::size_t>(std::max<std::uint64_t>(descriptorLimit - reserve, 1));
}

std::size_t DefaultConnectionCap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ConnectionCapFor(1 << 20);
    return ConnectionCapFor(limit.rlim_cur);
}

namespace detail {

bool Throttle::Allow() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    auto last = last_.load();
    if (last >= 0 && now - last < 60) return false;
    return last_.compare_exchange_strong(last, now);
}

ServerCore::ServerCore(std::string addressText, Router r, Server::Diagnostic d, ServerOptions o)
    : address(std::move(addressText)), router(std::move(r)), diagnostic(std::move(d)), options(o),
      maxConnections(o.maxConnections > 0 ? o.maxConnections : DefaultConnectionCap()),
      sweepPeriod(std::clamp(std::min({o.headerTimeout, o.idleTimeout, o.bodyTimeout, o.handshakeTimeout}) / 8,
                             std::chrono::milliseconds(1), std::chrono::milliseconds(1000))),
      shares(makeShares(o.ioThreads)),
      pool(std::max(1u, o.handlerThreads), o.maxQueued, [this] {
          return std::thread([core = shared_from_this()] { core->pool.WorkerLoop(); });
      }),
      bodies(o.maxBufferedBodyBytes) {}

void ServerCore::Diagnose(std::string_view line) const {
    if (!diagnostic) return;
    try {
        diagnostic(line);
    } catch (...) {
        // A diagnostic that cannot be written is dropped; serving goes on.
    }
}

asio::awaitable<void> ServerCore::AcceptLoop(IoShare& share) {
    constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
    std::chrono::milliseconds retryDelay{0};
    for (;;) {
        auto [ec, socket] = co_await share.listener.async_accept(asio::make_strand(share.io), kNoThrow);
        if (closing.load() || ec == asio::error::operation_aborted || !share.listener.is_open()) co_return;
        if (!ec) {
            retryDelay = std::chrono::milliseconds(0);
            StartConnection(std::move(socket));
            continue;
        }
        if (!isTemporaryAcceptError(ec)) {
            FailServing(Error("accept tcp " + address + ": " + ec.message(), codeOf(ec)));
            co_return;
        }
        // Out of descriptors (or a peer that left early): wait and try again.
        retryDelay = std::clamp(retryDelay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        if (acceptErrors.Allow()) {
            Diagnose("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(retryDelay.count()) +
                     "ms");
        }
        share.acceptRetry.expires_after(retryDelay);
        co_await share.acceptRetry.async_wait(kNoThrow);
        // Another share's failure closed this listener too.
        if (closing.load() || !share.listener.is_open()) co_return;
    }
}

asio::awaitable<void> ServerCore::SweepLoop() {
    constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        {
            // DrainLocked's cancel runs on this strand: it finds the wait
            // started here, or the flag set before this check.
            std::lock_guard lock(mu);
            if (drained) co_return;
        }
        sweepTimer.expires_after(sweepPeriod);
        co_await sweepTimer.async_wait(kNoThrow);
        std::lock_guard lock(mu);
        if (drained) co_return;
        const std::int64_t now = ConnectionBase::Now();
        for (const auto& connection : connections) connection->ExpireIfLate(now);
    }
}

void ServerCore::StartConnection(Tcp::socket socket) {
    std::size_t open = 0;
    {
        std::lock_guard lock(mu);
        open = connections.size();
    }
    if (open >= maxConnections) {
        // Closed at once: a descriptor held here is one a child process lacks.
        boost::system::error_code ignored;
        socket.close(ignored);
        if (overCap.Allow()) {
            Diagnose("http: " + std::to_string(maxConnections) +
                     " connections open, the most allowed; closing new connections");
        }
        return;
    }
    boost::system::error_code ignored;
    // Only TCP keep-alive notices a peer that vanished while its request is
    // handled; probe after 15 s of silence, every 15 s.
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int seconds = 15;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    if (options.tls) {
        auto context = options.tls->Current();
        TlsStream stream(std::move(socket), *context);
        Connection<TlsStream>::Start(*this, std::move(stream), std::move(context));
    } else {
        Connection<Tcp::socket>::Start(*this, std::move(socket));
    }
}

void ServerCore::FailServing(Error error) {
    std::function<void(const Error&)> report;
    {
        std::lock_guard lock(mu);
        if (!listening || openListeners > 0) return;  // Shutdown, or another share's failure, came first
        if (!shutdownStarted) report = onServeFailure;
        served = std::unexpected(error);
        StopListeningLocked();
    }
    if (report) report(error);
}

void ServerCore::StopListeningLocked() {
    if (!listening || openListeners > 0) return;  // closed, or closing
    openListeners = shares.size();
    for (std::size_t i = 0; i < shares.size(); ++i) {
        auto close = [&share = *shares[i]] {
            boost::system::error_code ignored;
            share.listener.close(ignored);
            share.acceptRetry.cancel();
        };
        // A share's listener belongs to its strand while its thread runs (the
        // shares got their threads in order); the posted step runs on that
        // thread, which holds the core.
        if (i < ioThreads.size()) {
            asio::post(shares[i]->strand, [this, close] {
                close();
                std::lock_guard lock(mu);
                ListenerClosedLocked();
            });
        } else {
            close();
            ListenerClosedLocked();
        }
    }
}

void ServerCore::ListenerClosedLocked() {
    if (--openListeners > 0) return;
    listening = false;
    changed.notify_all();
    DrainLocked();
}

void ServerCore::Retire(const std::shared_ptr<ConnectionBase>& connection) noexcept {
    std::lock_guard lock(mu);
    connections.erase(connection->self);
    changed.notify_all();
    DrainLocked();
}

void ServerCore::DrainLocked() {
    if (drained || !shutdownStarted || listening || !connections.empty()) return;
    drained = true;
    // The sweep's wait is work that keeps the I/O threads: end it. The
    // handler runs on an I/O thread, which holds the core.
    asio::post(shares.front()->strand, [this] { sweepTimer.cancel(); });
    keepRunning.clear();  // the I/O threads return once the last posted work is done
    pool.RequestStop();
}

}  // namespace detail

Server::Server(std::string address, Handler handler, Diagnostic diagnostic, ServerOptions options)
    : core_(std::make_shared<ServerCore>(
          std::move(address),
          [route = Route{.kind = Route::Kind::Pooled, .handler = std::move(handler), .screen = {}, .headerScreen = {}}](
              const Request&) -> const Route& { return route; },
          std::move(diagnostic), options)) {}

Server::Server(std::string address, Mux mux, Diagnostic diagnostic, ServerOptions options)
    : core_(std::make_shared<ServerCore>(
          std::move(address),
          [routes = std::make_shared<const Mux>(std::move(mux))](const Request& r) -> const Route& {
              return routes->Find(r);
          },
          std::move(diagnostic), options)) {}

Server::~Server() {
    (void)Shutdown(std::chrono::steady_clock::now());
    std::vector<std::thread> threads;
    bool drained = false;
    {
        std::lock_guard lock(core_->mu);
        threads.swap(core_->ioThreads);
        drained = core_->drained;
    }
    // Still busy: each thread owns the core through its shared_ptr and ends
    // once the last connection has retired.
    for (auto& thread : threads) {
        if (drained && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    if (drained) {
        core_->pool.Join();
    } else {
        core_->pool.Detach();
    }
}

Result<void> Server::Listen() {
    auto& core = *core_;
    std::lock_guard lock(core.mu);
    if (core.shutdownStarted) return {};
    if (core.listening || core.serving) return FailedPreconditionError("http: Listen called twice");

    const std::string& address = core.address;
    auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        return InvalidArgumentError("listen tcp " + address + ": address " + address + ": missing port in address");
    }
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty()) port = "0";
    // getaddrinfo takes "99999" and wraps it around to another port.
    if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) &&
        (port.size() > 5 || std::stoul(port) > 65535)) {
        return InvalidArgumentError("listen tcp " + address + ": address " + port + ": invalid port");
    }

    boost::system::error_code ec;
    Tcp::resolver resolver(core.shares.front()->io);
    auto endpoints = resolver.resolve(host, port, Tcp::resolver::passive, ec);
    if (ec) return std::unexpected(listenError(address, "lookup", ec));

    std::vector<Tcp::endpoint> candidates;
    if (host.empty()) {
        // Every interface: the IPv6 wildcard in dual-stack mode, or IPv4 alone
        // where the machine has no IPv6.
        std::uint16_t portNumber = endpoints.begin()->endpoint().port();
        candidates = {Tcp::endpoint(Tcp::v6(), portNumber), Tcp::endpoint(Tcp::v4(), portNumber)};
    } else {
        for (const auto& entry : endpoints) candidates.push_back(entry.endpoint());
    }
    std::string_view step = "listen";
    ec = boost::asio::error::address_family_not_supported;
    Tcp::acceptor& first = core.shares.front()->listener;
    for (const auto& endpoint : candidates) {
        ec = openListener(first, endpoint, step);
        // Only a missing address family is worth trying the next candidate.
        if (ec != boost::asio::error::address_family_not_supported) break;
    }
    if (ec) return std::unexpected(listenError(address, step, ec));
    // Every other share gets a descriptor of its own of the same socket.
    for (std::size_t i = 1; i < core.shares.size(); ++i) {
        int fd = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            ec.assign(errno, boost::system::system_category());
        } else if (core.shares[i]->listener.assign(first.local_endpoint(ec).protocol(), fd, ec)) {
            ::close(fd);
        }
        if (ec) {
            boost::system::error_code ignored;
            for (const auto& share : core.shares) share->listener.close(ignored);
            return std::unexpected(listenError(address, "dup", ec));
        }
    }
    core.port = first.local_endpoint(ec).port();
    core.listening = true;
    return {};
}

std::uint16_t Server::Port() const { return core_->port; }

Result<void> Server::Start(std::function<void(const Error&)> onFailure) {
    auto core = core_;
    std::lock_guard lock(core->mu);
    if (core->shutdownStarted) return {};
    if (!core->listening) return FailedPreconditionError("http: Serve called without a listening socket");
    if (core->serving || !core->ioThreads.empty()) return FailedPreconditionError("http: Serve called twice");
    core->serving = true;
    core->onServeFailure = std::move(onFailure);
    for (const auto& share : core->shares) core->keepRunning.emplace_back(share->io.get_executor());
    try {
        // Every share has its thread before any accept loop starts: a loop
        // ended by a failure closes every listener through its thread.
        for (const auto& share : core->shares) {
            core->ioThreads.emplace_back([core, io = &share->io] { runIo(*core, *io); });
        }
        asio::co_spawn(core->shares.front()->strand, core->SweepLoop(), [core](const std::exception_ptr& thrown) {
            if (thrown) core->FailServing(Error("http: time-out sweep failed", StatusCode::kInternal));
        });
        for (const auto& share : core->shares) {
            asio::co_spawn(share->strand, core->AcceptLoop(*share), [core](const std::exception_ptr& thrown) {
                if (!thrown) return;
                try {
                    std::rethrow_exception(thrown);
                } catch (const std::exception& e) {
                    core->FailServing(Error(std::string("http: accept loop failed: ") + e.what(), StatusCode::kInternal));
                } catch (...) {
                    core->FailServing(Error("http: accept loop failed", StatusCode::kInternal));
                }
            });
        }
    } catch (const std::exception& e) {
        core->served = InternalError(std::string("http: cannot start serving: ") + e.what());
        core->StopListeningLocked();
        if (core->ioThreads.empty()) core->keepRunning.clear();
        return core->served;
    }
    return {};
}

Result<void> Server::Serve() {
    if (auto started = Start(); !started) return started;
    auto& core = *core_;
    std::unique_lock lock(core.mu);
    core.changed.wait(lock, [&] { return !core.listening; });
    if (!core.served && !core.shutdownStarted) return core.served;
    return {};
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
    auto& core = *core_;
    std::size_t busy = 0;
    {
        std::unique_lock lock(core.mu);
        if (!core.shutdownStarted) {
            core.shutdownStarted = true;
            core.closing.store(true);
            core.StopListeningLocked();
            for (auto& connection : core.connections) connection->CloseIfIdle();
            core.DrainLocked();
        }
        core.changed.wait_until(lock, deadline, [&] { return !core.listening && core.connections.empty(); });
        busy = core.connections.size();
    }
    if (busy > 0) {
        return DeadlineExceededError("http: shutdown deadline passed with " + std::to_string(busy) + " connection(s) still busy");
    }
    return {};
}

}  // namespace platform::http
