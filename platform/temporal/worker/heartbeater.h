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
// clock. One thread finds the beats that are due and starts them as
// asynchronous calls; the client's completion thread judges their answers
// (client.h): a heartbeat costs one call's work and no thread of its own, so
// a thousand attempts cost a thousand calls per interval and nothing more. A
// beat is sent up to a tenth of its interval early, so that the beats of
// attempts started close together go out (and come back) together and the
// thread wakes once for them all; an answer wakes it only when it lets a
// beat go sooner than planned. At most `maxInFlight` calls are in flight at
// once (one per attempt); a slow call for one attempt never delays another's.
// A failed heartbeat is not retried: the next one is due soon. The thread
// starts with the first registration, so a worker without heartbeats has
// none.
//
// Every attempt heartbeats, also without a heartbeat timeout (then every
// cancel-check interval, and never given up for silence): the answers are how
// an attempt learns that its workflow asked to cancel it, which calls its
// `onCancel` once. The checks of all attempts share a budget
// (`cancelChecksPerSecond`): while few attempts run, each is checked every
// `cancelCheckInterval`; with more, each is checked less often, so that a
// thousand long attempts do not cost more in checks than they do in work. A
// heartbeat timeout still has its beats every third of it, whatever the
// budget. A cancellation asked for by a workflow task of this process needs
// no check: CancelLocally tells the attempt at once.
//
// The same thread keeps each attempt's deadline (its start-to-close limit):
// `onDeadline` is called once when it passes. Dropping a registration ends
// its deadline without waking the thread, so the attempts that end in time,
// nearly all of them, cost it nothing.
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
// Threads: `onGone`, `onCancel` and `onDeadline` run on the heartbeat thread
// or the client's completion thread (or inside Add, or CancelLocally's caller
// for `onCancel`), without locks held, and may run just after the
// registration was dropped; they must be quick (they fire a stop token). Stop (also run by the destructor) cancels
// the calls in flight, waits for them to end and joins the thread; later
// registrations are inert.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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
        Deadline deadline = Deadline::max();  // when the attempt must end; max: never
        std::function<void()> onDeadline;     // the deadline has passed
        // Which activity of which run this is an attempt of, for CancelLocally.
        std::string workflowId;
        std::string runId;
        std::string activityId;
    };

    struct Options {
        // How often each attempt asks whether it is to end, while no more than
        // cancelCheckInterval × cancelChecksPerSecond attempts run: a cancelled
        // run's executor is stopped within about this long (twice this when a
        // beat is lost).
        std::chrono::milliseconds cancelCheckInterval{5000};
        // The checks of all attempts together, per second, at the most.
        double cancelChecksPerSecond = 50;
        // At most this many heartbeat calls in flight at once.
        std::size_t maxInFlight = 256;
    };

    // Any thread; `client` outlives the heartbeater's calls (Stop ends them).
    Heartbeater(std::shared_ptr<Client> client, log::Logger logger, Options options);
    Heartbeater(std::shared_ptr<Client> client, log::Logger logger)
        : Heartbeater(std::move(client), std::move(logger), Options{}) {}
    // Any thread but the heartbeat thread (it runs Stop).
    ~Heartbeater();
    Heartbeater(const Heartbeater&) = delete;
    Heartbeater& operator=(const Heartbeater&) = delete;

    // Heartbeats the attempt every third of its timeout (at least every
    // 100 ms, at most a cancel-check interval apart), the first one an
    // interval from now (sooner for an attempt that arrived late), until the
    // registration is dropped or the attempt is given up. Any thread but the
    // heartbeat thread (a late attempt's beat blocks). The registration may
    // be dropped on any thread.
    [[nodiscard]] Registration Add(Attempt attempt);
    // Tells the running attempts of activity `activityId` of the run
    // (`workflowId`, `runId`) that their cancellation was requested, as a
    // heartbeat's answer would (`onCancel`, once per attempt, on the calling
    // thread): for a cancellation the server has recorded, which this
    // process's own workflow task asked for. Any thread.
    void CancelLocally(std::string_view workflowId, std::string_view runId, std::string_view activityId);
    // Any thread but the heartbeat thread (it joins it); more than once is fine.
    void Stop();

private:
    using SteadyClock = std::chrono::steady_clock;
    struct Entry {
        Attempt attempt;
        std::chrono::milliseconds interval;
        SteadyClock::time_point due;    // the next heartbeat
        SteadyClock::time_point alive;  // the server held the attempt at least until here
        SteadyClock::time_point deadline;  // onDeadline is due (max: never, or told already)
        bool inFlight = false;
        bool gone = false;
        bool cancelTold = false;
    };
    struct Beat;   // one call in flight (heartbeater.cpp)
    struct BeatThread;  // the heartbeat thread and what wakes it (heartbeater.cpp)

    // The attempt's interval between beats while `running` attempts are registered.
    std::chrono::milliseconds intervalFor(const Attempt& a, std::size_t running) const;
    void remove(std::uint64_t id);
    void kickLocked();
    void loop(BeatThread& t);
    // The beats due now, up to `room` of them; sets wake_ and backlog_, and
    // collects the attempts given up for silence and the deadlines that have
    // passed. Under mu_.
    std::vector<std::unique_ptr<Beat>> takeDueLocked(SteadyClock::time_point now, std::size_t room,
                                                     std::vector<Attempt>& expired,
                                                     std::vector<std::function<void()>>& pastDeadline);
    void finish(Beat& beat);
    void ended(Beat& beat);
    Result<wsv1::RecordActivityTaskHeartbeatResponse> call(const std::string& token, SteadyClock::duration wait);
    static void giveUp(const Attempt& a, const Error& why);

    std::shared_ptr<Client> client_;
    log::Logger logger_;
    std::stop_source stopCalls_;  // cancels Add's own call at Stop

    const Options options_;

    // guards entries_, nextId_, wake_, planned_, backlog_, kicked_, inFlight_, beatThread_ and stopped_
    std::mutex mu_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 1;
    // When the heartbeat thread wakes next by itself (a beat is due).
    SteadyClock::time_point wake_ = SteadyClock::time_point::max();
    // When the sleeping heartbeat thread wakes (min: it is awake).
    SteadyClock::time_point planned_ = SteadyClock::time_point::min();
    bool backlog_ = false;  // beats are due beyond options_.maxInFlight: the next completion looks again
    bool kicked_ = false;   // the thread has been woken and has not looked yet
    std::list<std::unique_ptr<Beat>> inFlight_;  // the calls started and not yet ended
    std::unique_ptr<BeatThread> beatThread_;  // null until the first registration
    bool stopped_ = false;
};

}  // namespace platform::temporal
