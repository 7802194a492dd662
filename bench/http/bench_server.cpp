// Serves a health answer on /health (inline), a JSON refusal on /jobs (after
// reading the body) and a 10-second action on /slow, on the port given as the
// only argument, until SIGINT or SIGTERM. Used by run.sh to load the HTTP
// layer on its own.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/http/mux.h"
#include "platform/http/server.h"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

void handleHealth(const Request&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.Write("{\"status\":\"healthy\"}\n");
}

void handleJobs(const Request& r, ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    if (r.Method() != "POST") {
        w.SetStatus(405);
        w.Write("{\"success\":false,\"message\":\"Method not allowed\"}\n");
        return;
    }
    auto body = r.Body();
    w.SetStatus(body ? 200 : 400);
    w.Write("{\"success\":false,\"message\":\"Unknown action: \"}\n");
}

// An action as slow as the longest Temporal call the service makes.
void handleSlow(const Request&, ResponseWriter& w) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    w.Write("done\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    // Blocked before any thread starts, so only the waiter below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    platform::http::Mux mux;
    mux.HandleInline("/health", handleHealth);
    mux.Handle("/jobs", handleJobs);
    mux.Handle("/slow", handleSlow);
    platform::http::Server server(":" + std::string(argv[1]), std::move(mux), [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    if (auto listening = server.Listen(); !listening) {
        std::fprintf(stderr, "HTTP server failed: %s\n", listening.error().text().c_str());
        return 1;
    }
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    });
    auto served = server.Serve();
    if (!served) {
        std::fprintf(stderr, "HTTP server failed: %s\n", served.error().text().c_str());
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    return served ? 0 : 1;
}
