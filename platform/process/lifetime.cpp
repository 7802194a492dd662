#include "platform/process/lifetime.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

namespace platform::process {

namespace {

// Boost 1.81's signal_set installs its handler without flags (1.82 adds
// them); re-install it with SA_RESTART.
void keepRestarting(int signal) {
    struct sigaction sa {};
    if (::sigaction(signal, nullptr, &sa) != 0) return;
    sa.sa_flags |= SA_RESTART;
    ::sigaction(signal, &sa, nullptr);
}

}  // namespace

ProcessLifetime::ProcessLifetime() {
    endSignals_.add(SIGINT);
    endSignals_.add(SIGTERM);
    reloadSignals_.add(SIGHUP);
    keepRestarting(SIGINT);
    keepRestarting(SIGTERM);
    keepRestarting(SIGHUP);
}

ProcessLifetime::~ProcessLifetime() { StopWatching(); }

void ProcessLifetime::OnReload(std::function<void()> reload) {
    reload_ = std::move(reload);
    waitForReload();
}

void ProcessLifetime::ServeFailed(Error error) {
    boost::asio::post(io_, [this, error = std::move(error)]() mutable {
        if (end_) return;
        end_ = End::kServeFailed;
        failure_ = std::move(error);
    });
}

ProcessLifetime::End ProcessLifetime::Wait() {
    endSignals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec && !end_) end_ = End::kSignal;
    });
    while (!end_ && io_.run_one() > 0) {
    }
    return end_.value_or(End::kSignal);
}

void ProcessLifetime::WatchFurtherSignals(std::function<void()> onSignal) {
    onFurther_ = std::move(onSignal);
    waitForAnother();
    io_.restart();  // Wait's run may have run out of work, which stops the context
    try {
        watcher_ = std::thread([this] { io_.run(); });
    } catch (const std::system_error&) {
    }
}

void ProcessLifetime::StopWatching() {
    io_.stop();
    if (watcher_.joinable()) watcher_.join();
}

void ProcessLifetime::waitForReload() {
    reloadSignals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        reload_();
        waitForReload();
    });
}

void ProcessLifetime::waitForAnother() {
    endSignals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        onFurther_();
        waitForAnother();
    });
}

void ReloadFiles(std::span<ReloadableFile* const> files, const std::function<void(std::string_view)>& print) {
    for (ReloadableFile* file : files) {
        if (auto reloaded = file->Reload(); !reloaded) {
            print("Received SIGHUP: keeping the " + file->What() + " in force: " + reloaded.error().text());
        } else {
            print("Received SIGHUP: " + file->What() + " read again from " + file->Origin());
        }
    }
}

void LimitMallocArenas(int arenas) { (void)::mallopt(M_ARENA_MAX, arenas); }

void RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace platform::process
