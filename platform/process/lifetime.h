// The process's own lifetime: why it ends, what SIGHUP does, and the
// descriptor limit it runs with.
//
//   platform::process::RaiseDescriptorLimit();
//   platform::process::ProcessLifetime lifetime;   // signals caught from here on
//   lifetime.OnReload([&] { ... read the files again ... });
//   server.Start([&](const Error& e) { lifetime.ServeFailed(e); });
//   if (lifetime.Wait() == ProcessLifetime::End::kServeFailed) ... lifetime.Failure() ...
//   lifetime.WatchFurtherSignals([] { log "still stopping" });
//   ... stop the parts in order ...
//   lifetime.StopWatching();
//
// The process ends on SIGINT or SIGTERM (Asio's signal_set, as Beast's
// advanced server example waits for them), or on a report that serving
// failed; the first decides. Signals are caught from the moment the object
// exists: one that comes before Wait is kept until then. SIGHUP never ends the
// process: it is caught from the start too, and each one runs the OnReload
// action (one kept until then, none before). Every handler is installed with
// SA_RESTART, so a signal never breaks another thread's blocking call with
// EINTR.
//
// Threads: ServeFailed from any thread; the rest from one thread (the main
// thread), which also runs the reload action, inside Wait. After Wait, the
// action and the further-signal callback run on a thread of the object's own,
// until StopWatching. One object per process: the signals are the process's.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/base/error.h"
#include "platform/base/reloadable.h"

namespace platform::process {

class ProcessLifetime {
public:
    enum class End { kSignal, kServeFailed };

    ProcessLifetime();
    ~ProcessLifetime();
    ProcessLifetime(const ProcessLifetime&) = delete;
    ProcessLifetime& operator=(const ProcessLifetime&) = delete;

    // What each SIGHUP does, from now on; once, before Wait.
    void OnReload(std::function<void()> reload);

    // Serving failed: ends Wait with kServeFailed unless a signal came first.
    void ServeFailed(Error error);

    // Blocks until the first ending.
    End Wait();

    // Why serving failed, after Wait answered kServeFailed.
    const Error& Failure() const { return failure_; }

    // While the process stops: `onSignal` runs for every further SIGINT or
    // SIGTERM, on a thread of this object's, until StopWatching. No thread to
    // be had: the stop goes on without it.
    void WatchFurtherSignals(std::function<void()> onSignal);

    // Ends the watching thread; idempotent.
    void StopWatching();

private:
    void waitForReload();
    void waitForAnother();

    boost::asio::io_context io_;  // run by Wait on the calling thread, then by watcher_
    boost::asio::signal_set endSignals_{io_};
    boost::asio::signal_set reloadSignals_{io_};
    std::function<void()> reload_;       // set once by OnReload, before io_ runs
    std::function<void()> onFurther_;    // set once by WatchFurtherSignals, before watcher_ starts
    std::optional<End> end_;             // set by the first handler to run on io_
    Error failure_;                      // with end_ kServeFailed
    std::thread watcher_;                // runs io_ during the stop
};

// SIGHUP's work: each of `files` read again, in order, and one line about
// each handed to `print`, "Received SIGHUP: <what> read again from <origin>"
// or "Received SIGHUP: keeping the <what> in force: <why>".
void ReloadFiles(std::span<ReloadableFile* const> files, const std::function<void(std::string_view)>& print);

// Every connection and every child takes descriptors: raise the soft limit on
// open files to the hard one (the conventional soft limit is 1024). A refusal
// leaves the limit as it was.
void RaiseDescriptorLimit();

// glibc gives every thread that allocates an arena of its own, up to eight per
// core: some 15 KiB each resident in an idle service of thirty-odd threads,
// most of them waiting. At most `arenas` then; the small allocations of the
// hot paths come from each thread's cache, without the arena's lock. Call
// before any thread starts.
void LimitMallocArenas(int arenas);

}  // namespace platform::process
