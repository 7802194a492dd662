/*
 * Counts reserved bytes under one mutex: a reservation that fits yields a Grant, and resetting
 * that Grant returns its bytes and runs the queued wake-ups.
 */
#include "platform/http/body_budget.h"

#include <algorithm>
#include <utility>

namespace platform::http::detail {

BodyBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Grant& BodyBudget::Grant::operator=(Grant&& other) noexcept {
    if (this != &other) {
        // Without this, bytes already held here would stay counted in used_ for good.
        Reset();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void BodyBudget::Grant::Reset() {
    if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(std::exchange(bytes_, 0));
}

std::optional<BodyBudget::Grant> BodyBudget::TryReserve(std::size_t bytes, std::function<void()> wake) {
    // With a limit of 100, a request for 250 becomes 100 and fits only when used_ is 0.
    bytes = std::min(bytes, limit_);
    std::lock_guard lock(mu_);
    if (limit_ - used_ >= bytes) {
        used_ += bytes;
        return Grant(this, bytes);
    }
    if (wake) waiters_.push_back(std::move(wake));
    return std::nullopt;
}

std::size_t BodyBudget::Used() const {
    std::lock_guard lock(mu_);
    return used_;
}

void BodyBudget::release(std::size_t bytes) {
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(mu_);
        used_ -= bytes;
        woken.swap(waiters_);
    }
    // Called unlocked, since a wake-up that took mu_ again would deadlock.
    for (auto& wake : woken) wake();
}

}  // namespace platform::http::detail
