// One HTTP request as a handler sees it, and the answer it builds.
//
// `Request`: method, target and header fields exactly as the client sent
// them; `Path()` is the target's percent-decoded path and `RawQuery()` the
// undecoded text after '?'. The server reads the whole body before a handler
// on the pool (or a route's screen) runs, so no handler thread ever waits for
// a client; a handler that runs inline, and a route's header screen, run
// before the body is read and cannot see it.
//
// `ResponseWriter`: status (200 unless set), header fields and body, kept
// until the handler returns and then sent in one write, with Content-Length
// and Date added by the server; or, once `StartStream` was called, a body
// written over time (stream.h).
//
// `PeerAddress()`: who is at the other end of the connection (an IPv4 peer of
// a dual-stack socket given as IPv4); `IsLoopback` says whether an address is
// this host's own (127.0.0.0/8, ::1, and ::ffff:127.x.y.z).
//
// `Handler`: what a route runs. Handlers of different connections run at the
// same time on different threads.
//
// Threads: one Request and one ResponseWriter belong to one request, used by
// one thread at a time (the I/O thread, then the pool thread it hands them to).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/base/error.h"
#include "platform/http/stream.h"

namespace platform::http {

using Fields = boost::beast::http::fields;

namespace detail {
template <class Stream>
class Connection;
}

class Request {
public:
    // A request made of parts, for calling a handler without a server (in
    // tests of handlers). Fails as the server would for an unusable target.
    static Result<Request> Make(std::string method, std::string target, Fields headers = {},
                                std::string body = {}, unsigned version = 11);

    Request(Request&&) noexcept;
    Request& operator=(Request&&) noexcept;
    ~Request();

    std::string_view Method() const { return method_; }
    std::string_view Target() const { return target_; }
    std::string_view Path() const { return path_; }
    std::string_view RawQuery() const { return rawQuery_; }
    unsigned Version() const { return version_; }  // 10 or 11

    // The first value of the header field `name` (any letter case), "" when absent.
    std::string_view Header(std::string_view name) const;
    const Fields& Headers() const { return *headers_; }

    // The whole body, or why the server has none to give: larger than
    // 1 MiB, cut short by the client, badly chunked, or asked for by an
    // inline handler or a header screen. The view lives as long as the request.
    Result<std::string_view> Body() const;

    // Over HTTPS with client certificates: the subject CN of the certificate
    // that the handshake verified against the configured CA (tls.h); nullopt
    // over plain HTTP or without one.
    std::optional<std::string_view> ClientCertCN() const { return clientCertCN_; }

    // The connection's peer; for a request made by `Make`, the unspecified
    // address (no loopback peer) until `SetPeerAddress`.
    const boost::asio::ip::address& PeerAddress() const { return peer_; }
    bool PeerIsLoopback() const;
    void SetPeerAddress(boost::asio::ip::address peer);

private:
    template <class Stream>
    friend class detail::Connection;
    struct Owned;

    Request(std::string_view method, std::string_view target, std::string_view path,
            std::string_view rawQuery, unsigned version, const Fields& headers);
    explicit Request(std::unique_ptr<Owned> owned);

    std::string_view method_;
    std::string_view target_;
    std::string_view path_;
    std::string_view rawQuery_;
    unsigned version_ = 11;
    const Fields* headers_ = nullptr;
    std::string_view body_;
    std::string_view bodyError_;  // set when there is no body to give
    std::optional<std::string_view> clientCertCN_;  // lives as long as the connection
    boost::asio::ip::address peer_;
    std::unique_ptr<Owned> owned_;  // the parts of a request made by Make
};

// Whether `address` is this host's own: 127.0.0.0/8, ::1, or an IPv4-mapped
// ::ffff:127.x.y.z.
bool IsLoopback(const boost::asio::ip::address& address);

class ResponseWriter {
public:
    using Message = boost::beast::http::response<boost::beast::http::string_body>;

    ResponseWriter() = default;
    ResponseWriter(ResponseWriter&&) noexcept = default;
    ResponseWriter& operator=(ResponseWriter&& other) noexcept;
    ~ResponseWriter();  // a stream started and never taken by a connection ends as ClientGone

    // A status outside 100..999 is answered as 500.
    void SetStatus(int status) { status_ = status; }
    int Status() const { return status_; }

    // Replaces every value of `name`. A name that is not an HTTP token is
    // ignored; CR, LF and NUL in a value become blanks, so a value can never
    // end the header early.
    void SetHeader(std::string_view name, std::string_view value);
    void AddHeader(std::string_view name, std::string_view value);
    void DeleteHeader(std::string_view name) { message_.erase(name); }
    std::string_view Header(std::string_view name) const;
    const Fields& Headers() const { return message_.base(); }

    void Write(std::string_view bytes) { message_.body().append(bytes); }
    std::string_view Body() const { return message_.body(); }

    // The answer's body is written over time (stream.h): the status and
    // header fields set so far go out when the handler returns, what
    // `Write` added goes first, then what the stream is sent. `onEnd` is
    // told how the stream ended. Calling it again replaces the stream (the
    // first one ends as ClientGone).
    std::shared_ptr<ResponseStream> StartStream(ResponseStream::EndCallback onEnd = {},
                                                std::size_t bufferBytes = ResponseStream::kDefaultBufferBytes);
    bool Streaming() const { return stream_ != nullptr; }

    // Back to a fresh answer (status 200, no header, no body, no stream); keeps memory.
    void Clear();

private:
    template <class Stream>
    friend class detail::Connection;
    void dropStream();

    Message message_;
    int status_ = 200;
    std::shared_ptr<ResponseStream> stream_;  // set by StartStream until a connection takes it
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

}  // namespace platform::http
