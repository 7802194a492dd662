// Streamed answers over real sockets: events written as they are sent, each
// as one chunk; the end by the producer, by the client's going away and by
// Shutdown; a slow reader pausing the producer; HTTP/1.0 and HEAD. And the
// text/event-stream form of one event.
#include "platform/http/stream.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>

#include "platform/http/mux.h"
#include "platform/http/test_client.h"
#include "platform/http/test_server.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::TestServer;
namespace bhttp = boost::beast::http;

// The streams the route "/events" started, with how each ended.
struct Streams {
    std::mutex mu;  // guards started, ends
    std::condition_variable changed;
    std::vector<std::shared_ptr<ResponseStream>> started;
    std::vector<ResponseStream::End> ends;

    std::shared_ptr<ResponseStream> AwaitStarted(std::size_t n = 1) {
        std::unique_lock lock(mu);
        if (!changed.wait_for(lock, 10s, [&] { return started.size() >= n; })) return nullptr;
        return started[n - 1];
    }
    std::optional<ResponseStream::End> AwaitEnd(std::size_t n = 1) {
        std::unique_lock lock(mu);
        if (!changed.wait_for(lock, 10s, [&] { return ends.size() >= n; })) return std::nullopt;
        return ends[n - 1];
    }
};

// "/events" starts an event stream (buffer from the X-Buffer header) with
// "hello" as its first bytes; the test is its producer.
Mux Routes(const std::shared_ptr<Streams>& streams) {
    Mux mux;
    mux.Handle("/events", [streams](const Request& r, ResponseWriter& w) {
        std::size_t buffer = ResponseStream::kDefaultBufferBytes;
        if (auto text = r.Header("X-Buffer"); !text.empty()) buffer = std::stoul(std::string(text));
        w.SetHeader("X-Route", "events");
        auto stream = StartEventStream(
            w,
            [streams](ResponseStream::End end) {
                std::lock_guard lock(streams->mu);
                streams->ends.push_back(end);
                streams->changed.notify_all();
            },
            buffer);
        w.Write("hello");
        std::lock_guard lock(streams->mu);
        streams->started.push_back(stream);
        streams->changed.notify_all();
    });
    mux.HandleInline("/ping", [](const Request&, ResponseWriter& w) { w.Write("pong"); });
    mux.Handle("/echo", [](const Request& r, ResponseWriter& w) { w.Write(r.Body().value_or("-")); });
    return mux;
}

// Reads a chunked answer's header, then hands each chunk's body to the test.
class ChunkReader {
public:
    explicit ChunkReader(Client& client) : client_(client) {
        parser_.body_limit(boost::none);
        parser_.on_chunk_body(onBody_);
        boost::system::error_code ec;
        bhttp::read_header(client_.Socket(), client_.Buffer(), parser_, ec);
        ok_ = !ec;
    }
    bool HeaderRead() const { return ok_; }
    const auto& Header() const { return parser_.get(); }

    // The next whole chunk, or nothing at the end of the answer (or of the connection).
    std::optional<std::string> Next() {
        while (chunks_.empty() && !parser_.is_done()) {
            boost::system::error_code ec;
            bhttp::read_some(client_.Socket(), client_.Buffer(), parser_, ec);
            if (ec) return std::nullopt;
        }
        if (chunks_.empty()) return std::nullopt;
        std::string chunk = std::move(chunks_.front());
        chunks_.erase(chunks_.begin());
        return chunk;
    }
    bool Done() const { return parser_.is_done(); }

private:
    Client& client_;
    bhttp::response_parser<bhttp::string_body> parser_;
    std::vector<std::string> chunks_;
    std::string current_;
    std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)> onBody_ =
        [this](std::uint64_t remain, std::string_view body, boost::system::error_code&) {
            current_.append(body);
            if (remain == body.size()) chunks_.push_back(std::exchange(current_, {}));
            return body.size();
        };
    bool ok_ = false;
};

