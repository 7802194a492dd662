/*
 * Carries chunks from a producer's thread to the connection that writes them, with one mutex over
 * the shared state. Send queues bytes and counts them as pending; take hands the whole queue to
 * the writer, and written lowers the count and wakes producers blocked in WaitForRoom. Callbacks
 * are called after the mutex is released, so they may call back into the stream. SseEvent only
 * formats text and touches no stream.
 */
#include "platform/http/stream.h"

#include <utility>

#include "platform/http/request.h"

namespace platform::http {

ResponseStream::ResponseStream(EndCallback onEnd, std::size_t bufferBytes)
    : bufferBytes_(bufferBytes), onEnd_(std::move(onEnd)) {}

ResponseStream::~ResponseStream() = default;

bool ResponseStream::fitsLocked(std::size_t bytes) const {
    // With a bound of 100 and 60 pending, 40 more bytes fit and 41 do not; 500 fit only when
    // nothing is pending.
    return pendingBytes_ == 0 || pendingBytes_ + bytes <= bufferBytes_;
}

ResponseStream::Sent ResponseStream::Send(std::string bytes) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        if (ended_ || finishing_) return Sent::Ended;
        if (bytes.empty()) return Sent::Queued;
        if (!fitsLocked(bytes.size())) return Sent::Full;
        pendingBytes_ += bytes.size();
        queue_.push_back(std::move(bytes));
        // Clearing the flag gives one wake for each take that came back Empty, however many sends
        // follow.
        if (writerWaiting_) {
            writerWaiting_ = false;
            wake = wake_;
        }
    }
    if (wake) wake();
    return Sent::Queued;
}

void ResponseStream::Finish() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        if (ended_ || finishing_) return;
        finishing_ = true;
        if (writerWaiting_) {
            writerWaiting_ = false;
            wake = wake_;
        }
    }
    if (wake) wake();
}

bool ResponseStream::Ended() const {
    std::lock_guard lock(mu_);
    return ended_.has_value();
}

bool ResponseStream::WaitForRoom(std::chrono::steady_clock::time_point deadline, std::size_t bytes) {
    std::unique_lock lock(mu_);
    room_.wait_until(lock, deadline, [&] { return ended_ || finishing_ || fitsLocked(bytes); });
    // True reserves nothing: another producer may use the room first, so Send can still answer
    // Full.
    return !ended_ && !finishing_ && fitsLocked(bytes);
}

void ResponseStream::attach(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
}

ResponseStream::Take ResponseStream::take(std::deque<std::string>& chunks) {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
        chunks = std::move(queue_);
        queue_.clear();
        return Take::Data;
    }
    // Looked at only once the queue is empty, so chunks sent before Finish still go out.
    if (finishing_) return Take::Finished;
    // Set under the same lock that found the queue empty, so no Send can slip in between
    // unnoticed.
    writerWaiting_ = true;
    return Take::Empty;
}

void ResponseStream::written(std::size_t bytes) {
    {
        std::lock_guard lock(mu_);
        // Lowered here and not in take, so chunks still being written count against the bound.
        pendingBytes_ -= bytes;
    }
    room_.notify_all();
}

void ResponseStream::end(End reason) {
    EndCallback onEnd;
    {
        std::lock_guard lock(mu_);
        if (ended_) return;
        ended_ = reason;
        queue_.clear();
        pendingBytes_ = 0;
        wake_ = nullptr;  // it may hold the connection
        onEnd.swap(onEnd_);
    }
    room_.notify_all();
    if (onEnd) onEnd(reason);
}

std::shared_ptr<ResponseStream> StartEventStream(ResponseWriter& w, ResponseStream::EndCallback onEnd,
                                                 std::size_t bufferBytes) {
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetHeader("Cache-Control", "no-cache");
    return w.StartStream(std::move(onEnd), bufferBytes);
}

std::string SseEvent(std::string_view data, std::string_view event) {
    std::string out;
    out.reserve(data.size() + event.size() + 16);
    if (!event.empty()) {
        out.append("event: ");
        for (char c : event) out.push_back(c == '\r' || c == '\n' ? ' ' : c);  // a break would end the field
        out.append("\n");
    }
    for (;;) {
        const auto brk = data.find_first_of("\r\n");
        out.append("data: ").append(data.substr(0, brk)).append("\n");
        if (brk == std::string_view::npos) break;
        // For "a\r\nb" brk is 1 and skip 2, leaving "b"; a break at the very end leaves empty
        // data, which gives one last empty data line.
        const std::size_t skip = data.compare(brk, 2, "\r\n") == 0 ? 2 : 1;
        data.remove_prefix(brk + skip);
    }
    out.append("\n");
    return out;
}

}  // namespace platform::http
