// Inside the HTTP server: the state shared by the Server object, its accept
// loop, its connections and its threads. Not for use outside platform/http.
//
// Every thread the server starts holds the core through a shared_ptr, so the
// core (and the routes in it) outlives any connection that is still busy
// when the Server object goes away.
//
// Threads: the const members are read from any thread; the rest is guarded
// by `mu` as marked, or belongs to the accept strand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/http/body_budget.h"
#include "platform/http/handler_pool.h"
#include "platform/http/route.h"
#include "platform/http/server.h"

namespace platform::http::detail {

using Tcp = boost::asio::ip::tcp;

// Idle: waiting for (or reading) a request header, discarding an unread body
// after the answer, or lingering before the close. Active: a request is being
// handled and answered. Streaming: an answer is written over time (Shutdown
// ends it). Closed: Shutdown closed the connection while it was idle.
enum class ConnectionState { Idle, Active, Streaming, Closed };

class ConnectionBase;

// At most one `Allow` a minute says yes: for lines a peer could provoke in a loop.
class Throttle {
public:
    bool Allow();

private:
    std::atomic<std::int64_t> last_{-1};  // steady-clock seconds of the last yes
};

// One I/O thread's part of the server: a context that thread alone runs, and
// a descriptor of the listening socket of its own. The thread accepts the
// connections it serves, so a connection's every step runs on the thread that
// polled for it: a context shared by threads hands ready work from the thread
// that polled to an idle one (a wake-up and a switch per request), and an
// accept loop on one thread hands every other connection over.
struct IoShare {
    boost::asio::io_context io{1};  // one thread: it never wakes another
    boost::asio::strand<boost::asio::io_context::executor_type> strand{io.get_executor()};
    Tcp::acceptor listener{strand};  // Listen; then this strand, or Shutdown when not serving
    boost::asio::steady_timer acceptRetry{strand};  // this strand: back-off after an accept error
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(std::string addressText, Router r, Server::Diagnostic d, ServerOptions o);

    void Diagnose(std::string_view line) const;

    // One I/O thread's accept loop, on its share's strand.
    boost::asio::awaitable<void> AcceptLoop(IoShare& share);
    // The time-outs of every connection, on the first share's strand: every
    // `sweepPeriod`, each wait past its deadline is cancelled. Ends once drained.
    boost::asio::awaitable<void> SweepLoop();
    void StartConnection(Tcp::socket socket);
    void FailServing(Error error);

    // Closes the listening socket: every share's descriptor of it, on that
    // share's strand while its thread runs; `listening` is false once all
    // are closed. Under mu.
    void StopListeningLocked();
    void ListenerClosedLocked();  // one more share's listener is closed; under mu
    // A connection's last step: forget it; may end the server's threads.
    void Retire(const std::shared_ptr<ConnectionBase>& connection) noexcept;
    // After shutdown, once nothing is open: let the threads end. Under mu.
    void DrainLocked();

    const std::string address;
    const Router router;  // asked once per request
    const Server::Diagnostic diagnostic;
    const ServerOptions options;
    const std::size_t maxConnections;
    // An eighth of the shortest time-out, within [1 ms, 1 s]: a time-out ends
    // its connection at most that much late.
    const std::chrono::milliseconds sweepPeriod;

    // One share per I/O thread. The first one's listener is the socket that
    // Listen opened, and its strand also runs the time-out sweep.
    const std::vector<std::unique_ptr<IoShare>> shares;
    boost::asio::steady_timer sweepTimer{shares.front()->strand};  // the first strand: SweepLoop's wait
    HandlerPool pool;
    BodyBudget bodies;  // request bodies held in memory, across connections
    std::uint16_t port = 0;  // written by Listen
    std::atomic<bool> closing{false};  // Shutdown began; set under mu, read anywhere
    Throttle acceptErrors, overCap, queueFull, handshakeErrors;  // their diagnostics

    std::mutex mu;  // guards everything below, and the set of open connections
    std::condition_variable changed;  // with mu: a connection retired, or the listener closed
    std::list<std::shared_ptr<ConnectionBase>> connections;  // open connections
    std::vector<std::thread> ioThreads;
    // One per context: its thread runs until this is cleared and its work is done.
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;
    bool listening = false;  // the listening socket is open
    // Above 0 while StopListeningLocked's closes are under way: the shares'
    // listeners not yet closed (`listening` turns false with the last one).
    std::size_t openListeners = 0;
    bool serving = false;    // Start was called
    std::function<void(const Error&)> onServeFailure;  // from Start
    bool shutdownStarted = false;
    bool drained = false;  // the threads were told to end
    Result<void> served;  // an error: why accepting failed for good
};

}  // namespace platform::http::detail
