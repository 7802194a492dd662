/*
 * Turns the operator's TOML text into a checked list of delivery targets, stopping at the first
 * mistake. Load reads the file and hands its text to Parse, which checks the characters, parses
 * the TOML and passes each [[target]] table to a Reader; that checks the keys, URL, secret, style
 * and headers in turn and answers a finished Target. A caller gets the whole list or an error, not
 * a partial list. TargetsHolder uses the same Load as its loader, so a reload applies the same
 * checks as a direct call.
 */
#include "temporal-service/notify/targets.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <set>

#include <fmt/format.h>

#include "temporal-service/access/config_text.h"

// toml++ header-only, as in access/access_rules.cpp (same settings: the two
// files share its inline functions).
#define TOML_HEADER_ONLY 1
// Without exceptions toml::parse answers a result that holds either the table or the error, which
// is the form Parse tests. The macros take effect only if they are defined before the include.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace drelk::notify {

namespace {

constexpr std::string_view kSecretPrefix = "whsec_";

int lineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// Holds a view of the origin, not a copy, so the text behind it must outlive the Reader; Parse
// makes one for the length of its own call.
struct Reader {
    std::string_view origin;

    // Answers a bare std::unexpected, which converts to a Result of whatever type the calling
    // method returns.
    std::unexpected<platform::Error> fail(int line, std::string_view what) const {
        return access::ConfigLineError(origin, line, what);
    }

    // An empty answer can only mean that an optional key is absent, since a key written as "" is
    // an error even when optional. `line` is the table's line, used when there is no node of the
    // key's own to point at.
    platform::Result<std::string> text(const toml::table& t, std::string_view key, int line, bool required) const {
        const toml::node* n = t.get(key);
        if (n == nullptr) {
            if (!required) return std::string();
            return fail(line, fmt::format("target without \"{}\"", key));
        }
        const auto* s = n->as_string();
        if (s == nullptr) return fail(lineOf(*n), fmt::format("\"{}\" must be a string", key));
        if (s->get().empty()) return fail(lineOf(*n), fmt::format("\"{}\" must not be empty", key));
        return s->get();
    }

    // http(s) only, and http only to a loopback host: a secret URL and the
    // signed events must not cross a network in clear. Answers the URL as
    // libcurl reads it (it forgives forms such as "https:/host"), which is
    // what deliveries then use.
    platform::Result<std::string> url(const std::string& url, int line) const {
        CURLU* u = curl_url();
        if (u == nullptr) return fail(line, "out of memory");
        char* scheme = nullptr;
        char* host = nullptr;
        char* whole = nullptr;
        // The chain stops at the first failure and leaves the later pointers null. With flags 0
        // libcurl assumes no scheme, so "hooks.example.com/x" fails here.
        const bool parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                            curl_url_get(u, CURLUPART_URL, &whole, 0) == CURLUE_OK;
        // Copied before the frees below, with null tested because a std::string cannot be built
        // from it. The verdicts wait until everything is released, so no early return leaks the
        // handle or a part.
        const std::string s = scheme != nullptr ? scheme : "";
        const std::string h = host != nullptr ? host : "";
        std::string read = whole != nullptr ? whole : "";
        curl_free(scheme);
        curl_free(host);
        curl_free(whole);
        curl_url_cleanup(u);
        if (!parsed) return fail(line, "\"url\" is not a URL");
        if (s == "https") return read;
        if (s != "http") return fail(line, "\"url\" must be an https:// URL (http:// only for a loopback host)");
        if (!loopbackHost(h)) return fail(line, "\"url\" is http:// to a host that is not loopback: use https://");
        return read;
    }

    // localhost, ::1 or an IPv4 address in 127.0.0.0/8; a name that merely
    // starts with "127." may resolve anywhere.
    static bool loopbackHost(const std::string& host) {
        // libcurl keeps the brackets of an IPv6 host, hence "[::1]" and not "::1".
        if (host == "localhost" || host == "[::1]") return true;
        in_addr v4{};
        return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
    }

    platform::Result<Target> target(const toml::table& t) const {
        const int line = lineOf(t);
        // Unknown keys are refused before any field is read, so a misspelt "secrt" is reported as
        // itself and not as a missing secret, and a misspelt optional key is not silently ignored.
        for (auto&& [key, value] : t) {
            const std::string_view k = key.str();
            if (k != "name" && k != "url" && k != "secret" && k != "style" && k != "headers") {
                return fail(static_cast<int>(key.source().begin.line),
                            fmt::format("unknown key \"{}\" (name, url, secret, style, headers)", k));
            }
        }
        Target out;
        auto name = text(t, "name", line, true);
        if (!name) return std::unexpected(name.error());
        out.name = std::move(*name);
        auto url = text(t, "url", line, true);
        if (!url) return std::unexpected(url.error());
        // The local `url` hides the method of that name, hence `this->`. The lookup of the key's
        // line cannot give null here, because text() has just found the key.
        auto read = this->url(*url, lineOf(*t.get("url")));
        if (!read) return std::unexpected(read.error());
        out.url = std::move(*read);
        auto secret = text(t, "secret", line, true);
        if (!secret) return std::unexpected(secret.error());
        auto key = SecretKey(*secret);
        if (!key) {
            return fail(lineOf(*t.get("secret")), "\"secret\" must be whsec_ followed by base64 of at least one byte");
        }
        out.key = std::move(*key);
        auto style = text(t, "style", line, false);
        if (!style) return std::unexpected(style.error());
        // Only "slack" changes the style; an absent key or "json" leaves the default of Target,
        // Style::Json.
        if (*style == "slack") {
            out.style = Style::Slack;
        } else if (!style->empty() && *style != "json") {
            return fail(lineOf(*t.get("style")), fmt::format("unknown style \"{}\" (json or slack)", *style));
        }
        if (const toml::node* h = t.get("headers")) {
            const toml::table* headers = h->as_table();
            if (headers == nullptr) return fail(lineOf(*h), "\"headers\" must be a table of strings");
            for (auto&& [hk, hv] : *headers) {
                const std::string_view hname = hk.str();
                const auto* v = hv.as_string();
                if (v == nullptr) return fail(lineOf(hv), fmt::format("header \"{}\" must be a string", hname));
                if (auto ok = header(hname, v->get(), lineOf(hv)); !ok) return std::unexpected(ok.error());
                out.headers.emplace_back(std::string(hname), v->get());
            }
        }
        return out;
    }

