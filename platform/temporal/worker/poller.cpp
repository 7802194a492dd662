#include "platform/temporal/worker/poller.h"

namespace platform::temporal::detail {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeInterval = 1s;  // recovery is seen within about this after the server is back
// A server still starting may accept a connection and not answer yet: keep
// each probe short, so the next one comes soon.
constexpr auto kProbeDeadline = 1500ms;

}  // namespace

PollFailure ClassifyPollError(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return PollFailure::EmptyPoll;  // the long poll ran out before a task came
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::UNKNOWN:
        case grpc::StatusCode::INTERNAL:
        case grpc::StatusCode::CANCELLED:  // a connection cut under the call
        case grpc::StatusCode::ABORTED:
            return PollFailure::Outage;
        default:
            return PollFailure::Refused;
    }
}

std::chrono::milliseconds RefusalBackoff(int failures) { return JitteredBackoff(1s, failures, 10s); }

bool WaitAfterPollFailure(WorkerShared& s, PollFailure kind, const Error& error, int failures,
                          const std::stop_token& stop) {
    if (!s.pollOutage.exchange(true)) {
        s.logger.warn("Failed to poll for task; retrying until the server answers.", {{"Error", error}});
    }
    if (kind == PollFailure::Refused) return SleepUnlessStopped(RefusalBackoff(failures), stop);

    // Out of reach: probe with a short call until the server answers, so that
    // its return is noticed (and logged once) at once, not when a poll ends.
    while (SleepUnlessStopped(JitteredBackoff(kProbeInterval, 0, kProbeInterval), stop)) {
        s.client->ResetConnectBackoff();
        // Waiting for the connection lets the probe succeed the moment the
        // server accepts it, rather than failing fast while gRPC reconnects.
        auto probe = s.client->Call(&Stub::AsyncGetSystemInfo, wsv1::GetSystemInfoRequest(),
                                    {.deadline = after(kProbeDeadline), .retry = false, .stop = stop,
                                     .waitForReady = true});
        if (probe || probe.error().Is(StatusCode::kUnimplemented)) {
            PollSucceeded(s);
            return true;
        }
    }
    return false;
}

bool WaitAfterNoThread(WorkerShared& s, const Error& error, int failures, const std::stop_token& stop) {
    if (!s.threadOutage.exchange(true)) {
        s.logger.warn("Unable to secure a task thread; polling waits.", {{"Error", error}});
    }
    return SleepUnlessStopped(RefusalBackoff(failures), stop);
}

void PollSucceeded(WorkerShared& s) {
    if (s.pollOutage.exchange(false)) s.logger.info("Polling for tasks resumed.");
}

}  // namespace platform::temporal::detail
