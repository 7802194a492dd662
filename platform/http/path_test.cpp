/*
 * Checks the path functions against tables of inputs and expected results, and checks
 * IsCanonicalPath against CanonicalPath on generated paths. The loops print the input with a
 * failure and mostly carry on, so one bad row does not hide the next; only a failed split in the
 * decoding test ends its test early.
 */
#include "platform/http/path.h"

#include <vector>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// Pairs an input with its expected output. The CanonicalPath and EscapePath tests use it too, with
// `clean` as the result of the function they test.
struct CleanCase {
    std::string_view path;
    std::string_view clean;
};

// Go's own table for path.Clean.
constexpr CleanCase kCleanCases[] = {
    {"", "."},
    {"abc", "abc"},
    {"abc/def", "abc/def"},
    {".", "."},
    {"..", ".."},
    {"../..", "../.."},
    {"../../abc", "../../abc"},
    {"/abc", "/abc"},
    {"/", "/"},
    {"abc/", "abc"},
    {"./", "."},
    {"../", ".."},
    {"/abc/", "/abc"},
    {"abc//def//ghi", "abc/def/ghi"},
    {"//abc", "/abc"},
    {"///abc", "/abc"},
    {"//abc//", "/abc"},
    {"abc/./def", "abc/def"},
    {"/./abc/def", "/abc/def"},
    {"abc/.", "abc"},
    {"abc/def/ghi/../jkl", "abc/def/jkl"},
    {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"},
    {"abc/def/../..", "."},
    {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."},
    {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    {"abc/./../def", "def"},
    {"abc//./../def", "def"},
    {"abc/../../././../def", "../../def"},
    {"/..", "/"},
    {"/../x", "/x"},
};

TEST(CleanPath, FollowsGoRules) {
    for (const auto& c : kCleanCases) {
        EXPECT_EQ(CleanPath(c.path), c.clean) << "path " << c.path;
    }
}

TEST(CanonicalPath, RootsCleansAndKeepsTrailingSlash) {
    // "/a/b/./" keeps a slash because the input ends in one, while "/a/../" collapses to the root
    // without gaining a second.
    constexpr CleanCase cases[] = {
        {"", "/"},          {"/", "/"},           {"//", "/"},           {"/a/", "/a/"},
        {"/a//", "/a/"},    {"a", "/a"},          {"/a/../", "/"},       {"/x/../health", "/health"},
        {"//health", "/health"}, {"/./health", "/health"}, {"/jobs/", "/jobs/"}, {"/a/b/./", "/a/b/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CanonicalPath(c.path), c.clean) << "path " << c.path;
    }
}

// The router's quick test agrees with building the canonical form, for every
// path of up to seven bytes made of the bytes that matter to it.
TEST(CanonicalPath, QuickTestAgreesWithTheCanonicalForm) {
    constexpr std::string_view kBytes = "/.a";
    std::vector<std::string> paths{""};
    // Each round extends the paths of the previous length, which lie from begin up to end, by each
    // of the three bytes. With the empty path this makes 1 + 3 + 9 + ... + 2187 = 3280 paths.
    for (std::size_t begin = 0, length = 0; length < 7; ++length) {
        const std::size_t end = paths.size();
        for (std::size_t i = begin; i < end; ++i) {
            for (char c : kBytes) paths.push_back(paths[i] + c);
        }
        begin = end;
    }
    for (const std::string& path : paths) {
        EXPECT_EQ(IsCanonicalPath(path), CanonicalPath(path) == path) << "path " << path;
    }
}

TEST(EscapePath, KeepsGoPathSetAndEscapesTheRest) {
    // The input counts as decoded text, so the '%' in "/100%" is itself escaped; bytes from 0x80
    // up are escaped one by one.
    constexpr CleanCase cases[] = {
        {"/health", "/health"},     {"/a b", "/a%20b"},           {"/a!b'(c)*", "/a%21b%27%28c%29%2A"},
        {"/\xc3\xa9", "/%C3%A9"},   {"/a:b@c;d=e,f+g$h&i~j", "/a:b@c;d=e,f+g$h&i~j"},
        {"/q?", "/q%3F"},           {"/100%", "/100%25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapePath(c.path), c.clean) << "path " << c.path;
    }
}

TEST(SplitTarget, DecodesPathAndKeepsRawQuery) {
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view path;
        std::string_view query;
    };
    // The escaped slash in "/a%2Fb" decodes to a plain one, so the resulting path cannot be told
    // from "/a/b"; the query keeps its "%20".
    constexpr Case cases[] = {
        {"GET", "/health", "/health", ""},
        {"GET", "/health?a=1&b=%20", "/health", "a=1&b=%20"},
        {"GET", "/heal%74h", "/health", ""},
        {"GET", "/a%2Fb", "/a/b", ""},
        {"GET", "*", "*", ""},
        {"GET", "http://example.com:80/jobs?x", "/jobs", "x"},
        {"GET", "http://example.com", "", ""},
        {"CONNECT", "example.com:443", "", ""},
    };
    for (const auto& c : cases) {
        // The parts may view this string, so it must outlive the comparisons below.
        std::string storage;
        auto parts = SplitTarget(c.method, c.target, storage);
        // This has to end the test on failure, as the lines below read through `parts` and need it
        // to hold a value.
        ASSERT_TRUE(parts) << c.target << ": " << parts.error().text();
        EXPECT_EQ(parts->path, c.path) << c.target;
        EXPECT_EQ(parts->rawQuery, c.query) << c.target;
    }
}

TEST(SplitTarget, RejectsBadEscapesAndSchemelessTargets) {
    // The first three fail in UnescapePath, on bad digits or a cut-off escape. The last two fail
    // for want of a scheme: one has no colon, the other starts with a digit.
    for (std::string_view target : {"/%zz", "/a%2", "/a%", "health", "1http://x/"}) {
        std::string storage;
        EXPECT_FALSE(SplitTarget("GET", target, storage)) << target;
    }
}

}  // namespace
}  // namespace platform::http
