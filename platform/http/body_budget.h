// Inside the HTTP server: the bound on request bodies held in memory at once,
// across every connection. Not for use outside platform/http.
//
// A connection reserves a body's size before it reads the body and gives the
// bytes back once the answer is written; a reservation that does not fit
// leaves a wake-up, called once after bytes are next given back, so the
// connection can wait briefly and try again.
//
// Threads: every call from any thread; a wake-up runs on the thread that gives
// bytes back, after the lock is released, and must only post work elsewhere.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::http::detail {

class BodyBudget {
public:
    // Bytes reserved and not yet given back; they go back when it is destroyed.
    class Grant {
    public:
        Grant() = default;
        Grant(Grant&& other) noexcept;
        Grant& operator=(Grant&& other) noexcept;
        ~Grant() { Reset(); }
        void Reset();  // gives the bytes back now
        std::size_t Bytes() const { return bytes_; }

    private:
        friend class BodyBudget;
        Grant(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        BodyBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // `bytes` (at most the whole limit, so that a body larger than the limit
    // runs alone), when that many are free; otherwise nothing, and `wake` is
    // called once the next time bytes are given back.
    [[nodiscard]] std::optional<Grant> TryReserve(std::size_t bytes, std::function<void()> wake);

    std::size_t Used() const;

private:
    void release(std::size_t bytes);

    const std::size_t limit_;
    mutable std::mutex mu_;  // guards used_ and waiters_
    std::size_t used_ = 0;
    std::vector<std::function<void()>> waiters_;  // each called once, at the next release
};

}  // namespace platform::http::detail
