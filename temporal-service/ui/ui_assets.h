// The dashboard: its page and files, embedded in the program at build
// (embed_assets.py) and served under /ui/ on the API's own listener.
//
//   drelk::ui::Register(mux);   // /ui, /ui/, /ui/index.html and every file
//
// index.html is the entry, answered at /ui/ and /ui/index.html and always
// revalidated (no-cache, with an ETag); every other file carries a hash of
// its content in its name and may be kept forever (immutable). Every answer
// carries a strict Content-Security-Policy (the page's own origin only, no
// inline script or style), X-Frame-Options: DENY and nosniff. A client that
// accepts gzip gets the compressed form made at build.
//
// The files are static and public, like /openapi.json: what the page shows
// comes from POST /jobs, with the principal's own token.
//
// Threads: the routes never block nor read the body; they run inline.
#pragma once

#include <functional>

#include <span>
#include <string_view>

#include "platform/http/mux.h"
#include "platform/http/request.h"

namespace drelk::ui {

// One embedded file, as served.
struct Asset {
    std::string_view path;  // "/ui/index.html", "/ui/app.1a2b3c4d5e6f.js", ...
    std::string_view contentType;
    std::string_view body;
    std::string_view gzipped;
    std::string_view etag;
    bool immutable;  // a hashed name: cached for a year without asking again
};

// Every file of the page, index.html among them.
[[nodiscard]] std::span<const Asset> Assets();

// The policy every answer of the dashboard carries.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Answers GET and HEAD for the file at the request's path (/ui/ is
// index.html); 404 for a path that names none, 405 for other methods.
void handleAsset(const platform::http::Request& r, platform::http::ResponseWriter& w);

// Binds /ui (a redirect to /ui/), /ui/ and every file's path to handleAsset.
// `guard` wraps each handler (the peer rule); none: served as they are.
void Register(platform::http::Mux& mux,
              const std::function<platform::http::Handler(platform::http::Handler)>& guard = {});

}  // namespace drelk::ui
