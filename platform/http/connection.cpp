#include "platform/http/connection.h"

#include <cstdio>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>

#include "platform/http/framing.h"
#include "platform/http/mux.h"
#include "platform/http/path.h"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::uint64_t kMaxBodyBytes = 1 << 20;      // Beast's own limit for request bodies
constexpr std::uint64_t kMaxDiscardBytes = 256 << 10;  // unread body skipped to keep the connection
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

bool isProtocolError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool hasToken(std::string_view list, std::string_view token) { return bhttp::token_list(list).exists(token); }

}  // namespace

Connection::Connection(ServerCore& core, Tcp::socket socket) : core_(core), stream_(std::move(socket)) {}

void Connection::Start(ServerCore& core, Tcp::socket socket) {
    auto connection = std::make_shared<Connection>(core, std::move(socket));
    {
        std::lock_guard lock(core.mu);
        if (core.closing.load()) return;  // the socket closes with the connection object
        core.connections.push_back(connection);
        connection->self = std::prev(core.connections.end());
    }
    auto executor = connection->stream_.get_executor();
    asio::co_spawn(
        executor,
        [connection]() -> asio::awaitable<void> {
            try {
                co_await connection->run();
            } catch (const std::exception& e) {
                connection->core_.Diagnose(std::string("http: connection ended by an error: ") + e.what());
            } catch (...) {
                connection->core_.Diagnose("http: connection ended by an unknown error");
            }
            boost::system::error_code ignored;
            connection->stream_.socket().close(ignored);
            connection->core_.Retire(connection);
        },
        [](const std::exception_ptr&) {
            // The coroutine above catches everything; a failure to start it
            // (out of memory) leaves the socket to be closed with the object.
        });
}

void Connection::CloseIfIdle() {
    auto idle = ConnectionState::Idle;
    if (!state_.compare_exchange_strong(idle, ConnectionState::Closed)) return;
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->stream_.socket().shutdown(Tcp::socket::shutdown_both, ignored);
        self->stream_.socket().cancel(ignored);
    });
}

asio::awaitable<void> Connection::run() {
    boost::system::error_code ignored;
    stream_.socket().set_option(Tcp::no_delay(true), ignored);
    bool first = true;
    while (!core_.closing.load()) {
        if (!co_await readHeader(first)) break;
        first = false;
        auto idle = ConnectionState::Idle;
        if (!state_.compare_exchange_strong(idle, ConnectionState::Active)) break;  // Shutdown closed it
        if (!co_await handle()) break;
        // Shutdown closes idle connections itself; one that began after this
        // store is seen by the check below.
        state_.store(ConnectionState::Idle);
        if (core_.closing.load()) break;
        if (!co_await discardUnreadBody()) break;
    }
    if (lingerOnClose_) co_await linger();
}

