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
// DRELK_ACCESS_FILE (the principals of the jobs API, read again on SIGHUP; unset: open to anyone),
// DRELK_RECIPE_DIRS (the directories recipes must lie in; unset: anywhere),
// DRELK_LISTEN (the address to listen on: an IPv4 or IPv6 address, "[::1]" too,
// or a host name; unset: every interface), DRELK_TLS_CERT and DRELK_TLS_KEY
// (PEM files: serve HTTPS; read again on SIGHUP), DRELK_TLS_CLIENT_CA (PEM:
// require client certificates signed by it),
// DRELK_NOTIFY_FILE (the notification targets, read again on SIGHUP; unset:
// no targets), DRELK_NOTIFY_BACKOFF / DRELK_NOTIFY_GIVE_UP (a delivery's first
// retry wait and when it gives up; default 10s and 24h), DRELK_METRICS_PER_JOB
// (1: per-job series of each job's last run on /metrics, for at most 10,000
// jobs; unset or 0: none).
#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/log/log.h"
#include "platform/temporal/client/client.h"
#include "platform/temporal/client/connection_security.h"
#include "platform/temporal/worker/worker.h"
#include "temporal-service/access/access_rules.h"
#include "temporal-service/access/audit_log.h"
#include "temporal-service/access/recipe_dirs.h"
#include "temporal-service/notify/notify_workflow.h"
#include "temporal-service/notify/targets.h"
#include "temporal-service/service/notify_guard.h"
#include "temporal-service/service/recipe_guard.h"
#include "temporal-service/api/jobs_endpoint.h"
#include "temporal-service/jobs/constants.h"
#include "temporal-service/jobs/job_workflow.h"
#include "temporal-service/jobs/recipe_activity.h"
#include "temporal-service/jobs/running_jobs.h"
#include "temporal-service/metrics/http_counters.h"
#include "temporal-service/metrics/job_series.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/openapi/openapi_document.h"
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

// Every call attempt to Temporal, timed and counted by method.
void observeTemporalCall(std::string_view method, platform::temporal::CallDuration took, grpc::StatusCode code) {
    drelk::metrics::Global().TemporalRequest(method, took, static_cast<int>(code));
}

// Why the process ends: SIGINT or SIGTERM (Asio's signal_set, as Beast's
// advanced server example waits for them), or the HTTP server's report that
// serving failed. Both arrive on an I/O context of their own; the first
// decides. The signals are caught from the moment the object exists: one
// that comes before `Wait` is kept until then. SIGHUP never ends the process:
// it is caught from the start too, on a set of its own, and each one runs the
// `OnReload` action on the same context (one kept until then, none before).
//
// Threads: `ServeFailed` from any thread; the rest from the main thread.
class Endings {
public:
    enum class Ending { kSignal, kServeFailed };

    Endings() {
        signals_.add(SIGINT);
        signals_.add(SIGTERM);
        keepRestarting(SIGINT);
        keepRestarting(SIGTERM);
        keepRestarting(SIGHUP);
    }

    // What each SIGHUP does, from now on; before Wait.
    void OnReload(std::function<void()> reload) {
        reload_ = std::move(reload);
        waitForReload();
    }
    ~Endings() { StopWatching(); }
    Endings(const Endings&) = delete;
    Endings& operator=(const Endings&) = delete;

    void ServeFailed(platform::Error error) {
        boost::asio::post(io_, [this, error = std::move(error)]() mutable {
            if (ending_) return;
            ending_ = Ending::kServeFailed;
            failure_ = std::move(error);
        });
    }

    // Waits for the first ending.
    Ending Wait() {
        signals_.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec && !ending_) ending_ = Ending::kSignal;
        });
        while (!ending_ && io_.run_one() > 0) {
        }
        return ending_.value_or(Ending::kSignal);
    }

    // Why serving failed, after Wait answered kServeFailed.
    const platform::Error& Failure() const { return failure_; }

    // While the process stops: says so for every further signal, on a thread
    // of its own, until StopWatching. No thread to be had: the stop goes on
    // without the lines.
    void WatchFurtherSignals() {
        waitForAnother();
        io_.restart();  // Wait's run ran out of work, which stopped the context
        try {
            watcher_ = std::thread([this] { io_.run(); });
        } catch (const std::system_error&) {
        }
    }

    void StopWatching() {
        io_.stop();
        if (watcher_.joinable()) watcher_.join();
    }

