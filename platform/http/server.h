// HTTP/1.1 and HTTP/1.0 server on Boost.Beast: asynchronous sessions
// (C++20 coroutines) on a small fixed set of I/O threads, handlers on a
// bounded pool of threads. Each I/O thread accepts connections itself and
// serves them to the end, so a request never moves between I/O threads;
// an idle thread wins the race for a new connection.
//
// Handlers may block (a call to a remote server can take seconds), so they
// never run on an I/O thread; a handler that blocks holds up its own
// connection and one pool thread, and no other connection. The connection
// reads the whole request body before it hands the request to the pool, so a
// client that sends its body slowly (or never) holds a descriptor and no
// thread. Routes a `Mux` binds with `HandleInline`, and the mux's default
// answers, run on the I/O thread before the body is read, so they answer
// while every pool thread is busy; a route's `Screen` runs on the I/O thread
// once the body is in, and a `HeaderScreen` before it is read (route.h).
// A handler may stream its answer over time (stream.h); a streamed answer
// ends at Shutdown like any other, and holds no thread meanwhile.
//
// Bounds (`ServerOptions`): a request header must arrive within 60 s of the
// connection's start or of its first byte; a kept-alive connection may wait
// 120 s for its next request; a body may pause at most 60 s between two
// reads (nginx's client_body_timeout); at each of these time-outs the
// connection is closed without an answer. A write has no time-out. At most
// 256 requests wait for a pool thread; past that a request is answered 503
// with "Retry-After: 1" and its connection stays open. Open connections are
// capped (by default from the descriptor limit, leaving room for child
// processes); a connection over the cap is closed at once. Beast's limits
// stay: 8 KiB of request header, 1 MiB of body (`Request::Body()` then
// gives an error and the connection is closed after the answer). Bodies held
// in memory at once are bounded in total (`maxBufferedBodyBytes`, 64 MiB); a
// body the server does not read (its route answered from the header) is
// skipped without being kept, up to 256 KiB, or the connection is closed
// after the answer. Keep-alive
// follows the request's version and Connection header. Framing that could be
// read two ways (a Transfer-Encoding other than exactly "chunked", one beside
// a Content-Length, a Content-Length that is not one plain number) is
// answered 400 and the connection closed.
//
// HTTPS (`ServerOptions::tls`, tls.h): every connection begins with a TLS
// handshake on the I/O threads, bounded by `handshakeTimeout` and holding no
// handler thread; then every bound above holds as over plain TCP. A handshake
// that fails closes its connection (logged at most once a minute). Each new
// connection takes the credentials in force, so a reload reaches new
// connections and leaves open ones as they are.
//
//   Server server(":8080", std::move(mux), diagnostics);
//   if (auto listening = server.Listen(); !listening) ...   // port taken, unusable port text
//   auto served = server.Serve();  // blocks; a value: Shutdown closed it; an error: it failed
//
// `Shutdown(deadline)` from any thread: stop listening, close idle
// connections at once, let requests in progress finish and close their
// connections after the answer (which says "Connection: close"), and wait
// until every connection is closed or the deadline has passed. Later calls
// only wait again. A request whose header is still arriving counts as idle.
//
// Threads: the Server's calls are safe from any thread; `Shutdown` may run
// while `Serve` waits. `Serve` starts the I/O threads and waits on the caller's thread;
// pool threads start as requests need them, up to the pool's size. All are
// joined by the destructor once every connection has closed. A connection
// still busy at the destructor keeps the server's shared state (handler and
// threads included) alive by itself and never touches the `Server` object;
// the threads end when its handler returns and its answer is written, or
// with the process. A handler that may still run at process exit must not
// rely on objects with static storage duration. Diagnostics (accept errors,
// the connection cap, the full queue, handler failures) are written at most
// once a minute per kind where a peer could provoke them in a loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/tls.h"

namespace platform::http {

class Mux;

namespace detail {
struct ServerCore;
}

struct ServerOptions {
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
    // The longest wait for the next bytes of a request body (and, while an
    // answer is streamed, for the client to take the next bytes).
    std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
    // Request bodies held in memory at once, across every connection, at
    // most: each body counts from before its first byte is read (its
    // Content-Length, or the 1 MiB limit when chunked) until its answer is
    // written. A request that finds no room waits up to `bodyBufferWait`,
    // then is answered 503 with "Retry-After: 1".
    std::size_t maxBufferedBodyBytes = std::size_t{64} << 20;
    std::chrono::milliseconds bodyBufferWait{std::chrono::seconds(1)};
    // HTTPS: the longest a TLS handshake may take, from the connection's start.
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
    // Set: serve HTTPS with these credentials (tls.h); null: plain HTTP.
    std::shared_ptr<TlsCredentials> tls = nullptr;
    // Open connections at most; 0: `DefaultConnectionCap()`.
    std::size_t maxConnections = 0;
    // Threads serving connections, each with its own share of them.
    unsigned ioThreads = 2;
    // Handlers running at once at most; more requests wait for a thread.
    unsigned handlerThreads = 64;
    // Requests waiting for a handler thread at most; more are answered 503.
    // Four times the threads: with every thread in a call that runs to the
    // service's 10-s deadline, the last one waits about 40 s, about as long
    // as a client waits before it gives up and sends the request again; and
    // a refused request costs the client one round trip, not a connection.
    std::size_t maxQueued = 256;
};

// The connection cap for a descriptor limit: the limit less a reserve for
// everything else the process opens (2 descriptors for each of 1,000 child
// processes, and 64 more), but never less than half the limit.
std::size_t ConnectionCapFor(std::uint64_t descriptorLimit);
// `ConnectionCapFor` the process's current soft RLIMIT_NOFILE.
std::size_t DefaultConnectionCap();

class Server {
public:
    // The server's own lines (accept errors it retries, handler failures).
    using Diagnostic = std::function<void(std::string_view line)>;

    // `address` is "host:port"; an empty host means every interface, an
    // empty port a free one. Nothing is checked before `Listen`.
    // Every request runs on the handler pool.
    Server(std::string address, Handler handler, Diagnostic diagnostic = {}, ServerOptions options = {});
    // Each request runs as the route `mux.Find` gives it says (route.h).
    Server(std::string address, Mux mux, Diagnostic diagnostic = {}, ServerOptions options = {});
    ~Server();  // shuts down without waiting; call only after Serve returned, or Shutdown after Start
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket (TCP). After Shutdown it opens nothing and
    // succeeds, so that Serve can report the closed server.
    Result<void> Listen();

    // The port actually bound, once Listen succeeded.
    std::uint16_t Port() const;

    // Starts accepting and serving on the I/O threads and returns at once.
    // `onFailure` runs, on an I/O thread, if accepting later fails for good
    // before Shutdown. Call once (Start or Serve), after Listen.
    Result<void> Start(std::function<void(const Error&)> onFailure = {});

    // Start, then waits until Shutdown closes the listener (a value) or
    // accepting fails for good (the error).
    Result<void> Serve();

    // See above. An error value says the deadline passed with connections
    // still busy.
    Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace platform::http
