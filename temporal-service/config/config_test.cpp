// The settings reader: what it refuses, with the line the start ends with,
// and what it makes of the settings it takes.
#include "temporal-service/config/config.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace drelk::config {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;

// A Lookup over a fixed map, so the values come from the test and not from the process's
// environment. It keeps the contract config.h states: an empty value answers nullopt just as a
// missing one does, so {"PORT", ""} reads as unset. The closure owns the map and can be called
// after the caller's argument is gone.
Lookup lookupIn(Settings settings) {
    return [settings = std::move(settings)](const char* name) -> std::optional<std::string> {
        auto it = settings.find(name);
        if (it == settings.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
}

// Settings to read with, and the exact line their refusal must give. The whole text is compared,
// so rewording a message in the reader means changing its row here too.
struct Refusal {
    Settings settings;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup, which is why it sits in Refusal's own
// namespace. Without it a failing case would print the struct's raw bytes instead of the settings
// that caused it.
void PrintTo(const Refusal& r, std::ostream* os) {
    for (const auto& [k, v] : r.settings) *os << k << "=" << v << " ";
}

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, EndsTheStartNamingTheVariable) {
    auto config = ReadConfig(lookupIn(GetParam().settings));
    // An ASSERT, since the lines below read error(), which is there only when no config came back.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(), GetParam().line);
    // Checked apart from the text: whichever setting is at fault, the code has to be the same one.
    EXPECT_EQ(config.error().code, platform::StatusCode::kInvalidArgument);
}

const char* const kTlsBoolean = "Failed to create Temporal service: invalid setting TEMPORAL_TLS: not a boolean: \"maybe\" (use true or false)";

// Each row sets a single variable, so the refusal can come from that one alone. The rows sit on
// the edges of what is taken: 0 and 1025 lie just outside 1 to 1024, "30" lacks a unit, and "0s"
// fails where the duration must be positive. Sizes take KiB but not MB, and 99999999999TiB is
// about 1.1e23 bytes, far past the 1.8e19 a 64-bit count holds. The certificate rows fail on the
// missing partner setting, so /c.pem and the like need not exist.
INSTANTIATE_TEST_SUITE_P(
    EachBadValue, RefusalTest,
    ::testing::Values(
        Refusal{{{"DRELK_HEARTBEAT_TIMEOUT", "soon"}}, R"(Invalid DRELK_HEARTBEAT_TIMEOUT: "soon" is not a duration such as 30s)"},
        Refusal{{{"DRELK_HEARTBEAT_TIMEOUT", "-5s"}}, R"(Invalid DRELK_HEARTBEAT_TIMEOUT: "-5s" is not a duration such as 30s)"},
        Refusal{{{"DRELK_HEARTBEAT_TIMEOUT", "30"}}, R"(Invalid DRELK_HEARTBEAT_TIMEOUT: "30" is not a duration such as 30s)"},
        Refusal{{{"DRELK_LIST_CONCURRENCY", "0"}}, "Invalid DRELK_LIST_CONCURRENCY: 0 (a whole number from 1 to 1024)"},
        Refusal{{{"DRELK_LIST_CONCURRENCY", "1025"}}, "Invalid DRELK_LIST_CONCURRENCY: 1025 (a whole number from 1 to 1024)"},
        Refusal{{{"DRELK_LIST_CONCURRENCY", "8x"}}, "Invalid DRELK_LIST_CONCURRENCY: 8x (a whole number from 1 to 1024)"},
        Refusal{{{"DRELK_LIST_CONCURRENCY", "-1"}}, "Invalid DRELK_LIST_CONCURRENCY: -1 (a whole number from 1 to 1024)"},
        Refusal{{{"TEMPORAL_TLS", "maybe"}}, kTlsBoolean},
        Refusal{{{"TEMPORAL_TLS_DISABLE_HOST_VERIFICATION", "yes"}},
                "Failed to create Temporal service: invalid setting TEMPORAL_TLS_DISABLE_HOST_VERIFICATION: not a "
                "boolean: \"yes\" (use true or false)"},
        Refusal{{{"TEMPORAL_TLS_CLIENT_CERT_PATH", "/c.pem"}},
                "Failed to create Temporal service: invalid setting TEMPORAL_TLS_CLIENT_KEY_PATH: not set, but "
                "TEMPORAL_TLS_CLIENT_CERT_PATH is"},
        Refusal{{{"TEMPORAL_TLS_CLIENT_KEY_PATH", "/k.pem"}},
                "Failed to create Temporal service: invalid setting TEMPORAL_TLS_CLIENT_CERT_PATH: not set, but "
                "TEMPORAL_TLS_CLIENT_KEY_PATH is"},
        Refusal{{{"DRELK_NOTIFY_BACKOFF", "0s"}}, R"(Invalid DRELK_NOTIFY_BACKOFF: "0s" is not a positive duration such as 30s)"},
        Refusal{{{"DRELK_NOTIFY_BACKOFF", "inf"}}, R"(Invalid DRELK_NOTIFY_BACKOFF: "inf" is not a positive duration such as 30s)"},
        Refusal{{{"DRELK_NOTIFY_GIVE_UP", "-1h"}}, R"(Invalid DRELK_NOTIFY_GIVE_UP: "-1h" is not a positive duration such as 30s)"},
        Refusal{{{"DRELK_METRICS_PER_JOB", "yes"}}, R"(Invalid DRELK_METRICS_PER_JOB: "yes" is not 0 or 1)"},
        Refusal{{{"DRELK_NOTIFY_GIVE_UP", "a day"}}, R"(Invalid DRELK_NOTIFY_GIVE_UP: "a day" is not a positive duration such as 30s)"},
        Refusal{{{"DRELK_RECIPE_DIRS", "recipes"}}, "Invalid setting DRELK_RECIPE_DIRS: recipes is not an absolute path"},
        Refusal{{{"DRELK_RECIPE_DIRS", "/no/such/recipes"}},
                "Invalid setting DRELK_RECIPE_DIRS: /no/such/recipes: No such file or directory"},
        Refusal{{{"DRELK_LISTEN", "127.0.0.1:80"}},
                R"(Invalid setting DRELK_LISTEN: "127.0.0.1:80": not an address (a host name or an IP address, without a port: PORT sets the port))"},
        Refusal{{{"DRELK_LISTEN", "[127.0.0.1]"}}, R"(Invalid setting DRELK_LISTEN: "[127.0.0.1]": not an IPv6 address)"},
        Refusal{{{"DRELK_LISTEN", "[::1"}},
                R"(Invalid setting DRELK_LISTEN: "[::1": not an address (a host name or an IP address, without a port: PORT sets the port))"},
        Refusal{{{"DRELK_TLS_CERT", "/c.pem"}}, "Invalid setting: DRELK_TLS_CERT and DRELK_TLS_KEY go together (HTTPS needs both)"},
        Refusal{{{"DRELK_TLS_KEY", "/k.pem"}}, "Invalid setting: DRELK_TLS_CERT and DRELK_TLS_KEY go together (HTTPS needs both)"},
        Refusal{{{"DRELK_TLS_CLIENT_CA", "/ca.pem"}}, "Invalid setting DRELK_TLS_CLIENT_CA: needs DRELK_TLS_CERT and DRELK_TLS_KEY"},
        Refusal{{{"DRELK_RECIPE_TIMEOUT", "0s"}}, R"(Invalid DRELK_RECIPE_TIMEOUT: "0s" is not a positive duration such as 2h)"},
        Refusal{{{"DRELK_RECIPE_TIMEOUT", "2 hours"}}, R"(Invalid DRELK_RECIPE_TIMEOUT: "2 hours" is not a positive duration such as 2h)"},
        Refusal{{{"DRELK_LOG_LIMIT", "1MB"}}, "Invalid DRELK_LOG_LIMIT: 1MB (a size in bytes, such as 1048576, 512KiB or 10GiB)"},
        Refusal{{{"DRELK_LOG_LIMIT", "-1"}}, "Invalid DRELK_LOG_LIMIT: -1 (a size in bytes, such as 1048576, 512KiB or 10GiB)"},
        Refusal{{{"DRELK_LOG_DIR_MAX", "99999999999TiB"}},
                "Invalid DRELK_LOG_DIR_MAX: 99999999999TiB (a size in bytes, such as 1048576, 512KiB or 10GiB)"},
        Refusal{{{"DRELK_LOG_SWEEP_INTERVAL", "soon"}}, R"(Invalid DRELK_LOG_SWEEP_INTERVAL: "soon" is not a positive duration such as 1m)"},
        Refusal{{{"DRELK_MIN_INTERVAL", "60"}}, R"(Invalid DRELK_MIN_INTERVAL: "60" is not a positive duration such as 60s)"},
        Refusal{{{"DRELK_MIN_INTERVAL", "0s"}}, R"(Invalid DRELK_MIN_INTERVAL: "0s" is not a positive duration such as 60s)"},
        Refusal{{{"DRELK_MIN_INTERVAL", "-1m"}}, R"(Invalid DRELK_MIN_INTERVAL: "-1m" is not a positive duration such as 60s)"},
        Refusal{{{"DRELK_MIN_INTERVAL", "inf"}}, R"(Invalid DRELK_MIN_INTERVAL: "inf" is not a positive duration such as 60s)"},
        Refusal{{{"DRELK_EXECUTOR_USER", "no-such-user-for-sure"}},
                R"(Invalid setting DRELK_EXECUTOR_USER: no user "no-such-user-for-sure")"}));

// Pins the defaults that config.h documents; a changed default has to change in both places.
TEST(ConfigTest, NothingSetGivesTheDefaults) {
    auto config = ReadConfig(lookupIn({}));
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a good config. The other tests use the same pattern.
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->port, "8080");
    EXPECT_EQ(config->listenHost, "");
    EXPECT_FALSE(config->https.has_value());
    EXPECT_EQ(config->temporalAddress, "127.0.0.1:7233");
    EXPECT_EQ(config->ns, "default");
    EXPECT_FALSE(config->temporalSecurity.tls);
    EXPECT_EQ(config->heartbeatTimeout, 0ms);
    EXPECT_EQ(config->recipeTimeout, 2h);
    EXPECT_FALSE(config->recipeDirs.Restricted());
    EXPECT_EQ(config->listConcurrency, 32u);
    EXPECT_EQ(config->accessFile, "");
    EXPECT_EQ(config->notifyFile, "");
    EXPECT_EQ(config->delivery.backoff, 10s);
    EXPECT_EQ(config->delivery.giveUp, 24h);
    EXPECT_EQ(config->metricsPort, "");
    EXPECT_FALSE(config->metricsPerJob);
    EXPECT_FALSE(config->executorUser.has_value());
    EXPECT_EQ(config->logDir, "");  // no HOME in this lookup either
    EXPECT_EQ(config->logLimit, 1u << 20);
    // 10 * 2^30 is 10737418240, more than 32 bits hold, hence the ULL; the limit above, 2^20 =
    // 1048576, fits a plain unsigned.
    EXPECT_EQ(config->logDirMax, 10ULL << 30);
    EXPECT_EQ(config->logSweepInterval, 1min);
}

// The rows go down the order of precedence, and all but the last also set a lower source that has
// to lose. "off" beats HOME and leaves the directory empty. STATE_DIRECTORY may be a
// colon-separated list, of which the first entry counts: "/s1:/s2" gives /s1/logs. Only the paths
// under XDG_STATE_HOME and HOME get the service's own subdirectory.
TEST(ConfigTest, WhereRunOutputGoes) {
    const std::pair<Settings, std::string> cases[] = {
        {{{"DRELK_LOG_DIR", "/var/logs"}, {"STATE_DIRECTORY", "/s"}}, "/var/logs"},
        {{{"DRELK_LOG_DIR", "off"}, {"HOME", "/h"}}, ""},
        {{{"STATE_DIRECTORY", "/s1:/s2"}, {"XDG_STATE_HOME", "/x"}}, "/s1/logs"},
        {{{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x/drelk-scheduler/logs"},
        {{{"HOME", "/h"}}, "/h/.local/state/drelk-scheduler/logs"},
    };
    for (const auto& [settings, want] : cases) {
        auto config = ReadConfig(lookupIn(settings));
        ASSERT_TRUE(config.has_value()) << config.error().text();
        EXPECT_EQ(config->logDir, want);
    }
    // 512KiB is 512 * 1024 = 524288 bytes. A plain "0" for the directory's bound is a value of its
    // own, no bound, and must not fall back to the 10GiB default.
    auto sized = ReadConfig(lookupIn({{"DRELK_LOG_LIMIT", "512KiB"}, {"DRELK_LOG_DIR_MAX", "0"}}));
    ASSERT_TRUE(sized.has_value());
    EXPECT_EQ(sized->logLimit, 512u << 10);
    EXPECT_EQ(sized->logDirMax, 0u);
}

// Sets many variables at once, each to something other than its default, so a setting that is read
// but not stored shows up. The access, notification and certificate paths name no real files: the
// reader only keeps them. The user "nobody", though, has to exist on the machine that runs the
// test.
TEST(ConfigTest, ValuesTaken) {
    // A real directory, because the reader refuses one that does not exist, as the
    // /no/such/recipes row shows.
    const platform::fixtures::TempDir recipes;  // only its owner may write it
    auto config = ReadConfig(lookupIn({{"PORT", "9000"},
                                       {"DRELK_LISTEN", "::1"},
                                       {"DRELK_TLS_CERT", "/c.pem"},
                                       {"DRELK_TLS_KEY", "/k.pem"},
                                       {"DRELK_TLS_CLIENT_CA", "/ca.pem"},
                                       {"TEMPORAL_ADDRESS", "127.0.0.1:7299"},
                                       {"TEMPORAL_NAMESPACE", "jobs"},
                                       {"TEMPORAL_API_KEY", "k"},
                                       {"DRELK_HEARTBEAT_TIMEOUT", "1m30s"},
                                       {"DRELK_RECIPE_TIMEOUT", "1.5s"},
                                       {"DRELK_RECIPE_DIRS", recipes.path().string()},
                                       {"DRELK_LIST_CONCURRENCY", "1024"},
                                       {"DRELK_ACCESS_FILE", "/a.toml"},
                                       {"DRELK_NOTIFY_FILE", "/n.toml"},
                                       {"DRELK_NOTIFY_BACKOFF", "200ms"},
                                       {"DRELK_NOTIFY_GIVE_UP", "2s"},
                                       {"METRICS_PORT", "0"},
                                       {"DRELK_METRICS_PER_JOB", "1"},
                                       {"DRELK_EXECUTOR_USER", "nobody"}}));
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->port, "9000");
    // Given bare, the address gains brackets, so that joined with the port it reads [::1]:9000;
    // without them the port could not be told from the address.
    EXPECT_EQ(config->listenHost, "[::1]");
    // Ends the test here when the files are missing, since the next lines dereference the
    // optional.
    ASSERT_TRUE(config->https.has_value());
    EXPECT_EQ(config->https->certChain, "/c.pem");
    EXPECT_EQ(config->https->key, "/k.pem");
    EXPECT_EQ(config->https->clientCa, "/ca.pem");
    EXPECT_EQ(config->temporalAddress, "127.0.0.1:7299");
    EXPECT_EQ(config->ns, "jobs");
    EXPECT_TRUE(config->temporalSecurity.tls);  // an API key alone turns TLS on, as the CLI does
    EXPECT_EQ(config->temporalSecurity.apiKey, "k");
    // The parts of a duration add up: 1m30s is 60 + 30 seconds.
    EXPECT_EQ(config->heartbeatTimeout, 90s);
    // A fraction is kept down to the field's milliseconds: 1.5s is 1500ms, not 1s.
    EXPECT_EQ(config->recipeTimeout, 1500ms);
    ASSERT_EQ(config->recipeDirs.dirs.size(), 1u);
    // The upper bound itself is taken; 1025 is refused above.
    EXPECT_EQ(config->listConcurrency, 1024u);
    EXPECT_EQ(config->accessFile, "/a.toml");
    EXPECT_EQ(config->notifyFile, "/n.toml");
    EXPECT_EQ(config->delivery.backoff, 200ms);
    ASSERT_TRUE(config->executorUser.has_value());
    // Only compared with root's 0, because the uid of "nobody" differs between systems.
    EXPECT_NE(config->executorUser->uid, 0u);
    EXPECT_EQ(config->delivery.giveUp, 2s);
    // "0" is a port that was set, kept as text; the empty string is what means no metrics
    // listener.
    EXPECT_EQ(config->metricsPort, "0");
    EXPECT_TRUE(config->metricsPerJob);
}

// DRELK_LISTEN's address forms, as the listener's "host:port" needs them.
TEST(ConfigTest, ListenAddressForms) {
    // IPv4 stays as given, bare IPv6 gains brackets, and IPv6 already in brackets is not wrapped
    // twice. "::", every IPv6 interface, becomes "[::]" and not the empty host that an unset
    // variable gives.
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"::1", "[::1]"}, {"[::1]", "[::1]"}, {"::", "[::]"}};
    for (const auto& [given, want] : cases) {
        auto config = ReadConfig(lookupIn({{"DRELK_LISTEN", given}}));
        ASSERT_TRUE(config.has_value()) << given << ": " << config.error().text();
        EXPECT_EQ(config->listenHost, want) << given;
    }
}

}  // namespace
}  // namespace drelk::config

