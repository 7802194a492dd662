/*
 * Turns named settings into what a client needs to open its connection: channel credentials, a
 * server name, call metadata and a line for the log. The work has two steps: the first reads the
 * strings and booleans and checks that they fit together, without touching the disk; the second
 * loads the PEM files, parses them with OpenSSL and builds gRPC credentials. The parsed
 * certificates and keys serve only as checks, since gRPC is handed the original PEM text. Failures
 * that come from a setting or its file carry that setting's name. The OpenSSL helpers share the
 * thread's error queue, so each leaves it empty for the next.
 */
#include "platform/temporal/client/connection_security.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace platform::temporal {

namespace {

// Each name serves both for the lookup and as the prefix of an error, so a message always shows
// the variable that the user has to change.
constexpr const char* kTls = "TEMPORAL_TLS";
constexpr const char* kClientCert = "TEMPORAL_TLS_CLIENT_CERT_PATH";
constexpr const char* kClientKey = "TEMPORAL_TLS_CLIENT_KEY_PATH";
constexpr const char* kServerCa = "TEMPORAL_TLS_SERVER_CA_CERT_PATH";
constexpr const char* kServerName = "TEMPORAL_TLS_SERVER_NAME";
constexpr const char* kDisableHostVerification = "TEMPORAL_TLS_DISABLE_HOST_VERIFICATION";
constexpr const char* kApiKey = "TEMPORAL_API_KEY";

// A PEM file of ours is a few KiB; a CA bundle a few hundred.
constexpr std::size_t kMaxPemBytes = 4 * 1024 * 1024;

Error settingError(const char* name, std::string_view what) {
    return Error(fmt::format("{}: {}", name, what), StatusCode::kInvalidArgument);
}

// Go's strconv.ParseBool, which the CLI uses for these settings.
std::optional<bool> parseBool(std::string_view s) {
    // Only these exact spellings count: "True" is accepted, but "tRUE" or "yes" falls through to
    // nullopt, which readBool reports as an error.
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (s == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (s == f) return false;
    }
    return std::nullopt;
}

// The setting, or `absent` when it is not set; a failure when it is set but
// not a boolean.
Result<bool> readBool(const EnvLookup& lookup, const char* name, bool absent) {
    auto v = lookup(name);
    if (!v) return absent;
    auto b = parseBool(*v);
    if (!b) return fail(settingError(name, fmt::format("not a boolean: \"{}\" (use true or false)", *v)));
    return *b;
}

// The setting is passed only to be named in errors. The size cap also keeps the length well within
// the int that memoryBio has to pass to OpenSSL.
Result<std::string> readFile(const char* setting, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(settingError(setting, fmt::format("cannot read {}: {}", path, std::strerror(errno))));
    std::string data;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(settingError(setting, fmt::format("cannot read {}: {}", path, std::strerror(errno))));
    if (data.size() > kMaxPemBytes) return fail(settingError(setting, fmt::format("{} is larger than 4 MiB", path)));
    return data;
}

// The first reason OpenSSL gave, or a fallback; clears OpenSSL's error queue.
std::string opensslReason(std::string_view fallback) {
    // Peeking reads the newest entry and leaves it queued, so the whole queue is cleared
    // afterwards; otherwise a stale entry could be taken for the outcome of a later parse.
    unsigned long code = ERR_peek_last_error();
    std::string reason = code != 0 && ERR_reason_error_string(code) ? ERR_reason_error_string(code) : std::string(fallback);
    ERR_clear_error();
    return reason;
}

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads straight from the string's buffer without copying it, so the string must outlive
// the BIO and stay unchanged meanwhile.
std::unique_ptr<BIO, BioFree> memoryBio(const std::string& data) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The first certificate of a PEM text, and how many there are.
Result<X509Ptr> firstCertificate(const char* setting, const std::string& path, const std::string& pem) {
    auto bio = memoryBio(pem);
    X509Ptr first(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!first) {
        return fail(settingError(setting, fmt::format("{} holds no PEM certificate ({})", path,
                                                      opensslReason("no certificate found"))));
    }
    // Every further block must be a certificate too.
    while (X509Ptr next{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    }
    // The reader returns null both at the end of the text and at a broken block, and only the
    // queued error tells them apart. For a file of two certificates, the third read queues
    // PEM_R_NO_START_LINE, the normal end; another error means that a block was found but could
    // not be read.
    unsigned long err = ERR_peek_last_error();
    if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
        return fail(settingError(setting, fmt::format("{} holds a malformed certificate ({})", path,
                                                      opensslReason("malformed certificate"))));
    }
    ERR_clear_error();
    return first;
}

// Takes no setting name because only the client key is read this way. The parsed key is used to
// check that it matches the certificate.
Result<KeyPtr> privateKey(const std::string& path, const std::string& pem) {
    auto bio = memoryBio(pem);
    // A null passphrase callback makes an encrypted key fail here, not prompt.
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key) {
        return fail(settingError(kClientKey, fmt::format("{} holds no unencrypted PEM private key ({})", path,
                                                         opensslReason("no key found"))));
    }
    ERR_clear_error();
    return key;
}