constexpr std::string_view kEventsRequest = "GET /events HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(ResponseStream, EachSendArrivesAsItsOwnChunkWhileTheStreamGoesOn) {
    auto streams = std::make_shared<Streams>();
    TestServer server(Routes(streams));
    Client client(server.Port());
    client.Send(kEventsRequest);
    ChunkReader reader(client);
    ASSERT_TRUE(reader.HeaderRead());
    EXPECT_EQ(reader.Header().result_int(), 200u);
    EXPECT_EQ(reader.Header()[bhttp::field::content_type], "text/event-stream");
    EXPECT_EQ(reader.Header()[bhttp::field::cache_control], "no-cache");
    EXPECT_EQ(reader.Header()[bhttp::field::transfer_encoding], "chunked");
    EXPECT_EQ(reader.Header()["X-Route"], "events");
    EXPECT_FALSE(reader.Header().keep_alive());
    auto stream = streams->AwaitStarted();
    ASSERT_TRUE(stream);
    EXPECT_EQ(reader.Next(), "hello");
    // Each event is read before the next is sent: nothing waits for the end.
    for (std::string_view line : {"one", "two\nlines", "three"}) {
        const std::string event = SseEvent(line, "log");
        ASSERT_EQ(stream->Send(event), ResponseStream::Sent::Queued);
        EXPECT_EQ(reader.Next(), event);
    }
    stream->Finish();
    EXPECT_EQ(stream->Send("late"), ResponseStream::Sent::Ended);
    EXPECT_EQ(reader.Next(), std::nullopt);
    EXPECT_TRUE(reader.Done());
    EXPECT_EQ(streams->AwaitEnd(), ResponseStream::End::Finished);
    EXPECT_TRUE(stream->Ended());
    EXPECT_TRUE(client.ClosedByServer());
}

TEST(ResponseStream, TheProducerIsToldWhenTheClientGoesAway) {
    auto streams = std::make_shared<Streams>();
    TestServer server(Routes(streams));
    Client client(server.Port());
    client.Send(kEventsRequest);
    ChunkReader reader(client);
    ASSERT_TRUE(reader.HeaderRead());
    auto stream = streams->AwaitStarted();
    ASSERT_TRUE(stream);
    EXPECT_EQ(reader.Next(), "hello");
    client.Close();  // while the producer has nothing to send
    EXPECT_EQ(streams->AwaitEnd(), ResponseStream::End::ClientGone);
    EXPECT_EQ(stream->Send("after"), ResponseStream::Sent::Ended);
}

TEST(ResponseStream, ShutdownEndsTheAnswerCleanlyWithinItsDeadline) {
    auto streams = std::make_shared<Streams>();
    TestServer server(Routes(streams));
    Client client(server.Port());
    client.Send(kEventsRequest);
    ChunkReader reader(client);
    ASSERT_TRUE(reader.HeaderRead());
    ASSERT_TRUE(streams->AwaitStarted());
    EXPECT_EQ(reader.Next(), "hello");
    auto stopped = std::async(std::launch::async, [&] { return server.Shutdown(10s); });
    EXPECT_EQ(reader.Next(), std::nullopt);
    EXPECT_TRUE(reader.Done());  // the last chunk came: the answer is whole
    EXPECT_EQ(streams->AwaitEnd(), ResponseStream::End::ServerStopping);
    EXPECT_TRUE(stopped.get());
}

// The client reads nothing while the producer sends: past the kernel's
// buffers the stream's bound is reached and Send answers Full, having kept
// nothing; once the client reads, there is room again, and every byte sent
// arrives once, in order.
TEST(ResponseStream, ASlowReaderPausesTheProducerWithinTheBound) {
    auto streams = std::make_shared<Streams>();
    TestServer server(Routes(streams));
    Client client(server.Port());
    constexpr std::size_t kBound = 64 << 10;
    client.Send("GET /events HTTP/1.1\r\nHost: t\r\nX-Buffer: " + std::to_string(kBound) + "\r\n\r\n");
    ChunkReader reader(client);
    ASSERT_TRUE(reader.HeaderRead());
    auto stream = streams->AwaitStarted();
    ASSERT_TRUE(stream);
    EXPECT_EQ(reader.Next(), "hello");

    const std::string piece(16 << 10, 'p');
    std::size_t sent = 0;
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i) {  // at most 1.6 GB: far past any socket buffer
        std::string event = std::to_string(i) + ":" + piece;
        switch (stream->Send(event)) {
            case ResponseStream::Sent::Queued: ++sent; break;
            case ResponseStream::Sent::Full: full = true; break;
            case ResponseStream::Sent::Ended: FAIL() << "ended early"; break;
        }
    }
    ASSERT_TRUE(full);

    // Read on another thread while this one waits for room and sends the rest.
    auto received = std::async(std::launch::async, [&] {
        std::size_t count = 0;
        while (auto chunk = reader.Next()) {
            if (*chunk != std::to_string(count) + ":" + piece) return count + 1000000;  // out of order or torn
            ++count;
        }
        return count;
    });
    for (int extra = 0; extra < 8; ++extra) {
        ASSERT_TRUE(stream->WaitForRoom(std::chrono::steady_clock::now() + 10s, piece.size() + 8));
        ASSERT_EQ(stream->Send(std::to_string(sent) + ":" + piece), ResponseStream::Sent::Queued);
        ++sent;
    }
    stream->Finish();
    EXPECT_EQ(received.get(), sent);
    EXPECT_EQ(streams->AwaitEnd(), ResponseStream::End::Finished);
}

