/*
 * Runs the object calls as blocking, signed libcurl exchanges. A public method describes its call
 * in a Request; perform takes a pooled handle, sets its options afresh, lets two callbacks fill an
 * Answer, and turns a transport failure or a status outside 2xx into an Error. The method then
 * shapes the Answer into its own result, and List passes the body on to the XML reader. Within a
 * client the pool of idle handles is the one thing that changes after construction, which is why
 * the mutex guards nothing else.
 */
#include "platform/s3/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "platform/s3/answers.h"

namespace platform::s3 {

namespace {

// A handle returned beyond this number is closed, so a burst of threads does not leave its
// connections open afterwards.
constexpr std::size_t kMaxIdleHandles = 8;
constexpr std::size_t kMaxDocumentBytes = 1 << 20;  // an error or a listing
constexpr std::size_t kMaxHeaderBytes = 64 << 10;

// libcurl's global setup has to come before the first handle. call_once makes clients built in
// parallel wait until the first has finished it.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The payload's SHA-256 in hex, sent as x-amz-content-sha256. libcurl 7.88
// signs with that header's value when present and the server checks the body
// against it; without it S3 servers refuse a signed PUT.
std::string payloadHash(std::string_view body) {
    // The buffer fits OpenSSL's largest digest; SHA-256 fills 32 bytes of it, which gives 64 hex
    // characters. Requests without a body send the hash of zero bytes.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(body.data(), body.size(), digest.data(), &size, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7F are where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Header lines arrive from libcurl with their line end, so CR and LF go from the back as well as
// blanks. Quotes stay: an ETag keeps them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Accepts a text that is one decimal number from start to end; a sign, a tail, an overflow or an
// empty text gives false.
bool readNumber(std::string_view text, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Redirects are not followed by perform, so a 301 arrives here, matches no case, is below 500 and
// becomes kUnknown. A 503 becomes kUnavailable.
StatusCode codeForStatus(long status) {
    switch (status) {
        case 400: return StatusCode::kInvalidArgument;
        case 401: return StatusCode::kUnauthenticated;
        case 403: return StatusCode::kPermissionDenied;
        case 404: return StatusCode::kNotFound;
        case 409: return StatusCode::kAborted;
        case 412: return StatusCode::kFailedPrecondition;
        case 416: return StatusCode::kOutOfRange;
        case 429: return StatusCode::kUnavailable;
        default: return status >= 500 ? StatusCode::kUnavailable : StatusCode::kUnknown;
    }
}

// Both callbacks stop a transfer by returning a short count, which libcurl reports as
// CURLE_WRITE_ERROR. perform deals with an oversized body before it asks here, so from the
// callbacks the case left is headers over kMaxHeaderBytes.
StatusCode codeForCurl(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return StatusCode::kDeadlineExceeded;
        case CURLE_WRITE_ERROR: return StatusCode::kResourceExhausted;  // an answer over its bound
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return StatusCode::kInvalidArgument;
        default: return StatusCode::kUnavailable;
    }
}

}  // namespace

namespace detail {

struct Request {
    std::string_view method;  // GET, HEAD, PUT, DELETE
    std::string_view key;     // "" for the bucket
    std::string query;        // canonical: names sorted, values encoded
    std::string_view body{};
    std::string_view contentType{};
    std::optional<ByteRange> range{};
    // Get replaces this with options_.maxAnswerBytes; the other calls keep the document bound.
    std::size_t maxBody = kMaxDocumentBytes;
};

// Filled in by the callbacks during the transfer, except for bodyLimit, which perform sets
// beforehand, and status, which it reads once the transfer has succeeded. overLimit tells an
// oversized body from other write errors.
struct Answer {
    long status = 0;
    std::string body{};
    std::size_t bodyLimit = 0;
    bool overLimit = false;
    std::size_t headerBytes = 0;
    std::string etag{}, lastModified{}, contentRange{};
    std::optional<std::uint64_t> contentLength{};
};

}  // namespace detail

namespace {

using detail::Answer;
using detail::Request;

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t n = size * count;
    // Checked before appending, so the kept body stays within its limit. With a limit of 10 and 8
    // bytes held, a chunk of 4 ends the transfer, while a chunk of 2 still fits.
    if (answer->body.size() + n > answer->bodyLimit) {
        answer->overLimit = true;
        return 0;  // ends the transfer: CURLE_WRITE_ERROR
    }
    answer->body.append(data, n);
    return n;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t n = size * count;
    // Counted before the reset below and carried through it, so repeated interim answers share one
    // header budget.
    answer->headerBytes += n;
    if (answer->headerBytes > kMaxHeaderBytes) return 0;
    const std::string_view line(data, n);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        // A status line: headers of an interim answer (100 Continue) do not count.
        if (line.starts_with("HTTP/")) *answer = Answer{.bodyLimit = answer->bodyLimit, .headerBytes = answer->headerBytes};
        return n;
    }
    // The first colon splits the line, so a date keeps the colons of its time. Names are lowered
    // because HTTP header names ignore case.
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "etag") answer->etag = std::string(value);
    else if (name == "last-modified") answer->lastModified = std::string(value);
    else if (name == "content-range") answer->contentRange = std::string(value);
    else if (name == "content-length") {
        // A length that is no plain number leaves the field unset instead of failing the transfer.
        std::uint64_t length = 0;
        if (readNumber(value, length)) answer->contentLength = length;
    }
    return n;
}

