/*
 * Turns named text settings into a checked Config, and renders that Config as startup lines and
 * file permission warnings. ReadConfig takes its values through a Lookup, normally the one
 * ProcessEnvironment makes, and hands those that need parsing to the helpers above it, which
 * supply the fallback for an unset name. It stops at the first refused setting and returns that
 * error, so a caller gets either a whole Config or none. Reading may block, since a listen host
 * given by name is resolved on the spot. ServingLines and LooseFileWarnings work from the finished
 * Config and read no settings themselves.
 */
#include "temporal-service/config/config.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <absl/time/time.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "temporal-service/jobs/job_workflow.h"
#include "temporal-service/jobs/recipe_activity.h"
#include "temporal-service/service/constants.h"

namespace drelk::config {

namespace {

// Unset: zero; else a Go-style duration ("30s", "1m30s", "1.5h") of at least zero.
platform::Result<std::chrono::milliseconds> heartbeatTimeout(const Lookup& lookup) {
    constexpr const char* kName = "DRELK_HEARTBEAT_TIMEOUT";
    const auto text = lookup(kName);
    if (!text) return std::chrono::milliseconds::zero();
    absl::Duration d;
    // ParseDuration accepts a sign, so "-5s" parses and has to be refused by the comparison. An
    // explicit "0s" gives the same value as an unset variable.
    if (!absl::ParseDuration(*text, &d) || d < absl::ZeroDuration()) {
        return platform::InvalidArgumentError(fmt::format("Invalid {}: {:?} is not a duration such as 30s", kName, *text));
    }
    return std::chrono::milliseconds(absl::ToInt64Milliseconds(d));
}

// Whether positiveDuration takes "inf", which ParseDuration reads as a valid duration.
enum class Infinite { kRefused, kAllowed };

// Unset: `fallback`; else a size in bytes ("1048576", "512KiB", "1MiB", "10GiB").
platform::Result<std::uint64_t> bytes(const Lookup& lookup, const char* name, std::uint64_t fallback) {
    const auto text = lookup(name);
    if (!text) return fallback;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars stops at the first character that is not a digit, and the whole rest must be a
    // unit: "512KiB" gives 512 and "KiB", so 512 * 1024 = 524288.
    const std::string_view unit(end, static_cast<std::size_t>(text->data() + text->size() - end));
    // Zero marks an unknown unit. The match is exact and case-sensitive, so "10GB" and "10 GiB"
    // both leave it at zero and are refused.
    std::uint64_t scale = 0;
    for (const auto& [u, s] : {std::pair<std::string_view, std::uint64_t>{"", 1}, {"B", 1}, {"KiB", 1ULL << 10},
                               {"MiB", 1ULL << 20}, {"GiB", 1ULL << 30}, {"TiB", 1ULL << 40}}) {
        if (unit == u) scale = s;
    }
    // The order matters: the scale is known not to be zero before it divides. The division finds
    // an overflow before it happens: 16777215TiB still fits in 64 bits, 16777216TiB does not. The
    // check of `ec` is needed for a text such as "B", whose unit is known but which has no number.
    if (ec != std::errc() || scale == 0 || value > UINT64_MAX / scale) {
        return platform::InvalidArgumentError(
            fmt::format("Invalid {}: {} (a size in bytes, such as 1048576, 512KiB or 10GiB)", name, *text));
    }
    return value * scale;
}

// Where run output is kept: DRELK_LOG_DIR, else under the service's state
// directory; empty: not kept.
std::string logDir(const Lookup& lookup) {
    // An explicit directory is used as it stands, without "/logs" added; "off" gives the empty
    // answer even when a state directory is set.
    if (auto dir = lookup("DRELK_LOG_DIR")) return *dir == "off" ? "" : *dir;
    // Only the first directory is taken: "/var/lib/a:/var/lib/b" gives "/var/lib/a/logs". Without
    // a colon, find answers npos and substr keeps the whole text.
    if (auto state = lookup("STATE_DIRECTORY")) return state->substr(0, state->find(':')) + "/logs";  // systemd may list several
    if (auto xdg = lookup("XDG_STATE_HOME")) return *xdg + "/drelk-scheduler/logs";
    if (auto home = lookup("HOME")) return *home + "/.local/state/drelk-scheduler/logs";
    return "";
}

// Unset: `fallback`; else a duration of at least a millisecond.
platform::Result<std::chrono::milliseconds> positiveDuration(const Lookup& lookup, const char* name,
                                                             std::chrono::milliseconds fallback,
                                                             std::string_view example, Infinite infinite) {
    const auto text = lookup(name);
    if (!text) return fallback;
    absl::Duration d;
    // The lower bound is a full millisecond because the conversion below truncates: a shorter
    // duration would turn into zero. The fallback does not pass through this check, so a caller
    // may give one that a set value could not have.
    if (!absl::ParseDuration(*text, &d) || d < absl::Milliseconds(1) ||
        (infinite == Infinite::kRefused && d == absl::InfiniteDuration())) {
        return platform::InvalidArgumentError(fmt::format("Invalid {}: {:?} is not a positive duration such as {}", name, *text, example));
    }
    // An allowed "inf" becomes the largest 64-bit count of milliseconds here.
    return std::chrono::milliseconds(absl::ToInt64Milliseconds(d));
}

// Unset: `fallback`; else a whole number in [1, 1024].
platform::Result<std::size_t> count(const Lookup& lookup, const char* name, std::size_t fallback) {
    const auto text = lookup(name);
    if (!text) return fallback;
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The number must use up the whole text, so "12x" is refused rather than read as 12. A sign is
    // refused as well, since from_chars takes neither "+4" nor, for an unsigned type, "-1".
    if (ec != std::errc() || end != text->data() + text->size() || value < 1 || value > 1024) {
        return platform::InvalidArgumentError(fmt::format("Invalid {}: {} (a whole number from 1 to 1024)", name, *text));
    }
    return value;
}

// DRELK_LISTEN as the host part of the server's "host:port": empty for every
// interface, an IPv6 address in brackets; a name must resolve on this machine.
platform::Result<std::string> listenHost(const Lookup& lookup) {
    const auto text = lookup("DRELK_LISTEN");
    if (!text) return std::string();
    const auto refuse = [&](std::string_view why) {
        return platform::InvalidArgumentError(fmt::format("Invalid setting DRELK_LISTEN: {:?}: {}", *text, why));
    };
    std::string host = *text;
    // The brackets come off because make_address parses the bare address; they are put back for
    // IPv6, so "::1" and "[::1]" both give "[::1]".
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (bracketed && (ec || !address.is_v6())) return refuse("not an IPv6 address");
    if (!ec) return address.is_v6() ? "[" + host + "]" : host;
    // What reaches this line is no address, so a colon most likely means a port was added, as in
    // "localhost:8080". Checked before resolving, it gets a message that points to PORT.
    if (host.find(':') != std::string::npos) {
        return refuse("not an address (a host name or an IP address, without a port: PORT sets the port)");
    }
    // The lookup is a blocking call, so the io_context never has to run. Its addresses are dropped
    // and the name itself is returned; with `ec` passed, a failure comes back as a code instead of
    // an exception.
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    (void)resolver.resolve(host, "0", boost::asio::ip::tcp::resolver::passive, ec);
    if (ec) return refuse(fmt::format("cannot resolve it: {}", ec.message()));
    return host;
}

// HTTPS needs the certificate and its key together; client certificates need both.
// None: HTTPS not set (an absent setting, not a failure).
platform::Result<std::optional<platform::http::TlsFiles>> https(const Lookup& lookup) {
    platform::http::TlsFiles files{.certChain = lookup("DRELK_TLS_CERT").value_or(""),
                                   .key = lookup("DRELK_TLS_KEY").value_or(""),
                                   .clientCa = lookup("DRELK_TLS_CLIENT_CA").value_or("")};
    if (files.certChain.empty() && files.key.empty()) {
        // A client CA on its own is an error, since ignoring it would mean plain HTTP that asks no
        // one for a certificate.
        if (files.clientCa.empty()) return std::nullopt;
        return platform::InvalidArgumentError("Invalid setting DRELK_TLS_CLIENT_CA: needs DRELK_TLS_CERT and DRELK_TLS_KEY");
    }
    if (files.certChain.empty() || files.key.empty()) {
        return platform::InvalidArgumentError("Invalid setting: DRELK_TLS_CERT and DRELK_TLS_KEY go together (HTTPS needs both)");
    }
    return files;
}

}  // namespace

// A variable set to nothing counts as unset, so `PORT=` still gives the default port. Another
// Lookup has to do the same: value_or in ReadConfig keeps an empty string it is given. The value
// is copied, as getenv's pointer may not outlast a later change to the environment.
Lookup ProcessEnvironment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') return std::nullopt;
        return std::string(v);
    };
}