TEST(ResponseStream, Http10GetsTheBytesAsTheyAreAndHeadOnlyTheHeader) {
    auto streams = std::make_shared<Streams>();
    TestServer server(Routes(streams));
    {
        Client client(server.Port());
        client.Send("GET /events HTTP/1.0\r\n\r\n");
        auto stream = streams->AwaitStarted(1);
        ASSERT_TRUE(stream);
        ASSERT_EQ(stream->Send("data: x\n\n"), ResponseStream::Sent::Queued);
        stream->Finish();
        auto answer = client.Read();  // an HTTP/1.0 body ends with the connection
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->version(), 10u);
        EXPECT_EQ((*answer)[bhttp::field::transfer_encoding], "");
        EXPECT_EQ(answer->body(), "hellodata: x\n\n");
        EXPECT_EQ(streams->AwaitEnd(1), ResponseStream::End::Finished);
    }
    {
        Client client(server.Port());
        auto answer = client.Exchange("HEAD /events HTTP/1.1\r\nHost: t\r\n\r\n", /*head=*/true);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)[bhttp::field::content_type], "text/event-stream");
        EXPECT_EQ(streams->AwaitEnd(2), ResponseStream::End::ClientGone);
        EXPECT_TRUE(client.ClosedByServer());
    }
}

// A stream may last long: the body of its request does not stay counted
// against the bound on bodies held at once (100 bytes here).
TEST(ResponseStream, TheRequestsBodyIsGivenBackWhenTheStreamStarts) {
    auto streams = std::make_shared<Streams>();
    TestServer server(Routes(streams), ServerOptions{.maxBufferedBodyBytes = 100,
                                                     .bodyBufferWait = std::chrono::milliseconds(0)});
    const std::string sixty(60, 'b');
    Client follower(server.Port());
    follower.Send("POST /events HTTP/1.1\r\nHost: t\r\nContent-Length: 60\r\n\r\n" + sixty);
    ChunkReader reader(follower);
    ASSERT_TRUE(reader.HeaderRead());
    auto stream = streams->AwaitStarted();
    ASSERT_TRUE(stream);
    Client other(server.Port());
    auto echoed = other.Exchange("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 60\r\n\r\n" + sixty);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->result_int(), 200u);
    EXPECT_EQ(echoed->body(), sixty);
    stream->Finish();
}

TEST(ResponseStream, AStreamNoConnectionTakesEndsWithItsWriter) {
    std::optional<ResponseStream::End> ended;
    std::shared_ptr<ResponseStream> stream;
    {
        ResponseWriter w;
        stream = w.StartStream([&](ResponseStream::End end) { ended = end; });
        EXPECT_TRUE(w.Streaming());
    }
    EXPECT_EQ(ended, ResponseStream::End::ClientGone);
    EXPECT_EQ(stream->Send("x"), ResponseStream::Sent::Ended);
}

TEST(SseEvent, WritesOneDataLinePerLineAndABlankLine) {
    struct Case {
        std::string_view data, event, want;
    };
    const Case cases[] = {
        {"a", "", "data: a\n\n"},
        {"", "", "data: \n\n"},
        {"a\nb", "log", "event: log\ndata: a\ndata: b\n\n"},
        {"a\r\nb\rc\n", "", "data: a\ndata: b\ndata: c\ndata: \n\n"},
        {"x", "bad\nname", "event: bad name\ndata: x\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(SseEvent(c.data, c.event), c.want) << c.data;
}

}  // namespace
}  // namespace platform::http