// "bytes 1-3/6" -> 6.
std::optional<std::uint64_t> totalOfContentRange(std::string_view range) {
    const auto slash = range.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::uint64_t total = 0;
    if (!readNumber(range.substr(slash + 1), total)) return std::nullopt;
    return total;
}

}  // namespace

std::string UriEncode(std::string_view text, bool keepSlash) {
    std::string out;
    out.reserve(text.size());
    // Works on bytes, not characters, and needs them unsigned for the two hex digits: "a
    // b/\xc3\xbc" becomes "a%20b/%C3%BC" with keepSlash, and "a%20b%2F%C3%BC" without.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || (keepSlash && c == '/')) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// perform writes the status into details as decimal text, such as "404". Errors made without an
// answer leave it unset there, and an empty or non-numeric text gives 0.
long HttpStatusOf(const Error& error) {
    long status = 0;
    const auto [end, ec] = std::from_chars(error.details.data(), error.details.data() + error.details.size(), status);
    return ec == std::errc() && end == error.details.data() + error.details.size() ? status : 0;
}

// signing_ reads options_, which is declared first in the class and therefore already built.
// Handles are made later, in takeHandle, so the global setup in the body comes early enough.
Client::Client(ClientOptions options)
    : options_(std::move(options)), signing_(fmt::format("aws:amz:{}:s3", options_.location.region)) {
    globalInit();
}

// Takes no lock and closes idle handles only, so no call may still be running on the client: its
// handle would come back to a destroyed pool.
Client::~Client() {
    for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

// Takes the handle returned last. With none idle it makes a new one outside the lock, and the
// result may be null, which perform checks.
void* Client::takeHandle() {
    {
        std::lock_guard lock(idleMutex_);
        if (!idle_.empty()) {
            void* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    return curl_easy_init();
}

void Client::giveBack(void* handle) {
    {
        std::lock_guard lock(idleMutex_);
        if (idle_.size() < kMaxIdleHandles) {
            idle_.push_back(handle);
            return;
        }
    }
    // Reached when the pool is full. Closing a handle can shut down connections, so it happens
    // after the lock is released.
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<void> Client::perform(const Request& request, Answer& answer) {
    const std::string what = request.key.empty() ? fmt::format("s3 {} bucket {}", request.method, options_.location.bucket)
                                                 : fmt::format("s3 {} {}", request.method, request.key);
    CURL* c = static_cast<CURL*>(takeHandle());
    if (!c) return std::unexpected(Error(what + ": cannot make an HTTP client handle", StatusCode::kResourceExhausted));
    // The handle goes back whatever happens below; reset keeps its connections.
    const auto release = [this](CURL* h) { giveBack(h); };
    // Declared before the header list, so it is destroyed after it. The pooled handle may then
    // hold pointers to freed data until the next curl_easy_reset drops them.
    std::unique_ptr<CURL, decltype(release)> handle(c, release);
    curl_easy_reset(c);

    std::string url = fmt::format("{}/{}", options_.location.endpoint, options_.location.bucket);
    // Slashes in the key stay as path separators; the other reserved bytes are encoded, so a '?'
    // in a key cannot begin the query.
    if (!request.key.empty()) url += "/" + UriEncode(request.key, true);
    if (!request.query.empty()) url += "?" + request.query;

    curl_slist* raw = nullptr;
    const auto add = [&raw](const std::string& line) {
        if (curl_slist* next = curl_slist_append(raw, line.c_str())) raw = next;
    };
    // libcurl does not copy the header list, so the list must live until the transfer is over.
    add("x-amz-content-sha256: " + payloadHash(request.body));
    if (!request.contentType.empty()) add(fmt::format("Content-Type: {}", request.contentType));
    // No "Expect:" line to turn off 100-continue: libcurl 7.88 would sign it
    // as a header with an empty value, which servers do not see.
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);

    // Clears whatever the caller passed in and sets the limit that collectBody checks.
    answer = Answer{.bodyLimit = request.maxBody};
    std::string range;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, signing_.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, options_.credentials.accessKeyId.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, options_.credentials.secretAccessKey.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "drelk-scheduler-s3/1");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.requestTimeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    // A HEAD answer has headers but no body; without NOBODY libcurl would wait for the bytes that
    // Content-Length announces.
    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method == "PUT") {
        // POSTFIELDS makes this a POST with the body in memory, and CUSTOMREQUEST changes the
        // method's name. libcurl reads the body in place, and the explicit size is needed since it
        // may contain NULs and has no terminator.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "DELETE") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    if (request.range) {
        // Both ends are included, as in HTTP: first 2 and last 4 give "2-4", three bytes; without
        // last, first 7 gives "7-".
        range = request.range->last ? fmt::format("{}-{}", request.range->first, *request.range->last)
                                    : fmt::format("{}-", request.range->first);
        curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // curl_easy_strerror names the kind of failure only (no URL, no user).
        if (answer.overLimit) {
            return std::unexpected(Error(fmt::format("{}: the answer is larger than {} bytes", what, request.maxBody),
                                         StatusCode::kResourceExhausted));
        }
        return std::unexpected(Error(fmt::format("{}: {}", what, curl_easy_strerror(rc)), codeForCurl(rc)));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    if (answer.status >= 200 && answer.status < 300) return {};

    // HEAD answers and bodies that are no S3 error give empty fields here, so the text ends after
    // the status and type stays empty.
    const ErrorAnswer s3 = ReadErrorAnswer(answer.body);
    std::string text = fmt::format("{}: HTTP {}", what, answer.status);
    if (!s3.code.empty()) text += " " + s3.code;
    if (!s3.message.empty()) text += ": " + s3.message.substr(0, 300);
    Error error(std::move(text), codeForStatus(answer.status));
    error.type = s3.code;
    error.details = std::to_string(answer.status);
    return std::unexpected(std::move(error));
}

Result<void> Client::Put(std::string_view key, std::string_view body, std::string_view contentType) {
    Answer answer;
    return perform({.method = "PUT", .key = key, .query = {}, .body = body, .contentType = contentType}, answer);
}

Result<Object> Client::Get(std::string_view key, std::optional<ByteRange> range) {
    Answer answer;
    if (auto done = perform({.method = "GET", .key = key, .query = {}, .range = range, .maxBody = options_.maxAnswerBytes},
                            answer);
        !done) {
        return std::unexpected(done.error());
    }
    Object object;
    object.info.etag = std::move(answer.etag);
    object.info.lastModified = std::move(answer.lastModified);
    object.body = std::move(answer.body);
    // A 206 body is just the slice, so the object's size comes from Content-Range: "bytes 2-4/6"
    // gives 6 for a body of 3 bytes. With a 200, or without a readable total, the body's length is
    // used.
    const auto total = answer.status == 206 ? totalOfContentRange(answer.contentRange) : std::nullopt;
    object.info.size = total.value_or(object.body.size());
    return object;
}

Result<ObjectInfo> Client::Head(std::string_view key) {
    Answer answer;
    if (auto done = perform({.method = "HEAD", .key = key, .query = {}}, answer); !done) return std::unexpected(done.error());
    // Content-Length describes the object although no body follows; if it is missing or
    // unreadable, the size is reported as 0.
    return ObjectInfo{.size = answer.contentLength.value_or(0),
                      .etag = std::move(answer.etag),
                      .lastModified = std::move(answer.lastModified)};
}

Result<ListPage> Client::List(const ListRequest& request) {
    if (request.maxKeys < 1 || request.maxKeys > 1000) {
        return std::unexpected(Error("s3 list: maxKeys must be 1 to 1000", StatusCode::kInvalidArgument));
    }
    // libcurl 7.88 signs the query as written: write it canonical (names in
    // byte order, values encoded as S3 encodes them).
    std::string query;
    // Called in byte order of the names, since nothing sorts them later. Prefix "runs/" with
    // maxKeys 100 gives "list-type=2&max-keys=100&prefix=runs%2F"; in a query value the slash is
    // encoded too.
    const auto param = [&query](std::string_view name, std::string_view value) {
        if (!query.empty()) query += '&';
        query += fmt::format("{}={}", name, UriEncode(value, false));
    };
    if (!request.continuationToken.empty()) param("continuation-token", request.continuationToken);
    if (!request.delimiter.empty()) param("delimiter", request.delimiter);
    param("list-type", "2");
    param("max-keys", std::to_string(request.maxKeys));
    if (!request.prefix.empty()) param("prefix", request.prefix);
    if (!request.startAfter.empty()) param("start-after", request.startAfter);
    Answer answer;
    if (auto done = perform({.method = "GET", .key = {}, .query = std::move(query)}, answer); !done) {
        return std::unexpected(done.error());
    }
    return ReadListAnswer(answer.body);
}

Result<void> Client::Delete(std::string_view key) {
    Answer answer;
    return perform({.method = "DELETE", .key = key, .query = {}}, answer);
}

}  // namespace platform::s3
