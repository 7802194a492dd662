#include "platform/temporal/client/connection_security.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace platform::temporal {
namespace {

// A self-signed P-256 certificate, its key, and a key of another pair.
constexpr const char* kCert = R"(-----BEGIN CERTIFICATE-----
MIIBgTCCASegAwIBAgIUPYj3n3oIQQiim1sZ01JO5hAwwwowCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKZHJlbGstdGVzdDAgFw0yNjEyMTcwNTEyMDNaGA8yMTI2MTEy
MzA1MTIwM1owFTETMBEGA1UEAwwKZHJlbGstdGVzdDBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABFG7JlWl4NDC0r/p4y0H/5YCf2GMgEEEliES2PmGeEMFA1Moe1KG
LTwmRrS/QCXwtPZfYfnjwGsxHahv/xhnWCKjUzBRMB0GA1UdDgQWBBQPmYA3abo0
g9pHsBSNDAbreHCbVDAfBgNVHSMEGDAWgBQPmYA3abo0g9pHsBSNDAbreHCbVDAP
BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQChxgHQfpHJOR3QEgMo
QGvdR13YqE1MyM2YvJivqQMrEAIgGzRa+gfWVj/qXmDrZ3ypIGXyszcKFeWx1vze
qOW6NaI=
-----END CERTIFICATE-----
)";
constexpr const char* kKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgtSp/nhaSXBo0oOvr
1L+lmo75DdRNn28TWqdTima3tQuhRANCAARRuyZVpeDQwtK/6eMtB/+WAn9hjIBB
BJYhEtj5hnhDBQNTKHtShi08Jka0v0Al8LT2X2H548BrMR2ob/8YZ1gi
-----END PRIVATE KEY-----
)";
constexpr const char* kOtherKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQge8eAYKW1y0YvmM6z
x0WfeiO/4ol3R/o+o56Q2LVRpCuhRANCAAReA12MZAqpCVJVkRzhgdQcr6bSJ/WR
U1SUNdmhQflF1vswro0Q8Pa6Zbf5Y0A6pyJQNO7tukyVgfcmvHe6SQmN
-----END PRIVATE KEY-----
)";
constexpr const char* kSecret = "s3cret-api-key";

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
}

struct SettingsCase {
    const char* name;
    Env env;
    bool tls;
    const char* errorNames = nullptr;  // the setting an error must name; null: no error
};

TEST(ReadSecuritySettings, DecidesTlsAsTheCliDoesAndNamesTheSettingAtFault) {
    const SettingsCase cases[] = {
        {"nothing set", {}, false},
        {"empty values count as unset", {{"TEMPORAL_TLS", ""}, {"TEMPORAL_API_KEY", ""}}, false},
        {"TLS asked for", {{"TEMPORAL_TLS", "true"}}, true},
        {"Go's boolean words", {{"TEMPORAL_TLS", "1"}}, true},
        {"an API key switches TLS on", {{"TEMPORAL_API_KEY", kSecret}}, true},
        {"a CA switches TLS on", {{"TEMPORAL_TLS_SERVER_CA_CERT_PATH", "/ca.pem"}}, true},
        {"a server name switches TLS on", {{"TEMPORAL_TLS_SERVER_NAME", "temporal.internal"}}, true},
        {"no host verification switches TLS on", {{"TEMPORAL_TLS_DISABLE_HOST_VERIFICATION", "True"}}, true},
        {"a client pair switches TLS on",
         {{"TEMPORAL_TLS_CLIENT_CERT_PATH", "/c.pem"}, {"TEMPORAL_TLS_CLIENT_KEY_PATH", "/k.pem"}}, true},
        {"explicitly off wins over an API key", {{"TEMPORAL_TLS", "false"}, {"TEMPORAL_API_KEY", kSecret}}, false},
        {"a malformed TEMPORAL_TLS", {{"TEMPORAL_TLS", "yes"}}, false, "TEMPORAL_TLS:"},
        {"a malformed host verification flag",
         {{"TEMPORAL_TLS_DISABLE_HOST_VERIFICATION", "on"}},
         false,
         "TEMPORAL_TLS_DISABLE_HOST_VERIFICATION"},
        {"a certificate without its key", {{"TEMPORAL_TLS_CLIENT_CERT_PATH", "/c.pem"}}, false,
         "TEMPORAL_TLS_CLIENT_KEY_PATH"},
        {"a key without its certificate", {{"TEMPORAL_TLS_CLIENT_KEY_PATH", "/k.pem"}}, false,
         "TEMPORAL_TLS_CLIENT_CERT_PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = ReadSecuritySettings(lookupIn(c.env));
        if (c.errorNames) {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().text().rfind(c.errorNames, 0), 0u) << s.error().text();
            continue;
        }
        ASSERT_TRUE(s.has_value()) << s.error().text();
        EXPECT_EQ(s->tls, c.tls);
    }
}

// Files written into the one temporary directory of the tests.
class TempFiles {
public:
    std::string write(const std::string& name, const std::string& content) const {
        return dir_.WriteFile(name, content, 0600);
    }
    std::string missing(const std::string& name) const { return dir_.At(name); }

private:
    platform::fixtures::TempDir dir_;
};

