#include "platform/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/ssl/context.hpp>

namespace platform::http {

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 suites with forward secrecy and an AEAD cipher (TLS 1.3 has only such).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3: AES-128 first, as the cheaper of the two with the same safety margin
// for a session's life (and its SHA-256 key schedule is cheaper than SHA-384's).
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key exchange groups, in our order of preference. Both are cheap for the
// server (OpenSSL 3.0 computes P-384 and P-521 with generic big-number code: a
// P-384 exchange cost about 1.5 ms of the 2.6 ms a handshake took, more than
// the RSA-2048 signature). A client whose first key share is another group
// (as one configured "P-384:P-521:P-256:X25519" sends) is asked by a
// HelloRetryRequest for one of these: a round trip more, on its side.
constexpr const char* kGroups = "X25519:P-256";
constexpr std::size_t kMaxFileBytes = 1 << 20;
// Sessions resumed with a client certificate must have been made with one
// from this server: OpenSSL refuses to resume without a context id.
constexpr unsigned char kSessionContext[] = "drelk-https";

// OpenSSL's queued errors as text (the last one is the most specific), then cleared.
std::string openSslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        const char* reason = ERR_reason_error_string(code);
        text = reason ? reason : buffer.data();
    }
    return text.empty() ? "unusable content" : text;
}

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return InvalidArgumentError(path + ": " + std::strerror(errno));
    std::string text;
    text.resize(kMaxFileBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return InvalidArgumentError(path + ": cannot be read");
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) return InvalidArgumentError(path + ": larger than 1 MiB");
    return text;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Bio memoryBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// A passphrase is never asked for: an encrypted key fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

// The certificate, then the chain that follows it in the same file.
Result<void> useChain(SSL_CTX* ctx, const std::string& path) {
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    ERR_clear_error();
    Bio bio = memoryBio(*text);
    std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr));
    if (!leaf) return InvalidArgumentError(path + ": no certificate: " + openSslErrors());
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return InvalidArgumentError(path + ": " + openSslErrors());
    SSL_CTX_clear_chain_certs(ctx);
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
            X509_free(next);
            return InvalidArgumentError(path + ": " + openSslErrors());
        }
    }
    // The end of the file reads as "no start line"; anything else is a fault.
    unsigned long last = ERR_peek_last_error();
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
        return InvalidArgumentError(path + ": " + openSslErrors());
    }
    ERR_clear_error();
    return {};
}

Result<void> useKey(SSL_CTX* ctx, const std::string& path) {
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    ERR_clear_error();
    Bio bio = memoryBio(*text);
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    OPENSSL_cleanse(text->data(), text->size());
    if (!key) return InvalidArgumentError(path + ": no usable private key (PEM, without a passphrase): " + openSslErrors());
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return InvalidArgumentError(path + ": the key does not match the certificate: " + openSslErrors());
    }
    return {};
}

// Trusts the CA certificates of `path` for client certificates, names them
// to clients in the handshake, and requires a client certificate.
Result<void> useClientCa(SSL_CTX* ctx, const std::string& path) {
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    ERR_clear_error();
    Bio bio = memoryBio(*text);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int count = 0;
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
        std::unique_ptr<X509, X509Free> owned(ca);
        X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca));
        if (name && sk_X509_NAME_push(names, name) == 0) {
            X509_NAME_free(name);
            name = nullptr;
        }
        if (!name || X509_STORE_add_cert(store, ca) != 1) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            return InvalidArgumentError(path + ": " + openSslErrors());
        }
        ++count;
    }
    if (count == 0) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return InvalidArgumentError(path + ": no certificate: " + openSslErrors());
    }
    ERR_clear_error();
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return {};
}

Result<std::shared_ptr<ssl::context>> makeContext(const TlsFiles& files) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
        SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
        SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1) {
        return InvalidArgumentError("TLS: cannot set up OpenSSL: " + openSslErrors());
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // Resumption by session tickets only (stateless, their keys new with each
    // context): a server-side cache costs a lock and an insertion per
    // handshake, and a walk of the whole cache every 255.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 1);
    if (auto used = useChain(ctx, files.certChain); !used) return std::unexpected(used.error());
    if (auto used = useKey(ctx, files.key); !used) return std::unexpected(used.error());
    if (!files.clientCa.empty()) {
        if (auto used = useClientCa(ctx, files.clientCa); !used) return std::unexpected(used.error());
    }
    return context;
}

}  // namespace

TlsCredentials::TlsCredentials(TlsFiles files)
    : Reloadable("TLS certificate", files.certChain,
                 [files](const std::string&) { return makeContext(files); }),
      files_(std::move(files)) {}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::Load(TlsFiles files) {
    auto credentials = std::make_shared<TlsCredentials>(std::move(files));
    if (auto loaded = credentials->Reload(); !loaded) return std::unexpected(loaded.error());
    return credentials;
}

namespace detail {

std::optional<std::string> VerifiedClientCN(SSL* ssl) {
    if (SSL_get_verify_result(ssl) != X509_V_OK) return std::nullopt;
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (!peer) return std::nullopt;
    X509_NAME* subject = X509_get_subject_name(peer);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) return std::nullopt;
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length < 0) return std::nullopt;
    std::string cn(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    if (cn.empty() || cn.find('\0') != std::string::npos) return std::nullopt;
    return cn;
}

}  // namespace detail

}  // namespace platform::http
