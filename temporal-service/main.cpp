// temporal-service: the JSON API of the recipe scheduler and its Temporal
// worker, made from one Config (config/config.h names every setting), started,
// and stopped in order.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/process/lifetime.h"
#include "platform/process/secrets.h"
#include "platform/temporal/client/client.h"
#include "platform/temporal/client/connection_security.h"
#include "platform/temporal/worker/worker.h"
#include "temporal-service/access/audit_log.h"
#include "temporal-service/access/peer_rule.h"
#include "temporal-service/api/jobs_endpoint.h"
#include "temporal-service/config/config.h"
#include "temporal-service/config/operator_files.h"
#include "temporal-service/runlog/run_output.h"
#include "temporal-service/jobs/constants.h"
#include "temporal-service/jobs/job_workflow.h"
#include "temporal-service/jobs/recipe_activity.h"
#include "temporal-service/jobs/running_jobs.h"
#include "temporal-service/metrics/http_counters.h"
#include "temporal-service/metrics/job_series.h"
#include "temporal-service/metrics/observers.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/notify/notify_workflow.h"
#include "temporal-service/service/labels_attribute.h"
#include "temporal-service/openapi/openapi_document.h"
#include "temporal-service/chains/chain_guard.h"
#include "temporal-service/chains/chain_worker.h"
#include "temporal-service/service/notify_guard.h"
#include "temporal-service/service/recipe_guard.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal-service/ui/ui_assets.h"