TEST(MakeConnectionSecurity, PlainWhenTlsIsOffAndTheKeyStillTravels) {
    auto none = MakeConnectionSecurity(SecuritySettings{});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->Secure());
    EXPECT_TRUE(none->metadata.empty());
    EXPECT_TRUE(none->description.empty());

    SecuritySettings keyOnlySettings;
    keyOnlySettings.apiKey = kSecret;
    auto keyOnly = MakeConnectionSecurity(keyOnlySettings);
    ASSERT_TRUE(keyOnly.has_value());
    EXPECT_FALSE(keyOnly->Secure());
    ASSERT_EQ(keyOnly->metadata.size(), 1u);
    EXPECT_EQ(keyOnly->metadata[0].first, "authorization");
    EXPECT_EQ(keyOnly->metadata[0].second, std::string("Bearer ") + kSecret);
}

TEST(MakeConnectionSecurity, GoodFilesMakeCredentialsAndTheDescriptionKeepsTheKeySecret) {
    TempFiles files;
    for (bool disableHostVerification : {false, true}) {
        SCOPED_TRACE(disableHostVerification);
        SecuritySettings s{.tls = true,
                           .clientCertPath = files.write("client.pem", kCert),
                           .clientKeyPath = files.write("client.key", kKey),
                           .serverCaCertPath = files.write("ca.pem", std::string(kCert) + kCert),
                           .serverName = "temporal.internal",
                           .disableHostVerification = disableHostVerification,
                           .apiKey = kSecret};
        auto sec = MakeConnectionSecurity(s);
        ASSERT_TRUE(sec.has_value()) << sec.error().text();
        EXPECT_TRUE(sec->Secure());
        EXPECT_EQ(sec->serverName, "temporal.internal");
        EXPECT_NE(sec->description.find(s.clientCertPath), std::string::npos) << sec->description;
        EXPECT_NE(sec->description.find("API key"), std::string::npos);
        EXPECT_EQ(sec->description.find(kSecret), std::string::npos);

        ConnectOptions options;
        sec->ApplyTo(options);
        EXPECT_EQ(options.credentials, sec->credentials);
        EXPECT_EQ(options.tlsServerName, "temporal.internal");
        EXPECT_EQ(options.metadata, sec->metadata);
    }
    // TLS with the system's roots and no client certificate.
    SecuritySettings systemRoots;
    systemRoots.tls = true;
    auto system = MakeConnectionSecurity(systemRoots);
    ASSERT_TRUE(system.has_value());
    EXPECT_TRUE(system->Secure());
}

struct FileCase {
    const char* name;
    std::string ca, cert, key;  // contents; "-" for a file that does not exist
    const char* errorNames;
    const char* errorSays;
};

TEST(MakeConnectionSecurity, BadFilesFailNamingTheSetting) {
    const std::string garbage = "not a pem file\n";
    const FileCase cases[] = {
        {"missing CA file", "-", "", "", "TEMPORAL_TLS_SERVER_CA_CERT_PATH", "cannot read"},
        {"CA file without a certificate", garbage, "", "", "TEMPORAL_TLS_SERVER_CA_CERT_PATH", "no PEM certificate"},
        {"CA file holding a key", kKey, "", "", "TEMPORAL_TLS_SERVER_CA_CERT_PATH", "no PEM certificate"},
        {"a damaged second CA certificate", std::string(kCert) + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "", "", "TEMPORAL_TLS_SERVER_CA_CERT_PATH", "malformed"},
        {"missing client certificate", "", "-", kKey, "TEMPORAL_TLS_CLIENT_CERT_PATH", "cannot read"},
        {"client certificate not PEM", "", garbage, kKey, "TEMPORAL_TLS_CLIENT_CERT_PATH", "no PEM certificate"},
        {"missing key", "", kCert, "-", "TEMPORAL_TLS_CLIENT_KEY_PATH", "cannot read"},
        {"key file holding a certificate", "", kCert, kCert, "TEMPORAL_TLS_CLIENT_KEY_PATH", "no unencrypted PEM private key"},
        {"the key of another certificate", "", kCert, kOtherKey, "TEMPORAL_TLS_CLIENT_KEY_PATH", "does not belong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFiles files;
        auto place = [&](const char* file, const std::string& content) -> std::string {
            if (content.empty()) return "";
            return content == "-" ? files.missing(file) : files.write(file, content);
        };
        SecuritySettings s;
        s.tls = true;
        s.clientCertPath = place("client.pem", c.cert);
        s.clientKeyPath = place("client.key", c.key);
        s.serverCaCertPath = place("ca.pem", c.ca);
        s.apiKey = kSecret;
        auto sec = MakeConnectionSecurity(s);
        ASSERT_FALSE(sec.has_value());
        const std::string& text = sec.error().text();
        EXPECT_EQ(text.rfind(c.errorNames, 0), 0u) << text;
        EXPECT_NE(text.find(c.errorSays), std::string::npos) << text;
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace platform::temporal