private:
    // Boost 1.81's signal_set installs its handler without flags (1.82 adds
    // them); re-install it with SA_RESTART, so that a signal never breaks a
    // blocking call of another thread with EINTR.
    static void keepRestarting(int signal) {
        struct sigaction sa {};
        if (::sigaction(signal, nullptr, &sa) != 0) return;
        sa.sa_flags |= SA_RESTART;
        ::sigaction(signal, &sa, nullptr);
    }

    void waitForReload() {
        reloads_.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) return;
            reload_();
            waitForReload();
        });
    }

    void waitForAnother() {
        signals_.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) return;
            platform::log::processLog().print("Received another shutdown signal; still stopping");
            waitForAnother();
        });
    }

    boost::asio::io_context io_;  // run by Wait on the main thread, then by watcher_
    boost::asio::signal_set signals_{io_};
    boost::asio::signal_set reloads_{io_, SIGHUP};
    std::function<void()> reload_;  // set once by OnReload, before io_ runs
    std::optional<Ending> ending_;   // set by the first handler to run on io_
    platform::Error failure_;        // with ending_ kServeFailed
    std::thread watcher_;            // runs io_ during the stop
};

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

// DRELK_LISTEN as the host part of the server's "host:port": empty for every
// interface, an IPv6 address in brackets. A value that is no address nor a
// name this machine resolves ends the start, naming it.
std::string listenHost() {
    const std::string text = setting("DRELK_LISTEN", "");
    if (text.empty()) return text;
    auto invalid = [&](std::string_view why) {
        platform::log::processLog().fatal(fmt::format("Invalid setting DRELK_LISTEN: {:?}: {}", text, why));
    };
    std::string host = text;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (bracketed && (ec || !address.is_v6())) invalid("not an IPv6 address");
    if (!ec) return address.is_v6() ? "[" + host + "]" : host;
    if (host.find(':') != std::string::npos) {
        invalid("not an address (a host name or an IP address, without a port: PORT sets the port)");
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    (void)resolver.resolve(host, "0", boost::asio::ip::tcp::resolver::passive, ec);
    if (ec) invalid(fmt::format("cannot resolve it: {}", ec.message()));
    return host;
}

// HTTPS from DRELK_TLS_CERT and DRELK_TLS_KEY (both or neither), with
// DRELK_TLS_CLIENT_CA for client certificates; null: plain HTTP. Files that
// cannot be used end the start, naming the file and why.
std::shared_ptr<platform::http::TlsCredentials> tlsSetting() {
    auto& log = platform::log::processLog();
    platform::http::TlsFiles files{.certChain = setting("DRELK_TLS_CERT", ""),
                                   .key = setting("DRELK_TLS_KEY", ""),
                                   .clientCa = setting("DRELK_TLS_CLIENT_CA", "")};
    if (files.certChain.empty() && files.key.empty()) {
        if (!files.clientCa.empty()) log.fatal("Invalid setting DRELK_TLS_CLIENT_CA: needs DRELK_TLS_CERT and DRELK_TLS_KEY");
        return nullptr;
    }
    if (files.certChain.empty() || files.key.empty()) {
        log.fatal("Invalid setting: DRELK_TLS_CERT and DRELK_TLS_KEY go together (HTTPS needs both)");
    }
    auto loaded = platform::http::TlsCredentials::Load(std::move(files));
    if (!loaded) log.fatal(fmt::format("Invalid TLS setting: {}", loaded.error().text()));
    return std::move(*loaded);
}

}  // namespace