int main() {
    // Debian builds Abseil without NDEBUG, so every absl::Mutex (gRPC takes several per
    // call) also keeps a global lock-order graph to find deadlocks: about 5% of the
    // worker's CPU per run. Our locks are std ones. Set before any thread starts, as the arenas.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    platform::process::LimitMallocArenas(2);
    auto& log = platform::log::processLog();
    const auto read = drelk::config::ReadConfig(drelk::config::ProcessEnvironment());
    if (!read) log.fatal(read.error().text());
    const drelk::config::Config& config = *read;
    // The executors run as our user unless told otherwise: they must not read
    // our memory (/proc/<pid>/environ, mem) nor the key we were given.
    if (auto undumpable = platform::process::MakeUndumpable(); !undumpable) log.fatal(undumpable.error().text());
    platform::process::ForgetEnvironmentVariable("TEMPORAL_API_KEY");
    // A closed reader of our logs must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    platform::process::RaiseDescriptorLimit();
    // Before the worker starts: a signal during the start is kept and leads
    // to an orderly stop once serving has begun.
    platform::process::ProcessLifetime lifetime;

    log.print("Starting Temporal service...");
    log.print(fmt::format("Note: This service requires a running Temporal server at {}", config.temporalAddress));
    log.print("Start Temporal server with: temporal server start-dev");
    for (const std::string& warning : drelk::config::LooseFileWarnings(config)) log.print(warning);
    const auto security = platform::temporal::MakeConnectionSecurity(config.temporalSecurity);
    if (!security) log.fatal(fmt::format("Failed to create Temporal service: invalid setting {}", security.error().text()));
    if (!security->description.empty()) log.print(fmt::format("Temporal connection: {}", security->description));

    // The access rules, the notification targets, the certificate: read now and on SIGHUP.
    const auto operatorFiles = drelk::config::LoadOperatorFiles(config);
    if (!operatorFiles) log.fatal(operatorFiles.error().text());
    drelk::config::OperatorFiles& operatorFile = **operatorFiles;

    // Never destroyed (main ends with _Exit). Before the worker: an unbindable port ends no process that took tasks.
    drelk::metrics::Metrics metrics;
    if (config.metricsPerJob) metrics.EnablePerJob(drelk::metrics::kDefaultJobSeriesCap);
    std::unique_ptr<drelk::metrics::Listener> metricsListener;
    if (!config.metricsPort.empty()) {
        // On the API's address; this machine only while the API is.
        auto listening = drelk::metrics::Listen(config.metricsPort, metrics,
                                                config.accessFile.empty() && !config.open ? "127.0.0.1" : config.listenHost);
        if (!listening) log.fatal(fmt::format("Failed to start metrics listener: {}", listening.error().text()));
        metricsListener = std::move(*listening);
    }

    // The process's parts, made in this order: the client; the running set,
    // which the recipe activity keeps and the service reads; the worker on
    // both; the service on the client, whose listing the chain steps read.
    platform::temporal::ConnectOptions connect;  // checked by one GetSystemInfo within 5 s
    connect.address = config.temporalAddress;
    connect.ns = config.ns;
    security->ApplyTo(connect);
    // Calls are timed only when someone scrapes the figures: the interceptor
    // costs CPU on every call of the worker.
    if (metricsListener) connect.callObserver = drelk::metrics::TemporalCallObserver(metrics);
    auto connected = platform::temporal::Client::Connect(std::move(connect));
    if (!connected) log.fatal("Failed to create Temporal service: failed to create temporal client: " + connected.error().text());
    std::shared_ptr<platform::temporal::Client> client = std::move(*connected);
    // Registered before any job is made; said after the start lines, which keep their order.
    const auto labelsNote = drelk::LabelsAttributeNote(drelk::RegisterLabelsAttribute(*client), config.ns);
    drelk::jobs::RunningJobs running;
    const drelk::notify::FirstAttempts firstDeliveries(
        operatorFile.notifyTargets, drelk::notify::FirstLimitsOf({}), {.metrics = metrics, .log = log});
    platform::temporal::Worker worker(client, std::string(drelk::kTaskQueue));
    drelk::jobs::RegisterJobWorkflow(worker, config.heartbeatTimeout, config.recipeTimeout, metrics, &firstDeliveries);
    // Run output: a store that cannot be opened ends the start, naming its setting.
    auto output = drelk::runlog::OpenRunOutput({.dir = config.logDir, .s3Location = config.logStore,
                                                .s3Credentials = config.logStoreCredentials,
                                                .dirMaxBytes = config.logDirMax, .sweepEvery = config.logSweepInterval});
    if (!output) log.fatal(output.error().text());
    for (const std::string& warning : (*output)->warnings) log.print(warning);
    drelk::runlog::LogStore* logStore = (*output)->store.get();
    drelk::jobs::RegisterRecipeActivity(worker, running, metrics, config.recipeDirs,
                                        {.store = logStore, .limit = config.logLimit,
                                         .process = client->Identity(), .address = config.listenHost + ":" + config.port},
                                        config.executorUser, drelk::jobs::RunEndOn(client));
    drelk::notify::RegisterNotifyWorkflow(worker, operatorFile.notifyTargets, config.delivery, drelk::notify::DeliveryLimits{},
                                          {.metrics = metrics, .log = log});
    drelk::TemporalService service(client, running, config.listConcurrency, {.store = logStore, .where = (*output)->where},
                                   config.minInterval, drelk::WatchPeers(client));  // peers: run_now's copies
    drelk::chains::RegisterChains(worker, *client, service);  // the gates and a run's last step read the listing
    if (auto started = worker.Start(); !started) {
        client->Close();
        log.fatal(fmt::format("Failed to create Temporal service: failed to start worker: {}", started.error().text()));
    }
    log.print("Connected to Temporal server successfully");
    // Create and update refuse recipes outside DRELK_RECIPE_DIRS, targets
    // not in DRELK_NOTIFY_FILE and `after` links the graph cannot take before
    // the service is asked (the graph last: it lists every job).
    drelk::chains::ChainGuard chainGuard(service);
    drelk::access::RecipeGuard recipeGuard(chainGuard, config.recipeDirs);
    drelk::notify::NotifyGuard guardedService(recipeGuard, operatorFile.notifyTargets);

    // With metrics served, each answer and each action's outcome is counted;
    // without, the routes run bare (nothing on /health's hot path). Refusals
    // and unknown actions are answered on the I/O thread; the actions run on
    // the handler pool.
    platform::http::Mux mux;
    drelk::access::AuditLog auditLog;
    // Without an access file, this machine's peers only (unless DRELK_OPEN=1).
    const auto peers = drelk::access::PeerRule::For(!config.accessFile.empty(), config.open);
    const bool counting = metricsListener != nullptr;
    mux.HandleScreened("/jobs", drelk::api::JobsScreen(
                                    guardedService,
                                    [counting, &metrics, &auditLog](const drelk::request::Answer& answer) {
                                        if (counting) drelk::metrics::CountJobsAnswer(metrics, answer);
                                        auditLog(answer);
                                    },
                                    &operatorFile.accessRules, &peers));
    // A constant answer: it runs on the I/O thread, so health checks answer
    // while every handler thread waits on Temporal.
    mux.HandleInline("/health", counting ? drelk::metrics::Counted(metrics, "/health", drelk::api::handleHealth)
                                         : platform::http::Handler(drelk::api::handleHealth));
    mux.HandleInline("/openapi.json", peers.Guard(drelk::openapi::handleDocument));
    drelk::ui::Register(mux, [&peers](platform::http::Handler h) { return peers.Guard(std::move(h)); });  // /ui/
    platform::http::ServerOptions serverOptions;
    serverOptions.tls = operatorFile.tls;
    platform::http::Server server(config.listenHost + ":" + config.port, std::move(mux),
                                  [&log](std::string_view line) { log.print(line); }, serverOptions);

    for (const std::string& line : drelk::config::ServingLines(config, operatorFile.tls.get(), metricsListener ? metricsListener->Port() : 0)) log.print(line);

    auto served = server.Listen();
    if (served) served = server.Start([&lifetime](const platform::Error& error) { lifetime.ServeFailed(error); });
    if (!served) log.fatal(fmt::format("HTTP server failed: {}", served.error().text()));
    if (const std::string mode = peers.StartLine(config.port); !mode.empty()) log.print(mode);
    if (labelsNote) log.print(*labelsNote);
    lifetime.OnReload([&log, &operatorFile, peers] {
        platform::process::ReloadFiles(operatorFile.reloadable, [&log](std::string_view line) { log.print(line); });
        if (const std::string line = peers.ReloadLine(); !line.empty()) log.print(line);
    });

    // The main thread waits for the end; the server's and the worker's threads serve.
    if (lifetime.Wait() == platform::process::ProcessLifetime::End::kServeFailed) {
        log.fatal(fmt::format("HTTP server failed: {}", lifetime.Failure().text()));
    }
    log.print("Received shutdown signal");
    lifetime.WatchFurtherSignals([&log] { log.print("Received another shutdown signal; still stopping"); });
    // No new work while the HTTP drain runs; the tasks held go on until the worker stops.
    worker.StopPolling();
    (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    log.print("Shutting down Temporal service...");
    // Running executors are killed at once, and their failures reported to
    // the server within a few seconds; then the client closes, and the
    // listings' describe threads end.
    worker.Stop();
    client->Close();
    service.Stop();
    if ((*output)->sweeper) (*output)->sweeper->Stop();
    log.print("Temporal service stopped");
    metricsListener.reset();
    lifetime.StopWatching();
    // Connections still busy after the grace period, and activity threads
    // that are finishing their kill, end with the process.
    std::_Exit(0);
}
