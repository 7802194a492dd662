#include "platform/temporal/worker/slot_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace platform::temporal {

SlotPool::Permit::Permit(Permit&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), poll_(other.poll_) {}

SlotPool::Permit::~Permit() {
    if (pool_ != nullptr) pool_->release(poll_);
}

void SlotPool::Permit::Run(std::function<void()> task) && {
    SlotPool* pool = std::exchange(pool_, nullptr);
    if (poll_) {
        std::lock_guard lock(pool->mu_);
        --pool->polling_;  // a running task from now on
    }
    pool->submit(std::move(task));
}

SlotPool::SlotPool(std::size_t slots, std::chrono::milliseconds idleRetire, std::size_t pollers)
    : slots_(slots), pollers_(pollers), idleRetire_(idleRetire) {}

// The tasks running and the permits other than the pollers' leave room for
// one more; a poller holds a permit only while its task would fit too.
bool SlotPool::roomLocked() const { return taken_ - polling_ < slots_ && taken_ < slots_ + pollers_; }

SlotPool::~SlotPool() { Join(); }

void SlotPool::Join() {
    Stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

Result<SlotPool::Permit> SlotPool::Acquire(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (!slotFreed_.wait(lock, stop, [this] { return stopped_ || roomLocked(); }) || stopped_) {
        return fail(StatusCode::kCancelled, "worker is stopping");
    }
    return secureThread(lock, true);
}

Result<SlotPool::Permit> SlotPool::TryAcquirePoller() { return tryAcquire(true); }

Result<SlotPool::Permit> SlotPool::TryAcquire() { return tryAcquire(false); }

Result<SlotPool::Permit> SlotPool::tryAcquire(bool poll) {
    std::unique_lock lock(mu_);
    if (stopped_) return fail(StatusCode::kCancelled, "worker is stopping");
    if (!roomLocked()) return ResourceExhaustedError("every execution slot is taken");
    return secureThread(lock, poll);
}

Result<SlotPool::Permit> SlotPool::secureThread(std::unique_lock<std::mutex>& lock, bool poll) {
    ++taken_;
    // Each permit not yet run and each task handed over but not yet taken is
    // owed an idle thread of its own: a task still queued has not taken its
    // thread yet, so it is not free for this permit.
    if (idle_ <= reserved_ + queue_.size()) {
        // Threads that retired are joined here, off the hot path of a busy pool.
        std::erase_if(threads_, [this](std::thread& t) {
            if (std::ranges::find(retired_, t.get_id()) == retired_.end()) return false;
            t.join();
            return true;
        });
        retired_.clear();
        try {
            threads_.emplace_back([this] { threadMain(); });
        } catch (const std::system_error& e) {
            --taken_;
            lock.unlock();
            slotFreed_.notify_one();
            return fail(Error(std::string("cannot start a task thread: ") + e.what(), StatusCode::kResourceExhausted));
        }
        ++idle_;  // the new thread waits for its first task
    }
    ++reserved_;
    if (poll) ++polling_;
    return Permit(this, poll);
}

void SlotPool::release(bool poll) {
    bool retire = false;
    {
        std::lock_guard lock(mu_);
        --reserved_;
        --taken_;
        if (poll) --polling_;
        // A thread kept past its idle time for this permit may retire now.
        // Only then: a permit dropped unused is routine (a workflow task
        // answered where its poll ended), and waking every idle thread for
        // it is not.
        retire = lingering_ > 0;
    }
    slotFreed_.notify_one();
    if (retire) work_.notify_all();
}

void SlotPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        --reserved_;
        queue_.push_back(std::move(task));
    }
    work_.notify_one();
}

std::size_t SlotPool::InUse() const {
    std::lock_guard lock(mu_);
    return taken_;
}

void SlotPool::Stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    slotFreed_.notify_all();
    work_.notify_all();
}

void SlotPool::threadMain() {
    std::unique_lock lock(mu_);
    for (;;) {
        // A thread stays while a permit is owed one (idle_ <= reserved_; the
        // queue is empty here).
        const auto canRetire = [this] { return queue_.empty() && idle_ > reserved_; };
        bool expired = false;  // idle for idleRetire_: retires once no permit is owed it
        while (queue_.empty()) {
            if ((stopped_ || expired) && canRetire()) {
                if (expired) --lingering_;
                --idle_;
                retired_.push_back(std::this_thread::get_id());
                return;
            }
            if (work_.wait_for(lock, idleRetire_) == std::cv_status::timeout && !expired) {
                expired = true;
                ++lingering_;
            }
        }
        if (expired) --lingering_;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // Task bodies turn failures into values; nothing may end the thread.
        }
        task = nullptr;
        lock.lock();
        --taken_;
        ++idle_;
        slotFreed_.notify_one();
    }
}

}  // namespace platform::temporal
