// For the server's tests: a Server on a free loopback port, serving on a
// thread of its own from construction, shut down (10 s deadline) and joined
// at destruction; and a latch that handlers wait at until the test opens it.
//
// Threads: a TestServer belongs to the test's thread; Latch is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/mux.h"
#include "platform/http/server.h"

namespace platform::http::testing {

class TestServer {
public:
    // `address`: where to listen, a free port on IPv4 loopback by default.
    explicit TestServer(Mux mux, ServerOptions options = {}, std::string address = "127.0.0.1:0") {
        server_ = std::make_unique<Server>(
            std::move(address), std::move(mux),
            [this](std::string_view line) {
                std::lock_guard lock(mu_);
                lines_.emplace_back(line);
            },
            options);
        listened_ = server_->Listen();
        if (listened_) serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    }
    ~TestServer() { (void)Shutdown(std::chrono::seconds(10)); }

    bool Listening() const { return listened_.has_value(); }
    std::uint16_t Port() const { return server_->Port(); }

    // Shutdown with a deadline `within` from now; then waits for Serve to return.
    Result<void> Shutdown(std::chrono::milliseconds within) {
        auto done = server_->Shutdown(std::chrono::steady_clock::now() + within);
        if (serving_.valid()) serving_.wait();
        return done;
    }

    std::vector<std::string> Diagnostics() {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    std::mutex mu_;  // guards lines_
    std::vector<std::string> lines_;
    std::unique_ptr<Server> server_;
    Result<void> listened_;
    std::future<Result<void>> serving_;
};

// Handlers wait inside until the test opens it (or 10 s pass, so that a
// failing test ends).
class Latch {
public:
    void WaitInside() {
        std::unique_lock lock(mu_);
        ++inside_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
        --inside_;
    }
    bool AwaitInside(int count = 1) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ >= count; });
    }
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mu_;  // guards inside_, open_
    std::condition_variable changed_;
    int inside_ = 0;
    bool open_ = false;
};

}  // namespace platform::http::testing
