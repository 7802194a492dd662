// One connection's request loop, on the connection's own thread, with
// Beast's blocking API: read a header, run the handler, write the answer in
// one write, discard what the handler left of the body, repeat.
#include <array>
#include <cstdio>
#include <ctime>
#include <optional>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/path.h"
#include "platform/http/server_core.h"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::uint64_t kMaxBodyBytes = 1 << 20;      // Beast's own limit for request bodies
constexpr std::uint64_t kMaxDiscardBytes = 256 << 10;  // unread body skipped to keep the connection
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool isProtocolError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool hasToken(std::string_view list, std::string_view token) { return bhttp::token_list(list).exists(token); }

}  // namespace

class Connection final : public BodySource {
public:
    Connection(ServerCore& core, ConnectionRecord& record) : core_(core), record_(record), socket_(record.socket) {}

    void Run() {
        while (!core_.closing.load() && serveOne()) {
        }
        if (lingerOnClose_) linger();
    }

    Result<std::string_view> ReadBody() override;

private:
    enum class BodyState { Unread, Read, Failed };

    bool serveOne();
    bool handle();
    bool writeResponse(unsigned version, bool keepAlive, bool headerOnly);
    void answerUnreadable(const boost::system::error_code& ec);
    bool replyAndClose(int status, std::string_view text);
    bool discardUnreadBody();
    void linger();
    Result<std::string_view> failBody(std::string text);
    std::string_view date();
    std::string peer();

    ServerCore& core_;
    ConnectionRecord& record_;
    Tcp::socket& socket_;
    beast::flat_buffer buffer_;  // bytes read past the current message stay here
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    ResponseWriter response_;
    std::string pathStorage_;  // the decoded path, when the target has escapes

    // Per request.
    BodyState bodyState_ = BodyState::Unread;
    std::string bodyError_;
    bool expectContinue_ = false;  // the client waits for "100 Continue" before the body
    bool continueSent_ = false;
    bool closeAfterReply_ = false;  // what is left on the wire can no longer be trusted
    bool lingerOnClose_ = false;    // the peer may still be sending when we close

    std::time_t dateSecond_ = -1;
    std::array<char, 32> dateText_{};
};

void ServeConnection(ServerCore& core, ConnectionRecord& record) {
    Connection connection(core, record);
    try {
        connection.Run();
    } catch (const std::exception& e) {
        core.Diagnose(std::string("http: connection ended by an error: ") + e.what());
    } catch (...) {
        core.Diagnose("http: connection ended by an unknown error");
    }
}

bool Connection::serveOne() {
    parser_.emplace();
    parser_->body_limit(boost::none);  // whether the body is read at all is the handler's choice
    boost::system::error_code ec;
    bhttp::read_header(socket_, buffer_, *parser_, ec);
    if (ec) {
        answerUnreadable(ec);
        return false;
    }
    auto idle = ConnectionState::Idle;
    if (!record_.state.compare_exchange_strong(idle, ConnectionState::Active)) return false;  // Shutdown closed it
    if (!handle()) return false;
    // Shutdown closes idle connections itself; one that began after this store
    // is seen by the check below.
    record_.state.store(ConnectionState::Idle);
    if (core_.closing.load()) return false;
    return discardUnreadBody();
}

bool Connection::handle() {
    const auto& message = parser_->get();
    bodyState_ = BodyState::Unread;
    expectContinue_ = continueSent_ = closeAfterReply_ = false;
    response_.Clear();

    std::string_view method = message.method_string();
    if (message.version() >= 11 && method != "CONNECT" && message.find(bhttp::field::host) == message.end()) {
        return replyAndClose(400, "400 Bad Request: missing required Host header");
    }
    auto target = SplitTarget(method, message.target(), pathStorage_);
    if (!target) return replyAndClose(400, "400 Bad Request");
    std::string_view expect = message[bhttp::field::expect];
    if (hasToken(expect, "100-continue")) {
        expectContinue_ = message.version() >= 11 && !parser_->is_done();
    } else if (!expect.empty()) {
        return replyAndClose(417, "417 Expectation Failed");
    }

    Request request(method, message.target(), target->path, target->rawQuery, message.version(), message.base(),
                    *this);
    try {
        core_.handler(request, response_);
    } catch (const std::exception& e) {
        core_.Diagnose("http: panic serving " + peer() + ": " + e.what());
        return false;
    } catch (...) {
        core_.Diagnose("http: panic serving " + peer() + ": unknown exception");
        return false;
    }

    bool keepAlive = message.keep_alive() && !closeAfterReply_ && !core_.closing.load() &&
                     !hasToken(response_.Header("Connection"), "close");
    if (!parser_->is_done()) {
        auto remaining = parser_->content_length_remaining();
        if ((expectContinue_ && !continueSent_) || (remaining && *remaining > kMaxDiscardBytes)) keepAlive = false;
    }
    lingerOnClose_ = !keepAlive && (closeAfterReply_ || !parser_->is_done());
    return writeResponse(message.version(), keepAlive, method == "HEAD");
}