asio::awaitable<bool> Connection::readHeader(bool first) {
    parser_.emplace();
    parser_->body_limit(boost::none);  // whether the body is read at all is the handler's choice
    if (!first && buffer_.size() == 0) {
        // Between requests: wait for the next one's first byte, up to the idle time-out.
        stream_.expires_after(core_.options.idleTimeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kNoThrow);
        if (ec) co_return false;
        buffer_.commit(n);
    }
    stream_.expires_after(core_.options.headerTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, kNoThrow);
    stream_.expires_never();
    if (ec) {
        co_await answerUnreadable(ec);
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> Connection::handle() {
    const auto& message = parser_->get();
    bodyState_ = BodyState::Unread;
    expectContinue_ = continueSent_ = closeAfterReply_ = handlerFailed_ = false;
    response_.Clear();

    if (!FramingFault(message.base(), message.version()).empty()) co_return co_await replyAndClose(400, "400 Bad Request");
    std::string_view method = message.method_string();
    if (message.version() >= 11 && method != "CONNECT" && message.find(bhttp::field::host) == message.end()) {
        co_return co_await replyAndClose(400, "400 Bad Request: missing required Host header");
    }
    auto target = SplitTarget(method, message.target(), pathStorage_);
    if (!target) co_return co_await replyAndClose(400, "400 Bad Request");
    std::string_view expect = message[bhttp::field::expect];
    if (hasToken(expect, "100-continue")) {
        expectContinue_ = message.version() >= 11 && !parser_->is_done();
    } else if (!expect.empty()) {
        co_return co_await replyAndClose(417, "417 Expectation Failed");
    }

    Request request(method, message.target(), target->path, target->rawQuery, message.version(), message.base(),
                    *this);
    runningInline_ = core_.runsInline && core_.runsInline(request);
    if (runningInline_) {
        runHandler(request);
    } else {
        parseBufferedBody();
        co_await runOnPool(request);
    }
    runningInline_ = false;
    if (handlerFailed_) co_return false;

    bool keepAlive = message.keep_alive() && !closeAfterReply_ && !core_.closing.load() &&
                     !hasToken(response_.Header("Connection"), "close");
    if (!parser_->is_done()) {
        auto remaining = parser_->content_length_remaining();
        if ((expectContinue_ && !continueSent_) || (remaining && *remaining > kMaxDiscardBytes)) keepAlive = false;
    }
    lingerOnClose_ = !keepAlive && (closeAfterReply_ || !parser_->is_done());
    co_return co_await writeResponse(message.version(), keepAlive, method == "HEAD");
}

void Connection::runHandler(const Request& request) {
    try {
        core_.handler(request, response_);
        return;
    } catch (const std::exception& e) {
        core_.Diagnose("http: panic serving " + peer() + ": " + e.what());
    } catch (...) {
        core_.Diagnose("http: panic serving " + peer() + ": unknown exception");
    }
    handlerFailed_ = true;
}

// A body that came whole with its header (the usual small POST) is parsed
// here, on the strand, so that the handler's ReadBody needs no trip back to
// it. Nothing more is read from the peer than before: these bytes are ours.
void Connection::parseBufferedBody() {
    auto& parser = *parser_;
    if (parser.is_done() || expectContinue_) return;
    auto length = parser.content_length();
    if (!length || *length > kMaxBodyBytes || buffer_.size() < *length) return;
    parser.body_limit(kMaxBodyBytes);
    while (!parser.is_done()) {
        boost::system::error_code ec;
        std::size_t n = parser.put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec) {
            static_cast<void>(failBody(ec.message()));  // ReadBody answers it
            return;
        }
        if (n == 0) return;  // left to ReadBody
    }
}

// Hands the handler to the pool and resumes on this strand when it returns.
asio::awaitable<void> Connection::runOnPool(const Request& request) {
    bool queued = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, &request](auto completion) {
            auto executor = asio::get_associated_executor(completion, stream_.get_executor());
            auto shared = std::make_shared<decltype(completion)>(std::move(completion));
            bool submitted = core_.pool.Submit([this, &request, shared, executor] {
                runHandler(request);
                asio::post(executor, [shared] { std::move(*shared)(true); });
            });
            if (!submitted) asio::post(executor, [shared] { std::move(*shared)(false); });
        },
        asio::use_awaitable);
    if (!queued) {
        response_.Clear();
        WriteError(response_, "503 Service Unavailable", 503);
        closeAfterReply_ = true;
    }
}

asio::awaitable<bool> Connection::writeResponse(unsigned version, bool keepAlive, bool headerOnly) {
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

    stream_.expires_never();
    // The header goes out as one flat piece beside the body: Beast's
    // serializer hands out a chain of buffer views that each partial write
    // walks again, which costs more than one copy of a header this small.
    head_.clear();
    bhttp::response_serializer<bhttp::string_body> serializer(res);
    serializer.split(true);
    boost::system::error_code ec;
    while (!ec && !serializer.is_header_done()) {
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (asio::const_buffer piece : boost::beast::buffers_range_ref(buffers)) {
                head_.append(static_cast<const char*>(piece.data()), piece.size());
                n += piece.size();
            }
            serializer.consume(n);
        });
    }
    if (ec) co_return false;
    std::array<asio::const_buffer, 2> wire{asio::buffer(head_),
                                           headerOnly ? asio::const_buffer() : asio::buffer(res.body())};
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, wire, kNoThrow);
    co_return !ec && keepAlive;
}

