#include "platform/http/connection.h"

#include <cstdio>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "platform/http/framing.h"
#include "platform/http/mux.h"
#include "platform/http/path.h"
#include "platform/http/response_head.h"
#include "platform/http/stream.h"
#include "platform/http/tls.h"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::uint64_t kMaxBodyBytes = 1 << 20;      // Beast's own limit for request bodies
constexpr std::uint64_t kMaxDiscardBytes = 256 << 10;  // unread body skipped to keep the connection
constexpr std::size_t kBodyReadBytes = 16 << 10;       // asked of the socket at a time while reading a body
constexpr std::size_t kJoinedBodyBytes = 16 << 10;     // an answer body up to this size is copied beside its header
constexpr std::string_view kTooLarge = "http: request body too large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

bool isProtocolError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool hasToken(std::string_view list, std::string_view token) { return bhttp::token_list(list).exists(token); }

}  // namespace

template <class Stream>
Connection<Stream>::Connection(ServerCore& core, Stream stream, std::shared_ptr<asio::ssl::context> context)
    : core_(core), stream_(std::move(stream)), wake_(stream_.get_executor()), context_(std::move(context)) {}

template <class Stream>
Tcp::socket& Connection<Stream>::socket() {
    if constexpr (kTls) {
        return stream_.next_layer();
    } else {
        return stream_;
    }
}

template <class Stream>
void Connection<Stream>::Start(ServerCore& core, Stream stream, std::shared_ptr<asio::ssl::context> context) {
    auto connection = std::make_shared<Connection>(core, std::move(stream), std::move(context));
    {
        std::lock_guard lock(core.mu);
        if (core.closing.load()) return;  // the socket closes with the connection object
        core.connections.push_back(connection);
        connection->self = std::prev(core.connections.end());
    }
    auto executor = connection->socket().get_executor();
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
            connection->socket().close(ignored);
            connection->core_.Retire(connection);
        },
        [](const std::exception_ptr&) {
            // The coroutine above catches everything; a failure to start it
            // (out of memory) leaves the socket to be closed with the object.
        });
}

namespace {

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

template <class Stream>
void Connection<Stream>::setDeadline(std::chrono::milliseconds after) {
    deadline_.store(steadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(after).count(),
                    std::memory_order_relaxed);
}

template <class Stream>
void Connection<Stream>::clearDeadline() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }

template <class Stream>
void Connection<Stream>::ExpireIfLate(std::int64_t nowNanos) {
    if (deadline_.load(std::memory_order_relaxed) > nowNanos) return;
    asio::post(socket().get_executor(), [self = this->shared_from_this()] {
        // On the strand the session is suspended: a deadline still past is
        // that of the wait it is in.
        if (self->deadline_.load(std::memory_order_relaxed) > steadyNanos()) return;
        self->clearDeadline();
        boost::system::error_code ignored;
        self->socket().cancel(ignored);
    });
}

std::int64_t ConnectionBase::Now() { return steadyNanos(); }

