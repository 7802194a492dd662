// Whether this process is, as far as the server can tell, the only process of
// its deployment: the processes that share a namespace and a task queue, and
// that may each change what the others keep a copy of.
//
// Every process keeps one long poll on a presence queue (a sticky queue, so
// one partition and one list of pollers, on which no task is ever put) under
// an identity of its own, and asks the server twice a second who polls it
// (DescribeTaskQueue). The server lists a poller from the start of its poll
// until matching.PollerHistoryTTL (5 min by default) after its last one, and
// nothing else takes an entry off the list but the loss of the whole list
// (a restart of the matching service, the queue moving to another host).
//
// Two promises follow, with H the horizon (2 s, a few check intervals)
// and G the longest gap between two answered checks of one run (1 min, well
// within the poller's time on the list):
//  - a process writes only once the server has listed it for H, in a run of
//    checks begun at least H ago (AwaitWrite), and answers a write during
//    which its presence lapsed only once it has been listed again for H
//    (SettleWrite);
//  - a copy taken by a call sent at T is current while every answered check
//    since one answered before T listed this process alone, no two of them
//    G or more apart, and the last was sent less than H ago (AloneSince).
// A peer that wrote after T was on the list from at least H before its
// write and stays there minutes after; a check in between would have listed
// it, and a peer that joined after the last check cannot have written yet.
// The loss of the list ends this process's own poll (failed, or empty long
// before its time): it then joins again, as at its start. A check that does
// not list this process, a gap of G, or the end of the poll ends a run; a
// check that fails only leaves the copies to be read again until one answers.
//
//   PeerWatch peers(client, {.queue = "jobs-presence", .normalQueue = "jobs"});
//   peers.Start();
//   auto ticket = peers.AwaitWrite(deadline);      // before a change
//   ... the change ...; peers.SettleWrite(*ticket, deadline);
//   if (peers.AloneSince(copyTakenAt)) { ... use the copy ... }
//   peers.Stop();  // before the client closes
//
// A server that refuses DescribeTaskQueue (permission denied, unimplemented)
// leaves every copy to be read again, and a write waits H after the start.
//
// Threads: PeerRule is a value, not synchronised. PeerWatch is safe for
// concurrent use; it runs one thread of its own (the checks) and its poll on
// the client's completion thread; Stop once, before the client closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"

namespace platform::temporal {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kPeerCheckInterval{500};
inline constexpr std::chrono::milliseconds kPeerHorizon{2000};
inline constexpr std::chrono::milliseconds kPeerGap{60'000};

// The judgement from the checks' answers alone (tests feed it times).
class PeerRule {
public:
    PeerRule(std::string self, std::chrono::milliseconds horizon, std::chrono::milliseconds gap, SteadyTime startedAt);

    // One check, sent at `sent` and answered at `received`: the identities
    // the server listed, or its failure.
    void Checked(SteadyTime sent, SteadyTime received, const Result<std::vector<std::string>>& pollers);
    // This process's own presence poll failed: the server may have lost its list.
    void PollFailed();

    // Whether no other process can have written since a call sent at `takenAt`.
    [[nodiscard]] bool AloneSince(SteadyTime takenAt, SteadyTime now) const;
    // Whether this process may write now.
    [[nodiscard]] bool MayWrite(SteadyTime now) const;
    // The start of the run of checks that lists this process (none: not listed).
    [[nodiscard]] std::optional<SteadyTime> PresentSince() const { return presentSince_; }
    // Whether the server refuses the checks.
    [[nodiscard]] bool Refused() const { return refused_; }

private:
    std::string self_;
    std::chrono::milliseconds horizon_;
    std::chrono::milliseconds gap_;
    SteadyTime startedAt_;
    std::optional<SteadyTime> lastSent_;      // the last check that was answered
    std::optional<SteadyTime> aloneSince_;    // answer of the first check of the run listing only us
    std::optional<SteadyTime> presentSince_;  // answer of the first check of the run listing us
    bool refused_ = false;
};

// What a write was cleared on (PeerWatch::AwaitWrite).
struct WriteTicket {
    std::optional<SteadyTime> presentSince;
};

struct PeerWatchOptions {
    std::string queue;        // the presence queue
    std::string normalQueue;  // the task queue of the deployment's workers
    std::chrono::milliseconds interval = kPeerCheckInterval;
    std::chrono::milliseconds horizon = kPeerHorizon;
    std::chrono::milliseconds gap = kPeerGap;
};

class PeerWatch final : private Completion {
public:
    PeerWatch(std::shared_ptr<Client> client, PeerWatchOptions options);
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    void Start();
    // Ends the checks and the presence poll.
    void Stop();

    [[nodiscard]] bool AloneSince(SteadyTime takenAt) const;
    // Waits until this process may write; fails (kUnavailable) at `deadline`.
    [[nodiscard]] Result<WriteTicket> AwaitWrite(Deadline deadline);
    // After a write cleared by `ticket`: returns once its presence covered
    // the write, or at `deadline`.
    void SettleWrite(const WriteTicket& ticket, Deadline deadline);

    // The identity of the presence poll.
    const std::string& Identity() const { return identity_; }

private:
    struct Poll;
    void Done() override;
    void run(const std::stop_token& stop);
    void startPoll();  // under mu_

    std::shared_ptr<Client> client_;
    PeerWatchOptions options_;
    std::string identity_;

    mutable std::mutex mu_;  // guards rule_, poll_, stopping_
    std::condition_variable_any changed_;
    PeerRule rule_;
    std::unique_ptr<Poll> poll_;  // the presence poll in flight
    bool stopping_ = false;
    std::jthread thread_;
};

}  // namespace platform::temporal