namespace drelk::config {
namespace {

// Fills a Config by hand, without ReadConfig, since the warnings depend only on the paths and the
// modes of the files there. What decides is the read bit for others, the 4 in the last octal
// digit: 0644 has it and 0600 does not.
TEST(ConfigTest, SecretFilesEveryUserMayReadAreWarnedOf) {
    const platform::fixtures::TempDir dir;
    const std::string open = dir.WriteFile("access.toml", "", 0644);
    const std::string closed = dir.WriteFile("notify.toml", "", 0600);
    // Mode 0604 shuts the group out but lets everyone else read, so a check of the group's bits
    // alone would miss it.
    const std::string key = dir.WriteFile("key.pem", "", 0604);
    Config config;
    config.accessFile = open;
    config.notifyFile = closed;
    // The chain and the client CA stay empty: of the three TLS files only the key is secret.
    config.https = platform::http::TlsFiles{.certChain = "", .key = key, .clientCa = ""};
    // Compares the whole vector, so the order counts too: the access file's line before the key's,
    // and nothing for the 0600 file.
    EXPECT_EQ(LooseFileWarnings(config),
              (std::vector<std::string>{
                  "Warning: DRELK_ACCESS_FILE " + open +
                      " may be read by every user of this machine (mode 0644); keep it readable by the service's "
                      "user only (chmod 600)",
                  "Warning: DRELK_TLS_KEY " + key +
                      " may be read by every user of this machine (mode 0604); keep it readable by the service's "
                      "user only (chmod 600)"}));
    config.accessFile = dir.At("missing.toml");  // its reader says why
    // Without this the key's 0604 would still give its line. The 0600 notification file stays, so
    // the empty answer shows that a missing file adds none.
    config.https.reset();
    EXPECT_TRUE(LooseFileWarnings(config).empty());
}

}  // namespace
}  // namespace drelk::config
