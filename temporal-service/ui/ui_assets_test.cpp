/*
 * Checks the embedded dashboard files and the way they are served. Some tests inspect the asset
 * table itself: hashed names, content types, and what the index refers to. Others build a Mux
 * through Register, send it requests with serve and compare status, headers and body; one calls
 * handleAsset directly to see its own 404. File names are looked up by suffix, since the hash in
 * them changes with the content.
 */
#include "temporal-service/ui/ui_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace drelk::ui {
namespace {

struct Answer {
    int status;
    platform::http::ResponseWriter w;
};

// Runs one request through the router in memory, with no listener. It uses EXPECT_TRUE because
// gtest's ASSERT macros return without a value and cannot be used in a function that returns one.
Answer serve(const platform::http::Mux& mux, std::string method, std::string target,
             platform::http::Fields headers = {}) {
    auto req = platform::http::Request::Make(std::move(method), std::move(target), std::move(headers));
    EXPECT_TRUE(req.has_value());
    Answer a{0, {}};
    mux(*req, a.w);
    a.status = a.w.Status();
    return a;
}

platform::http::Mux registered() {
    platform::http::Mux mux;
    Register(mux);
    return mux;
}

// Returns the first match in table order. On a miss the test is marked failed, and the first asset
// is returned only so that the reference stays valid.
const Asset& assetNamed(std::string_view suffix) {
    for (const Asset& a : Assets()) {
        if (a.path.ends_with(suffix)) return a;
    }
    ADD_FAILURE() << "no asset ending in " << suffix;
    return Assets().front();
}

TEST(UiAssetsTest, NamesCarryTheirContentHashExceptTheIndex) {
    // Accepts names such as /ui/app.1a2b3c4d5e6f.js: a stem, exactly twelve lowercase hex digits,
    // then js or css. Another file type in the table would fail here until the pattern admits it.
    const std::regex hashed(R"(/ui/[A-Za-z0-9_-]+\.[0-9a-f]{12}\.(js|css))");
    std::set<std::string_view> types;
    for (const Asset& a : Assets()) {
        SCOPED_TRACE(std::string(a.path));
        types.insert(a.contentType);
        EXPECT_FALSE(a.body.empty());
        EXPECT_FALSE(a.gzipped.empty());
        if (a.path == "/ui/index.html") {
            EXPECT_FALSE(a.immutable);
        } else {
            EXPECT_TRUE(a.immutable);
            EXPECT_TRUE(std::regex_match(std::string(a.path), hashed));
        }
    }
    // Guards against a table that lacks one of the kinds, which the loop alone would not notice.
    EXPECT_TRUE(types.contains("text/html; charset=utf-8"));
    EXPECT_TRUE(types.contains("text/javascript; charset=utf-8"));
    EXPECT_TRUE(types.contains("text/css; charset=utf-8"));
}

// The page names its files by their hashed names only: a browser that kept
// an old file forever can never be handed it for a new page.
TEST(UiAssetsTest, TheIndexReferencesEveryPageFileByItsHashedName) {
    const std::string index(assetNamed("/index.html").body);
    EXPECT_EQ(index.find("<script>"), std::string::npos) << "no inline script";
    EXPECT_EQ(index.find("style="), std::string::npos) << "no inline style";
    // A plain text search, so even a harmless mention of "http" in the page fails it.
    EXPECT_EQ(index.find("http"), std::string::npos) << "no other origin";
    // substr(4) drops "/ui/", leaving the bare file name that the page uses in its relative or
    // absolute references.
    EXPECT_NE(index.find(std::string(assetNamed(".css").path.substr(4))), std::string::npos);
    std::size_t referenced = 0;
    for (const Asset& a : Assets()) {
        // Adds 1 for each matching asset the page mentions, however often it does, so the total
        // counts files and not mentions.
        if (a.path.starts_with("/ui/app.")) referenced += index.find(std::string(a.path.substr(4))) != std::string::npos;
    }
    EXPECT_EQ(referenced, 1u);
}

// The two header fields are null in the 404 rows, where they are not compared.
struct HeaderCase {
    const char* name;
    const char* method;
    std::string target;
    int status;
    const char* cacheControl;
    const char* contentType;
};

TEST(UiAssetsTest, AnswersWithTheirHeaders) {
    const platform::http::Mux mux = registered();
    const std::string script(assetNamed(".js").path);
    const HeaderCase cases[] = {
        {"the index at /ui/", "GET", "/ui/", 200, "no-cache", "text/html; charset=utf-8"},
        {"the index by name", "GET", "/ui/index.html", 200, "no-cache", "text/html; charset=utf-8"},
        {"the index with a query", "GET", "/ui/?x=1", 200, "no-cache", "text/html; charset=utf-8"},
        {"a hashed script", "GET", script, 200, "public, max-age=31536000, immutable", "text/javascript; charset=utf-8"},
        {"HEAD", "HEAD", script, 200, "public, max-age=31536000, immutable", "text/javascript; charset=utf-8"},
        {"an unknown file", "GET", "/ui/app.000000000000.js", 404, nullptr, nullptr},
        {"an unknown file (unhashed name)", "GET", "/ui/app.js", 404, nullptr, nullptr},
        {"a directory below", "GET", "/ui/jobs/", 404, nullptr, nullptr},
        {"POST", "POST", "/ui/", 405, "no-store", "text/plain; charset=utf-8"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = serve(mux, c.method, c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.w.Header("X-Content-Type-Options"), "nosniff");
        // Leaving here also keeps the null expectations of those rows out of the comparisons
        // below.
        if (c.status == 404) continue;  // the router's own answer for paths without a file
        EXPECT_EQ(a.w.Header("Content-Security-Policy"), kContentSecurityPolicy);
        EXPECT_EQ(a.w.Header("X-Frame-Options"), "DENY");
        EXPECT_EQ(a.w.Header("Cache-Control"), c.cacheControl);
        EXPECT_EQ(a.w.Header("Content-Type"), c.contentType);
        if (c.status == 405) {
            EXPECT_EQ(a.w.Header("Allow"), "GET, HEAD");
        }
    }
}

// Calls the handler without the router, which would answer such paths itself. The path must equal
// a table entry as a whole, so a near miss, a dotted path and one outside /ui/ all end in the
// handler's 404, with no-store from plain().
TEST(UiAssetsTest, TheHandlerRefusesUnknownPathsWithItsHeaders) {
    for (const char* path : {"/ui/nothing.js", "/ui/index.htm", "/ui/../openapi.json", "/uix"}) {
        SCOPED_TRACE(path);
        auto req = platform::http::Request::Make("GET", path);
        ASSERT_TRUE(req.has_value());
        platform::http::ResponseWriter w;
        handleAsset(*req, w);
        EXPECT_EQ(w.Status(), 404);
        EXPECT_EQ(w.Header("Content-Security-Policy"), kContentSecurityPolicy);
        EXPECT_EQ(w.Header("X-Frame-Options"), "DENY");
        EXPECT_EQ(w.Header("Cache-Control"), "no-store");
    }
}

// The redirect ends in a slash, so relative links in the page resolve under /ui/.
TEST(UiAssetsTest, TheBareRootRedirectsToTheIndex) {
    Answer a = serve(registered(), "GET", "/ui");
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.w.Header("Location"), "/ui/");
}

struct EncodingCase {
    const char* accept;
    bool gzip;
};

// Covers a missing header, lists, weights and the wildcard. The pair 0.000 and 0.001 pins the
// border: only a weight made entirely of zeros refuses gzip.
TEST(UiAssetsTest, GzipOnlyWhereTheClientAcceptsIt) {
    const platform::http::Mux mux = registered();
    const Asset& script = assetNamed(".js");
    const EncodingCase cases[] = {
        {"", false},
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, gzip;q=0.8", true},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;q=0.001", true},
        {"*", true},
        {"identity", false},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.accept);
        platform::http::Fields h;
        // An empty string stands for sending no header at all.
        if (*c.accept) h.set("Accept-Encoding", c.accept);
        Answer a = serve(mux, "GET", std::string(script.path), h);
        EXPECT_EQ(a.status, 200);
        // Vary is expected on the uncompressed answers too, since a cache needs it whichever form
        // it stored first.
        EXPECT_EQ(a.w.Header("Vary"), "Accept-Encoding");
        // A header that was not set reads as "".
        EXPECT_EQ(a.w.Header("Content-Encoding"), c.gzip ? "gzip" : "");
        EXPECT_EQ(a.w.Body(), c.gzip ? script.gzipped : script.body);
    }
}

// Sends the index's own ETag back and expects a 304 with no body but with the tag repeated. A tag
// that differs must get the full 200, or a browser would keep an outdated page.
TEST(UiAssetsTest, AKnownVersionIsAnsweredNotModified) {
    const platform::http::Mux mux = registered();
    const Asset& index = assetNamed("/index.html");
    platform::http::Fields same;
    same.set("If-None-Match", index.etag);
    Answer a = serve(mux, "GET", "/ui/", same);
    EXPECT_EQ(a.status, 304);
    EXPECT_TRUE(a.w.Body().empty());
    EXPECT_EQ(a.w.Header("ETag"), index.etag);
    platform::http::Fields other;
    other.set("If-None-Match", "\"0000\"");
    EXPECT_EQ(serve(mux, "GET", "/ui/", other).status, 200);
}

}  // namespace
}  // namespace drelk::ui
