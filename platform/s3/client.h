// A small S3 client: the five object calls a store of run output needs,
// path-style, signed by libcurl's own AWS Signature V4 (CURLOPT_AWS_SIGV4).
//
//   s3::Client store({.location = *ParseLocation(setting), .credentials = file->credentials});
//   if (auto put = store.Put("runs/a/1", "hello\n"); !put) log(put.error().text());
//   auto part = store.Get("runs/a/1", s3::ByteRange{.first = 2, .last = 4});   // "llo"
//   auto page = store.List({.prefix = "runs/", .maxKeys = 100});
//   // page->objects, page->nextContinuationToken (non-empty while more follow)
//
// Keys are whole keys inside the bucket (s3::KeyUnder adds the location's
// prefix). Every request is bounded: the time to connect, the whole exchange,
// and the bytes of an answer kept (a larger one fails, kResourceExhausted).
//
// Errors: a failed request's Error carries a canonical code from the answer's
// HTTP status (403 kPermissionDenied, 404 kNotFound, 416 kOutOfRange, 5xx and
// 429 kUnavailable, ...), the S3 error code as its `type` ("NoSuchKey",
// "SignatureDoesNotMatch"; "" when the answer had none, as HEAD's never has),
// and the status in `details` (read it with HttpStatusOf). A request that got
// no answer carries kUnavailable (no connection, reset) or kDeadlineExceeded
// (a time limit), no status. Texts name the method and the key, never the
// credentials. Nothing is retried here: the caller decides by the code.
//
// Thread safety: every call may be made from any thread at once; a few idle
// curl handles are kept (under a lock) so that connections are reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/s3/credentials.h"
#include "platform/s3/location.h"

namespace platform::s3 {

namespace detail {
struct Request;
struct Answer;
}  // namespace detail

struct ClientOptions {
    Location location{};
    Credentials credentials{};
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(3)};
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(15)};  // the whole exchange
    std::size_t maxAnswerBytes = 64 << 20;  // a GET's body; an error or listing answer is kept to 1 MiB
};

// Bytes first..last of an object, both included; no `last` reads to the end.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last{};
};

struct ObjectInfo {
    std::uint64_t size = 0;      // the whole object's
    std::string etag{};            // as the server sent it, quotes included
    std::string lastModified{};    // the HTTP date, as sent
};

struct Object {
    std::string body{};            // the bytes asked for
    ObjectInfo info{};            // of the whole object (a range's total from Content-Range)
};

struct ListRequest {
    std::string prefix{};
    std::string continuationToken{};  // from the previous page
    std::string startAfter{};
    std::string delimiter{};
    int maxKeys = 1000;             // 1..1000 (the server may send fewer)
};

struct ListedObject {
    std::string key{};
    std::uint64_t size = 0;
    std::string etag{};
};

struct ListPage {
    std::vector<ListedObject> objects{};
    std::vector<std::string> commonPrefixes{};  // with a delimiter
    std::string nextContinuationToken{};        // "" on the last page
};

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Writes the whole object (replacing any).
    [[nodiscard]] Result<void> Put(std::string_view key, std::string_view body,
                                   std::string_view contentType = "application/octet-stream");
    // The object, or the bytes of `range` (a range past the end: kOutOfRange).
    [[nodiscard]] Result<Object> Get(std::string_view key, std::optional<ByteRange> range = std::nullopt);
    [[nodiscard]] Result<ObjectInfo> Head(std::string_view key);
    // One page of keys in key order.
    [[nodiscard]] Result<ListPage> List(const ListRequest& request);
    // Removes the object; removing one that is not there succeeds, as S3 does.
    [[nodiscard]] Result<void> Delete(std::string_view key);

    const Location& location() const { return options_.location; }

private:
    // One exchange; `answer` holds a 2xx answer when it succeeds.
    [[nodiscard]] Result<void> perform(const detail::Request& request, detail::Answer& answer);
    void* takeHandle();
    void giveBack(void* handle);

    const ClientOptions options_;
    const std::string signing_;  // "aws:amz:REGION:s3"

    std::mutex idleMutex_;
    std::vector<void*> idle_;  // guarded by idleMutex_: curl handles between calls
};

// The HTTP status a failed request's Error carries, 0 when it got no answer.
[[nodiscard]] long HttpStatusOf(const Error& error);

// S3's encoding of a key in a path or a value in a query (RFC 3986's
// unreserved characters kept, '/' kept in a path, the rest %XX).
[[nodiscard]] std::string UriEncode(std::string_view text, bool keepSlash);

}  // namespace platform::s3
