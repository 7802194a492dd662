// Inside the HTTP server: one connection's session. Not for use outside
// platform/http.
//
// The session is a coroutine on the connection's own strand: read a header
// (with the header and idle time-outs), check its framing, run the handler
// (inline, or on the pool while the coroutine waits), write the answer in one
// write, discard what the handler left of the body, repeat. A handler on the
// pool that asks for the body has it read by a coroutine on the same strand
// while it waits; the session itself is suspended meanwhile, so the socket
// has one user at a time.
#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/request.h"
#include "platform/http/server_core.h"

namespace platform::http::detail {

class Connection final : public BodySource, public std::enable_shared_from_this<Connection> {
public:
    Connection(ServerCore& core, Tcp::socket socket);

    // Starts the session on the socket's strand; it retires itself at the end.
    static void Start(ServerCore& core, Tcp::socket socket);

    // From Shutdown, under ServerCore::mu: closes the connection if it is
    // idle (the close itself happens on its strand).
    void CloseIfIdle();

    Result<std::string_view> ReadBody() override;

    std::list<std::shared_ptr<Connection>>::iterator self;  // in ServerCore::connections, under its mu

private:
    enum class BodyState { Unread, Read, Failed };
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    boost::asio::awaitable<void> run();
    boost::asio::awaitable<bool> readHeader(bool first);
    boost::asio::awaitable<bool> handle();
    boost::asio::awaitable<void> runOnPool(const Request& request);
    void runHandler(const Request& request);
    boost::asio::awaitable<bool> writeResponse(unsigned version, bool keepAlive, bool headerOnly);
    boost::asio::awaitable<void> answerUnreadable(const boost::system::error_code& ec);
    boost::asio::awaitable<bool> replyAndClose(int status, std::string_view text);
    void parseBufferedBody();
    boost::asio::awaitable<std::string> readBody();
    boost::asio::awaitable<bool> discardUnreadBody();
    boost::asio::awaitable<void> linger();
    Result<std::string_view> failBody(std::string text);
    std::string_view date();
    std::string peer();

    ServerCore& core_;
    boost::beast::tcp_stream stream_;  // on its strand only
    std::atomic<ConnectionState> state_{ConnectionState::Idle};
    boost::beast::flat_buffer buffer_;  // bytes read past the current message stay here
    std::optional<Parser> parser_;
    ResponseWriter response_;
    std::string head_;  // the answer's serialized header, while it is written
    std::string pathStorage_;  // the decoded path, when the target has escapes

    // Per request.
    BodyState bodyState_ = BodyState::Unread;
    std::string bodyError_;
    bool runningInline_ = false;   // the handler runs on this strand: it may not wait for the body
    bool expectContinue_ = false;  // the client waits for "100 Continue" before the body
    bool continueSent_ = false;
    bool closeAfterReply_ = false;  // what is left on the wire can no longer be trusted
    bool lingerOnClose_ = false;    // the peer may still be sending when we close
    bool handlerFailed_ = false;    // the handler threw: close without an answer

    std::time_t dateSecond_ = -1;
    std::array<char, 32> dateText_{};
};

}  // namespace platform::http::detail