template <class Stream>
void Connection<Stream>::CloseIfIdle() {
    auto idle = ConnectionState::Idle;
    if (state_.compare_exchange_strong(idle, ConnectionState::Closed)) {
        asio::post(socket().get_executor(), [self = this->shared_from_this()] {
            boost::system::error_code ignored;
            self->socket().shutdown(Tcp::socket::shutdown_both, ignored);
            self->socket().cancel(ignored);
        });
    } else if (idle == ConnectionState::Streaming) {
        // The stream ends cleanly; a write still under way is to a client
        // that is behind, and is cut off.
        asio::post(socket().get_executor(), [self = this->shared_from_this()] {
            self->streamStop_ = true;
            self->wake_.cancel();
            boost::system::error_code ignored;
            if (self->streamWriting_) self->socket().cancel(ignored);
        });
    }
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::run() {
    boost::system::error_code ignored;
    socket().set_option(Tcp::no_delay(true), ignored);
    if (auto endpoint = socket().remote_endpoint(ignored); !ignored) {
        peerAddress_ = endpoint.address();
        // An IPv4 peer of the dual-stack socket is named as IPv4.
        if (peerAddress_.is_v6() && peerAddress_.to_v6().is_v4_mapped()) {
            peerAddress_ = asio::ip::make_address_v4(asio::ip::v4_mapped, peerAddress_.to_v6());
        }
    }
    if constexpr (kTls) {
        if (!co_await handshake()) co_return;
    } else {
        // For writeResponse's direct write; asynchronous operations are unaffected.
        socket().non_blocking(true, ignored);
    }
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

// The TLS handshake, within the handshake time-out; then the verified client
// certificate's CN, when the context asks for one. A failure is logged (at
// most once a minute: a peer can fail handshakes in a loop) and ends the
// connection without an answer.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::handshake() {
    if constexpr (kTls) {
        setDeadline(core_.options.handshakeTimeout);
        auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kNoThrow);
        clearDeadline();
        if (ec) {
            if (!core_.closing.load() && core_.handshakeErrors.Allow()) {
                core_.Diagnose("http: TLS handshake error from " + peer() + ": " +
                               (ec == asio::error::operation_aborted ? std::string("timed out") : ec.message()));
            }
            co_return false;
        }
        if (context_ && SSL_CTX_get_verify_mode(context_->native_handle()) & SSL_VERIFY_PEER) {
            clientCertCN_ = VerifiedClientCN(stream_.native_handle());
        }
    }
    co_return true;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::readHeader(bool first) {
    parser_.emplace();
    parser_->body_limit(boost::none);  // set when the body is read (an inline route never reads it)
    if (!first && buffer_.size() == 0) {
        // Between requests: wait for the next one's first byte, up to the idle time-out.
        setDeadline(core_.options.idleTimeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kNoThrow);
        clearDeadline();
        if (ec) co_return false;
        buffer_.commit(n);
    }
    if (buffer_.size() > 0) {
        // Usually the whole header came in the last read: parsed here, with
        // no further trip through the I/O loop. A part waits for the rest.
        boost::system::error_code ec;
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (!ec && parser_->is_header_done()) co_return true;
        if (ec && ec != bhttp::error::need_more) {
            co_await answerUnreadable(ec);
            co_return false;
        }
    }
    setDeadline(core_.options.headerTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, kNoThrow);
    clearDeadline();
    if (ec) {
        co_await answerUnreadable(ec);
        co_return false;
    }
    co_return true;
}

// Runs a handler or a screen; one that throws is logged and its connection
// closed without an answer.
template <class Stream>
template <class Call>
bool Connection<Stream>::guarded(Call&& call) {
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        core_.Diagnose("http: panic serving " + peer() + ": " + e.what());
    } catch (...) {
        core_.Diagnose("http: panic serving " + peer() + ": unknown exception");
    }
    handlerFailed_ = true;
    return false;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::handle() {
    const auto& message = parser_->get();
    bodyError_ = {};
    expectContinue_ = continueSent_ = closeAfterReply_ = handlerFailed_ = overBudget_ = false;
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

    Request request(method, message.target(), target->path, target->rawQuery, message.version(), message.base());
    if (clientCertCN_) request.clientCertCN_ = *clientCertCN_;
    request.peer_ = peerAddress_;
    const Route& route = core_.router(request);
    BodyScreen bodyScreen;
    bool readsBody = true;
    if (route.kind == Route::Kind::Inline) {
        request.bodyError_ = "http: an inline handler cannot read the body";
        guarded([&] { route.handler(request, response_); });
        readsBody = false;
    } else if (route.kind == Route::Kind::HeaderScreened) {
        request.bodyError_ = "http: the body is read after the header screen";
        guarded([&] { bodyScreen = route.headerScreen(request, response_); });
        readsBody = bodyScreen && !handlerFailed_;
    }
    if (readsBody) {
        if (!co_await readBody()) co_return false;  // nobody left to answer
        request.bodyError_ = bodyError_;
        if (bodyError_.empty()) request.body_ = parser_->get().body();
        Deferred work;
        if (overBudget_) {
            response_.Clear();
            WriteError(response_, "503 Service Unavailable", 503);
            response_.SetHeader("Retry-After", "1");
        } else if (route.kind == Route::Kind::Screened) {
            guarded([&] { work = route.screen(request, response_); });
        } else if (route.kind == Route::Kind::HeaderScreened) {
            guarded([&] { work = bodyScreen(request, response_); });
        } else {
            work = [&handler = route.handler](const Request& r, ResponseWriter& w) { handler(r, w); };
        }
        if (work && !handlerFailed_) co_await runOnPool(request, work);
    }
    if (handlerFailed_) co_return false;
    if (response_.stream_) {
        lingerOnClose_ = false;  // the stream's end waits for the peer's close itself
        releaseBody();           // the handler is done with it; the stream may last long
        co_await streamResponse(message.version(), method == "HEAD");
        co_return false;
    }

    bool keepAlive = message.keep_alive() && !closeAfterReply_ && !core_.closing.load() &&
                     !hasToken(response_.Header("Connection"), "close");
    if (!parser_->is_done()) {
        auto remaining = parser_->content_length_remaining();
        if ((expectContinue_ && !continueSent_) || (remaining && *remaining > kMaxDiscardBytes)) keepAlive = false;
    }
    lingerOnClose_ = !keepAlive && (closeAfterReply_ || !parser_->is_done());
    const bool kept = co_await writeResponse(message.version(), keepAlive, method == "HEAD");
    releaseBody();
    co_return kept;
}

// Hands `work` to the pool and resumes on this strand when it returns; `work`
// stays with the caller, which outlives the wait.
template <class Stream>
asio::awaitable<void> Connection<Stream>::runOnPool(const Request& request, Deferred& work) {
    using Admission = HandlerPool::Admission;
    Admission admission = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Admission)>(
        [this, &request, &work](auto completion) {
            auto executor = asio::get_associated_executor(completion, socket().get_executor());
            auto shared = std::make_shared<decltype(completion)>(std::move(completion));
            Admission admitted = core_.pool.Submit([this, &request, &work, shared, executor] {
                guarded([&] { work(request, response_); });
                asio::post(executor, [shared] { std::move(*shared)(Admission::Queued); });
            });
            if (admitted != Admission::Queued) {
                asio::post(executor, [shared, admitted] { std::move(*shared)(admitted); });
            }
        },
        asio::use_awaitable);
    if (admission == Admission::Queued) co_return;
    response_.Clear();
    WriteError(response_, "503 Service Unavailable", 503);
    if (admission == Admission::Full) {
        // Nothing is wrong with the connection: the client may try again on it.
        response_.SetHeader("Retry-After", "1");
        if (core_.queueFull.Allow()) {
            core_.Diagnose("http: " + std::to_string(core_.options.maxQueued) +
                           " requests waiting for a handler thread, the most allowed; answering 503");
        }
    } else {
        closeAfterReply_ = true;  // the server is stopping
    }
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::writeResponse(unsigned version, bool keepAlive, bool headerOnly) {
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

    clearDeadline();
    head_.clear();
    AppendResponseHead(head_, res);
    boost::system::error_code ec;
    asio::const_buffer body = headerOnly ? asio::const_buffer() : asio::buffer(res.body());
    if (body.size() <= kJoinedBodyBytes) {
        // One plain send(2) costs the kernel less than a gathered sendmsg(2).
        head_.append(static_cast<const char*>(body.data()), body.size());
        body = asio::const_buffer();
    }
    asio::const_buffer head = asio::buffer(head_);
    if constexpr (kTls) {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream_, std::array{head, body}, kNoThrow);
        co_return !ec && keepAlive;
    }
    // A small answer fits the socket's send buffer: written at once (the
    // socket does not block), without a trip through the I/O loop; what
    // does not fit goes out asynchronously.
    std::size_t n = body.size() == 0 ? socket().write_some(head, ec) : socket().write_some(std::array{head, body}, ec);
    if (ec && ec != asio::error::would_block) co_return false;
    if (n >= head.size()) {
        body += n - head.size();
        head = asio::const_buffer();
    } else {
        head += n;
    }
    if (head.size() + body.size() > 0) {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream_, std::array{head, body}, kNoThrow);
    }
    co_return !ec && keepAlive;
}

