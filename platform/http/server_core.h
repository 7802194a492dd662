// Inside the HTTP server: the state shared by the Server object, its accept
// loop and its connection threads. Not for use outside platform/http.
//
// Connection threads hold the core through a shared_ptr, so the core (and the
// handler in it) outlives any connection that is still busy when the Server
// object goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/server.h"

namespace platform::http::detail {

using Tcp = boost::asio::ip::tcp;

// Idle: waiting for (or reading) a request header, or discarding an unread
// body after the answer. Active: a request is being handled and answered.
// Closed: Shutdown closed the connection while it was idle.
enum class ConnectionState { Idle, Active, Closed };

struct ConnectionRecord {
    explicit ConnectionRecord(Tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}

    Tcp::socket socket;  // I/O by its own thread only; closed under ServerCore::mu
    const int fd;        // for shutdown(2) from Shutdown, under ServerCore::mu
    std::atomic<ConnectionState> state{ConnectionState::Idle};
    std::thread thread;  // set under ServerCore::mu; joined by whoever reaps the record
    std::list<ConnectionRecord>::iterator self;  // position in ServerCore::connections
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(std::string addressText, Handler h, Server::Diagnostic d)
        : address(std::move(addressText)), handler(std::move(h)), diagnostic(std::move(d)) {}

    void Diagnose(std::string_view line) const;

    // Accept loop, on the thread in Serve.
    void StartAccept();
    void OnAccept(const boost::system::error_code& ec);
    void RetryAcceptLater(const boost::system::error_code& ec);
    void StartConnection(Tcp::socket socket);
    void FailServing(Error error);

    // Closes the listening socket; under mu, on Serve's thread while serving.
    void StopListeningLocked();
    // A connection thread's last step: close, and hand the record to the reaper.
    void Retire(ConnectionRecord& record) noexcept;
    // Joins the threads of retired connections.
    void ReapFinished();

    const std::string address;
    const Handler handler;
    const Server::Diagnostic diagnostic;

    // Connection sockets belong to this context, which nobody runs: their I/O
    // is blocking, on their own threads, and never wakes the accept loop.
    boost::asio::io_context connectionContext;
    boost::asio::io_context acceptContext;  // run by Serve
    Tcp::acceptor acceptor{acceptContext};  // Listen; then Serve's thread, or Shutdown when not serving
    Tcp::socket pendingPeer{connectionContext};             // Serve's thread: the next accepted socket
    boost::asio::steady_timer retryTimer{acceptContext};   // Serve's thread
    std::chrono::milliseconds retryDelay{0};               // Serve's thread
    std::uint16_t port = 0;                                // written by Listen
    std::atomic<bool> closing{false};  // Shutdown began; set under mu, read anywhere

    std::mutex mu;  // guards everything below, and closing the sockets of `connections`
    std::condition_variable changed;  // with mu: a connection retired, or the listener closed
    std::list<ConnectionRecord> connections;  // open connections
    std::list<ConnectionRecord> finished;     // retired, threads not yet joined
    bool listening = false;                   // the listening socket is open
    bool serving = false;                     // Serve is running the accept loop
    bool shutdownStarted = false;
    std::optional<Error> serveError;  // why accepting failed for good
};

// Serves one connection until it closes; runs on the connection's thread.
void ServeConnection(ServerCore& core, ConnectionRecord& record);

}  // namespace platform::http::detail
