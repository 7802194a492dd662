// HTTP/1.1 and HTTP/1.0 server on Boost.Beast, one thread per connection.
//
// Each connection has a thread of its own, so a handler that blocks holds up
// its own connection and no other. There are no time-outs of any kind; the
// limits are Beast's (8 KiB of request header, 1 MiB of body for
// `Request::Body()`). Keep-alive follows the request's version and
// Connection header.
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
// Threads: `Serve` accepts on the caller's thread; connection threads are
// joined as they end, by `Serve`, `Shutdown` and the destructor. A
// connection still busy at the destructor keeps the server's shared state
// (handler included) alive by itself and never touches the `Server` object;
// it ends when its handler returns, or with the process. A handler that may
// still run at process exit must not rely on objects with static storage
// duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/request.h"

namespace platform::http {

namespace detail {
struct ServerCore;
}

class Server {
public:
    // The server's own lines (accept errors it retries, handler failures).
    using Diagnostic = std::function<void(std::string_view line)>;

    // `address` is "host:port"; an empty host means every interface, an
    // empty port a free one. Nothing is checked before `Listen`.
    Server(std::string address, Handler handler, Diagnostic diagnostic = {});
    ~Server();  // shuts down without waiting; call only after Serve returned
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket (TCP). After Shutdown it opens nothing and
    // succeeds, so that Serve can report the closed server.
    Result<void> Listen();

    // The port actually bound, once Listen succeeded.
    std::uint16_t Port() const;

    // Accepts and serves until Shutdown closes the listener (a value) or
    // accepting fails for good (the error). Call once, after Listen.
    Result<void> Serve();

    // See above. An error value says the deadline passed with connections
    // still busy.
    Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace platform::http