// A streamed answer, to its end (stream.h); the connection closes after it.
template <class Stream>
asio::awaitable<void> Connection<Stream>::streamResponse(unsigned version, bool headerOnly) {
    std::shared_ptr<ResponseStream> stream = std::move(response_.stream_);
    // Shutdown either sees this state (and stops the stream), or set
    // `closing` before the check below.
    state_.store(ConnectionState::Streaming);
    streamStop_ = peerDone_ = false;
    auto& res = response_.message_;
    int status = response_.status_;
    if (status < 200 || status > 999 || status == 204 || status == 304) {
        core_.Diagnose("http: status code " + std::to_string(status) + " cannot stream a body, answered 500");
        status = 500;
    }
    const bool chunked = version >= 11;
    res.result(static_cast<unsigned>(status));
    res.version(chunked ? 11 : 10);
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, date());
    res.erase(bhttp::field::content_length);
    res.erase(bhttp::field::transfer_encoding);
    if (chunked) res.set(bhttp::field::transfer_encoding, "chunked");
    res.keep_alive(false);
    head_.clear();
    AppendResponseHead(head_, res);
    std::string first = std::move(res.body());
    res.body().clear();

    stream->attach([weak = this->weak_from_this(), executor = socket().get_executor()] {
        asio::post(executor, [weak] {
            if (auto connection = weak.lock()) connection->wake_.cancel();
        });
    });
    auto reason = ResponseStream::End::ClientGone;
    bool wrote = co_await writeStreamed(head_, false);
    const bool watching = wrote && !headerOnly;
    if (watching) {
        asio::co_spawn(socket().get_executor(), [connection = this->shared_from_this()]() { return connection->watchPeer(); },
                       asio::detached);
        if (!first.empty()) wrote = co_await writeStreamed(first, chunked);
        std::deque<std::string> chunks;
        while (wrote) {
            if (peerDone_) break;
            if (streamStop_ || core_.closing.load()) {
                reason = ResponseStream::End::ServerStopping;
                break;
            }
            const auto taken = stream->take(chunks);
            if (taken == ResponseStream::Take::Finished) {
                reason = ResponseStream::End::Finished;
                break;
            }
            if (taken == ResponseStream::Take::Empty) {
                co_await waitForWake();
                continue;
            }
            for (const std::string& chunk : chunks) {
                if (!(wrote = co_await writeStreamed(chunk, chunked))) break;
                stream->written(chunk.size());
            }
            chunks.clear();
        }
        if (wrote && chunked) wrote = co_await writeStreamed("0\r\n\r\n", false);
        if (!wrote) reason = ResponseStream::End::ClientGone;
    }
    stream->end(reason);

    // Closed as at the end of any answer that closes (see linger): our FIN,
    // then the peer's, within the header time-out; at once while stopping.
    state_.store(ConnectionState::Idle);
    boost::system::error_code ignored;
    socket().shutdown(Tcp::socket::shutdown_send, ignored);
    if (watching) {
        if (!wrote || core_.closing.load()) socket().cancel(ignored);
        setDeadline(core_.options.headerTimeout);
        while (!peerDone_) co_await waitForWake();
        clearDeadline();
    }
}

