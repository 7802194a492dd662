// temporal-service: the JSON API of the recipe scheduler, its Temporal worker and
// the orderly start and stop of the process.
//
// Settings (environment): PORT (default 8080), TEMPORAL_ADDRESS (default
// 127.0.0.1:7233), TEMPORAL_NAMESPACE (default "default"),
// DRELK_HEARTBEAT_TIMEOUT (a duration such as "30s"; unset: no heartbeats), the
// Temporal CLI's TEMPORAL_TLS* and TEMPORAL_API_KEY for a secure connection
// (platform/temporal/client/connection_security.h), METRICS_PORT (unset: no metrics
// listener; else Prometheus metrics on GET /metrics at that port),
// DRELK_LIST_CONCURRENCY (describes in flight for listings, default 32),
// DRELK_ACCESS_FILE (the principals of the jobs API; unset: open to anyone),
// DRELK_RECIPE_DIRS (the directories recipes must lie in; unset: anywhere).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/temporal/client/connection_security.h"
#include "temporal-service/access/access_rules.h"
#include "temporal-service/access/recipe_dirs.h"
#include "temporal-service/api/jobs_endpoint.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/openapi/openapi_document.h"
#include "temporal-service/service/counted_actions.h"
#include "temporal-service/service/constants.h"
#include "temporal-service/service/temporal_service.h"

