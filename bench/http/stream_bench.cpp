// A streamed answer on loopback, server and client in one process: how fast a
// producer's events reach a client that reads as fast as it can (events and
// MiB per second, with the producer paused by the stream's bound), and how
// long one event takes from Send to the client's read when the stream is
// otherwise idle (median and 99th percentile of 2,000). Prints figures only.
//
//   stream_bench [event bytes, default 256]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/http/stream.h"

namespace {

using namespace std::chrono;
using platform::http::ResponseStream;
namespace bhttp = boost::beast::http;
using Tcp = boost::asio::ip::tcp;

// The route hands each stream it starts to the bench, which produces its events.
struct Started {
    std::mutex mu;
    std::promise<std::shared_ptr<ResponseStream>> next;
};

// Reads one streamed answer, calling `onChunk` with each chunk's size as it arrives.
template <class OnChunk>
void readStream(std::uint16_t port, OnChunk onChunk) {
    boost::asio::io_context io;
    Tcp::socket socket(io);
    socket.connect(Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    const std::string request = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)> body =
        [&](std::uint64_t remain, std::string_view bytes, boost::system::error_code&) {
            if (remain == bytes.size()) onChunk();
            return bytes.size();
        };
    parser.on_chunk_body(body);
    boost::system::error_code ec;
    bhttp::read(socket, buffer, parser, ec);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t eventBytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    auto started = std::make_shared<Started>();
    platform::http::Mux mux;
    mux.Handle("/events", [started](const platform::http::Request&, platform::http::ResponseWriter& w) {
        auto stream = platform::http::StartEventStream(w);
        std::lock_guard lock(started->mu);
        started->next.set_value(stream);
    });
    platform::http::Server server("127.0.0.1:0", std::move(mux));
    if (!server.Listen() || !server.Start()) return 1;
    auto nextStream = [&] {
        std::lock_guard lock(started->mu);
        started->next = {};
        return started->next.get_future();
    };
    const std::string event = platform::http::SseEvent(std::string(eventBytes, 'e'));

    // Throughput: 200,000 events, the producer waiting for room when the stream is full.
    {
        constexpr int kEvents = 200000;
        auto streamFuture = nextStream();
        int received = 0;
        auto reader = std::async(std::launch::async, [&] { readStream(server.Port(), [&] { ++received; }); });
        auto stream = streamFuture.get();
        const auto begin = steady_clock::now();
        for (int i = 0; i < kEvents; ++i) {
            auto sent = stream->Send(event);
            while (sent == ResponseStream::Sent::Full && stream->WaitForRoom(steady_clock::now() + seconds(10), event.size())) {
                sent = stream->Send(event);
            }
            if (sent != ResponseStream::Sent::Queued) return 1;
        }
        stream->Finish();
        reader.get();
        const double took = duration<double>(steady_clock::now() - begin).count();
        std::printf("%zu-byte events through one stream: %.0f events/s, %.1f MiB/s (%d of %d received)\n",
                    event.size(), kEvents / took, kEvents * static_cast<double>(event.size()) / took / (1 << 20),
                    received, kEvents);
    }

    // Latency: one event at a time, the next sent once the last one is read.
    {
        constexpr int kRounds = 2000;
        auto streamFuture = nextStream();
        std::mutex mu;
        std::condition_variable arrived;
        int received = 0;
        auto reader = std::async(std::launch::async, [&] {
            readStream(server.Port(), [&] {
                std::lock_guard lock(mu);
                ++received;
                arrived.notify_all();
            });
        });
        auto stream = streamFuture.get();
        std::vector<double> micros;
        for (int i = 0; i < kRounds; ++i) {
            const auto sentAt = steady_clock::now();
            if (stream->Send(event) != ResponseStream::Sent::Queued) return 1;
            std::unique_lock lock(mu);
            if (!arrived.wait_for(lock, seconds(10), [&] { return received > i; })) return 1;
            micros.push_back(duration<double, std::micro>(steady_clock::now() - sentAt).count());
        }
        stream->Finish();
        reader.get();
        std::sort(micros.begin(), micros.end());
        std::printf("one event from Send to the client's read: median %.0f us, p99 %.0f us\n",
                    micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
    }
    (void)server.Shutdown(steady_clock::now() + seconds(5));
    return 0;
}
