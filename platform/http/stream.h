// An answer whose body is written over time: Server-Sent Events, a log
// followed as it grows. A handler (or a screen) starts the stream on its
// ResponseWriter and returns; the status and header fields set so far go out
// at once, with chunked transfer coding (HTTP/1.0: the bytes as they are,
// ended by the close), and each `Send` goes out as one chunk in one write.
// The connection closes when the stream ends.
//
//   void follow(const Request& r, ResponseWriter& w) {   // any route kind
//       auto feed = std::make_shared<Feed>();             // the producer, with a thread of its own
//       std::shared_ptr<ResponseStream> stream = StartEventStream(w, [feed](ResponseStream::End) {
//           feed->Stop();                                 // on an I/O thread: must not block
//       });
//       feed->Start([stream](std::string_view line) {    // on the feed's thread; false: stop
//           std::string event = SseEvent(line);
//           auto sent = stream->Send(event);
//           while (sent == ResponseStream::Sent::Full && stream->WaitForRoom(deadline, event.size())) {
//               sent = stream->Send(event);                // a slow reader pauses the feed
//           }
//           return sent == ResponseStream::Sent::Queued;
//       });                                                // ... and at its end: stream->Finish()
//   }
//
// The stream ends once, for one of three reasons, and `onEnd` is told which:
// the producer called `Finish` (after everything sent before is written),
// the client went away (its connection closed, or it took no bytes for the
// server's body time-out), or the server is shutting down (the answer is ended
// cleanly, within Shutdown's deadline). After the end every `Send` is `Ended`.
//
// Buffering is bounded per stream: bytes sent and not yet written are at most
// `bufferBytes` (one event larger than that is taken when nothing is
// waiting); past that `Send` answers `Full` and keeps nothing, and the
// producer waits (`WaitForRoom`), tries again later, or gives up (`Finish`).
//
// Threads: `Send`, `Finish`, `Ended` and `WaitForRoom` are safe from any
// thread and never wait for the client; `WaitForRoom` blocks its caller and
// must not run on an I/O thread. `onEnd` runs once, on the connection's I/O
// thread (or, for a stream no connection ever took, on the thread that drops
// its ResponseWriter), and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

class ResponseWriter;

namespace detail {
template <class Stream>
class Connection;
}

class ResponseStream {
public:
    enum class End {
        Finished,        // the producer called Finish and everything sent was written
        ClientGone,      // the client closed, or stopped taking bytes
        ServerStopping,  // Shutdown ended the stream
    };
    enum class Sent {
        Queued,  // it will be written as one chunk
        Full,    // nothing kept: the bytes waiting would pass the bound
        Ended,   // nothing kept: the stream is over
    };
    using EndCallback = std::function<void(End)>;
    static constexpr std::size_t kDefaultBufferBytes = 256 << 10;

    // Made by ResponseWriter::StartStream.
    ResponseStream(EndCallback onEnd, std::size_t bufferBytes);
    ResponseStream(const ResponseStream&) = delete;
    ResponseStream& operator=(const ResponseStream&) = delete;
    ~ResponseStream();

    // Queues `bytes` to be written as one chunk and flushed. Empty bytes are
    // taken and write nothing (an empty chunk would end the answer).
    [[nodiscard]] Sent Send(std::string bytes);
    // The producer is done: the answer ends once what was sent is written.
    void Finish();
    [[nodiscard]] bool Ended() const;
    // Blocks until `bytes` more would be taken (true), or until the stream
    // ends or `deadline` passes (false). Not on an I/O thread.
    [[nodiscard]] bool WaitForRoom(std::chrono::steady_clock::time_point deadline, std::size_t bytes = 1);

private:
    template <class Stream>
    friend class detail::Connection;
    friend class ResponseWriter;

    enum class Take { Data, Finished, Empty };
    // The connection's side, on its strand.
    void attach(std::function<void()> wake);  // `wake`: called when there is something new to write
    Take take(std::deque<std::string>& chunks);  // moves what is queued; Empty: `wake` is due at the next change
    void written(std::size_t bytes);             // bytes taken earlier are out
    void end(End reason);                        // the first call ends the stream and tells onEnd

    bool fitsLocked(std::size_t bytes) const;

    const std::size_t bufferBytes_;
    mutable std::mutex mu_;  // guards every member below
    std::condition_variable room_;  // with mu_: bytes were written, or the stream ended
    std::deque<std::string> queue_;
    std::size_t pendingBytes_ = 0;  // sent and not yet written, queued or taken
    bool finishing_ = false;        // Finish was called
    std::optional<End> ended_;
    std::function<void()> wake_;
    bool writerWaiting_ = false;  // take found nothing: the next change calls wake_
    EndCallback onEnd_;           // cleared once called
};

// Starts a Server-Sent Events answer on `w` (status as set, 200 by default;
// Content-Type text/event-stream and Cache-Control no-cache) and returns it.
std::shared_ptr<ResponseStream> StartEventStream(ResponseWriter& w, ResponseStream::EndCallback onEnd = {},
                                                 std::size_t bufferBytes = ResponseStream::kDefaultBufferBytes);

// One event in the text/event-stream form: "event: <event>\n" when `event` is
// not empty (a line break in it becomes a blank), one "data: " line for each line of `data` (split at CR LF, LF or
// CR), and a blank line.
std::string SseEvent(std::string_view data, std::string_view event = {});

}  // namespace platform::http
