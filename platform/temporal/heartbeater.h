// Heartbeats for running activity attempts, from one thread of the worker.
//
//   auto beat = heartbeater.Add(taskToken, timeout / 3);   // heartbeats start
//   ... the attempt runs ...
//   // dropping `beat` ends them
//
// With a heartbeat timeout on the activity, the server ends an attempt whose
// worker stopped heartbeating (a crash, a lost machine) after that timeout and
// applies the retry policy, so a run is not held for its start-to-close
// timeout. The attempt's own thread is busy running it, so one thread sends
// the heartbeats of every attempt, started with the first registration. A
// heartbeat that fails is not retried: the next one is due soon.
//
// Heartbeat answers are also how an attempt learns that it is to end: the
// answer's cancellation flag (its workflow asked to cancel the activity), or
// NOT_FOUND (the server no longer holds the attempt: its run closed, or it
// timed out there and may be retried elsewhere). Either calls the
// registration's `onEnd` once, on the heartbeat thread, with what happened;
// the callback must be quick and may outlive the registration.
//
// Thread safety: Add and dropping a registration may happen on any thread.
// Stop (also run by the destructor) joins the thread; later registrations are
// inert.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "platform/temporal/client.h"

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

    Heartbeater(std::shared_ptr<Client> client, log::Logger logger);
    ~Heartbeater();
    Heartbeater(const Heartbeater&) = delete;
    Heartbeater& operator=(const Heartbeater&) = delete;

    // Why the server wants an attempt to end.
    enum class End { CancelRequested, Gone };
    using OnEnd = std::function<void(End)>;

    // Heartbeats the attempt of `taskToken` every `interval`, the first one
    // `interval` from now, until the registration is dropped.
    [[nodiscard]] Registration Add(std::string taskToken, std::chrono::milliseconds interval, log::Logger attemptLog,
                                   OnEnd onEnd = {});
    void Stop();

private:
    using SteadyClock = std::chrono::steady_clock;
    struct Entry {
        std::string token;
        std::chrono::milliseconds interval;
        SteadyClock::time_point due;
        log::Logger log;
        OnEnd onEnd;
        bool goneLogged = false;
        bool endTold = false;
    };

    void remove(std::uint64_t id);
    void loop(const std::stop_token& stop);
    void beat(const std::string& token, std::chrono::milliseconds interval, const std::stop_token& stop,
              std::uint64_t id);
    void tellEnd(std::uint64_t id, End end);

    std::shared_ptr<Client> client_;
    log::Logger logger_;

    std::mutex mu_;  // guards entries_, nextId_, thread_ and stopped_
    std::condition_variable_any changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 1;
    std::jthread thread_;
    bool stopped_ = false;
};

}  // namespace platform::temporal
