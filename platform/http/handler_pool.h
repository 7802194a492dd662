// Inside the HTTP server: the bounded pool of threads that run handlers.
// Not for use outside platform/http.
//
// Threads start when a job finds no idle thread, up to `maxThreads`; then
// jobs wait in order. `RequestStop` lets the threads end once the queue is
// empty; `Join` or `Detach` (exactly one, after RequestStop) settles them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http::detail {

class HandlerPool {
public:
    using Job = std::move_only_function<void()>;
    // `startThread` starts a thread running `WorkerLoop` (it may hold on to
    // whatever owns the pool); it throws std::system_error when it cannot.
    using ThreadStarter = std::function<std::thread()>;

    HandlerPool(std::size_t maxThreads, ThreadStarter startThread)
        : maxThreads_(maxThreads), startThread_(std::move(startThread)) {}
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;
    ~HandlerPool();  // detaches threads not settled before

    // False when the job cannot run: the pool is stopping, or it has no
    // thread and none could be started.
    [[nodiscard]] bool Submit(Job job);
    void WorkerLoop();
    void RequestStop();
    void Join();
    void Detach();

private:
    const std::size_t maxThreads_;
    const ThreadStarter startThread_;

    std::mutex mu_;  // guards every member below
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;  // threads waiting for a job
    bool stopping_ = false;
};

}  // namespace platform::http::detail
