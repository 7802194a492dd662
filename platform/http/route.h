// How the server runs the requests of one route, chosen once per request.
//
// A route runs its requests one of three ways:
//   - Inline: the handler runs on the connection's I/O thread as soon as the
//     header is in, before the body is read, and must neither block nor read
//     the body (health checks, the mux's own answers);
//   - Pooled: the whole body is read, then the handler runs on the pool;
//   - Screened: the whole body is read, then the screen runs on the I/O
//     thread; it answers what needs no blocking work, or hands the rest of
//     the work, with what it read of the request, to the pool as a Deferred.
//     So a body is parsed once, on the I/O thread, and the pool's handler
//     starts from the result.
//
// Threads: a Route is immutable once bound; its handler and screen are called
// from many threads at once (inline handlers and screens on the I/O threads,
// pooled handlers on the pool's). A Deferred runs once, on one pool thread.
#pragma once

#include <functional>

#include "platform/http/request.h"

namespace platform::http {

// The rest of one request's work after its screen: it holds what the screen
// read of the request and runs with the same request.
using Deferred = std::move_only_function<void(const Request&, ResponseWriter&)>;

// Runs on the I/O thread with the whole body read: answers the request and
// returns an empty Deferred, or leaves the answer untouched and returns the
// work that answers it on the pool. It must not block.
using Screen = std::function<Deferred(const Request&, ResponseWriter&)>;

struct Route {
    enum class Kind { Inline, Pooled, Screened };
    Kind kind = Kind::Pooled;
    Handler handler;  // Inline and Pooled
    Screen screen;    // Screened
};

// The route of a request, from its header alone; the route lives as long as
// the router. Called from the I/O threads at once.
using Router = std::function<const Route&(const Request&)>;

// Runs `route` for `request` on the caller's thread, screen and deferred work
// in turn, as the server runs them on its threads: for tests and fuzzing.
void RunRoute(const Route& route, const Request& request, ResponseWriter& response);

}  // namespace platform::http
