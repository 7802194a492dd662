/*
 * Maps a request's path to a `Route` and supplies the answers for requests that match none. The
 * binding methods fill a map; `Find` looks there and otherwise returns one shared inline route,
 * whose handler works out again which default answer applies. `Find` and that handler must
 * therefore judge the target, the method and the path's form alike.
 */
#include "platform/http/mux.h"

#include "platform/http/path.h"

namespace platform::http {

namespace {

constexpr std::string_view kMovedPermanently = "Moved Permanently";

// Works in one pass, so the ampersands it adds are not escaped again: `a&b` becomes `a&amp;b`.
void htmlEscapeInto(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
}

void redirect(const Request& request, ResponseWriter& response, std::string_view cleanPath) {
    std::string location = EscapePath(cleanPath);
    // "/a//b" with the query "x=1" arrives here as "/a/b" and leaves as "/a/b?x=1"; an empty query
    // adds no question mark.
    if (!request.RawQuery().empty()) {
        location.push_back('?');
        location.append(EscapeNonAscii(request.RawQuery()));
    }
    response.SetHeader("Location", location);
    const bool get = request.Method() == "GET";
    // HEAD gets the Content-Type a GET would get, but no body; other methods get neither.
    if (get || request.Method() == "HEAD") response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.SetStatus(301);
    if (!get) return;
    // Old user agents show the body of a redirect instead of following it.
    std::string body = "<a href=\"";
    // The location carries the client's query into a quoted attribute, where a bare quote would
    // end it.
    htmlEscapeInto(body, location);
    body.append("\">").append(kMovedPermanently).append("</a>.\n\n");
    response.Write(body);
}

// The mux's own answers: the whole-server target, an unclean path, an
// unknown path. A CONNECT target names a host, not a path.
void answerUnrouted(const Request& request, ResponseWriter& response) {
    if (request.Target() == "*") {
        if (request.Method() == "OPTIONS") {
            response.SetStatus(200);
            return;
        }
        // HTTP/1.1 keeps a connection open by default, so the close has to be stated.
        if (request.Version() >= 11) response.SetHeader("Connection", "close");
        response.SetStatus(400);
        return;
    }
    std::string_view path = request.Path();
    if (request.Method() != "CONNECT") {
        // A path already clean falls through to the 404, which also answers an unmatched CONNECT.
        if (std::string clean = CanonicalPath(path); clean != path) return redirect(request, response, clean);
    }
    WriteError(response, "404 page not found", 404);
}

// Has static storage, so `Find` can return a reference to it.
const Route kUnrouted{.kind = Route::Kind::Inline, .handler = answerUnrouted, .screen = {}, .headerScreen = {}};

}  // namespace

void WriteError(ResponseWriter& response, std::string_view text, int status) {
    // A length set earlier for another body would not match this text.
    response.DeleteHeader("Content-Length");
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    response.SetStatus(status);
    response.Write(text);
    response.Write("\n");
}

void Mux::Handle(std::string path, Handler handler) {
    routes_.insert_or_assign(std::move(path), Route{.kind = Route::Kind::Pooled, .handler = std::move(handler), .screen = {}, .headerScreen = {}});
}

void Mux::HandleScreened(std::string path, Screen screen) {
    routes_.insert_or_assign(std::move(path), Route{.kind = Route::Kind::Screened, .handler = {}, .screen = std::move(screen), .headerScreen = {}});
}

// The argument's type picks between the two overloads; `kind` records which callable is filled,
// the others staying empty.
void Mux::HandleScreened(std::string path, HeaderScreen screen) {
    routes_.insert_or_assign(std::move(path), Route{.kind = Route::Kind::HeaderScreened, .handler = {}, .screen = {},
                                                    .headerScreen = std::move(screen)});
}

void Mux::HandleInline(std::string path, Handler handler) {
    routes_.insert_or_assign(std::move(path), Route{.kind = Route::Kind::Inline, .handler = std::move(handler), .screen = {}, .headerScreen = {}});
}

const Route& Mux::Find(const Request& request) const {
    if (request.Target() == "*") return kUnrouted;
    std::string_view path = request.Path();
    // Checked before the lookup, so a route bound under an unclean path is reachable by CONNECT
    // alone.
    if (request.Method() != "CONNECT" && !IsCanonicalPath(path)) return kUnrouted;
    // The map's transparent `std::less<>` compares the view directly, without building a
    // `std::string` per request. The reference returned points into the map, so it lives no longer
    // than the `Mux`.
    auto route = routes_.find(path);
    return route == routes_.end() ? kUnrouted : route->second;
}

void Mux::operator()(const Request& request, ResponseWriter& response) const { RunRoute(Find(request), request, response); }

}  // namespace platform::http