platform::Result<Config> ReadConfig(const Lookup& lookup) {
    Config c;
    c.port = lookup("PORT").value_or("8080");
    c.temporalAddress = lookup("TEMPORAL_ADDRESS").value_or(std::string(kDefaultTemporalAddress));
    c.ns = lookup("TEMPORAL_NAMESPACE").value_or(std::string(kDefaultNamespace));
    c.accessFile = lookup("DRELK_ACCESS_FILE").value_or("");
    c.notifyFile = lookup("DRELK_NOTIFY_FILE").value_or("");
    // Values other than 1 and 0 are refused, so "true" gives an error instead of quietly counting
    // as closed. When unset, the Config's own initial value stays.
    if (auto open = lookup("DRELK_OPEN")) {
        if (*open != "1" && *open != "0") {
            return platform::InvalidArgumentError(fmt::format(
                "Invalid setting DRELK_OPEN: {:?} (1 serves everyone without credentials when there is no "
                "DRELK_ACCESS_FILE; 0 or unset: this machine only)",
                *open));
        }
        c.open = *open == "1";
    }
    c.metricsPort = lookup("METRICS_PORT").value_or("");
    const std::string perJob = lookup("DRELK_METRICS_PER_JOB").value_or("0");
    if (perJob != "0" && perJob != "1") {
        return platform::InvalidArgumentError(fmt::format("Invalid DRELK_METRICS_PER_JOB: {:?} is not 0 or 1", perJob));
    }
    c.metricsPerJob = perJob == "1";

    auto heartbeat = heartbeatTimeout(lookup);
    if (!heartbeat) return std::unexpected(heartbeat.error());
    c.heartbeatTimeout = *heartbeat;
    auto concurrency = count(lookup, "DRELK_LIST_CONCURRENCY", kDefaultListConcurrency);
    if (!concurrency) return std::unexpected(concurrency.error());
    c.listConcurrency = *concurrency;
    auto security = platform::temporal::ReadSecuritySettings(lookup);
    // This error gets a prefix here, while the errors of the local helpers pass unchanged because
    // their text already names the setting.
    if (!security) {
        return platform::InvalidArgumentError(fmt::format("Failed to create Temporal service: invalid setting {}", security.error().text()));
    }
    c.temporalSecurity = std::move(*security);
    // Default-constructed only to supply the fallbacks, so the delivery defaults are kept in one
    // place, with the type.
    const notify::DeliverySchedule defaults;
    auto backoff = positiveDuration(lookup, "DRELK_NOTIFY_BACKOFF", defaults.backoff, "30s", Infinite::kRefused);
    if (!backoff) return std::unexpected(backoff.error());
    auto giveUp = positiveDuration(lookup, "DRELK_NOTIFY_GIVE_UP", defaults.giveUp, "30s", Infinite::kRefused);
    if (!giveUp) return std::unexpected(giveUp.error());
    c.delivery = notify::DeliverySchedule{.backoff = *backoff, .giveUp = *giveUp};
    auto dirs = access::ParseRecipeDirs(lookup("DRELK_RECIPE_DIRS").value_or(""));
    if (!dirs) return platform::InvalidArgumentError(fmt::format("Invalid setting {}", dirs.error().text()));
    c.recipeDirs = std::move(*dirs);
    // A name that cannot be looked up stops the reading here, before any recipe would have to run
    // as that user.
    if (auto name = lookup("DRELK_EXECUTOR_USER")) {
        auto user = platform::process::LookUpChildUser(*name);
        if (!user) return platform::InvalidArgumentError(fmt::format("Invalid setting DRELK_EXECUTOR_USER: {}", user.error().text()));
        c.executorUser = std::move(*user);
    }
    auto host = listenHost(lookup);
    if (!host) return std::unexpected(host.error());
    c.listenHost = std::move(*host);
    auto files = https(lookup);
    if (!files) return std::unexpected(files.error());
    c.https = std::move(*files);
    // The fallback comes from the activity's own options, so an unset variable and those options
    // agree. This is the one duration here that may be "inf".
    auto recipeTimeout = positiveDuration(lookup, "DRELK_RECIPE_TIMEOUT",
                                          jobs::RecipeActivityOptions().startToCloseTimeout, "2h", Infinite::kAllowed);
    if (!recipeTimeout) return std::unexpected(recipeTimeout.error());
    c.recipeTimeout = *recipeTimeout;
    c.logDir = logDir(lookup);
    auto logLimit = bytes(lookup, "DRELK_LOG_LIMIT", jobs::kDefaultLogLimit);
    if (!logLimit) return std::unexpected(logLimit.error());
    c.logLimit = *logLimit;
    // 10 GiB when unset. The ULL suffix is needed: 10 << 30 does not fit in a 32-bit int.
    auto logDirMax = bytes(lookup, "DRELK_LOG_DIR_MAX", 10ULL << 30);
    if (!logDirMax) return std::unexpected(logDirMax.error());
    c.logDirMax = *logDirMax;
    auto sweep = positiveDuration(lookup, "DRELK_LOG_SWEEP_INTERVAL", std::chrono::minutes(1), "1m", Infinite::kRefused);
    if (!sweep) return std::unexpected(sweep.error());
    c.logSweepInterval = *sweep;
    // The zero fallback is reached only by leaving the variable unset; a written "0s" is below the
    // one millisecond minimum and is refused.
    auto minInterval = positiveDuration(lookup, "DRELK_MIN_INTERVAL", std::chrono::milliseconds(0), "60s",
                                        Infinite::kRefused);
    if (!minInterval) return std::unexpected(minInterval.error());
    c.minInterval = *minInterval;
    c.logStore = lookup("DRELK_LOG_STORE").value_or("");
    c.logStoreCredentials = lookup("DRELK_LOG_STORE_CREDENTIALS").value_or("");
    return c;
}

