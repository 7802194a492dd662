// Inside the HTTP server: one connection's session, over a plain TCP socket
// or over TLS (an Asio SSL stream on the socket). Not for use outside
// platform/http.
//
// Over TLS the session begins with the handshake, on the connection's strand
// like every read, bounded by the handshake time-out and counted as idle (so
// Shutdown closes it at once); then everything is as over TCP. The plain
// session writes small answers with one direct send; the TLS one always goes
// through the stream's asynchronous write (OpenSSL must see every byte).
//
// The session is a coroutine on the connection's own strand: read a header
// (with the header and idle time-outs), check its framing; then either run an
// inline handler (or a header screen) at once, or reserve the body's bytes in
// the server's budget (waiting briefly for room), read the whole body (each
// wait for bytes bounded by the body time-out), run the route's screen, and
// hand what it did not answer to the pool while the coroutine waits; write
// the answer in one write, give the body's bytes back, skip unkept what a
// route left of the body, repeat. The route is asked of the router once per
// request.
//
// A streamed answer (stream.h): the header goes out, then each chunk the
// producer sends in a write of its own, while a second coroutine on the
// strand reads (and drops) what the client sends, to learn of its close. At
// the stream's end the answer is ended, the producer told, and the connection
// closed.
//
// Time-outs: each wait for the peer sets a deadline that the server's sweep
// checks a few times per time-out (ServerCore::SweepLoop): Beast's tcp_stream
// costs a timer, its cancellation and one more handler per read, and hands
// the socket buffer views that make Asio use recvmsg(2) where recv(2) does.
//
// Threads: only the session's coroutine, on the connection's strand, touches
// the socket and the per-request state; a pool thread runs the handler while
// the coroutine waits, and never waits for the socket. `CloseIfIdle` and
// `ExpireIfLate` from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/request.h"
#include "platform/http/route.h"
#include "platform/http/server_core.h"

namespace platform::http::detail {

using TlsStream = boost::asio::ssl::stream<Tcp::socket>;

// What the server's sweep and Shutdown ask of every connection, whatever its stream.
class ConnectionBase {
public:
    virtual ~ConnectionBase() = default;

    // From Shutdown, under ServerCore::mu: closes the connection if it is
    // idle (the close itself happens on its strand).
    virtual void CloseIfIdle() = 0;

    // From the server's sweep, under ServerCore::mu: when the session's wait
    // has passed its deadline (`nowNanos`, from `Now`), cancels it on the
    // strand, and the session ends as at any failed read.
    virtual void ExpireIfLate(std::int64_t nowNanos) = 0;
    static std::int64_t Now();  // steady clock, in nanoseconds

    std::list<std::shared_ptr<ConnectionBase>>::iterator self;  // in ServerCore::connections, under its mu
};

// `Stream`: Tcp::socket or TlsStream (both instantiated in connection.cpp).
template <class Stream>
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
public:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    // `context`: the TLS context the stream was made with, kept for its life (null over TCP).
    Connection(ServerCore& core, Stream stream, std::shared_ptr<boost::asio::ssl::context> context);

    // Starts the session on the socket's strand; it retires itself at the end.
    static void Start(ServerCore& core, Stream stream, std::shared_ptr<boost::asio::ssl::context> context = {});

    void CloseIfIdle() override;
    void ExpireIfLate(std::int64_t nowNanos) override;

private:
    Tcp::socket& socket();  // the TCP socket under the stream
    boost::asio::awaitable<bool> handshake();
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    boost::asio::awaitable<void> run();
    boost::asio::awaitable<bool> readHeader(bool first);
    boost::asio::awaitable<bool> handle();
    boost::asio::awaitable<void> runOnPool(const Request& request, Deferred& work);
    template <class Call>
    bool guarded(Call&& call);
    boost::asio::awaitable<bool> writeResponse(unsigned version, bool keepAlive, bool headerOnly);
    boost::asio::awaitable<void> answerUnreadable(const boost::system::error_code& ec);
    boost::asio::awaitable<bool> replyAndClose(int status, std::string_view text);
    boost::asio::awaitable<bool> readBody();
    boost::asio::awaitable<bool> reserveBody(std::uint64_t bytes);
    void releaseBody();
    void failBody(std::string_view text);
    boost::asio::awaitable<void> streamResponse(unsigned version, bool headerOnly);
    boost::asio::awaitable<bool> writeStreamed(std::string_view bytes, bool chunked);
    boost::asio::awaitable<void> watchPeer();
    boost::asio::awaitable<void> waitForWake();
    boost::asio::awaitable<bool> discardUnreadBody();
    boost::asio::awaitable<void> linger();
    // The time-outs: the current wait's deadline, which the server's sweep
    // enforces (one timer for the server rather than one per read).
    void setDeadline(std::chrono::milliseconds after);
    void clearDeadline();
    std::string_view date();
    std::string peer();

    ServerCore& core_;
    Stream stream_;  // on its strand only
    // On the strand: waits for room in the body budget and for a stream's
    // next bytes; cancelled to wake the session.
    boost::asio::steady_timer wake_;
    boost::asio::ip::address peerAddress_;  // set once the session starts
    const std::shared_ptr<boost::asio::ssl::context> context_;  // TLS: what stream_ was made with
    std::optional<std::string> clientCertCN_;  // TLS: the verified client certificate's subject CN
    std::atomic<ConnectionState> state_{ConnectionState::Idle};
    static constexpr std::int64_t kNoDeadline = INT64_MAX;
    // Steady-clock nanoseconds by which the current wait must end; written on
    // the strand, read by the sweep.
    std::atomic<std::int64_t> deadline_{kNoDeadline};
    boost::beast::flat_buffer buffer_;  // bytes read past the current message stay here
    std::optional<Parser> parser_;
    ResponseWriter response_;
    std::string head_;  // the answer's serialized header, while it is written
    std::string pathStorage_;  // the decoded path, when the target has escapes

    // Per request.
    std::string_view bodyError_;   // why the body could not be read ("" when it was)
    bool expectContinue_ = false;  // the client waits for "100 Continue" before the body
    bool continueSent_ = false;
    bool closeAfterReply_ = false;  // what is left on the wire can no longer be trusted
    bool lingerOnClose_ = false;    // the peer may still be sending when we close
    bool handlerFailed_ = false;    // the handler threw: close without an answer
    bool overBudget_ = false;       // no room for the body in the server's budget: 503
    BodyBudget::Grant bodyGrant_;   // the body's bytes, held until the answer is written

    // While an answer is streamed (on the strand).
    bool streamStop_ = false;     // Shutdown ends the stream
    bool streamWriting_ = false;  // a write of it is under way
    bool peerDone_ = false;       // watchPeer ended: the client closed, or the socket failed

    std::time_t dateSecond_ = -1;
    std::array<char, 32> dateText_{};
};

}  // namespace platform::http::detail