namespace {

std::string setting(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

// A whole number in [1, 1024] from the environment, or the fallback when unset.
std::size_t countSetting(const char* name, std::size_t fallback) {
    const std::string text = setting(name, "");
    if (text.empty()) return fallback;
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 1024) {
        platform::log::processLog().fatal(fmt::format("Invalid {}: {} (a whole number from 1 to 1024)", name, text));
    }
    return value;
}

// `handler`, with each answer counted in drelk_http_requests_total.
platform::http::Handler counted(std::string route, platform::http::Handler handler) {
    return [route = std::move(route), handler = std::move(handler)](const platform::http::Request& r,
                                                                    platform::http::ResponseWriter& w) {
        handler(r, w);
        drelk::metrics::Global().HttpRequest(route, w.Status());
    };
}

// Every call attempt to Temporal, timed and counted by method.
void observeTemporalCall(std::string_view method, platform::temporal::CallDuration took, grpc::StatusCode code) {
    drelk::metrics::Global().TemporalRequest(method, took, static_cast<int>(code));
}

// Why the process ends, one byte each on the shutdown queue: a pipe that the
// signal handler and the HTTP server's failure report write to, and that the
// main thread waits on. A byte that finds the pipe full is dropped. The first
// byte decides; during the stop a watcher reads the rest (kStopped ends it).
enum class Ending : char { kSignal = 1, kServeFailed = 2, kStopped = 3 };
int signalPipe[2] = {-1, -1};

void queueEnding(Ending why) {
    const char b = static_cast<char>(why);
    [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
}

extern "C" void onShutdownSignal(int) {
    int saved = errno;
    queueEnding(Ending::kSignal);
    errno = saved;
}

std::mutex serveFailureMu;
std::string serveFailure;  // guarded by serveFailureMu: why serving ended, with Ending::kServeFailed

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

// Every connection and every executor takes descriptors: use all the system
// allows us, not the conventional soft limit of 1024.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// A Go-style duration ("30s", "1m30s", "1.5h"); unset or empty is zero.
std::chrono::milliseconds durationSetting(const char* name) {
    const std::string text = setting(name, "");
    if (text.empty()) return std::chrono::milliseconds::zero();
    absl::Duration d;
    if (!absl::ParseDuration(text, &d) || d < absl::ZeroDuration()) {
        platform::log::processLog().fatal(fmt::format("Invalid {}: {:?} is not a duration such as 30s", name, text));
    }
    return std::chrono::milliseconds(absl::ToInt64Milliseconds(d));
}

Ending waitForEnding() {
    char b = static_cast<char>(Ending::kSignal);
    while (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    return static_cast<Ending>(b);
}

// While the process stops: says so for every further signal, until stopped.
// No thread to be had: the stop goes on without the lines.
std::thread watchFurtherSignals() {
    try {
        return std::thread([] {
            for (Ending e; (e = waitForEnding()) != Ending::kStopped;) {
                if (e == Ending::kSignal) {
                    platform::log::processLog().print("Received another shutdown signal; still stopping");
                }
            }
        });
    } catch (const std::system_error&) {
        return {};
    }
}

}  // namespace

int main() {
    auto& log = platform::log::processLog();
    const std::string port = setting("PORT", "8080");
    drelk::ServiceSettings settings{.temporalAddress = setting("TEMPORAL_ADDRESS", drelk::kDefaultTemporalAddress),
                                    .ns = setting("TEMPORAL_NAMESPACE", drelk::kDefaultNamespace),
                                    .heartbeatTimeout = durationSetting("DRELK_HEARTBEAT_TIMEOUT"),
                                    .listConcurrency = countSetting("DRELK_LIST_CONCURRENCY",
                                                                    drelk::kDefaultListConcurrency),
                                    .security = {},
                                    .callObserver = {}};
    // A closed reader of our logs must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    // Before the worker starts: a signal during the start is kept in the
    // queue and leads to an orderly stop once serving has begun.
    subscribeShutdownSignals();

    log.print("Starting Temporal service...");
    log.print(fmt::format("Note: This service requires a running Temporal server at {}", settings.temporalAddress));
    log.print("Start Temporal server with: temporal server start-dev");

    if (auto security = platform::temporal::ConnectionSecurityFromEnvironment()) {
        settings.security = std::move(*security);
    } else {
        log.fatal(fmt::format("Failed to create Temporal service: invalid setting {}", security.error().text()));
    }
    if (!settings.security.description.empty()) {
        log.print(fmt::format("Temporal connection: {}", settings.security.description));
    }

    // Who may use the jobs API, and where recipes may live: a file or a
    // directory that cannot be read ends the start, naming what is wrong.
    const std::string accessFile = setting("DRELK_ACCESS_FILE", "");
    static drelk::access::RulesHolder accessRules;
    if (!accessFile.empty()) {
        if (auto loaded = accessRules.Reload(accessFile); !loaded) {
            log.fatal(fmt::format("Invalid setting DRELK_ACCESS_FILE: {}", loaded.error().text()));
        }
    }
    const auto recipeDirs = drelk::access::ParseRecipeDirs(setting("DRELK_RECIPE_DIRS", ""));
    if (!recipeDirs) log.fatal(fmt::format("Invalid setting {}", recipeDirs.error().text()));

    // Before the worker starts: a port that cannot be bound must not end the
    // process after it has taken tasks.
    const std::string metricsPort = setting("METRICS_PORT", "");
    std::unique_ptr<drelk::metrics::Listener> metricsListener;
    if (!metricsPort.empty()) {
        // Calls are timed only when someone scrapes the figures: the
        // interceptor costs CPU on every call of the worker.
        settings.callObserver = observeTemporalCall;
        auto listening = drelk::metrics::Listen(metricsPort);
        if (!listening) log.fatal(fmt::format("Failed to start metrics listener: {}", listening.error().text()));
        metricsListener = std::move(*listening);
    }

    auto built = drelk::TemporalService::NewTemporalService(settings);
    if (!built) log.fatal(fmt::format("Failed to create Temporal service: {}", built.error().text()));
    // The service lives until the process ends; globalService points at it.
    drelk::TemporalService* service = built->release();

    // With metrics served, each action's outcome and each answer's status are
    // counted; without, the handlers run bare (nothing on /health's hot path).
    platform::http::Handler jobs = [service](const platform::http::Request& r, platform::http::ResponseWriter& w) {
        drelk::api::handleJobs(*service, r, w);
    };
    platform::http::Handler health = drelk::api::handleHealth;
    // Refusals and unknown actions are answered on the I/O thread.
    platform::http::Screen jobsScreen = drelk::api::screenJobs;
    if (metricsListener) {
        jobsScreen = [](const platform::http::Request& r, platform::http::ResponseWriter& w) {
            if (!drelk::api::screenJobs(r, w)) return false;
            drelk::metrics::Global().HttpRequest("/jobs", w.Status());
            return true;
        };
        static drelk::CountedActions countedActions(*service);
        jobs = counted("/jobs", [](const platform::http::Request& r, platform::http::ResponseWriter& w) {
            drelk::api::handleJobs(countedActions, r, w);
        });
        health = counted("/health", std::move(health));
    }
    platform::http::Mux mux;
    mux.Handle("/jobs", std::move(jobsScreen), std::move(jobs));
    // A constant answer: it runs on the I/O thread, so health checks answer
    // while every handler thread waits on Temporal.
    mux.HandleInline("/health", std::move(health));
    mux.HandleInline("/openapi.json", drelk::openapi::handleDocument);
    platform::http::Server server(":" + port, std::move(mux), [&log](std::string_view line) { log.print(line); });

    log.print(fmt::format("Temporal service starting on port {}", port));
    log.print(fmt::format("Health endpoint: http://localhost:{}/health", port));
    log.print(fmt::format("Jobs endpoint: http://localhost:{}/jobs", port));
    if (metricsListener) log.print(fmt::format("Metrics endpoint: http://localhost:{}/metrics", metricsListener->Port()));

    auto served = server.Listen();
    if (served) {
        served = server.Start([](const platform::Error& error) {
            {
                std::lock_guard lock(serveFailureMu);
                serveFailure = error.text();
            }
            queueEnding(Ending::kServeFailed);
        });
    }
    if (!served) log.fatal(fmt::format("HTTP server failed: {}", served.error().text()));
    if (accessFile.empty()) {
        log.print(fmt::format("Warning: no DRELK_ACCESS_FILE: the jobs API is open to anyone who can reach port {}",
                              port));
    }

    // The main thread waits for the end; the server's and the worker's threads serve.
    if (waitForEnding() == Ending::kServeFailed) {
        std::lock_guard lock(serveFailureMu);
        log.fatal(fmt::format("HTTP server failed: {}", serveFailure));
    }
    log.print("Received shutdown signal");
    std::thread furtherSignals = watchFurtherSignals();
    // No new work while the HTTP drain runs; the tasks held go on until Stop.
    service->StopTakingWork();
    (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    service->Stop();
    metricsListener.reset();
    if (furtherSignals.joinable()) {
        queueEnding(Ending::kStopped);
        furtherSignals.join();
    }
    // Connections still busy after the grace period, and activity threads
    // that are finishing their kill, end with the process.
    std::_Exit(0);
}
