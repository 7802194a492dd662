// HTTPS: the credentials' files and their reload, and the server's bounds and
// client certificates over real TLS connections on loopback. Certificates are
// made here (self-signed P-256) with OpenSSL.
#include "platform/http/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/mux.h"
#include "platform/http/server.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using Tcp = boost::asio::ip::tcp;
using Response = bhttp::response<bhttp::string_body>;

// A key and a self-signed certificate with subject CN `cn`, as PEM files in `dir`.
struct Made {
    // Paths of the two PEM files, not their contents: TlsFiles and the client's context both load
    // from disk.
    std::string cert, key;
};
// The certificate is its own issuer, so one file can serve as the server's chain, as what a client
// trusts, and as the client CA. The files are named after `cn`: "ops" gives ops.pem and ops.key,
// so two calls with the same name in one directory overwrite each other.
Made makeCertificate(const std::filesystem::path& dir, const std::string& cn) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(x.get(), 2);
    // The mask keeps 24 bits of the hash, so the serial is never negative and fits a long on any
    // platform.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(std::hash<std::string>{}(cn) & 0xffffff));
    // Starts a minute in the past, so that a handshake right after this cannot find the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // Issuer equal to subject, and the signature below made with the certificate's own key, make
    // it self-signed. Signing has to come last, as it covers the fields set before it.
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), key.get());
    X509_sign(x.get(), key.get(), EVP_sha256());
    Made made{(dir / (cn + ".pem")).string(), (dir / (cn + ".key")).string()};
    FILE* f = std::fopen(made.cert.c_str(), "w");
    PEM_write_X509(f, x.get());
    std::fclose(f);
    f = std::fopen(made.key.c_str(), "w");
    // No cipher and no passphrase: the key is written unencrypted, since TlsCredentials refuses
    // one it would need a passphrase for.
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return made;
}

// Gives each test three unrelated identities: `server_` is what the server presents, `ops_` acts
// as a client certificate and as its CA, and `other_` is the one that must not match or be
// trusted. A test that needs a running server calls Start once, then connects to `server->Port()`.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("tls_test." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        server_ = makeCertificate(dir_, "localhost");
        other_ = makeCertificate(dir_, "other");
        ops_ = makeCertificate(dir_, "ops");
    }
    void TearDown() override {
        // `server` is null in a test that never called Start.
        if (server) (void)server->Shutdown(std::chrono::steady_clock::now() + 5s);
        server.reset();
        std::filesystem::remove_all(dir_);
    }

    // Returns void because gtest's ASSERT macros leave the function with a plain return.
    void Start(TlsFiles files, ServerOptions options = {}) {
        auto tls = TlsCredentials::Load(std::move(files));
        ASSERT_TRUE(tls) << tls.error().text();
        options.tls = *tls;
        Mux mux;
        // "-" stands for no client certificate name, so that a test can tell it from a CN in the
        // body.
        mux.Handle("/who", [](const Request& r, ResponseWriter& w) { w.Write(r.ClientCertCN().value_or("-")); });
        // Streams three events, queued before the handler returns, then ends.
        mux.Handle("/events", [ended = ended_](const Request&, ResponseWriter& w) {
            // The callback holds its own reference to the promise, whichever of fixture and stream
            // goes first. A promise takes one value, so a test may request /events once.
            auto stream = StartEventStream(w, [ended](ResponseStream::End end) { ended->set_value(end); });
            for (const char* line : {"one", "two", "three"}) (void)stream->Send(SseEvent(line));
            stream->Finish();
        });
        server = std::make_unique<Server>("127.0.0.1:", std::move(mux), Server::Diagnostic{}, options);
        ASSERT_TRUE(server->Listen());
        ASSERT_TRUE(server->Start());
    }

    std::filesystem::path dir_;
    Made server_, other_, ops_;
    std::shared_ptr<std::promise<ResponseStream::End>> ended_ = std::make_shared<std::promise<ResponseStream::End>>();
    std::unique_ptr<Server> server;
};

