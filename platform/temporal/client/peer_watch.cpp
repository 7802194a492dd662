#include "platform/temporal/client/peer_watch.h"

#include <algorithm>

#include "platform/temporal/client/call.h"

namespace platform::temporal {

PeerRule::PeerRule(std::string self, std::chrono::milliseconds horizon, std::chrono::milliseconds gap,
                   SteadyTime startedAt)
    : self_(std::move(self)), horizon_(horizon), gap_(gap), startedAt_(startedAt) {}

void PeerRule::Checked(SteadyTime sent, SteadyTime received, const Result<std::vector<std::string>>& pollers) {
    if (!pollers) {
        // Nothing learnt: the runs go on (a peer that came meanwhile stays
        // listed for minutes), and copies wait for an answer (AloneSince).
        refused_ = pollers.error().Is(StatusCode::kPermissionDenied) || pollers.error().Is(StatusCode::kUnimplemented);
        return;
    }
    refused_ = false;
    // A run goes on only while answers come less than G apart.
    const bool unbroken = lastSent_ && received - *lastSent_ < gap_;
    const bool listed = std::ranges::find(*pollers, self_) != pollers->end();
    const bool others = std::ranges::any_of(*pollers, [this](const std::string& p) { return p != self_; });
    presentSince_ = !listed ? std::nullopt : unbroken && presentSince_ ? presentSince_ : std::optional(received);
    aloneSince_ = !listed || others ? std::nullopt : unbroken && aloneSince_ ? aloneSince_ : std::optional(received);
    lastSent_ = sent;
}

void PeerRule::PollFailed() {
    aloneSince_.reset();
    presentSince_.reset();
}

bool PeerRule::AloneSince(SteadyTime takenAt, SteadyTime now) const {
    return aloneSince_ && takenAt >= *aloneSince_ && now - *lastSent_ < horizon_;
}

bool PeerRule::MayWrite(SteadyTime now) const {
    if (refused_) return now - startedAt_ >= horizon_;
    return presentSince_ && now - *presentSince_ >= horizon_;
}

namespace {

// The identities polling `queue` (one partition) as the server lists them.
Result<std::vector<std::string>> listPollers(Client& client, const std::string& queue, const std::string& normalQueue,
                                             Deadline deadline) {
    wsv1::DescribeTaskQueueRequest req;
    req.set_namespace_(client.Namespace());
    req.mutable_task_queue()->set_name(queue);
    req.mutable_task_queue()->set_kind(enumsv1::TASK_QUEUE_KIND_STICKY);
    req.mutable_task_queue()->set_normal_name(normalQueue);
    req.set_task_queue_type(enumsv1::TASK_QUEUE_TYPE_WORKFLOW);
    CallOptions options;
    options.deadline = deadline;
    options.retry = false;  // the next check comes soon
    auto r = client.Call(&Stub::AsyncDescribeTaskQueue, req, options);
    if (!r) return fail(r.error());
    std::vector<std::string> identities;
    identities.reserve(static_cast<std::size_t>(r->pollers_size()));
    for (const auto& p : r->pollers()) identities.push_back(p.identity());
    return identities;
}

// The server holds a poll until shortly before its deadline; the list entry
// is renewed as each poll starts and ends.
constexpr std::chrono::seconds kPresencePollDeadline{10};
// A slow answer still counts (within the gap); the next check waits for it.
constexpr std::chrono::seconds kCheckDeadline{10};

}  // namespace

struct PeerWatch::Poll {
    AsyncCall<wsv1::PollWorkflowTaskQueueResponse> call;
};

PeerWatch::PeerWatch(std::shared_ptr<Client> client, PeerWatchOptions options)
    : client_(std::move(client)),
      options_(std::move(options)),
      identity_(client_->Identity() + "presence-" + NewRequestId()),
      rule_(identity_, options_.horizon, options_.gap, std::chrono::steady_clock::now()) {}

PeerWatch::~PeerWatch() { Stop(); }

void PeerWatch::Start() {
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

void PeerWatch::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        if (poll_) poll_->call.context.TryCancel();
    }
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return poll_ == nullptr; });  // its Done has run
}

bool PeerWatch::AloneSince(SteadyTime takenAt) const {
    std::lock_guard lock(mu_);
    return rule_.AloneSince(takenAt, std::chrono::steady_clock::now());
}

Result<WriteTicket> PeerWatch::AwaitWrite(Deadline deadline) {
    std::unique_lock lock(mu_);
    const bool cleared = changed_.wait_until(lock, deadline, [this] {
        return stopping_ || rule_.MayWrite(std::chrono::steady_clock::now());
    });
    if (!cleared || stopping_) {
        return fail(StatusCode::kUnavailable,
                    "this process is not yet known to the other processes of its deployment (its presence on task "
                    "queue " + options_.queue + " has not been seen for long enough)");
    }
    return WriteTicket{.presentSince = rule_.PresentSince()};
}

void PeerWatch::SettleWrite(const WriteTicket& ticket, Deadline deadline) {
    std::unique_lock lock(mu_);
    if (rule_.Refused() || (ticket.presentSince && rule_.PresentSince() == ticket.presentSince)) return;
    // The presence that cleared the write broke while it was under way: the
    // answer waits until peers are sure to see this process again.
    (void)changed_.wait_until(lock, deadline, [this] {
        return stopping_ || rule_.MayWrite(std::chrono::steady_clock::now());
    });
}

void PeerWatch::run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        {
            std::lock_guard lock(mu_);
            if (!poll_ && !stopping_) startPoll();
        }
        const SteadyTime sent = std::chrono::steady_clock::now();
        auto listed = listPollers(*client_, options_.queue, options_.normalQueue, Clock::now() + kCheckDeadline);
        const SteadyTime received = std::chrono::steady_clock::now();
        std::unique_lock lock(mu_);
        rule_.Checked(sent, received, listed);
        changed_.notify_all();
        (void)changed_.wait_for(lock, stop, options_.interval, [] { return false; });
    }
}

void PeerWatch::startPoll() {
    wsv1::PollWorkflowTaskQueueRequest req;
    req.set_namespace_(client_->Namespace());
    req.mutable_task_queue()->set_name(options_.queue);
    req.mutable_task_queue()->set_kind(enumsv1::TASK_QUEUE_KIND_STICKY);
    req.mutable_task_queue()->set_normal_name(options_.normalQueue);
    req.set_identity(identity_);
    auto poll = std::make_unique<Poll>();
    if (!client_->StartAsync(&Stub::AsyncPollWorkflowTaskQueue, req, Clock::now() + kPresencePollDeadline,
                             &poll->call, this)) {
        rule_.PollFailed();  // the client is closed
        return;
    }
    poll_ = std::move(poll);
}

void PeerWatch::Done() {
    std::lock_guard lock(mu_);
    client_->EndAsync(poll_->call);
    const grpc::StatusCode code = poll_->call.status.error_code();
    poll_.reset();
    // A poll that ended (empty: no task is ever put on the queue; the server
    // also ends polls early when it is busy) or ran its time kept the entry;
    // a failed one may mean the server lost its list: this process joins
    // again, and the checks' thread polls again at its next turn.
    if (code == grpc::StatusCode::OK || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
        if (!stopping_) startPoll();
    } else if (code != grpc::StatusCode::CANCELLED || !stopping_) {
        rule_.PollFailed();
    }
    changed_.notify_all();
}

}  // namespace platform::temporal