std::vector<std::string> ServingLines(const Config& config, const platform::http::TlsCredentials* tls,
                                      int metricsPort) {
    const std::string& host = config.listenHost;
    const std::string base = fmt::format("{}://{}:{}", tls ? "https" : "http",
                                         host.empty() || host == "0.0.0.0" || host == "[::]" ? "localhost" : host,
                                         config.port);
    std::vector<std::string> lines{fmt::format("Temporal service starting on port {}", config.port),
                                   fmt::format("Health endpoint: {}/health", base),
                                   fmt::format("Jobs endpoint: {}/jobs", base)};
    if (tls) {
        lines.push_back(fmt::format("HTTPS: certificate {}{}", tls->Files().certChain,
                                    tls->RequiresClientCert()
                                        ? fmt::format("; client certificates required, signed by {}", tls->Files().clientCa)
                                        : ""));
    }
    // Takes the port from the argument, not from config.metricsPort, and zero leaves the line out.
    // The scheme stays http even when the jobs endpoint uses HTTPS.
    if (metricsPort != 0) lines.push_back(fmt::format("Metrics endpoint: http://localhost:{}/metrics", metricsPort));
    return lines;
}

std::vector<std::string> LooseFileWarnings(const Config& config) {
    std::vector<std::string> lines;
    const auto check = [&lines](const char* setting, const std::string& path) {
        struct stat st {};
        // A path that is empty or that stat cannot read gives no warning. Only the read bit for
        // others counts: mode 0640 passes silently, 0644 is reported.
        if (path.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return;
        lines.push_back(fmt::format("Warning: {} {} may be read by every user of this machine (mode {:04o}); keep "
                                    "it readable by the service's user only (chmod 600)",
                                    setting, path, st.st_mode & 07777));
    };
    check("DRELK_ACCESS_FILE", config.accessFile);
    check("DRELK_NOTIFY_FILE", config.notifyFile);
    // Of the TLS files only the private key is secret; certificates are shown to peers anyway.
    if (config.https) check("DRELK_TLS_KEY", config.https->key);
    return lines;
}

}  // namespace drelk::config
