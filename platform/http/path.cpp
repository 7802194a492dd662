// Written by hand: the redirects must follow Go's path.Clean and Go's path
// escaping set exactly (Go escapes "!'()*", which RFC 3986's pchar allows),
// and no library offers those rules. Boost.URL decodes and encodes with its
// own character sets and, in Boost 1.81 on Debian, ships no built library.
#include "platform/http/path.h"

#include <algorithm>

namespace platform::http {

namespace {

// The -1 for a character that is no hex digit is what UnescapePath tests to reject an escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '/' stays, so separators survive, while '%' and '?' are escaped: a literal percent becomes %25
// and a question mark cannot start a query.
bool staysInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The part of an absolute-form target after "scheme:", or npos when the
// target has no scheme.
std::size_t afterScheme(std::string_view target) {
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':') return i == 0 ? std::string_view::npos : i + 1;
        if (!isSchemeChar(target[i], i == 0)) return std::string_view::npos;
    }
    return std::string_view::npos;
}

template <class Keep>
std::string escapeBytes(std::string_view text, Keep keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and c >> 4 would index
        // outside kHex; unsigned, it gives 14 and 9, written "%E9".
        auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// Reads `path` once with r and uses `out` as a stack of segments. "a/../../b" pushes "a", pops it,
// keeps the second ".." because nothing is left to pop, and ends as "../b".
std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    const std::size_t n = path.size();
    std::string out;
    out.reserve(n);
    std::size_t r = 0;
    std::size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
    if (rooted) {
        out.push_back('/');
        r = dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                // Above dotdot, `out` ends in a segment's character, so the first pop needs no
                // test: "/a/b" shrinks to "/a/", then "/a". The root slash lies below dotdot and
                // stays.
                out.pop_back();
                while (out.size() > dotdot && out.back() != '/') out.pop_back();
                if (out.size() > dotdot) out.pop_back();  // the separator before the segment
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out += "..";
                // Moving the mark past the ".." keeps a later ".." from removing it, so "../.."
                // stays whole.
                dotdot = out.size();
            }
        } else {
            // The separator goes in before a segment, not after it, which is why no trailing slash
            // appears; a lone root "/" already serves as one.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
            for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
        }
    }
    if (out.empty()) return ".";
    return out;
}

std::string CanonicalPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string rooted;
    if (path.front() != '/') {
        rooted.reserve(path.size() + 1);
        rooted.push_back('/');
        rooted.append(path);
        path = rooted;
    }
    std::string clean = CleanPath(path);
    // CleanPath has dropped the trailing slash, so the input is asked for it: "/a/b/../" cleans to
    // "/a" and becomes "/a/". The root is left out, or it would become "//".
    if (path.back() == '/' && clean != "/") clean.push_back('/');
    return clean;
}

bool IsCanonicalPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (std::size_t start = 1; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        // After a trailing slash, start equals the size and the loop ends before seeing an empty
        // segment: "/a/" passes, "/a//b" fails.
        start = end + 1;
    }
    return true;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. `escaped` must not view `storage`,
// which is overwritten.
Result<std::string_view> UnescapePath(std::string_view escaped, std::string& storage) {
    std::size_t first = escaped.find('%');
    if (first == std::string_view::npos) return escaped;
    storage.assign(escaped.substr(0, first));
    for (std::size_t i = first; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            storage.push_back(escaped[i]);
            continue;
        }
        // hi is -1 also when fewer than two characters follow, so lo is read only within bounds. A
        // final "%4" fails here, and substr shortens the quoted text to fit.
        int hi = i + 2 < escaped.size() ? hexValue(escaped[i + 1]) : -1;
        int lo = hi >= 0 ? hexValue(escaped[i + 2]) : -1;
        if (lo < 0) {
            std::string_view bad = escaped.substr(i, 3);
            return InvalidArgumentError("invalid URL escape \"" + std::string(bad) + "\"");
        }
        storage.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return std::string_view(storage);
}

std::string EscapePath(std::string_view path) { return escapeBytes(path, staysInPath); }

// '%' is kept, so escapes already in the text are not encoded twice.
std::string EscapeNonAscii(std::string_view text) {
    return escapeBytes(text, [](unsigned char c) { return c < 0x80; });
}

Result<TargetParts> SplitTarget(std::string_view method, std::string_view target, std::string& storage) {
    if (target == "*") return TargetParts{target, {}};
    if (method == "CONNECT" && !target.starts_with('/')) return TargetParts{};

    std::string_view rest = target;
    std::string_view query;
    // Cut before decoding, so an escaped %3F stays part of the path.
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (!rest.starts_with('/')) {
        std::size_t s = afterScheme(rest);
        if (s == std::string_view::npos) return InvalidArgumentError("invalid URI for request");
        rest.remove_prefix(s);
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            rest.remove_prefix(std::min(rest.find('/'), rest.size()));  // the authority
        } else if (!rest.starts_with('/')) {
            rest = {};  // opaque form: no path to route on
        }
    }
    // The path views `target` or `storage` and the query views `target`, so both must outlive the
    // result.
    auto path = UnescapePath(rest, storage);
    if (!path) return std::unexpected(std::move(path.error()));
    return TargetParts{*path, query};
}

}  // namespace platform::http