// An empty certificate and key mean that the client presents no certificate of its own;
// ReadSecuritySettings lets through both paths or neither.
std::shared_ptr<grpc::ChannelCredentials> sslCredentials(const std::string& ca, const std::string& cert,
                                                         const std::string& key) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = ca;  // empty: gRPC's default roots
    o.pem_private_key = key;
    o.pem_cert_chain = cert;
    return grpc::SslCredentials(o);
}

// The chain is still verified against the CA (or the system's roots); only
// the check of the name the certificate carries is left out.
std::shared_ptr<grpc::ChannelCredentials> credentialsWithoutHostCheck(const std::string& ca, const std::string& cert,
                                                                      const std::string& key) {
    namespace ex = grpc::experimental;
    ex::TlsChannelCredentialsOptions o;
    std::vector<ex::IdentityKeyCertPair> identity;
    if (!cert.empty()) identity.push_back({.private_key = key, .certificate_chain = cert});
    // A provider is set only when there is something to provide, and only the parts it holds are
    // watched. With no CA given, the roots are not watched and gRPC falls back on its defaults.
    if (!ca.empty() || !identity.empty()) {
        o.set_certificate_provider(std::make_shared<ex::StaticDataCertificateProvider>(ca, identity));
        if (!ca.empty()) o.watch_root_certs();
        if (!identity.empty()) o.watch_identity_key_cert_pairs();
    }
    // These three lines belong together: the first keeps the chain check on, the second replaces
    // the default verifier, which compares host names, and the third drops the same comparison for
    // each call.
    o.set_verify_server_certs(true);
    o.set_certificate_verifier(std::make_shared<ex::NoOpCertificateVerifier>());
    o.set_check_call_host(false);
    return ex::TlsCredentials(o);
}

// The API key appears only as the words "API key". A CA at /ca.pem and a key, for example, give
// "TLS, server CA /ca.pem, API key".
std::string describe(const SecuritySettings& s) {
    std::string d = "TLS";
    if (!s.clientCertPath.empty()) d += fmt::format(", client certificate {}", s.clientCertPath);
    d += s.serverCaCertPath.empty() ? std::string(", the system's CA certificates")
                                    : fmt::format(", server CA {}", s.serverCaCertPath);
    if (!s.serverName.empty()) d += fmt::format(", server name {}", s.serverName);
    if (s.disableHostVerification) d += ", host name not verified";
    if (!s.apiKey.empty()) d += ", API key";
    return d;
}

}  // namespace

