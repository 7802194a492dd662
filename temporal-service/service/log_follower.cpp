/*
 * Streams run output to HTTP clients as server-sent events, with one thread serving every follow.
 * Follow turns the first answer into a Followed, opens its stream and queues it in incoming_; loop
 * moves it to a list only the thread touches and calls serve on it each round, until an "end" or
 * "error" event is queued or the stream ends. The mutex mu_ guards stopping_, incoming_ and
 * count_, which covers queued and active follows alike.
 */
#include "temporal-service/service/log_follower.h"

#include <utility>

#include "temporal-service/service/logs_action.h"

namespace drelk {
namespace {

namespace http = platform::http;

std::string chunkEvents(const std::vector<api::LogPiece>& pieces) {
    std::string events;
    for (const api::LogPiece& p : pieces) events += http::SseEvent(api::WriteLogPiece(p), "chunk");
    return events;
}

// The end of a follow: the answer's figures, without chunks.
std::string endEvent(api::LogsResponse last) {
    last.Chunks.clear();
    return http::SseEvent(api::WriteJobResponse(api::JobResponse{.Success = true, .Data = std::move(last)}), "end");
}

}  // namespace

// The thread starts during member initialisation, so the members loop() uses must be declared
// ahead of thread_.
LogFollower::LogFollower(runlog::LogStore& store, std::chrono::milliseconds poll, std::size_t maxFollows,
                         RunClosedCheck runClosed)
    : store_(store), poll_(poll), maxFollows_(maxFollows), runClosed_(std::move(runClosed)), thread_([this] { loop(); }) {}

LogFollower::~LogFollower() { Stop(); }

void LogFollower::Stop() {
    {
        // Set under mu_, so that the thread cannot miss it between testing its wait condition and
        // going to sleep.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The joinable test lets the destructor call Stop again after an earlier Stop.
    if (thread_.joinable()) thread_.join();
}

platform::Result<void> LogFollower::Follow(const std::string& jobId, api::LogsResponse first,
                                           http::ResponseWriter& w, std::chrono::seconds awaitFor) {
    // With Size 500, a complete log read to 500 gets its end event at once; one read to 300 leaves
    // the rest to serve.
    const bool ended = first.Complete && first.NextOffset >= first.Size;
    Followed f{.jobId = jobId,
               .workflowId = first.WorkflowID,
               .next = runlog::ReadRequest{.runId = first.RunID,
                                           .attempt = static_cast<std::uint32_t>(first.Cost.Attempt),
                                           .offset = first.NextOffset,
                                           .limit = kFollowReadBytes},
               .stream = nullptr,
               .waiting = chunkEvents(first.Chunks),
               .ending = ended,
               .awaitUntil = std::nullopt};
    // Without a wait, awaitUntil stays empty and a log that is not found is answered with an error
    // event.
    if (awaitFor.count() > 0) f.awaitUntil = std::chrono::steady_clock::now() + awaitFor;
    if (ended) f.waiting += endEvent(std::move(first));
    {
        std::lock_guard lock(mu_);
        // Both refusals come before StartEventStream, so `w` has not become an event stream when
        // the caller gets the error.
        if (stopping_) return platform::fail(platform::StatusCode::kResourceExhausted, "The service is stopping");
        if (count_ >= maxFollows_) {
            return platform::fail(platform::StatusCode::kResourceExhausted,
                                  "Too many run outputs followed at once; try again later");
        }
        ++count_;
        f.stream = http::StartEventStream(w);
        incoming_.push_back(std::move(f));
    }
    wake_.notify_all();
    return {};
}

bool LogFollower::serve(Followed& f) {
    if (f.stream->Ended()) return false;
    // Text not yet accepted by the stream is sent before more is read, so a slow reader holds up
    // only its own follow's reads.
    if (f.waiting.empty()) {
        auto view = runlog::ReadLog(store_, f.jobId, f.workflowId, f.next);
        if (!view && view.error().NotFound() && f.awaitUntil && std::chrono::steady_clock::now() < *f.awaitUntil) {
            return true;  // not there yet
        }
        if (view && f.awaitUntil) {
            // The first log found settles the run and attempt; later reads ask for that pair.
            f.awaitUntil.reset();
            f.next.runId = view->meta.key.runId;
            f.next.attempt = view->meta.key.attempt;
        }
        if (!view) {
            f.waiting = http::SseEvent(
                api::WriteJobResponse(api::JobResponse{.Success = false, .Message = view.error().text()}), "error");
            f.ending = true;
        } else {
            // Worked out before next.offset is overwritten, and before *view is moved from below.
            const bool advanced = view->nextOffset > f.next.offset;
            f.next.offset = view->nextOffset;
            // The run's last attempt standing still without an end: its
            // process may have stopped and the run closed without a retry.
            bool closed = false;
            const auto now = std::chrono::steady_clock::now();
            // The check is made only when it could matter: attempt 2 of 3 is skipped, as a later
            // attempt exists, and a stalled last attempt is asked about at most once per
            // kClosedCheck.
            if (runClosed_ && !advanced && !view->meta.Complete() && view->meta.key.attempt >= view->attempts &&
                now >= f.closedCheckAt) {
                f.closedCheckAt = now + kClosedCheck;
                closed = runClosed_(f.workflowId, view->meta.key.runId);
            }
            api::LogsResponse read = LogsAnswerOf(std::move(*view), f.workflowId, closed);
            f.waiting = chunkEvents(read.Chunks);
            // Ended: everything kept is sent (or the last bytes are no text
            // that more bytes could complete).
            if (read.Complete && (read.NextOffset >= read.Size || !advanced)) {
                f.waiting += endEvent(std::move(read));
                f.ending = true;
            }
        }
    }
    if (f.waiting.empty()) return true;
    switch (f.stream->Send(f.waiting)) {
        case http::ResponseStream::Sent::Queued:
            f.waiting.clear();
            if (f.ending) {
                // Finished only once the stream has taken the closing event; on Full the follow
                // stays and tries again.
                f.stream->Finish();
                return false;
            }
            return true;
        case http::ResponseStream::Sent::Full: return true;  // the reader is slow: again next round
        case http::ResponseStream::Sent::Ended: return false;
    }
    return false;
}

void LogFollower::loop() {
    std::vector<Followed> active;  // this thread's own
    std::unique_lock lock(mu_);
    while (!stopping_) {
        for (Followed& f : incoming_) active.push_back(std::move(f));
        incoming_.clear();
        // Reading and sending run without the lock, so Follow and Stop need not wait for them.
        lock.unlock();
        const std::size_t before = active.size();
        std::erase_if(active, [this](Followed& f) { return !serve(f); });
        const std::size_t over = before - active.size();
        lock.lock();
        // Subtracted, not set to active.size(): Follow may have raised count_ while the lock was
        // free. With 5 active, 2 ended and 1 newly queued, 6 becomes 4.
        count_ -= over;
        // New follows are served at once; the others at the next poll.
        wake_.wait_for(lock, poll_, [this] { return stopping_ || !incoming_.empty(); });
    }
    // Follows queued since the last round have open streams too, and must be finished with the
    // others. Follow adds no more, as it tests stopping_ under this lock.
    for (Followed& f : incoming_) active.push_back(std::move(f));
    incoming_.clear();
    count_ = 0;
    lock.unlock();
    for (Followed& f : active) f.stream->Finish();
}

}  // namespace drelk
