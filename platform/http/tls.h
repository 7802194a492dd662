// HTTPS for the server: the TLS settings in force (certificate chain, key,
// and optionally the CA that client certificates must be signed by), loaded
// with OpenSSL through Asio's SSL context and swapped whole on reload.
//
//   auto tls = TlsCredentials::Load({.certChain = "/etc/x/cert.pem", .key = "/etc/x/key.pem"});
//   if (!tls) ... tls.error().text() names the file and what is wrong with it
//   ServerOptions options; options.tls = *tls;
//   ... on SIGHUP: if (auto r = (*tls)->Reload(); !r) log why; the old ones stay in force
//
// Protocol versions TLS 1.2 and 1.3 only; TLS 1.2 with forward-secret AEAD
// cipher suites only (ECDHE with AES-GCM or ChaCha20-Poly1305). With a client
// CA, the handshake requires a client certificate that chains to it; the
// server hands the verified certificate's subject CN to each request
// (`Request::ClientCertCN`). A key file protected by a passphrase is refused
// (nobody is there to type it). No text made here holds key material.
//
// Threads: `Current` from any thread (each new connection takes the context
// in force and keeps it for its life); `Reload` from one thread at a time.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/reloadable.h"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace platform::http {

struct TlsFiles {
    std::string certChain;  // PEM: the server's certificate, then its intermediates
    std::string key;        // PEM: the certificate's private key
    std::string clientCa;   // PEM: CA certificates for client certificates; empty: none asked
};

// The context new connections are made with (`Current`), as a reloadable
// value (platform/base/reloadable.h) named "TLS certificate" after its
// certificate file: `Reload` reads the same files again; on success new
// connections use them (open ones keep theirs), on failure the ones in force
// stay and the error says why.
class TlsCredentials : public Reloadable<boost::asio::ssl::context> {
public:
    // Reads and checks the files (the key must match the certificate).
    [[nodiscard]] static Result<std::shared_ptr<TlsCredentials>> Load(TlsFiles files);

    [[nodiscard]] const TlsFiles& Files() const { return files_; }
    [[nodiscard]] bool RequiresClientCert() const { return !files_.clientCa.empty(); }

    explicit TlsCredentials(TlsFiles files);

private:
    const TlsFiles files_;
};

namespace detail {
// The subject CN of the client certificate that `ssl`'s handshake verified;
// nullopt when there is none, or its subject has no CN, more than one, or one
// that is not text (UTF-8 without NUL).
std::optional<std::string> VerifiedClientCN(ssl_st* ssl);
}  // namespace detail

}  // namespace platform::http