// One write of a streamed answer: `bytes` as one chunk (or as they are); a
// client that takes none of it within the body time-out is gone.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::writeStreamed(std::string_view bytes, bool chunked) {
    std::array<char, 20> size{};
    std::size_t sizeLength = 0;
    if (chunked) {
        sizeLength = static_cast<std::size_t>(std::snprintf(size.data(), size.size(), "%zx\r\n", bytes.size()));
    }
    static constexpr std::string_view kEnd = "\r\n";
    const std::array parts{asio::const_buffer(size.data(), sizeLength), asio::const_buffer(bytes.data(), bytes.size()),
                           asio::const_buffer(kEnd.data(), chunked ? kEnd.size() : 0)};
    streamWriting_ = true;
    setDeadline(core_.options.bodyTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, parts, kNoThrow);
    clearDeadline();
    streamWriting_ = false;
    co_return !ec;
}

// Beside a streamed answer: reads and drops what the client sends, until it
// closes or the socket fails or is cancelled, then wakes the session.
template <class Stream>
asio::awaitable<void> Connection<Stream>::watchPeer() {
    std::array<char, 512> sink{};
    for (;;) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), kNoThrow);
        if (ec) break;
    }
    peerDone_ = true;
    wake_.cancel();
}

// Until wake_ is cancelled: by a producer's post, watchPeer's end, or Shutdown.
template <class Stream>
asio::awaitable<void> Connection<Stream>::waitForWake() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kNoThrow);
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::answerUnreadable(const boost::system::error_code& ec) {
    // A peer that went away, a time-out, or Shutdown closing an idle
    // connection needs no answer.
    if (ec == bhttp::error::header_limit) {
        co_await replyAndClose(431, "431 Request Header Fields Too Large");
    } else if (isProtocolError(ec)) {
        co_await replyAndClose(400, "400 Bad Request");
    }
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::replyAndClose(int status, std::string_view text) {
    response_.Clear();
    response_.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response_.SetStatus(status);
    response_.Write(text);
    lingerOnClose_ = true;
    co_await writeResponse(11, false, false);
    co_return false;
}

// Reads the rest of the body into the parser; the wait for each read is
// bounded by the body time-out. False when nobody is left to answer: the peer
// reset the connection or let the time-out pass (closed without an answer, as
// at the header time-out). A body that cannot be had for another reason (too
// large, badly chunked, cut short by the peer's end of sending) sets
// bodyError_, which the handler sees, and the connection closes after the answer.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::readBody() {
    auto& parser = *parser_;
    if (parser.is_done()) co_return true;
    const auto length = parser.content_length();
    if (length && *length > kMaxBodyBytes) {
        failBody(kTooLarge);  // refused before a byte of it is read
        co_return true;
    }
    if (!co_await reserveBody(length ? *length : kMaxBodyBytes)) {
        overBudget_ = true;  // the body stays unread
        co_return true;
    }
    parser.body_limit(kMaxBodyBytes);
    for (;;) {
        switch (FeedBody(parser, buffer_)) {
            case BodyFeed::Done: co_return true;
            case BodyFeed::TooLarge: failBody(kTooLarge); co_return true;
            case BodyFeed::Malformed: failBody("http: malformed chunked body"); co_return true;
            case BodyFeed::NeedMore: break;
        }
        boost::system::error_code ec;
        if (expectContinue_ && !continueSent_) {
            continueSent_ = true;
            std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(kContinue), kNoThrow);
            if (ec) co_return false;
        }
        std::size_t n = 0;
        setDeadline(core_.options.bodyTimeout);
        std::tie(ec, n) = co_await stream_.async_read_some(buffer_.prepare(kBodyReadBytes), kNoThrow);
        clearDeadline();
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            failBody("unexpected EOF");
            co_return true;
        }
        if (ec) co_return false;
        buffer_.commit(n);
    }
}