// One TLS connection (or a plain TCP one that never starts TLS).
class Client {
public:
    // Only connects; TLS starts with Handshake. A failed connect is not reported here but shows as
    // a failed Handshake.
    Client(std::uint16_t port, const std::string& trusted, const Made* cert = nullptr, const char* groups = nullptr)
        : context_(makeContext(trusted, cert, groups)), stream_(io_, context_) {
        boost::system::error_code ec;
        stream_.next_layer().connect(Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    bool Handshake() {
        boost::system::error_code ec;
        stream_.handshake(ssl::stream_base::client, ec);
        return !ec;
    }
    // The read alone decides the result: it overwrites the error of the write. Bytes read past
    // this answer stay in `buffer_` for the next call on the same connection.
    std::optional<Response> Exchange(std::string_view bytes) {
        boost::system::error_code ec;
        boost::asio::write(stream_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
        Response response;
        bhttp::read(stream_, buffer_, response, ec);
        if (ec) return std::nullopt;
        return response;
    }
    // The server closed the connection: over TLS, or on the bare socket before any handshake.
    // The key exchange group of the handshake (an OpenSSL NID).
    int Group() { return SSL_get_negotiated_group(stream_.native_handle()); }
    // `tls` picks the layer to read from: the encrypted stream after a handshake, or the bare
    // socket when none was made. A byte that arrives instead of the end gives false. Over TLS, eof
    // means the server sent its closing alert, and stream_truncated that the TCP connection ended
    // without one.
    bool ClosedByServer(bool tls) {
        char byte;
        boost::system::error_code ec;
        if (tls) {
            stream_.read_some(boost::asio::buffer(&byte, 1), ec);
            return ec == ssl::error::stream_truncated || ec == boost::asio::error::eof;
        }
        stream_.next_layer().read_some(boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

private:
    // Complete before the stream is made: OpenSSL copies it then.
    static ssl::context makeContext(const std::string& trusted, const Made* cert, const char* groups) {
        ssl::context context(ssl::context::tls_client);
        // Null leaves OpenSSL's default groups.
        if (groups != nullptr) SSL_CTX_set1_groups_list(context.native_handle(), groups);
        context.load_verify_file(trusted);
        context.set_verify_mode(ssl::verify_peer);
        if (cert) {
            context.use_certificate_file(cert->cert, ssl::context::pem);
            context.use_private_key_file(cert->key, ssl::context::pem);
        }
        return context;
    }

    // Declaration order matters: `stream_` is built from `io_` and `context_`, and is destroyed
    // before them.
    boost::asio::io_context io_;
    ssl::context context_;
    ssl::stream<Tcp::socket> stream_;
    boost::beast::flat_buffer buffer_;
};

constexpr std::string_view kWho = "GET /who HTTP/1.1\r\nHost: t\r\n\r\n";

// The server's groups decide, whatever the client's first key share: one
// that costs the server little (a P-384 share is answered with a retry).
TEST_F(TlsTest, KeyExchangeUsesTheServersCheapGroups) {
    Start({.certChain = server_.cert, .key = server_.key, .clientCa = ""});
    struct Case {
        const char* clientGroups;
        int want;  // 0: no handshake
    } cases[] = {
        {"X25519", NID_X25519},
        {"P-384:P-521:P-256:X25519", NID_X25519},
        {"P-384:P-256", NID_X9_62_prime256v1},
        {"P-384", 0},
    };
    // In the second case the client lists P-256 before X25519, yet X25519 is wanted because the
    // server puts it first. In the third, P-256 is the one group both sides have; in the last
    // there is none, so the handshake must fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientGroups);
        Client client(server->Port(), server_.cert, nullptr, c.clientGroups);
        ASSERT_EQ(client.Handshake(), c.want != 0);
        if (c.want != 0) EXPECT_EQ(client.Group(), c.want);
    }
}

TEST_F(TlsTest, UnusableFilesAreRefusedNamingTheFileAndAReloadKeepsTheOnesInForce) {
    const std::string missing = (dir_ / "missing.pem").string();
    struct Case {
        TlsFiles files;
        std::string want;
    };
    // Each case fails at a different step of loading: opening the file, matching key to
    // certificate, finding a certificate, finding a key, and finding a CA certificate. `want` is
    // only the start of the message, as OpenSSL's own reason can follow it.
    for (const Case& c : {
             Case{{missing, server_.key, ""}, missing + ": No such file or directory"},
             Case{{server_.cert, other_.key, ""}, other_.key + ": the key does not match the certificate"},
             Case{{server_.key, server_.key, ""}, server_.key + ": no certificate"},
             Case{{server_.cert, server_.cert, ""}, server_.cert + ": no usable private key"},
             Case{{server_.cert, server_.key, server_.key}, server_.key + ": no certificate"},
         }) {
        auto loaded = TlsCredentials::Load(c.files);
        ASSERT_FALSE(loaded) << c.want;
        EXPECT_THAT(loaded.error().text(), ::testing::StartsWith(c.want));
    }

    // Reloading reads the same path again, so the test swaps the contents of a copy and keeps
    // `server_.cert` intact to restore from.
    const std::string cert = (dir_ / "served.pem").string();
    std::filesystem::copy_file(server_.cert, cert);
    auto tls = TlsCredentials::Load({cert, server_.key, ""});
    ASSERT_TRUE(tls);
    auto before = (*tls)->Current();
    std::filesystem::copy_file(other_.cert, cert, std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE((*tls)->Reload());  // other's certificate, the server's key
    EXPECT_EQ((*tls)->Current(), before);
    std::filesystem::copy_file(server_.cert, cert, std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE((*tls)->Reload());
    // A successful reload builds a new context even though the file holds the same certificate as
    // at first.
    EXPECT_NE((*tls)->Current(), before);
}

TEST_F(TlsTest, TheServersBoundsHoldOverTls) {
    // Short limits, so that the two silent clients below are dropped quickly.
    Start({server_.cert, server_.key, ""}, {.headerTimeout = 300ms, .handshakeTimeout = 300ms});
    const auto port = server->Port();

    Client kept(port, server_.cert);
    ASSERT_TRUE(kept.Handshake());
    // The second round gets an answer only if the server left the connection open after the first.
    for (int i = 0; i < 2; ++i) {  // kept alive
        auto answer = kept.Exchange(kWho);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result_int(), 200);
        EXPECT_EQ(answer->body(), "-");  // no client certificate asked for
    }

    Client framing(port, server_.cert);
    ASSERT_TRUE(framing.Handshake());
    auto refused = framing.Exchange("POST /who HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 400);
    EXPECT_TRUE(framing.ClosedByServer(true));

    Client silentAfterHandshake(port, server_.cert);
    ASSERT_TRUE(silentAfterHandshake.Handshake());
    EXPECT_TRUE(silentAfterHandshake.ClosedByServer(true));  // the header time-out

    Client neverHandshakes(port, server_.cert);
    // Reads the bare socket, since no TLS session exists here.
    EXPECT_TRUE(neverHandshakes.ClosedByServer(false));  // the handshake time-out

    Client untrusting(port, other_.cert);  // trusts another certificate
    EXPECT_FALSE(untrusting.Handshake());
}

TEST_F(TlsTest, AVerifiedClientCertificatesCnReachesTheHandler) {
    // The self-signed `ops_` certificate is its own CA, so it verifies against itself.
    Start({server_.cert, server_.key, ops_.cert});
    Client ops(server->Port(), server_.cert, &ops_);
    ASSERT_TRUE(ops.Handshake());
    auto answer = ops.Exchange(kWho);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "ops");

    // Without a certificate, or with one the CA did not sign, no request is
    // answered (TLS 1.3 reports the refusal after the client's handshake).
    for (const Made* cert : std::initializer_list<const Made*>{nullptr, &other_}) {
        Client refused(server->Port(), server_.cert, cert);
        // Either step may fail: a refusal seen during the handshake makes Handshake false, and one
        // that arrives later leaves Exchange without an answer.
        EXPECT_FALSE(refused.Handshake() && refused.Exchange(kWho));
    }
}

// A streamed answer over TLS: the chunks written while the server also
// reads the connection for the client's close.
TEST_F(TlsTest, AStreamedAnswerArrivesWholeOverTls) {
    Start({server_.cert, server_.key, ""});
    Client client(server->Port(), server_.cert);
    ASSERT_TRUE(client.Handshake());
    auto answer = client.Exchange("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[bhttp::field::transfer_encoding], "chunked");
    // Beast has removed the chunk framing and joined the chunks, so the body is the three events
    // back to back.
    EXPECT_EQ(answer->body(), "data: one\n\ndata: two\n\ndata: three\n\n");
    auto ended = ended_->get_future();
    // The end is reported on the server's side, possibly after the client has read the whole
    // answer, hence the wait.
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), ResponseStream::End::Finished);
    EXPECT_TRUE(client.ClosedByServer(true));
}

}  // namespace
}  // namespace platform::http
