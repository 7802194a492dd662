// Heartbeats for running activity attempts, and the end of attempts the
// server has given up.
//
//   auto beat = heartbeater.Add({.taskToken = token, .timeout = 30s, .sinceStart = 2s,
//                                .log = log, .onGone = [stop](const Error&) { stop->Request(StopReason::Gone); }});
//   ... the attempt runs ...
//   // dropping `beat` ends its heartbeats
//
// With a heartbeat timeout on the activity, the server ends an attempt whose
// worker stopped heartbeating (a crash, a lost machine) after that timeout and
// applies the retry policy, so a run is not held for its start-to-close
// timeout. Each attempt is heartbeaten every third of its timeout, on its own
// clock: one scheduling thread finds the beats that are due and hands each to
// a pool of `maxInFlight` sender threads (so at most that many calls at once,
// and one per attempt at a time); a slow call for one attempt never delays
// another's, and the scheduling thread never waits for a call.
// A failed heartbeat is not retried: the next one is due soon. Threads rather
// than gRPC's asynchronous API: each call goes through Client::Call, which
// brings the metadata, the call observer, the stop token and the mapping of
// statuses, and an asynchronous path would repeat all of that for a handful
// of calls at a time. Both threads and the pool start with the first
// registration, so a worker without heartbeats has none of them.
//
// Every attempt heartbeats, also without a heartbeat timeout (then every
// kCancelCheckInterval, and never given up for silence): the answers are how
// an attempt learns that its workflow asked to cancel it, which calls its
// `onCancel` once.
//
// An attempt is given up (one line, then its `onGone`, once) when the server
// answers a heartbeat NotFound (it has timed the attempt out, or the run is
// closed), or when no heartbeat of it got through for its whole heartbeat
// timeout, counted from the server's start of the attempt and then from the
// sending of the last heartbeat that got through: the server has then timed
// the attempt out and may already run its retry, which must not run beside
// this one. An attempt that arrives already past that point by our clock is
// heartbeaten inside Add, before it starts, and given up there unless the
// server still holds it (the two clocks may disagree).
//
// Thread safety: Add and dropping a registration may happen on any thread;
// `onGone` and `onCancel` run on a heartbeat thread (or inside Add), without
// locks held, and may run just after the registration was dropped.
// Stop (also run by the destructor) cancels the calls in flight and joins
// every thread; later registrations are inert.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "platform/log/log.h"
#include "platform/temporal/client/client.h"

namespace platform::temporal {

class Heartbeater {
public:
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
        Registration& operator=(Registration&&) = delete;
        Registration(const Registration&) = delete;
        ~Registration();

    private:
        friend class Heartbeater;
        Registration(Heartbeater* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        Heartbeater* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };

    struct Attempt {
        std::string taskToken;
        std::chrono::milliseconds timeout{0};     // the activity's heartbeat timeout; zero: none
        std::chrono::milliseconds sinceStart{0};  // how long ago the server started the attempt
        log::Logger log;
        std::function<void(const Error& why)> onGone;
        std::function<void()> onCancel;  // the attempt's cancellation was requested
    };

    // How often an attempt heartbeats at the least: a cancelled run's executor
    // is stopped within about this long (twice this when a beat is lost).
    static constexpr std::chrono::milliseconds kCancelCheckInterval{5000};

    // At most this many heartbeat calls in flight at once, by default.
    static constexpr std::size_t kMaxInFlight = 16;

    Heartbeater(std::shared_ptr<Client> client, log::Logger logger, std::size_t maxInFlight = kMaxInFlight);
    ~Heartbeater();
    Heartbeater(const Heartbeater&) = delete;
    Heartbeater& operator=(const Heartbeater&) = delete;

    // Heartbeats the attempt every third of its timeout (at least every
    // 100 ms, at most kCancelCheckInterval apart), the first one an interval
    // from now (sooner for an attempt that arrived late), until the
    // registration is dropped or the attempt is given up.
    [[nodiscard]] Registration Add(Attempt attempt);
    void Stop();

private:
    using SteadyClock = std::chrono::steady_clock;
    struct Entry {
        Attempt attempt;
        std::chrono::milliseconds interval;
        SteadyClock::time_point due;    // the next heartbeat
        SteadyClock::time_point alive;  // the server held the attempt at least until here
        bool inFlight = false;
        bool gone = false;
        bool cancelTold = false;
    };
    struct Due {
        std::uint64_t id;
        std::string token;
        std::chrono::milliseconds interval;
        std::chrono::milliseconds timeout;
        SteadyClock::time_point expiry;  // when the attempt is given up unless this beat gets through
    };

    void remove(std::uint64_t id);
    void loop(const std::stop_token& stop);
    void beat(const Due& due);
    Result<wsv1::RecordActivityTaskHeartbeatResponse> call(const std::string& token, SteadyClock::duration wait);
    static void giveUp(const Attempt& a, const Error& why);

    std::shared_ptr<Client> client_;
    log::Logger logger_;
    std::stop_source stopCalls_;  // cancels the calls in flight at Stop

    const std::size_t maxInFlight_;

    std::mutex mu_;  // guards entries_, nextId_, changes_, thread_, senders_ and stopped_
    std::condition_variable_any changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 1;
    std::uint64_t changes_ = 0;  // counts what the scheduling thread must look at again
    std::jthread thread_;
    std::unique_ptr<boost::asio::thread_pool> senders_;
    bool stopped_ = false;
};

}  // namespace platform::temporal