asio::awaitable<void> Connection::answerUnreadable(const boost::system::error_code& ec) {
    // A peer that went away, a time-out, or Shutdown closing an idle
    // connection needs no answer.
    if (ec == bhttp::error::header_limit) {
        co_await replyAndClose(431, "431 Request Header Fields Too Large");
    } else if (isProtocolError(ec)) {
        co_await replyAndClose(400, "400 Bad Request");
    }
}

asio::awaitable<bool> Connection::replyAndClose(int status, std::string_view text) {
    response_.Clear();
    response_.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response_.SetStatus(status);
    response_.Write(text);
    lingerOnClose_ = true;
    co_await writeResponse(11, false, false);
    co_return false;
}

Result<std::string_view> Connection::ReadBody() {
    if (bodyState_ == BodyState::Failed) return fail(bodyError_);
    auto& parser = *parser_;
    if (bodyState_ == BodyState::Unread && !parser.is_done()) {
        if (runningInline_) return failBody("http: an inline handler cannot read the body");
        if (auto length = parser.content_length(); length && *length > kMaxBodyBytes) {
            return failBody("http: request body too large");
        }
        // This thread is a pool thread; the read runs on the connection's strand.
        std::promise<std::string> done;
        auto outcome = done.get_future();
        asio::co_spawn(stream_.get_executor(), readBody(),
                       [&done](const std::exception_ptr& thrown, std::string failure) {
                           done.set_value(thrown ? std::string("http: reading the body failed") : std::move(failure));
                       });
        if (std::string failure = outcome.get(); !failure.empty()) return failBody(std::move(failure));
    }
    bodyState_ = BodyState::Read;
    return std::string_view(parser.get().body());
}

// The body, on the connection's strand; an empty text when it was read.
asio::awaitable<std::string> Connection::readBody() {
    stream_.expires_never();  // a slow client may take its time over a body
    boost::system::error_code ec;
    if (expectContinue_ && !continueSent_) {
        continueSent_ = true;
        std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(kContinue), kNoThrow);
        if (ec) co_return ec.message();
    }
    parser_->body_limit(kMaxBodyBytes);
    std::tie(ec, std::ignore) = co_await bhttp::async_read(stream_, buffer_, *parser_, kNoThrow);
    if (ec == bhttp::error::body_limit) co_return "http: request body too large";
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) co_return "unexpected EOF";
    if (ec) co_return ec.message();
    co_return "";
}

Result<std::string_view> Connection::failBody(std::string text) {
    bodyState_ = BodyState::Failed;
    bodyError_ = text;
    closeAfterReply_ = true;
    return fail(std::move(text));
}

// The answer is out; what the handler left of the body is read and dropped
// to keep the connection, within the idle time-out (the client no longer
// waits for anything from us meanwhile).
asio::awaitable<bool> Connection::discardUnreadBody() {
    auto& parser = *parser_;
    if (parser.is_done()) co_return true;
    parser.body_limit(kMaxDiscardBytes);
    stream_.expires_after(core_.options.idleTimeout);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, kNoThrow);
    stream_.expires_never();
    co_return !ec;
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the answer before the peer reads it. So: send our FIN, then read
// and drop what the peer still sends until it closes too (or too much came,
// or the header time-out passed). The connection counts as idle meanwhile,
// so Shutdown cuts this short.
asio::awaitable<void> Connection::linger() {
    state_.store(ConnectionState::Idle);
    if (core_.closing.load()) co_return;
    boost::system::error_code ec;
    stream_.socket().shutdown(Tcp::socket::shutdown_send, ec);
    stream_.expires_after(core_.options.headerTimeout);
    std::array<char, 4096> sink{};
    std::uint64_t dropped = 0;
    while (!ec && dropped < kMaxDiscardBytes) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await stream_.async_read_some(asio::buffer(sink), kNoThrow);
        dropped += n;
    }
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
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (ec) return "(unknown peer)";
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace platform::http::detail
