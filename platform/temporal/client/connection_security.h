// Connection security for the Temporal client, from the Temporal CLI's own
// settings, so that a user's existing Temporal environment works unchanged:
//
//   TEMPORAL_TLS                            "true"/"false" (Go's boolean words); when
//                                           unset, TLS is on as soon as any setting
//                                           below is given
//   TEMPORAL_TLS_CLIENT_CERT_PATH           client certificate (PEM) for mutual TLS
//   TEMPORAL_TLS_CLIENT_KEY_PATH            its private key (PEM, unencrypted)
//   TEMPORAL_TLS_SERVER_CA_CERT_PATH        CA certificates (PEM) that the server's
//                                           certificate must chain to; unset: the
//                                           system's roots
//   TEMPORAL_TLS_SERVER_NAME                the name the server's certificate must carry
//                                           (and the TLS server name sent)
//   TEMPORAL_TLS_DISABLE_HOST_VERIFICATION  accept a server certificate that chains to
//                                           the CA whatever name it carries
//   TEMPORAL_API_KEY                        sent as "authorization: Bearer <key>" on
//                                           every call
//
//   auto settings = ReadSecuritySettings(lookup);       // syntax only, from the caller's settings
//   auto security = MakeConnectionSecurity(*settings);           // reads the files
//   ConnectOptions options{...};
//   security->ApplyTo(options);
//
// Every failure names the setting at fault. Files are read and checked once,
// here, so that a missing, unreadable or malformed certificate or key, or a key
// that does not belong to the certificate, stops the start with a clear error
// instead of failing every handshake later. The API key is a secret: it is
// kept only in the call metadata and never appears in an error or in
// `Describe`.
//
// Thread safety: read the settings on one thread at start; a made
// ConnectionSecurity is immutable and may be shared by any threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"

namespace platform::temporal {

// The settings as given; nothing is read from disk yet.
struct SecuritySettings {
    bool tls = false;
    std::string clientCertPath;
    std::string clientKeyPath;
    std::string serverCaCertPath;
    std::string serverName;
    bool disableHostVerification = false;
    std::string apiKey;
};

// The value of a setting by its name (the environment variable's); nullopt
// when unset or empty. The caller decides where settings come from.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Fails on a malformed boolean, or on a client certificate without its key
// (or the reverse).
[[nodiscard]] Result<SecuritySettings> ReadSecuritySettings(const EnvLookup& lookup);

// What the client needs for one connection. Default-constructed: a plain
// connection, no extra metadata.
struct ConnectionSecurity {
    std::shared_ptr<grpc::ChannelCredentials> credentials;  // null: plain
    std::string serverName;                                 // empty: the address's host
    std::vector<std::pair<std::string, std::string>> metadata;
    // For the process log: what is on, with the file paths; never the key.
    std::string description;

    bool Secure() const { return credentials != nullptr; }
    void ApplyTo(ConnectOptions& options) const;
};

// Reads and checks the files; with TLS off, a plain connection (an API key is
// still sent).
[[nodiscard]] Result<ConnectionSecurity> MakeConnectionSecurity(const SecuritySettings& settings);

}  // namespace platform::temporal