Result<SecuritySettings> ReadSecuritySettings(const EnvLookup& lookup) {
    SecuritySettings s;
    // From here on an unset setting is an empty string, which is what the later checks test for.
    s.clientCertPath = lookup(kClientCert).value_or("");
    s.clientKeyPath = lookup(kClientKey).value_or("");
    s.serverCaCertPath = lookup(kServerCa).value_or("");
    s.serverName = lookup(kServerName).value_or("");
    s.apiKey = lookup(kApiKey).value_or("");
    // Read before TEMPORAL_TLS because it is one of the settings that can imply TLS.
    auto disable = readBool(lookup, kDisableHostVerification, false);
    if (!disable) return fail(disable.error());
    s.disableHostVerification = *disable;
    // As the CLI does: any other setting switches TLS on unless it is explicitly off.
    const bool implied = !s.clientCertPath.empty() || !s.clientKeyPath.empty() || !s.serverCaCertPath.empty() ||
                         !s.serverName.empty() || s.disableHostVerification || !s.apiKey.empty();
    // The implied value counts only when TEMPORAL_TLS is unset: an API key alone gives true, but
    // with TEMPORAL_TLS=false the result is false.
    auto tls = readBool(lookup, kTls, implied);
    if (!tls) return fail(tls.error());
    s.tls = *tls;

    // Half a pair is refused even with TLS off, and the error names the missing half.
    if (!s.clientCertPath.empty() && s.clientKeyPath.empty()) {
        return fail(settingError(kClientKey, fmt::format("not set, but {} is", kClientCert)));
    }
    if (s.clientCertPath.empty() && !s.clientKeyPath.empty()) {
        return fail(settingError(kClientCert, fmt::format("not set, but {} is", kClientKey)));
    }
    return s;
}

Result<ConnectionSecurity> MakeConnectionSecurity(const SecuritySettings& s) {
    ConnectionSecurity out;
    if (!s.apiKey.empty()) out.metadata.emplace_back("authorization", "Bearer " + s.apiKey);
    // Returns before any file is read, so a wrong path does no harm while TLS is off. The
    // credentials stay null, which means a plain connection.
    if (!s.tls) {
        if (!s.apiKey.empty()) out.description = "plain connection (TEMPORAL_TLS is off), API key";
        return out;
    }

    std::string ca, cert, key;
    if (!s.serverCaCertPath.empty()) {
        auto data = readFile(kServerCa, s.serverCaCertPath);
        if (!data) return fail(data.error());
        // The parsed certificate is dropped; the full text is kept, so a bundle of several CAs
        // reaches gRPC whole.
        if (auto first = firstCertificate(kServerCa, s.serverCaCertPath, *data); !first) return fail(first.error());
        ca = std::move(*data);
    }
    if (!s.clientCertPath.empty()) {
        auto certData = readFile(kClientCert, s.clientCertPath);
        if (!certData) return fail(certData.error());
        auto leaf = firstCertificate(kClientCert, s.clientCertPath, *certData);
        if (!leaf) return fail(leaf.error());
        auto keyData = readFile(kClientKey, s.clientKeyPath);
        if (!keyData) return fail(keyData.error());
        auto pkey = privateKey(s.clientKeyPath, *keyData);
        if (!pkey) return fail(pkey.error());
        // Compares the key with the first certificate in the file, so the client's own certificate
        // must come before any intermediates.
        if (X509_check_private_key(leaf->get(), pkey->get()) != 1) {
            ERR_clear_error();
            return fail(settingError(kClientKey, fmt::format("the key in {} does not belong to the certificate in {}",
                                                             s.clientKeyPath, s.clientCertPath)));
        }
        cert = std::move(*certData);
        key = std::move(*keyData);
    }

    out.credentials = s.disableHostVerification ? credentialsWithoutHostCheck(ca, cert, key)
                                                : sslCredentials(ca, cert, key);
    // Null credentials would read as a plain connection, so this must be an error and not a quiet
    // loss of TLS.
    if (!out.credentials) return InvalidArgumentError("failed to make TLS credentials");
    out.serverName = s.serverName;
    out.description = describe(s);
    return out;
}

// Assigns and does not merge: metadata already in the options is replaced, so add any extra
// entries after this call.
void ConnectionSecurity::ApplyTo(ConnectOptions& options) const {
    options.credentials = credentials;
    options.tlsServerName = serverName;
    options.metadata = metadata;
}

}  // namespace platform::temporal
