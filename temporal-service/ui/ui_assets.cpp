/*
 * Serves the dashboard's embedded files under /ui/ from a table built on first use and never
 * changed afterwards. Register binds the routes, each through the optional guard; handleAsset then
 * sets the security headers, checks the method, looks up the path, and answers 304 or the body,
 * compressed if the client accepts it. The table's paths are views into strings held beside it for
 * the life of the program, so an Asset pointer or span stays valid between requests.
 */
#include "temporal-service/ui/ui_assets.h"

#include <array>
#include <string>

#include "temporal-service/ui/ui_files.h"

namespace drelk::ui {

namespace {

constexpr std::string_view kPrefix = "/ui/";
constexpr std::string_view kIndex = "index.html";

// The generated table, with each file's path and caching settled once.
constexpr std::size_t kCount = std::size(detail::kAssets);

std::array<std::string, kCount> makePaths() {
    std::array<std::string, kCount> paths;
    for (std::size_t i = 0; i < kCount; ++i) paths[i] = std::string(kPrefix) + std::string(detail::kAssets[i].name);
    return paths;
}

// The order of the two statics matters: each Asset's path is a view into `paths`, which must be
// built first and outlive it. Function-local statics are initialized once, even when several
// threads make the first call.
const std::array<Asset, kCount>& table() {
    static const std::array<std::string, kCount> paths = makePaths();
    static const std::array<Asset, kCount> assets = [] {
        std::array<Asset, kCount> out{};
        for (std::size_t i = 0; i < kCount; ++i) {
            const detail::EmbeddedAsset& e = detail::kAssets[i];
            out[i] = Asset{.path = paths[i],
                           .contentType = e.contentType,
                           .body = e.body,
                           .gzipped = e.gzipped,
                           .etag = e.etag,
                           .immutable = e.name != kIndex};
        }
        return out;
    }();
    return assets;
}

const Asset* find(std::string_view path) {
    // The directory itself has no entry in the table, so it is mapped to the index before the
    // search.
    if (path == kPrefix) path = "/ui/index.html";
    for (const Asset& a : table()) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

// Whether an Accept-Encoding value admits gzip: a "gzip" or "*" coding
// whose weight is not zero.
bool acceptsGzip(std::string_view accept) {
    // Takes one comma-separated item per pass. For "br;q=1.0, gzip;q=0.8" the first is skipped by
    // its coding; the second is trimmed to "gzip", and its weight "0.8" is not zero, so gzip is
    // admitted.
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        std::string_view item = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        const std::size_t semi = item.find(';');
        std::string_view coding = item.substr(0, semi);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (coding != "gzip" && coding != "*") continue;
        if (semi == std::string_view::npos) return true;
        std::string_view params = item.substr(semi + 1);
        const std::size_t q = params.find("q=");
        if (q == std::string_view::npos) return true;
        std::string_view weight = params.substr(q + 2);
        // q=0, q=0.0, q=0.000: refused; anything else admits it.
        bool zero = !weight.empty() && weight.front() == '0';
        // Starts at 1 because the leading 0 is already checked. "0.000" holds only dots and zeros
        // and stays zero; in "0.001" the final 1 clears the flag.
        for (std::size_t i = 1; zero && i < weight.size() && weight[i] != ' ' && weight[i] != ';'; ++i) {
            if (weight[i] != '.' && weight[i] != '0') zero = false;
        }
        if (!zero) return true;
    }
    return false;
}

void securityHeaders(platform::http::ResponseWriter& w) {
    w.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
    w.SetHeader("X-Frame-Options", "DENY");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("Referrer-Policy", "no-referrer");
    w.SetHeader("Cross-Origin-Opener-Policy", "same-origin");
}

// Used for refusals; no-store keeps a 404 or 405 from being cached and outliving its cause.
void plain(platform::http::ResponseWriter& w, int status, std::string_view text) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("Cache-Control", "no-store");
    w.SetStatus(status);
    w.Write(text);
}

void redirectToIndex(const platform::http::Request& r, platform::http::ResponseWriter& w) {
    securityHeaders(w);
    if (r.Method() != "GET" && r.Method() != "HEAD") {
        w.SetHeader("Allow", "GET, HEAD");
        return plain(w, 405, "Method not allowed\n");
    }
    w.SetHeader("Location", kPrefix);
    w.SetStatus(301);
}

}  // namespace

std::span<const Asset> Assets() { return table(); }

void handleAsset(const platform::http::Request& r, platform::http::ResponseWriter& w) {
    // Set before the first return so that the 405, 404 and 304 answers carry these headers too.
    securityHeaders(w);
    if (r.Method() != "GET" && r.Method() != "HEAD") {
        w.SetHeader("Allow", "GET, HEAD");
        return plain(w, 405, "Method not allowed\n");
    }
    const Asset* asset = find(r.Path());
    if (asset == nullptr) return plain(w, 404, "404 page not found\n");
    // These three go out before the ETag check, so a 304 repeats the caching rules. Vary keeps a
    // shared cache from handing the gzip form to a client that did not ask for it.
    w.SetHeader("Cache-Control", asset->immutable ? "public, max-age=31536000, immutable" : "no-cache");
    w.SetHeader("ETag", asset->etag);
    w.SetHeader("Vary", "Accept-Encoding");
    // Compares the whole header with the one tag; a list of tags does not match and simply gets
    // the full answer.
    if (r.Header("If-None-Match") == asset->etag) {
        w.SetStatus(304);
        return;
    }
    w.SetHeader("Content-Type", asset->contentType);
    w.SetStatus(200);
    if (acceptsGzip(r.Header("Accept-Encoding"))) {
        w.SetHeader("Content-Encoding", "gzip");
        w.Write(asset->gzipped);
    } else {
        w.Write(asset->body);
    }
}

void Register(platform::http::Mux& mux, const std::function<platform::http::Handler(platform::http::Handler)>& guard) {
    // An empty std::function tests false, and the handler is then bound unwrapped. Capturing
    // `guard` by reference is fine because the lambda does not outlive this call.
    const auto guarded = [&guard](platform::http::Handler h) { return guard ? guard(std::move(h)) : h; };
    mux.HandleInline("/ui", guarded(redirectToIndex));
    mux.HandleInline(std::string(kPrefix), guarded(handleAsset));
    // Every file gets a route of its own, yet they share one handler, which finds the file again
    // from the request's path.
    for (const Asset& a : Assets()) mux.HandleInline(std::string(a.path), guarded(handleAsset));
}

}  // namespace drelk::ui
