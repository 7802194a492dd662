#include "platform/http/handler_pool.h"

#include <system_error>

namespace platform::http::detail {

HandlerPool::~HandlerPool() { Detach(); }

HandlerPool::Admission HandlerPool::Submit(Job job) {
    std::lock_guard lock(mu_);
    if (stopping_) return Admission::Stopped;
    if (idle_ <= queue_.size() && threads_.size() < maxThreads_) {
        try {
            threads_.push_back(startThread_());
        } catch (const std::system_error&) {
            if (threads_.empty()) return Admission::Stopped;  // the queued job waits for a running thread
        }
    }
    // Every thread not running a job takes one from the queue (a thread just
    // started included); the jobs beyond those wait. (After Detach the
    // vector no longer holds the threads that still run.)
    const std::size_t free = threads_.size() > running_ ? threads_.size() - running_ : 0;
    if (queue_.size() >= free && queue_.size() - free >= maxWaiting_) return Admission::Full;
    queue_.push_back(std::move(job));
    wake_.notify_one();
    return Admission::Queued;
}

void HandlerPool::WorkerLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Jobs report their own failures; nothing may end this thread early.
        }
        job = nullptr;
        lock.lock();
        --running_;
    }
}

void HandlerPool::RequestStop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
}

void HandlerPool::Join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

void HandlerPool::Detach() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.joinable()) t.detach();
    }
}

}  // namespace platform::http::detail
