// Inside the HTTP server: the bounded pool of threads that run handlers.
// Not for use outside platform/http.
//
// Threads start when a job finds no idle thread, up to `maxThreads`; then
// up to `maxWaiting` jobs wait in order for a thread, and more are refused.
// `RequestStop` lets the threads end once the queue is empty; `Join` or
// `Detach` (exactly one, after RequestStop) settles them.
//
// Threads: `Submit` and `RequestStop` from any thread (the I/O threads);
// `WorkerLoop` on the pool's own threads; `Join` or `Detach` from one thread.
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

    enum class Admission {
        Queued,   // the job runs
        Full,     // every thread is busy and `maxWaiting` jobs already wait
        Stopped,  // the pool is stopping, or it has no thread and none could be started
    };

    HandlerPool(std::size_t maxThreads, std::size_t maxWaiting, ThreadStarter startThread)
        : maxThreads_(maxThreads), maxWaiting_(maxWaiting), startThread_(std::move(startThread)) {}
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;
    ~HandlerPool();  // detaches threads not settled before

    // A job refused (Full, Stopped) is dropped unrun.
    [[nodiscard]] Admission Submit(Job job);
    void WorkerLoop();
    void RequestStop();
    void Join();
    void Detach();

private:
    const std::size_t maxThreads_;
    const std::size_t maxWaiting_;
    const ThreadStarter startThread_;

    std::mutex mu_;  // guards every member below
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;  // threads waiting for a job
    std::size_t running_ = 0;  // threads running a job
    bool stopping_ = false;
};

}  // namespace platform::http::detail
