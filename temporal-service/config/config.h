// The service's settings: every environment variable it uses, read once, at
// the start, into one value. Nothing else in the service reads the
// environment (a recipe's executor gets a copy of it, made at each attempt).
//
//   auto config = config::ReadConfig(config::ProcessEnvironment());
//   if (!config) log.fatal(config.error().text());   // the whole line, naming the variable
//
// Syntax and the settings' own checks only (a duration, a number, an address
// that resolves, directories that exist); the files named here (access rules,
// notification targets, certificates) are read by the parts that use them.
// With nothing set, every default is the service's documented one.
//
// Threads: ReadConfig on one thread at the start; a Config is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/tls.h"
#include "platform/process/child_user.h"
#include "platform/temporal/client/connection_security.h"
#include "temporal-service/access/recipe_dirs.h"
#include "temporal-service/notify/notify_workflow.h"

namespace drelk::config {

struct Config {
    // The API's listener.
    std::string port;        // PORT, default 8080
    std::string listenHost;  // DRELK_LISTEN as the host of "host:port": empty for every interface, IPv6 bracketed
    // DRELK_TLS_CERT, DRELK_TLS_KEY (both or neither), DRELK_TLS_CLIENT_CA; none: plain HTTP.
    std::optional<platform::http::TlsFiles> https;
    // The Temporal server.
    std::string temporalAddress;  // TEMPORAL_ADDRESS, default 127.0.0.1:7233
    std::string ns;               // TEMPORAL_NAMESPACE, default "default"
    platform::temporal::SecuritySettings temporalSecurity;  // TEMPORAL_TLS*, TEMPORAL_API_KEY
    // Runs.
    std::chrono::milliseconds heartbeatTimeout{0};  // DRELK_HEARTBEAT_TIMEOUT; zero: no heartbeats
    std::chrono::milliseconds recipeTimeout{0};     // DRELK_RECIPE_TIMEOUT, default 2h a recipe attempt
    access::RecipeDirs recipeDirs;                  // DRELK_RECIPE_DIRS; none: recipes anywhere
    // DRELK_EXECUTOR_USER (a user name or uid): every executor runs as that
    // user, its group and its groups; unset: as the service runs.
    std::optional<platform::process::ChildUser> executorUser;
    // Listings.
    std::size_t listConcurrency = 0;  // DRELK_LIST_CONCURRENCY, default 32
    // DRELK_MIN_INTERVAL: the least time a job's firings may come apart
    // (service/firing_gap.h); zero: any.
    std::chrono::milliseconds minInterval{0};
    // Access, notifications, metrics.
    std::string accessFile;                // DRELK_ACCESS_FILE; empty: loopback peers only, unless `open`
    bool open = false;                     // DRELK_OPEN=1: without an access file, serve everyone
    std::string notifyFile;                // DRELK_NOTIFY_FILE; empty: no targets
    notify::DeliverySchedule delivery;     // DRELK_NOTIFY_BACKOFF, DRELK_NOTIFY_GIVE_UP
    std::string metricsPort;               // METRICS_PORT; empty: no metrics listener
    // Run output. DRELK_LOG_DIR, default $STATE_DIRECTORY/logs, else
    // $XDG_STATE_HOME/drelk-scheduler/logs, else ~/.local/state/drelk-scheduler/logs;
    // "off" (empty here): not kept.
    std::string logDir;
    std::uint64_t logLimit = 0;     // DRELK_LOG_LIMIT: bytes of each end of an attempt's output, default 1MiB
    std::uint64_t logDirMax = 0;    // DRELK_LOG_DIR_MAX: the directory's bound, default 10GiB; 0: none
    std::chrono::milliseconds logSweepInterval{0};  // DRELK_LOG_SWEEP_INTERVAL, default 1m
    // A shared S3 store instead of the directory (runlog/s3_store.h), checked
    // when the service opens it: DRELK_LOG_STORE (s3://BUCKET/PREFIX?endpoint=URL&region=R)
    // and DRELK_LOG_STORE_CREDENTIALS (its TOML file: access_key_id, secret_access_key).
    std::string logStore;
    std::string logStoreCredentials;
    bool metricsPerJob = false;            // DRELK_METRICS_PER_JOB "1": per-job series (metrics/job_series.h)
};

// A setting's value by its variable's name; nullopt when unset or empty.
using Lookup = platform::temporal::EnvLookup;

// This process's environment.
Lookup ProcessEnvironment();

// The settings `lookup` gives. An invalid one fails (kInvalidArgument) with
// the line the start ends with, naming the variable and the value.
[[nodiscard]] platform::Result<Config> ReadConfig(const Lookup& lookup);

// The lines that say where the service serves, once it listens: its port,
// the health and jobs endpoints (https when `tls`), the certificate, and the
// metrics endpoint when `metricsPort` is not 0.
std::vector<std::string> ServingLines(const Config& config, const platform::http::TlsCredentials* tls,
                                      int metricsPort);

// One warning line for each secret file of `config` (the access rules, the
// notification targets, the TLS key) that every user of the machine may
// read; none for a file that cannot be looked at (its reader says why).
std::vector<std::string> LooseFileWarnings(const Config& config);

}  // namespace drelk::config
