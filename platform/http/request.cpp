/*
 * Gives a handler its view of a request and collects the answer. A Request holds views and a
 * header pointer into memory kept elsewhere: the caller's, or, for one built by Make, an Owned
 * block that the Request carries along. A ResponseWriter gathers fields, body and status, and may
 * hold one stream. Destroying, clearing, reassigning or restarting the writer passes through
 * dropStream, so a stream still held is told that it ended.
 */
#include "platform/http/request.h"

#include <algorithm>
#include <utility>

#include "platform/http/path.h"

namespace platform::http {

namespace {

// RFC 9110 token characters.
bool isToken(std::string_view name) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSpecials.find(c) != std::string_view::npos;
    });
}

// Beast writes values as given; a CR or LF would let a value start a new
// header line, so they become blanks, as Go's server does.
std::string_view safeValue(std::string_view value, std::string& storage) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would stop before it.
    // The result may view `storage`, which must outlive its use.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return value;
    storage.assign(value);
    std::ranges::replace_if(storage, [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return storage;
}

}  // namespace

// Kept on the heap so that moving a Request leaves these strings, even short ones stored inline,
// at the same address and the views into them valid.
struct Request::Owned {
    std::string method;
    std::string target;
    std::string pathStorage;
    Fields headers;
    std::string body;
};

Result<Request> Request::Make(std::string method, std::string target, Fields headers, std::string body,
                              unsigned version) {
    auto owned = std::make_unique<Owned>();
    owned->method = std::move(method);
    owned->target = std::move(target);
    owned->headers = std::move(headers);
    owned->body = std::move(body);
    // Runs after the moves, because the parts are views into the strings where they finally rest.
    auto parts = SplitTarget(owned->method, owned->target, owned->pathStorage);
    if (!parts) return std::unexpected(std::move(parts.error()));
    Request request(std::move(owned));
    request.path_ = parts->path;
    request.rawQuery_ = parts->rawQuery;
    request.version_ = version;
    return request;
}

Request::Request(std::string_view method, std::string_view target, std::string_view path,
                 std::string_view rawQuery, unsigned version, const Fields& headers)
    : method_(method), target_(target), path_(path), rawQuery_(rawQuery), version_(version), headers_(&headers) {}

// owned_ is declared last and so initialized last; the views before it still read through `owned`.
Request::Request(std::unique_ptr<Owned> owned)
    : method_(owned->method), target_(owned->target), headers_(&owned->headers), body_(owned->body),
      owned_(std::move(owned)) {}

Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Result<std::string_view> Request::Body() const {
    // An empty bodyError_ means success, so an empty body is a valid result and not an error.
    if (!bodyError_.empty()) return InvalidArgumentError(std::string(bodyError_));
    return body_;
}

// A field present with an empty value looks the same as an absent one.
std::string_view Request::Header(std::string_view name) const {
    auto it = headers_->find(name);
    return it == headers_->end() ? std::string_view() : std::string_view(it->value());
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
    if (!isToken(name)) return;
    std::string storage;
    message_.set(name, safeValue(value, storage));
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
    if (!isToken(name)) return;
    std::string storage;
    message_.insert(name, safeValue(value, storage));
}

std::string_view ResponseWriter::Header(std::string_view name) const {
    auto it = message_.find(name);
    return it == message_.end() ? std::string_view() : std::string_view(it->value());
}

bool IsLoopback(const boost::asio::ip::address& address) {
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return IsLoopback(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    return v6.is_loopback();
}

bool Request::PeerIsLoopback() const { return IsLoopback(peer_); }

void Request::SetPeerAddress(boost::asio::ip::address peer) {
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        peer = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6());
    }
    peer_ = peer;
}

ResponseWriter::~ResponseWriter() { dropStream(); }

ResponseWriter& ResponseWriter::operator=(ResponseWriter&& other) noexcept {
    if (this != &other) {
        dropStream();
        message_ = std::move(other.message_);
        status_ = other.status_;
        // The move empties other.stream_, so the destructor of `other` does not end the stream
        // handed over here.
        stream_ = std::move(other.stream_);
    }
    return *this;
}

std::shared_ptr<ResponseStream> ResponseWriter::StartStream(ResponseStream::EndCallback onEnd,
                                                            std::size_t bufferBytes) {
    dropStream();
    stream_ = std::make_shared<ResponseStream>(std::move(onEnd), bufferBytes);
    return stream_;
}

void ResponseWriter::dropStream() {
    // stream_ is already null while end runs, so one stream is not ended twice from here.
    if (stream_) std::exchange(stream_, nullptr)->end(ResponseStream::End::ClientGone);
}

void ResponseWriter::Clear() {
    // This removes the fields only; the body needs its own clear.
    message_.clear();
    message_.body().clear();
    status_ = 200;
    dropStream();
}

}  // namespace platform::http
