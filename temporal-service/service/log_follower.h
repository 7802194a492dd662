// Following an attempt's log as it grows: each follow is an event stream fed
// from the store, one "chunk" event for each piece of the log (the stream's
// text, or a gap), in order and each once, then one "end" event (the whole
// `logs` answer without chunks: size, how the attempt ended and what it
// cost) once the attempt has ended and everything kept was sent.
//
//   LogFollower follower(store);
//   follower.Follow("nightly", first, w);   // `first`: the `logs` answer read so far
//   ...
//   follower.Stop();                        // every stream ends
//
// One thread serves every follow: it reads each followed log from where the
// last read ended every `poll`, at most kFollowReadBytes a time, so what the
// capture has written reaches the reader within the capture's flush period
// and a poll. A reader that takes its bytes slowly holds back only its own
// follow (its next read waits until the last was taken). At most `maxFollows`
// run at once; more are refused. An attempt whose log has no end is over
// once the run has a later attempt, or once `runClosed` (when given) says its
// run closed, asked at most every kClosedCheck while the log stands still:
// its end event then says the end was lost.
//
// Threads: Follow from any thread; Stop once (the destructor calls it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/stream.h"
#include "temporal-service/api/records.h"
#include "temporal-service/runlog/read.h"
#include "temporal-service/runlog/store.h"

namespace drelk {

inline constexpr std::uint64_t kFollowReadBytes = 256 * 1024;
inline constexpr std::chrono::seconds kClosedCheck{2};

// Whether the run (workflow id, run id) has closed; called on the follower's thread.
using RunClosedCheck = std::function<bool(const std::string& workflowId, const std::string& runId)>;

class LogFollower {
public:
    explicit LogFollower(runlog::LogStore& store, std::chrono::milliseconds poll = std::chrono::milliseconds(100),
                         std::size_t maxFollows = 64, RunClosedCheck runClosed = {});
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;
    ~LogFollower();

    // Starts an event stream on `w` with the pieces of `first` (what a
    // `logs` read of the attempt answered), and goes on from its
    // next_offset. ResourceExhausted (and `w` untouched) when maxFollows
    // run already, or after Stop.
    // With `awaitFor` above zero the attempt's log need not be there yet (a
    // run the server has just started): the follow waits for it that long,
    // then ends with an "error" event.
    platform::Result<void> Follow(const std::string& jobId, api::LogsResponse first, platform::http::ResponseWriter& w,
                                  std::chrono::seconds awaitFor = std::chrono::seconds(0));

    void Stop();

private:
    struct Followed {
        std::string jobId;
        std::string workflowId;
        runlog::ReadRequest next;  // the run and attempt pinned, the offset where the log goes on
        std::shared_ptr<platform::http::ResponseStream> stream;
        std::string waiting;  // events the stream did not take yet
        bool ending = false;  // `waiting` holds the end event
        // While the log is not there: until when to wait for it (read with the
        // run and attempt asked for, pinned at the first read that finds it).
        std::optional<std::chrono::steady_clock::time_point> awaitUntil;
        std::chrono::steady_clock::time_point closedCheckAt{};  // when runClosed may be asked next
    };
    // One round over every follow; false for a follow that is over.
    bool serve(Followed& f);
    void loop();

    runlog::LogStore& store_;
    const std::chrono::milliseconds poll_;
    const std::size_t maxFollows_;
    const RunClosedCheck runClosed_;

    std::mutex mu_;  // guards incoming_, count_, stopping_
    std::condition_variable wake_;
    std::vector<Followed> incoming_;  // started, not yet taken by the thread
    std::size_t count_ = 0;           // follows running (incoming or served)
    bool stopping_ = false;
    std::thread thread_;  // last: started once the rest is set
};

}  // namespace drelk
