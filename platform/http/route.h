// How the server runs the requests of one route, chosen once per request.
//
// A route runs its requests one of four ways:
//   - Inline: the handler runs on the connection's I/O thread as soon as the
//     header is in, before the body is read, and must neither block nor read
//     the body (health checks, the mux's own answers);
//   - Pooled: the whole body is read, then the handler runs on the pool;
//   - Screened: the whole body is read, then the screen runs on the I/O
//     thread; it answers what needs no blocking work, or hands the rest of
//     the work, with what it read of the request, to the pool as a Deferred.
//     So a body is parsed once, on the I/O thread, and the pool's handler
//     starts from the result.
//   - HeaderScreened: a screen in two stages. The header screen runs on the
//     I/O thread with the header alone, before a byte of the body is read:
//     it answers (a refused credential, a wrong method), and the body is then
//     never read into memory (skipped unbuffered, or the connection closed
//     after the answer); or it returns the body screen, which runs as a
//     Screen does once the body is in. What the first stage learned travels
//     in the body screen's captures.
//
//   mux.HandleScreened("/jobs", HeaderScreen([](const Request& r, ResponseWriter& w) -> BodyScreen {
//       if (r.Header("Authorization").empty()) { WriteError(w, "401 Unauthorized", 401); return nullptr; }
//       return [who = std::string(r.Header("Authorization"))](const Request& r, ResponseWriter& w) -> Deferred {
//           ...  // r.Body() is read here
//       };
//   }));
//
// Threads: a Route is immutable once bound; its handler and screens are called
// from many threads at once (inline handlers and screens on the I/O threads,
// pooled handlers on the pool's). A BodyScreen runs once, on the I/O thread of
// its request; a Deferred runs once, on one pool thread.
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

// The second stage of a header screen: a Screen that runs once, for the
// request whose header its first stage saw.
using BodyScreen = std::move_only_function<Deferred(const Request&, ResponseWriter&)>;

// Runs on the I/O thread with the header alone (`Request::Body()` gives an
// error): answers the request and returns an empty BodyScreen, or leaves the
// answer untouched and returns the stage that runs once the body is read. It
// must not block.
using HeaderScreen = std::function<BodyScreen(const Request&, ResponseWriter&)>;

struct Route {
    enum class Kind { Inline, Pooled, Screened, HeaderScreened };
    Kind kind = Kind::Pooled;
    Handler handler;            // Inline and Pooled
    Screen screen;              // Screened
    HeaderScreen headerScreen;  // HeaderScreened
};

// The route of a request, from its header alone; the route lives as long as
// the router. Called from the I/O threads at once.
using Router = std::function<const Route&(const Request&)>;

// Runs `route` for `request` on the caller's thread, screens and deferred work
// in turn, as the server runs them on its threads: for tests and fuzzing.
void RunRoute(const Route& route, const Request& request, ResponseWriter& response);

}  // namespace platform::http
