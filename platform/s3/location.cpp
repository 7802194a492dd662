#include "platform/s3/location.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace platform::s3 {

namespace {

std::unexpected<Error> invalid(std::string_view what) {
    return std::unexpected(Error(fmt::format("log store location: {}", what), StatusCode::kInvalidArgument));
}

// Bucket names as S3 allows them: 3 to 63 of [a-z0-9.-], a letter or digit at
// each end.
bool validBucket(std::string_view b) {
    if (b.size() < 3 || b.size() > 63) return false;
    for (char c : b) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    }
    const auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    return edge(b.front()) && edge(b.back());
}

bool validPrefix(std::string_view p) {
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t slash = p.find('/', start);
        if (slash == std::string_view::npos) slash = p.size();
        const std::string_view part = p.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (unsigned char c : part) {
            if (c < 0x21 || c > 0x7e || c == '?' || c == '#' || c == '%' || c == '\\') return false;
        }
        start = slash + 1;
    }
    return true;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlString {
    char* text = nullptr;
    ~CurlString() { curl_free(text); }
};

// The endpoint as scheme://host[:port]: http or https, nothing after the port.
Result<std::string> checkEndpoint(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return invalid("cannot parse the endpoint");
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
        return invalid("the endpoint is not a URL (http://HOST:PORT)");
    }
    CurlString scheme, host, port, user, path, query;
    curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0);
    curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0);
    curl_url_get(url.get(), CURLUPART_PORT, &port.text, 0);
    curl_url_get(url.get(), CURLUPART_USER, &user.text, 0);
    curl_url_get(url.get(), CURLUPART_PATH, &path.text, 0);
    curl_url_get(url.get(), CURLUPART_QUERY, &query.text, 0);
    const std::string_view s = scheme.text ? scheme.text : "";
    if (s != "http" && s != "https") return invalid("the endpoint's scheme must be http or https");
    if (user.text) return invalid("the endpoint must not carry credentials (they belong in the credentials file)");
    if (!host.text || !*host.text) return invalid("the endpoint has no host");
    if ((path.text && std::string_view(path.text) != "/") || query.text) {
        return invalid("the endpoint must be scheme://host[:port] only");
    }
    std::string out = fmt::format("{}://{}", s, host.text);
    if (port.text) out += fmt::format(":{}", port.text);
    return out;
}

}  // namespace

Result<Location> ParseLocation(std::string_view text) {
    constexpr std::string_view scheme = "s3://";
    if (!text.starts_with(scheme)) return invalid("must start with s3:// (s3://BUCKET/PREFIX?endpoint=URL)");
    text.remove_prefix(scheme.size());
    std::string_view query;
    if (const auto q = text.find('?'); q != std::string_view::npos) {
        query = text.substr(q + 1);
        text = text.substr(0, q);
    }
    Location where;
    const auto slash = text.find('/');
    const std::string_view bucket = text.substr(0, slash);
    if (!validBucket(bucket)) return invalid("the bucket name must be 3 to 63 of a-z, 0-9, '.', '-'");
    where.bucket = std::string(bucket);
    if (slash != std::string_view::npos) {
        std::string_view prefix = text.substr(slash + 1);
        while (prefix.ends_with('/')) prefix.remove_suffix(1);
        if (!prefix.empty() && !validPrefix(prefix)) {
            return invalid("the prefix must be printable ASCII parts between single '/', without '.', '..', '%', '?', '#'");
        }
        where.prefix = std::string(prefix);
    }
    bool haveEndpoint = false, haveRegion = false;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (name == "endpoint" && !haveEndpoint) {
            auto endpoint = checkEndpoint(value);
            if (!endpoint) return std::unexpected(endpoint.error());
            where.endpoint = std::move(*endpoint);
            haveEndpoint = true;
        } else if (name == "region" && !haveRegion) {
            if (value.empty() || value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string_view::npos) {
                return invalid("the region must be of a-z, 0-9 and '-'");
            }
            where.region = std::string(value);
            haveRegion = true;
        } else if (name == "endpoint" || name == "region") {
            return invalid(fmt::format("'{}' is given twice", name));
        } else {
            return invalid(fmt::format("unknown setting '{}' (known: endpoint, region)",
                                       name.substr(0, std::min<std::size_t>(name.size(), 40))));
        }
    }
    if (where.region.empty()) where.region = std::string(kDefaultRegion);
    if (where.endpoint.empty()) where.endpoint = fmt::format("https://s3.{}.amazonaws.com", where.region);
    return where;
}

std::string KeyUnder(const Location& where, std::string_view name) {
    if (where.prefix.empty()) return std::string(name);
    return fmt::format("{}/{}", where.prefix, name);
}

}  // namespace platform::s3
