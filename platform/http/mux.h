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
// answers above are inline too. A route bound with `HandleScreened` gets the
// whole body first on the I/O thread: its screen answers what needs no
// blocking work (a refusal, a request no handler could serve) without a trip
// through the pool, and hands the rest, with what it read, to the pool
// (route.h). A route bound to a `HeaderScreen` decides from the header first,
// so a refused request's body is never read (route.h).
//
// Threads: bind every route on one thread before serving; `Find` and the
// call operator are then safe from any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/route.h"

namespace platform::http {

class Mux {
public:
    // Binds `path` exactly, its handler run on the pool. Binding a path again
    // replaces its route.
    void Handle(std::string path, Handler handler);
    // Binds `path` to `screen` (see above).
    void HandleScreened(std::string path, Screen screen);
    // Binds `path` to a screen in two stages, the first before the body is read.
    void HandleScreened(std::string path, HeaderScreen screen);
    // Binds `path` to a handler that must not block nor read the body.
    void HandleInline(std::string path, Handler handler);

    // The request's route, found once per request from its header: a bound
    // route, or the inline route of the mux's own answers.
    const Route& Find(const Request& request) const;

    // Runs the request's route on the caller's thread (RunRoute).
    void operator()(const Request& request, ResponseWriter& response) const;

private:
    std::map<std::string, Route, std::less<>> routes_;
};

// The standard plain-text error answer: `text` and a line feed, status `status`.
void WriteError(ResponseWriter& response, std::string_view text, int status);

}  // namespace platform::http