bool Connection::writeResponse(unsigned version, bool keepAlive, bool headerOnly) {
    auto& res = response_.message_;
    int status = response_.status_;
    if (status < 100 || status > 999) {
        core_.Diagnose("http: invalid status code " + std::to_string(status) + ", answered 500");
        status = 500;
    }
    res.result(static_cast<unsigned>(status));
    res.version(version == 10 ? 10 : 11);
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, date());
    res.erase(bhttp::field::transfer_encoding);
    if (status >= 200 && status != 204 && status != 304) {
        res.content_length(res.body().size());
    } else {
        res.body().clear();
        res.erase(bhttp::field::content_length);
    }
    res.keep_alive(keepAlive);

    boost::system::error_code ec;
    if (headerOnly) {
        bhttp::response_serializer<bhttp::string_body> serializer(res);
        bhttp::write_header(socket_, serializer, ec);
    } else {
        bhttp::write(socket_, res, ec);
    }
    return !ec && keepAlive;
}

void Connection::answerUnreadable(const boost::system::error_code& ec) {
    // A peer that went away, or Shutdown closing an idle connection, needs no answer.
    if (ec == bhttp::error::header_limit) {
        replyAndClose(431, "431 Request Header Fields Too Large");
    } else if (isProtocolError(ec)) {
        replyAndClose(400, "400 Bad Request");
    }
}

bool Connection::replyAndClose(int status, std::string_view text) {
    response_.Clear();
    response_.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response_.SetStatus(status);
    response_.Write(text);
    lingerOnClose_ = true;
    writeResponse(11, false, false);
    return false;
}

Result<std::string_view> Connection::ReadBody() {
    if (bodyState_ == BodyState::Failed) return fail(bodyError_);
    auto& parser = *parser_;
    if (bodyState_ == BodyState::Unread && !parser.is_done()) {
        if (auto length = parser.content_length(); length && *length > kMaxBodyBytes) {
            return failBody("http: request body too large");
        }
        boost::system::error_code ec;
        if (expectContinue_ && !continueSent_) {
            boost::asio::write(socket_, boost::asio::buffer(kContinue), ec);
            continueSent_ = true;
            if (ec) return failBody(ec.message());
        }
        parser.body_limit(kMaxBodyBytes);
        bhttp::read(socket_, buffer_, parser, ec);
        if (ec == bhttp::error::body_limit) return failBody("http: request body too large");
        if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return failBody("unexpected EOF");
        if (ec) return failBody(ec.message());
    }
    bodyState_ = BodyState::Read;
    return std::string_view(parser.get().body());
}

Result<std::string_view> Connection::failBody(std::string text) {
    bodyState_ = BodyState::Failed;
    bodyError_ = text;
    closeAfterReply_ = true;
    return fail(std::move(text));
}

bool Connection::discardUnreadBody() {
    auto& parser = *parser_;
    if (parser.is_done()) return true;
    parser.body_limit(kMaxDiscardBytes);
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    return !ec;
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the answer before the peer reads it. So: send our FIN, then read
// and drop what the peer still sends until it closes too (or too much came).
// The connection counts as idle meanwhile, so Shutdown cuts this short.
void Connection::linger() {
    record_.state.store(ConnectionState::Idle);
    if (core_.closing.load()) return;
    boost::system::error_code ec;
    socket_.shutdown(Tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink{};
    std::uint64_t dropped = 0;
    while (!ec && dropped < kMaxDiscardBytes) dropped += socket_.read_some(boost::asio::buffer(sink), ec);
}

// The Date header, formatted once a second.
std::string_view Connection::date() {
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    if (now != dateSecond_) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::snprintf(dateText_.data(), dateText_.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      kDays[static_cast<std::size_t>(utc.tm_wday)], utc.tm_mday,
                      kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                      utc.tm_sec);
        dateSecond_ = now;
    }
    return std::string_view(dateText_.data());
}

std::string Connection::peer() {
    boost::system::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (ec) return "(unknown peer)";
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace platform::http::detail
