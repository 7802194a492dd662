// Execution slots with their threads, taken before a task is polled.
//
//   SlotPool pool(1000);
//   auto permit = pool.Acquire(stop);        // waits for a free slot, secures a thread
//   if (!permit) ...;                         // stop requested, or no thread could be had
//   ... poll ...
//   if (task) permit->Run([task] { ... });    // runs on the secured thread, frees the slot after
//   // a permit dropped unused gives its slot back
//
// Like the slot permits of Temporal's SDKs, a poller takes a permit before it
// polls, so a task the server hands over always has a slot and a thread ready:
// it is never dropped because a thread could not be started after the fact.
// Threads start on demand up to the number of slots and retire after a minute
// idle, so an idle worker holds few of them.
//
// Room for the pollers' own permits: with `pollers` the pool holds that many
// slots beyond `slots` for permits taken by Acquire (a poller's, held through
// a long poll), so that permits taken by TryAcquire (an eager start) and the
// tasks running can use every one of the `slots`, idle pollers or not. A
// poller's permit is only had while the tasks running or reserved leave room
// for its task; one whose poll brings a task after eager starts have filled
// the slots runs it beside them, so at most `slots + pollers` tasks run at
// once.
//
// A permit that cannot secure a thread (the system refused one) is an Error;
// the caller backs off before it tries again. Thread safety: every operation
// may be called from any thread. Stop ends the idle threads and makes later
// acquisitions fail; the destructor waits for every thread, including those
// still running a task, so tasks must end once the worker stops them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace platform::temporal {

class SlotPool {
public:
    class Permit {
    public:
        Permit(Permit&& other) noexcept;
        Permit& operator=(Permit&&) = delete;
        Permit(const Permit&) = delete;
        ~Permit();
        // Runs `task` on the secured thread; the slot frees once it returns.
        // Any thread (a permit moves between threads).
        void Run(std::function<void()> task) &&;

    private:
        friend class SlotPool;
        Permit(SlotPool* pool, bool poll) : pool_(pool), poll_(poll) {}
        SlotPool* pool_;
        bool poll_;  // taken by Acquire: counted among the pollers' permits until it runs
    };

    explicit SlotPool(std::size_t slots, std::chrono::milliseconds idleRetire = std::chrono::minutes(1),
                      std::size_t pollers = 0);
    // Not on a task thread of this pool (it joins them all).
    ~SlotPool();
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;

    // A poller's permit: waits for a free slot (unless `stop` fires first) and
    // secures a thread. Any thread.
    Result<Permit> Acquire(const std::stop_token& stop);
    // As Acquire, without waiting: fails at once when every slot is taken.
    // Any thread.
    Result<Permit> TryAcquirePoller();
    // An eager start's permit: as TryAcquire, on the tasks' slots. Any thread.
    Result<Permit> TryAcquire();

    // Slots taken now (reserved or running). Any thread.
    std::size_t InUse() const;
    // Ends idle threads; later acquisitions fail. Running tasks go on. Any thread.
    void Stop();
    // Stops, then waits until every thread has ended. Not on a task thread of this pool.
    void Join();

private:
    Result<Permit> tryAcquire(bool poll);
    Result<Permit> secureThread(std::unique_lock<std::mutex>& lock, bool poll);
    bool roomLocked() const;
    void release(bool poll);
    void submit(std::function<void()> task);
    void threadMain();

    const std::size_t slots_;
    const std::size_t pollers_;
    const std::chrono::milliseconds idleRetire_;

    mutable std::mutex mu_;  // guards every member below
    std::condition_variable_any slotFreed_;
    std::condition_variable work_;
    std::size_t taken_ = 0;      // slots held by permits and running tasks
    std::size_t polling_ = 0;    // of those, pollers' permits not yet run
    std::size_t reserved_ = 0;   // permits not yet run: each is owed an idle thread, as is each queued task
    std::size_t idle_ = 0;       // threads waiting for a task
    std::size_t lingering_ = 0;  // of those, threads past their idle time, kept because a permit is owed one
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> retired_;  // ended threads, joined by the next start or the destructor
    bool stopped_ = false;
};

}  // namespace platform::temporal
