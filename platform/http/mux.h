// Exact-path router with the standard answers for requests no route may see.
//
// A route matches only its own path, letter case significant; the query is
// not part of the path. Before any handler runs the router answers itself:
//   - target "*": 400 without body; OPTIONS gets 200 with an empty body;
//   - a path not in clean form (repeated slashes, "." or ".." segments; a
//     trailing slash is clean): 301 to the clean path with the query kept,
//     with a short HTML body for GET only;
//   - a path without a route: 404 "404 page not found\n" as plain text.
// Bind every route before serving; lookups are then safe from any thread.
//
// The server runs handlers on a bounded pool of threads, as they may block.
// A route bound with `HandleInline` instead runs on the connection's I/O
// thread: for answers that never block and never read the body (health
// checks), so they stay fast while every pool thread is busy. The default
// answers above are inline too. A route bound with a `Screen` gets the whole
// body first on the I/O thread: the screen answers what needs no blocking
// work (a refusal, a request no handler could serve) without a trip through
// the pool, and passes the rest on to the route's handler.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace platform::http {

// Runs on the I/O thread with the whole body read: answers the request and
// returns true, or returns false and leaves the answer untouched, and the
// route's handler then runs on the pool. It must not block.
using Screen = std::function<bool(const Request&, ResponseWriter&)>;

class Mux {
public:
    // Binds `path` exactly. Binding a path again replaces its handler.
    void Handle(std::string path, Handler handler);
    // Binds `path` to `handler`, with `screen` run first (see above).
    void Handle(std::string path, Screen screen, Handler handler);
    // Binds `path` to a handler that must not block nor read the body.
    void HandleInline(std::string path, Handler handler);

    // True when the request is answered inline (see above).
    bool RunsInline(const Request& request) const;
    // Runs the screen of the request's route: true when it answered. False
    // for a route without one.
    bool Screened(const Request& request, ResponseWriter& response) const;

    void operator()(const Request& request, ResponseWriter& response) const;

private:
    struct Route {
        Handler handler;
        Screen screen;  // may be empty
        bool runsInline = false;
    };
    const Route* find(const Request& request) const;

    std::map<std::string, Route, std::less<>> routes_;
};

// The standard plain-text error answer: `text` and a line feed, status `status`.
void WriteError(ResponseWriter& response, std::string_view text, int status);

}  // namespace platform::http
