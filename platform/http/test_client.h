// For the server's tests: a raw HTTP client on one loopback connection.
// Sends bytes exactly as given and parses answers with Beast; a server that
// never answers fails the read after 10 s instead of hanging the test.
//
// Threads: one Client belongs to one thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace platform::http::testing {

using Tcp = boost::asio::ip::tcp;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A raw HTTP client on one connection: sends bytes as given, parses answers.
class Client {
public:
    // `from`: the local address to connect from (any loopback address).
    explicit Client(std::uint16_t port, std::string_view to = "127.0.0.1", std::string_view from = {})
        : socket_(context_) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(to, ec);
        if (!ec) socket_.open(address.is_v4() ? Tcp::v4() : Tcp::v6(), ec);
        if (!ec && !from.empty()) socket_.bind(Tcp::endpoint(boost::asio::ip::make_address(from, ec), 0), ec);
        if (!ec) socket_.connect(Tcp::endpoint(address, port), ec);
        connected_ = !ec;
        // A server that never answers fails the test instead of hanging it.
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        if (connected_) ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    bool Connected() const { return connected_; }

    // For reads of their own (a streamed answer): the socket and what was read past the last answer.
    Tcp::socket& Socket() { return socket_; }
    boost::beast::flat_buffer& Buffer() { return buffer_; }
    void Close() {
        boost::system::error_code ec;
        socket_.close(ec);
    }

    void Send(std::string_view bytes) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    }

    // Half-closes: the server reads the end of the stream, answers can still come.
    void EndSending() {
        boost::system::error_code ec;
        socket_.shutdown(Tcp::socket::shutdown_send, ec);
    }

    // The next answer, or nothing when the connection ended first.
    std::optional<Response> Read(bool head = false) {
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.skip(head);
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        boost::beast::http::read(socket_, buffer_, parser, ec);
        if (ec) return std::nullopt;
        return parser.release();
    }

    std::optional<Response> Exchange(std::string_view bytes, bool head = false) {
        Send(bytes);
        return Read(head);
    }

    // True when the server closed the connection (no further bytes).
    bool ClosedByServer() {
        if (buffer_.size() > 0) return false;
        char byte;
        boost::system::error_code ec;
        socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_context context_;
    Tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    bool connected_ = false;
};

// A request without a body, as a client would send it.
inline std::string Get(std::string_view target, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

}  // namespace platform::http::testing