// Room for `bytes` of body in the server's budget, waiting up to the
// server's bodyBufferWait for bytes given back by other connections.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::reserveBody(std::uint64_t bytes) {
    if (bytes == 0) co_return true;
    const auto giveUp = std::chrono::steady_clock::now() + core_.options.bodyBufferWait;
    auto wake = [weak = this->weak_from_this(), executor = socket().get_executor()] {
        asio::post(executor, [weak] {
            if (auto connection = weak.lock()) connection->wake_.cancel();
        });
    };
    for (;;) {
        // The wake-up can only run on this strand once the wait below began.
        if (auto grant = core_.bodies.TryReserve(static_cast<std::size_t>(bytes), wake)) {
            bodyGrant_ = std::move(*grant);
            co_return true;
        }
        if (std::chrono::steady_clock::now() >= giveUp || core_.closing.load()) co_return false;
        wake_.expires_at(giveUp);
        co_await wake_.async_wait(kNoThrow);
    }
}

// The answer is out: the body's bytes go back to the budget, and its memory
// with them.
template <class Stream>
void Connection<Stream>::releaseBody() {
    if (bodyGrant_.Bytes() == 0) return;
    if (parser_) std::string().swap(parser_->get().body());
    bodyGrant_.Reset();
}

template <class Stream>
void Connection<Stream>::failBody(std::string_view text) {
    bodyError_ = text;
    closeAfterReply_ = true;
}

