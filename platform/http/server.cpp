#include "platform/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/server_core.h"

namespace platform::http {

using detail::ConnectionState;
using detail::ServerCore;
using detail::Tcp;

namespace {

Error listenError(std::string_view address, std::string_view step, const boost::system::error_code& ec) {
    return Error("listen tcp " + std::string(address) + ": " + std::string(step) + ": " + ec.message());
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

}  // namespace

namespace detail {

void ServerCore::Diagnose(std::string_view line) const {
    if (!diagnostic) return;
    try {
        diagnostic(line);
    } catch (...) {
        // A diagnostic that cannot be written is dropped; serving goes on.
    }
}

void ServerCore::StartAccept() {
    acceptor.async_accept(pendingPeer, [this](const boost::system::error_code& ec) { OnAccept(ec); });
}

void ServerCore::OnAccept(const boost::system::error_code& ec) {
    if (closing.load() || ec == boost::asio::error::operation_aborted) {
        boost::system::error_code ignored;
        pendingPeer.close(ignored);
        return;
    }
    if (ec) {
        if (isTemporaryAcceptError(ec)) {
            RetryAcceptLater(ec);
        } else {
            FailServing(Error("accept tcp " + address + ": " + ec.message()));
        }
        return;
    }
    retryDelay = std::chrono::milliseconds(0);
    ReapFinished();
    StartConnection(std::move(pendingPeer));
    StartAccept();
}

void ServerCore::RetryAcceptLater(const boost::system::error_code& ec) {
    retryDelay = std::clamp(retryDelay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    Diagnose("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(retryDelay.count()) + "ms");
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](const boost::system::error_code& waited) {
        if (!waited && !closing.load()) StartAccept();
    });
}

void ServerCore::FailServing(Error error) {
    std::lock_guard lock(mu);
    serveError = std::move(error);
    StopListeningLocked();
}

void ServerCore::StartConnection(Tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(Tcp::no_delay(true), ignored);
    // Without time-outs, only TCP keep-alive ends a connection whose peer
    // vanished; probe after 15 s of silence, every 15 s.
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    int seconds = 15;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);

    std::string failure;
    {
        std::lock_guard lock(mu);
        if (closing.load()) return;
        auto& record = connections.emplace_back(std::move(socket));
        record.self = std::prev(connections.end());
        try {
            // Created under the lock, so the thread cannot retire its record
            // before `record.thread` is set.
            record.thread = std::thread([core = shared_from_this(), &record] {
                ServeConnection(*core, record);
                core->Retire(record);
            });
        } catch (const std::system_error& e) {
            failure = e.what();
            record.socket.close(ignored);
            connections.erase(record.self);
        }
    }
    if (!failure.empty()) Diagnose("http: cannot start a connection thread: " + failure);
}

void ServerCore::StopListeningLocked() {
    if (!listening) return;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    listening = false;
    changed.notify_all();
}

void ServerCore::Retire(ConnectionRecord& record) noexcept {
    std::lock_guard lock(mu);
    boost::system::error_code ignored;
    record.socket.close(ignored);
    finished.splice(finished.end(), connections, record.self);
    changed.notify_all();
}

void ServerCore::ReapFinished() {
    std::list<ConnectionRecord> done;
    {
        std::lock_guard lock(mu);
        done.splice(done.end(), finished);
    }
    for (auto& record : done) {
        if (!record.thread.joinable()) continue;
        if (record.thread.get_id() == std::this_thread::get_id()) {
            record.thread.detach();  // a handler that ended the server from its own connection
        } else {
            record.thread.join();
        }
    }
}

}  // namespace detail

Server::Server(std::string address, Handler handler, Diagnostic diagnostic)
    : core_(std::make_shared<ServerCore>(std::move(address), std::move(handler), std::move(diagnostic))) {}

Server::~Server() {
    (void)Shutdown(std::chrono::steady_clock::now());
    std::list<detail::ConnectionRecord> done;
    {
        std::lock_guard lock(core_->mu);
        // Still busy: the thread owns the core through its shared_ptr and
        // retires its record there when the handler returns.
        for (auto& record : core_->connections) {
            if (record.thread.joinable()) record.thread.detach();
        }
    }
    core_->ReapFinished();
}

Result<void> Server::Listen() {
    auto& core = *core_;
    std::lock_guard lock(core.mu);
    if (core.shutdownStarted) return {};
    if (core.listening || core.serving) return fail("http: Listen called twice");

    const std::string& address = core.address;
    auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        return fail("listen tcp " + address + ": address " + address + ": missing port in address");
    }
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty()) port = "0";
    // getaddrinfo takes "99999" and wraps it around to another port.
    if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) &&
        (port.size() > 5 || std::stoul(port) > 65535)) {
        return fail("listen tcp " + address + ": address " + port + ": invalid port");
    }

    boost::system::error_code ec;
    Tcp::resolver resolver(core.acceptContext);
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
    for (const auto& endpoint : candidates) {
        ec = openListener(core.acceptor, endpoint, step);
        // Only a missing address family is worth trying the next candidate.
        if (ec != boost::asio::error::address_family_not_supported) break;
    }
    if (ec) return std::unexpected(listenError(address, step, ec));
    core.port = core.acceptor.local_endpoint(ec).port();
    core.listening = true;
    return {};
}

std::uint16_t Server::Port() const { return core_->port; }

Result<void> Server::Serve() {
    auto core = core_;
    {
        std::lock_guard lock(core->mu);
        if (core->shutdownStarted) return {};
        if (!core->listening) return fail("http: Serve called without a listening socket");
        if (core->serving) return fail("http: Serve called twice");
        core->serving = true;
    }
    std::optional<Error> thrown;
    try {
        core->StartAccept();
        core->acceptContext.run();
    } catch (const std::exception& e) {
        thrown = Error(std::string("http: accept loop failed: ") + e.what());
    }
    Result<void> outcome;
    {
        std::lock_guard lock(core->mu);
        core->serving = false;
        if (!core->serveError && thrown) core->serveError = *thrown;
        if (!core->serveError && !core->shutdownStarted) core->serveError = Error("http: accept loop ended");
        core->StopListeningLocked();
        if (core->serveError && !core->shutdownStarted) outcome = fail(*core->serveError);
        core->changed.notify_all();
    }
    core->ReapFinished();
    return outcome;
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
    auto& core = *core_;
    std::size_t busy = 0;
    {
        std::unique_lock lock(core.mu);
        if (!core.shutdownStarted) {
            core.shutdownStarted = true;
            core.closing.store(true);
            if (core.serving) {
                boost::asio::post(core.acceptContext, [&core] {
                    std::lock_guard serveLock(core.mu);
                    core.StopListeningLocked();
                });
            } else {
                core.StopListeningLocked();
            }
            for (auto& record : core.connections) {
                auto idle = ConnectionState::Idle;
                if (record.state.compare_exchange_strong(idle, ConnectionState::Closed)) {
                    ::shutdown(record.fd, SHUT_RDWR);  // wakes its thread's blocking read
                }
            }
        }
        core.changed.wait_until(lock, deadline, [&] { return !core.listening && core.connections.empty(); });
        busy = core.connections.size();
    }
    core.ReapFinished();
    if (busy > 0) {
        return fail("http: shutdown deadline passed with " + std::to_string(busy) + " connection(s) still busy");
    }
    return {};
}

}  // namespace platform::http
