// temporal-service: the JSON API of the recipe scheduler, its Temporal worker and
// the orderly start and stop of the process.
//
// Settings (environment): PORT (default 8080), TEMPORAL_ADDRESS (default
// 127.0.0.1:7233), TEMPORAL_NAMESPACE (default "default").
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "temporal-service/api/jobs_endpoint.h"
#include "temporal-service/service/constants.h"
#include "temporal-service/service/temporal_service.h"

namespace {

std::string setting(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

// The signal queue: a pipe the handler writes one byte to. A signal that finds
// the pipe full is dropped; only the first one is ever read.
int signalPipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int) {
    int saved = errno;
    char b = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
    errno = saved;
}

void subscribeShutdownSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        platform::log::processLog().fatal(fmt::format("Failed to create signal queue: {}", std::strerror(errno)));
    }
    // The reading end blocks; only the handler's end must never block.
    ::fcntl(signalPipe[0], F_SETFL, ::fcntl(signalPipe[0], F_GETFL) & ~O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onShutdownSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void waitForShutdownSignal() {
    char b;
    while (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

int main() {
    auto& log = platform::log::processLog();
    const std::string port = setting("PORT", "8080");
    const drelk::ServiceSettings settings{.temporalAddress = setting("TEMPORAL_ADDRESS", drelk::kDefaultTemporalAddress),
                                          .ns = setting("TEMPORAL_NAMESPACE", drelk::kDefaultNamespace)};
    // A closed reader of our logs must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    log.print("Starting Temporal service...");
    log.print(fmt::format("Note: This service requires a running Temporal server at {}", settings.temporalAddress));
    log.print("Start Temporal server with: temporal server start-dev");

    auto built = drelk::TemporalService::NewTemporalService(settings);
    if (!built) log.fatal(fmt::format("Failed to create Temporal service: {}", built.error().text()));
    // The service lives until the process ends; globalService points at it.
    drelk::TemporalService* service = built->release();

    platform::http::Mux mux;
    mux.Handle("/jobs", [service](const platform::http::Request& r, platform::http::ResponseWriter& w) {
        drelk::api::handleJobs(*service, r, w);
    });
    // A constant answer: it runs on the I/O thread, so health checks answer
    // while every handler thread waits on Temporal.
    mux.HandleInline("/health", drelk::api::handleHealth);
    platform::http::Server server(":" + port, std::move(mux), [&log](std::string_view line) { log.print(line); });

    subscribeShutdownSignals();
    std::thread shutdown([&server, service, &log] {
        waitForShutdownSignal();
        log.print("Received shutdown signal");
        (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        service->Stop();
        // Connections still busy after the grace period, and activity threads
        // that are finishing their kill, end with the process.
        std::_Exit(0);
    });

    log.print(fmt::format("Temporal service starting on port {}", port));
    log.print(fmt::format("Health endpoint: http://localhost:{}/health", port));
    log.print(fmt::format("Jobs endpoint: http://localhost:{}/jobs", port));

    auto served = server.Listen();
    if (served) served = server.Serve();
    if (!served) log.fatal(fmt::format("HTTP server failed: {}", served.error().text()));
    // Serving ended because the shutdown sequence closed the server: the
    // process ends when that sequence does.
    shutdown.join();
    return 0;
}