int main() {
    // Debian builds Abseil without NDEBUG, so every absl::Mutex (gRPC takes
    // several per call) also keeps a global lock-order graph to find
    // deadlocks: about 5% of the worker's CPU per run. Our own locks are std
    // ones; the check only ever looked at gRPC's. Set before any thread starts.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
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
    // Before the worker starts: a signal during the start is kept and leads
    // to an orderly stop once serving has begun.
    Endings endings;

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
    // Where runs' notifications go: URLs and secrets stay in this file.
    const std::string notifyFile = setting("DRELK_NOTIFY_FILE", "");
    static drelk::notify::TargetsHolder notifyTargets;
    if (!notifyFile.empty()) {
        if (auto loaded = notifyTargets.Reload(notifyFile); !loaded) {
            log.fatal(fmt::format("Invalid setting DRELK_NOTIFY_FILE: {}", loaded.error().text()));
        }
    }
    const drelk::notify::DeliverySchedule deliverySchedule = drelk::notify::DeliveryScheduleSetting();
    const auto recipeDirs = drelk::access::ParseRecipeDirs(setting("DRELK_RECIPE_DIRS", ""));
    if (!recipeDirs) log.fatal(fmt::format("Invalid setting {}", recipeDirs.error().text()));

    // Where and how the API listens: wrong settings end the start here.
    const std::string host = listenHost();
    const auto tls = tlsSetting();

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
    const std::string perJob = setting("DRELK_METRICS_PER_JOB", "0");
    if (perJob != "0" && perJob != "1") log.fatal(fmt::format("Invalid DRELK_METRICS_PER_JOB: {:?} is not 0 or 1", perJob));
    if (perJob == "1") drelk::metrics::Global().EnablePerJob(drelk::metrics::kDefaultJobSeriesCap);

    // The process's parts, made in this order and stopped in the reverse:
    // the client; the running set, which the recipe activity keeps and the
    // service reads; the worker on both; the service on the client. They
    // live until the process ends.
    platform::temporal::ConnectOptions connect;
    connect.address = settings.temporalAddress;
    connect.ns = settings.ns;
    connect.systemInfoTimeout = std::chrono::seconds(5);
    settings.security.ApplyTo(connect);
    connect.callObserver = settings.callObserver;
    auto connected = platform::temporal::Client::Connect(std::move(connect));
    if (!connected) {
        log.fatal(fmt::format("Failed to create Temporal service: failed to create temporal client: {}",
                              connected.error().text()));
    }
    std::shared_ptr<platform::temporal::Client> client = std::move(*connected);
    drelk::jobs::RunningJobs running;
    platform::temporal::Worker worker(client, std::string(drelk::kTaskQueue));
    drelk::jobs::RegisterJobWorkflow(worker, settings.heartbeatTimeout);
    drelk::jobs::RegisterRecipeActivity(worker, running, *recipeDirs);
    drelk::notify::RegisterNotifyWorkflow(worker, notifyTargets, deliverySchedule, drelk::notify::DeliveryLimits{});
    if (auto started = worker.Start(); !started) {
        client->Close();
        log.fatal(fmt::format("Failed to create Temporal service: failed to start worker: {}", started.error().text()));
    }
    log.print("Connected to Temporal server successfully");
    drelk::TemporalService service(client, running, settings.listConcurrency);
    // Create and update refuse recipes outside DRELK_RECIPE_DIRS before the service is asked.
    drelk::access::RecipeGuard recipeGuard(service, *recipeDirs);
    // ... and name only targets of DRELK_NOTIFY_FILE.
    drelk::notify::NotifyGuard guardedService(recipeGuard, notifyTargets);

    // With metrics served, each answer and each action's outcome is counted;
    // without, the routes run bare (nothing on /health's hot path).
    platform::http::Mux mux;
    // Refusals and unknown actions are answered on the I/O thread; the
    // actions run on the handler pool.
    static drelk::access::AuditLog auditLog;
    const bool counting = metricsListener != nullptr;
    mux.HandleScreened("/jobs", drelk::api::JobsScreen(
                                    guardedService,
                                    [counting](const drelk::api::JobsAnswer& answer) {
                                        if (counting) drelk::metrics::CountJobsAnswer(drelk::metrics::Global(), answer);
                                        auditLog(answer);
                                    },
                                    &accessRules));
    // A constant answer: it runs on the I/O thread, so health checks answer
    // while every handler thread waits on Temporal.
    mux.HandleInline("/health", metricsListener ? drelk::metrics::Counted(drelk::metrics::Global(), "/health",
                                                                          drelk::api::handleHealth)
                                                : platform::http::Handler(drelk::api::handleHealth));
    mux.HandleInline("/openapi.json", drelk::openapi::handleDocument);
    platform::http::ServerOptions serverOptions;
    serverOptions.tls = tls;
    platform::http::Server server(host + ":" + port, std::move(mux), [&log](std::string_view line) { log.print(line); },
                                  serverOptions);

    const std::string base = fmt::format("{}://{}:{}", tls ? "https" : "http",
                                         host.empty() || host == "0.0.0.0" || host == "[::]" ? "localhost" : host, port);
    log.print(fmt::format("Temporal service starting on port {}", port));
    log.print(fmt::format("Health endpoint: {}/health", base));
    log.print(fmt::format("Jobs endpoint: {}/jobs", base));
    if (tls) {
        log.print(fmt::format("HTTPS: certificate {}{}", tls->Files().certChain,
                              tls->RequiresClientCert()
                                  ? fmt::format("; client certificates required, signed by {}", tls->Files().clientCa)
                                  : ""));
    }
    if (metricsListener) log.print(fmt::format("Metrics endpoint: http://localhost:{}/metrics", metricsListener->Port()));

    auto served = server.Listen();
    if (served) served = server.Start([&endings](const platform::Error& error) { endings.ServeFailed(error); });
    if (!served) log.fatal(fmt::format("HTTP server failed: {}", served.error().text()));
    if (accessFile.empty()) {
        log.print(fmt::format("Warning: no DRELK_ACCESS_FILE: the jobs API is open to anyone who can reach port {}",
                              port));
    }

    // SIGHUP reads the TLS, notification and access files again; a file that
    // does not parse leaves what is in force as it was and the log says why.
    endings.OnReload([&log, accessFile, notifyFile, tls] {
        // The TLS files first: a certificate about to expire is what SIGHUP is most often for.
        if (tls) {
            if (auto reloaded = tls->Reload(); !reloaded) {
                log.print(fmt::format("Received SIGHUP: keeping the TLS certificate in force: {}", reloaded.error().text()));
            } else {
                log.print(fmt::format("Received SIGHUP: TLS certificate read again from {}", tls->Files().certChain));
            }
        }
        if (!notifyFile.empty()) {
            if (auto reloaded = notifyTargets.Reload(notifyFile); !reloaded) {
                log.print(fmt::format("Received SIGHUP: keeping the notification targets in force: {}",
                                      reloaded.error().text()));
            } else {
                log.print(fmt::format("Received SIGHUP: notification targets read again from {}", notifyFile));
            }
        }
        if (accessFile.empty()) {
            log.print("Received SIGHUP: no DRELK_ACCESS_FILE to read again; the jobs API stays open");
            return;
        }
        if (auto reloaded = accessRules.Reload(accessFile); !reloaded) {
            log.print(fmt::format("Received SIGHUP: keeping the access rules in force: {}", reloaded.error().text()));
        } else {
            log.print(fmt::format("Received SIGHUP: access rules read again from {}", accessFile));
        }
    });

    // The main thread waits for the end; the server's and the worker's threads serve.
    if (endings.Wait() == Endings::Ending::kServeFailed) {
        log.fatal(fmt::format("HTTP server failed: {}", endings.Failure().text()));
    }
    log.print("Received shutdown signal");
    endings.WatchFurtherSignals();
    // No new work while the HTTP drain runs; the tasks held go on until the
    // worker stops.
    worker.StopPolling();
    (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    log.print("Shutting down Temporal service...");
    // Running executors are killed at once, and their failures reported to
    // the server within a few seconds; then the client closes, and the
    // listings' describe threads end.
    worker.Stop();
    client->Close();
    service.Stop();
    log.print("Temporal service stopped");
    metricsListener.reset();
    endings.StopWatching();
    // Connections still busy after the grace period, and activity threads
    // that are finishing their kill, end with the process.
    std::_Exit(0);
}