    // A header line must stay one line, and the signature's and the body's
    // own headers are ours.
    platform::Result<void> header(std::string_view name, std::string_view value, int line) const {
        if (name.empty() || name.find_first_of(" :\t\r\n") != std::string_view::npos) {
            return fail(line, fmt::format("header name \"{}\" is not a header name", name));
        }
        if (value.find_first_of("\r\n") != std::string_view::npos) {
            return fail(line, fmt::format("header \"{}\" holds a line break", name));
        }
        // Header names are case-insensitive in HTTP, so the reserved ones are compared in lower
        // case: "Webhook-Id" is refused like "webhook-id". Only A to Z are folded, whatever the
        // locale.
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower.starts_with("webhook-") || lower == "content-type" || lower == "content-length" || lower == "host") {
            return fail(line, fmt::format("header \"{}\" is set by the service", name));
        }
        return {};
    }
};

}  // namespace

// Decodes the part after the prefix. For "whsec_QUJDRA==" the 8 characters give a 6-byte buffer,
// EVP_DecodeBlock answers 6, and the two padding signs take off 2, leaving the 4 bytes "ABCD".
std::optional<std::string> SecretKey(std::string_view secret) {
    if (!secret.starts_with(kSecretPrefix)) return std::nullopt;
    secret.remove_prefix(kSecretPrefix.size());
    if (secret.empty() || secret.size() % 4 != 0) return std::nullopt;
    // Each group of four characters decodes to three bytes, padding included, so the buffer must
    // have this full size before the call; it is cut to the real length afterwards.
    std::string out(secret.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()));
    // A negative answer means the text is not base64.
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the bytes of the padding as decoded zeros.
    std::size_t len = static_cast<std::size_t>(n);
    if (secret.ends_with("==")) {
        len -= 2;
    } else if (secret.ends_with("=")) {
        len -= 1;
    }
    out.resize(len);
    if (out.empty()) return std::nullopt;
    return out;
}

platform::Result<Targets> Targets::Parse(std::string_view text, std::string_view origin) {
    const Reader reader{origin};
    if (auto ascii = access::CheckAsciiConfig(text, origin); !ascii) return std::unexpected(ascii.error());
    toml::parse_result parsed = toml::parse(text, origin);
    if (!parsed) {
        const toml::parse_error& err = parsed.error();
        return reader.fail(static_cast<int>(err.source().begin.line), err.description());
    }
    const toml::table& root = parsed.table();
    // Without this check a misspelt [[targets]] would parse well and yield an empty list, with no
    // word to the operator.
    for (auto&& [key, value] : root) {
        if (key.str() != "target") {
            return reader.fail(static_cast<int>(key.source().begin.line),
                               fmt::format("unknown key \"{}\" (only [[target]] tables)", key.str()));
        }
    }
    Targets out;
    const toml::node* list = root.get("target");
    // A file without targets is valid and gives an empty list, not an error.
    if (list == nullptr) return out;
    const toml::array* array = list->as_array();
    // A single [target] makes a table instead of an array and ends here; an array of plain values,
    // such as target = ["ops"], is caught by the check inside the loop.
    if (array == nullptr) return reader.fail(lineOf(*list), "\"target\" must be written [[target]]");
    std::set<std::string, std::less<>> names;
    for (const toml::node& n : *array) {
        const toml::table* t = n.as_table();
        if (t == nullptr) return reader.fail(lineOf(n), "\"target\" must be written [[target]]");
        auto target = reader.target(*t);
        if (!target) return std::unexpected(target.error());
        // Names must be unique because Find stops at the first match, so a second target of the
        // same name could not be reached. The set takes its own copy, which leaves the name intact
        // for the move below.
        if (!names.insert(target->name).second) {
            return reader.fail(lineOf(*t), fmt::format("a second target named \"{}\"", target->name));
        }
        out.targets_.push_back(std::move(*target));
    }
    return out;
}

platform::Result<Targets> Targets::Load(const std::string& path) {
    auto text = access::ReadConfigText(path);
    if (!text) return std::unexpected(text.error());
    return Parse(*text, path);
}

// Compares names exactly, letter case included. The pointer leads into this object's vector and is
// valid only as long as this Targets lives; null means no such name.
const Target* Targets::Find(std::string_view name) const {
    for (const Target& t : targets_) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

namespace {

// Makes the loaded list const as it becomes shared, so its readers need no lock on its contents. A
// failed load passes its error on and makes no object.
platform::Result<std::shared_ptr<const Targets>> loadTargets(const std::string& path) {
    auto loaded = Targets::Load(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::make_shared<const Targets>(std::move(*loaded));
}

}  // namespace

// `path` is copied and not moved, because the same argument list also tests whether it is empty
// and the order of evaluation is not fixed. An empty path gets an empty Loader.
TargetsHolder::TargetsHolder(std::string path)
    : Reloadable("notification targets", path, path.empty() ? Loader() : Loader(loadTargets)) {}

}  // namespace drelk::notify
