// Request paths as the router sees them.
//
// `SplitTarget` turns a request target into its percent-decoded path and its
// raw query; `CleanPath` and `CanonicalPath` give the lexical clean form that
// unclean paths are redirected to; `EscapePath` writes a decoded path back
// into URL form for a Location header. The rules are those of Go's net/url,
// path and net/http packages, which our clients already see from other
// services, so the same target gets the same answer here.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http {

// The lexically shortest path equal to `path`: repeated slashes become one,
// "." segments go, each ".." removes the segment before it, ".." at the root
// stays at the root. No trailing slash except for "/"; "" becomes ".".
std::string CleanPath(std::string_view path);

// The path a request for `path` is redirected to when the two differ: rooted
// at "/", cleaned, with a trailing slash kept.
std::string CanonicalPath(std::string_view path);

// Whether `CanonicalPath(path) == path`, without building it: rooted, and no
// empty, "." or ".." segment but a last empty one (a trailing slash).
bool IsCanonicalPath(std::string_view path);

// Percent-decodes `escaped`. Returns a view of `escaped` itself when it holds
// no escape, otherwise of `storage`, which receives the decoded text. A '%'
// not followed by two hex digits is an error.
Result<std::string_view> UnescapePath(std::string_view escaped, std::string& storage);

// Percent-encodes a decoded path: letters, digits, "-_.~$&+,/:;=@" stay,
// every other byte becomes %XX.
std::string EscapePath(std::string_view path);

// `text` with every byte of 0x80 and above written as %XX.
std::string EscapeNonAscii(std::string_view text);

struct TargetParts {
    std::string_view path;      // percent-decoded; "*" for the asterisk target
    std::string_view rawQuery;  // after the first '?', undecoded
};

// Splits a request target (origin form "/p?q", absolute form "http://h/p?q",
// "*", or a CONNECT authority "host:port", whose path is empty). The decoded
// path may live in `storage`.
Result<TargetParts> SplitTarget(std::string_view method, std::string_view target, std::string& storage);

}  // namespace platform::http
