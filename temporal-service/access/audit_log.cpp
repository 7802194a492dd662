#include "temporal-service/access/audit_log.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <string>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace drelk::access {

namespace {

// The most of a caller's text (a job id, a message holding one) a line
// carries: a caller must not fill the log with one request.
constexpr std::size_t kMaxTextBytes = 128;

std::string bounded(std::string_view text) {
    if (text.size() <= kMaxTextBytes) return std::string(text);
    return fmt::format("{}...(+{} bytes)", text.substr(0, kMaxTextBytes), text.size() - kMaxTextBytes);
}

}  // namespace

AuditLog::AuditLog()
    : AuditLog([](std::string_view line) { platform::log::processLog().print(line); },
               [] {
                   return std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                       .count();
               }) {}

AuditLog::AuditLog(Print print, Second now) : print_(std::move(print)), now_(std::move(now)) {}

void AuditLog::operator()(const request::Answer& answer) {
    if (answer.status == 401) {
        refusedSince_.fetch_add(1, std::memory_order_relaxed);
        const std::int64_t second = now_();
        auto last = lastLine_.load(std::memory_order_relaxed);
        if (second != last && lastLine_.compare_exchange_strong(last, second, std::memory_order_relaxed)) {
            print_(fmt::format("Refused credentials on /jobs: {} request(s) since the last such line",
                               refusedSince_.exchange(0, std::memory_order_relaxed)));
        }
        return;
    }
    // Open (no access file): the actions' own lines stay as they were.
    if (answer.principal.empty() || answer.action == nullptr || !answer.action->changesJobs) return;
    std::string outcome;
    std::string more;
    if (answer.status == 403) {
        // Throttled as refused credentials are, with room for a burst: at
        // most kForbiddenLinesPerSecond lines a second; the first line of a
        // later second says how many went untold.
        const std::int64_t second = now_();
        std::lock_guard lock(forbiddenMu_);
        if (second != forbiddenSecond_) {
            forbiddenSecond_ = second;
            forbiddenLines_ = 0;
        }
        if (forbiddenLines_ == kForbiddenLinesPerSecond) {
            ++forbiddenUntold_;
            return;
        }
        ++forbiddenLines_;
        if (forbiddenUntold_ > 0) more = fmt::format(" refused_since_last={}", std::exchange(forbiddenUntold_, 0));
        outcome = "forbidden";
    } else if (answer.status == 200 && answer.ran) {
        outcome = answer.succeeded ? "success" : fmt::format("failure: {}", bounded(answer.message));
    } else {
        return;  // never ran: not an action on a job
    }
    print_(fmt::format("Audit: principal={:?} action={} job={:?} outcome={:?}{}", answer.principal,
                       answer.action->name, bounded(answer.jobID), outcome, more));
}

}  // namespace drelk::access