// The answer is out; what the route left of the body (an inline handler, a
// header screen's refusal, no room in the budget) is read and dropped, a
// small piece at a time and never kept, to keep the connection, within the
// idle time-out (the client no longer waits for anything from us meanwhile).
template <class Stream>
asio::awaitable<bool> Connection<Stream>::discardUnreadBody() {
    if (parser_->is_done()) co_return true;
    DiscardParser parser(std::move(*parser_));
    parser_.reset();
    parser.body_limit(kMaxDiscardBytes);
    std::array<char, 4096> sink{};
    setDeadline(core_.options.idleTimeout);
    for (;;) {
        switch (DiscardBody(parser, buffer_, asio::buffer(sink))) {
            case BodyFeed::Done: clearDeadline(); co_return true;
            case BodyFeed::TooLarge:
            case BodyFeed::Malformed: clearDeadline(); co_return false;
            case BodyFeed::NeedMore: break;
        }
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(sink.size()), kNoThrow);
        if (ec) co_return false;
        buffer_.commit(n);
    }
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the answer before the peer reads it. So: send our FIN, then read
// and drop what the peer still sends until it closes too (or too much came,
// or the header time-out passed). The connection counts as idle meanwhile,
// so Shutdown cuts this short.
template <class Stream>
asio::awaitable<void> Connection<Stream>::linger() {
    state_.store(ConnectionState::Idle);
    if (core_.closing.load()) co_return;
    boost::system::error_code ec;
    // Over TLS too the bytes still coming are dropped unread: only the TCP
    // layer's end matters here.
    socket().shutdown(Tcp::socket::shutdown_send, ec);
    setDeadline(core_.options.headerTimeout);
    std::array<char, 4096> sink{};
    std::uint64_t dropped = 0;
    while (!ec && dropped < kMaxDiscardBytes) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await socket().async_read_some(asio::buffer(sink), kNoThrow);
        dropped += n;
    }
}

// The Date header, formatted once a second.
template <class Stream>
std::string_view Connection<Stream>::date() {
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

template <class Stream>
std::string Connection<Stream>::peer() {
    boost::system::error_code ec;
    auto endpoint = socket().remote_endpoint(ec);
    if (ec) return "(unknown peer)";
    // An IPv4 peer of the dual-stack socket is named as IPv4.
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

template class Connection<Tcp::socket>;
template class Connection<TlsStream>;

}  // namespace platform::http::detail
