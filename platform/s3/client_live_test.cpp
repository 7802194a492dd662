// The client against a real S3 server: the SeaweedFS that scripts/s3.sh
// starts (the CTest fixture `s3`), named by S3_ENDPOINT, S3_BUCKET and
// S3_CREDENTIALS; S3_SCRIPT starts a server of the test's own to stop.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/s3/client.h"

namespace platform::s3 {
namespace {

// An unset variable reads like an empty one; building a string from the null pointer would be
// undefined.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure it
// falls back to empty values, so the caller still gets options and the test is already marked as
// failed.
ClientOptions optionsFor(const std::string& endpoint, const std::string& credentialsPath) {
    auto where = ParseLocation(fmt::format("s3://{}?endpoint={}", env("S3_BUCKET"), endpoint));
    EXPECT_TRUE(where.has_value()) << where.error().text();
    auto file = ReadCredentialsFile(credentialsPath);
    EXPECT_TRUE(file.has_value()) << file.error().text();
    return {.location = where.value_or(Location{}), .credentials = file ? file->credentials : Credentials{}};
}

// A prefix no other run of the test has used: the server's state outlives a run.
std::string freshPrefix(std::string_view test) {
    // Two draws, each padded to eight hex digits, form the last part of the prefix.
    std::random_device rd;
    return fmt::format("live/{}/{:08x}{:08x}", test, rd(), rd());
}

class LiveClient : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so the tests may use client_ without a
    // null check.
    void SetUp() override {
        if (env("S3_ENDPOINT").empty()) GTEST_SKIP() << "no S3 server (run through scripts/s3.sh run)";
        client_ = std::make_unique<Client>(optionsFor(env("S3_ENDPOINT"), env("S3_CREDENTIALS")));
    }
    std::unique_ptr<Client> client_;
};

// The generator is seeded with a fixed value, so a failing run can be repeated with the same
// bytes.
std::string bytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::mt19937 gen(seed);
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// Takes each body through the four object calls under one key, so Get and Head are checked against
// what was written and against each other. The names exercise the key encoding: were the path
// encoded differently from what the server signs, the first Put would already fail.
TEST_F(LiveClient, PutGetHeadDeleteRoundTrip) {
    const std::string prefix = freshPrefix("roundtrip");
    struct Case {
        std::string name;
        std::string body;
    } const cases[] = {
        {"plain", "hello\n"},
        {"empty", ""},
        {"a b+c=d&e;f,g@h$i'j(k)", "spaces and reserved characters in the key"},
        {"deep/er/one/\xc3\xbc\xe2\x82\xac~_.-", "UTF-8 and unreserved characters"},
        {"binary", bytes(3 << 20, 7)},  // 3 MiB, NULs and high bytes included
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = prefix + "/" + c.name;
        ASSERT_TRUE(client_->Put(key, c.body).has_value());
        // The 3 MiB case is larger than the 1 MiB bound on documents, so it passes only because
        // Get applies maxAnswerBytes instead.
        const auto got = client_->Get(key);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->body.size(), c.body.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(got->body == c.body);
        EXPECT_EQ(got->info.size, c.body.size());
        EXPECT_FALSE(got->info.etag.empty());
        const auto head = client_->Head(key);
        ASSERT_TRUE(head.has_value()) << head.error().text();
        EXPECT_EQ(head->size, c.body.size());
        EXPECT_EQ(head->etag, got->info.etag);
        ASSERT_TRUE(client_->Delete(key).has_value());
        // Shows that the delete took effect. HEAD carries no error body, so the code and status
        // here come from the HTTP status alone.
        const auto gone = client_->Head(key);
        ASSERT_FALSE(gone.has_value());
        EXPECT_EQ(gone.error().code, StatusCode::kNotFound);
        EXPECT_EQ(HttpStatusOf(gone.error()), 404);
    }
    // Put replaces; Delete of what is not there succeeds.
    ASSERT_TRUE(client_->Put(prefix + "/x", "one").has_value());
    // The second body is longer than the first, so a leftover of the old object or its old length
    // would show.
    ASSERT_TRUE(client_->Put(prefix + "/x", "two!").has_value());
    EXPECT_EQ(client_->Get(prefix + "/x")->body, "two!");
    EXPECT_TRUE(client_->Delete(prefix + "/x").has_value());
    EXPECT_TRUE(client_->Delete(prefix + "/x").has_value());
}

// Uses Get because its answer has a body: NoSuchKey is read from the XML, while kNotFound follows
// from the status 404.
TEST_F(LiveClient, MissingObjectsAreNotFoundWithTheirCode) {
    const std::string key = freshPrefix("missing") + "/none";
    const auto get = client_->Get(key);
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(get.error().code, StatusCode::kNotFound);
    EXPECT_EQ(get.error().type, "NoSuchKey");
    EXPECT_EQ(HttpStatusOf(get.error()), 404);
    EXPECT_NE(get.error().text().find(key), std::string::npos) << get.error().text();
}

TEST_F(LiveClient, ByteRanges) {
    const std::string key = freshPrefix("range") + "/digits";
    const std::string body = "0123456789";
    ASSERT_TRUE(client_->Put(key, body).has_value());
    struct Case {
        ByteRange range;
        std::string want;
    } const cases[] = {
        {{.first = 0, .last = 0}, "0"},
        {{.first = 2, .last = 5}, "2345"},
        {{.first = 7, .last = std::nullopt}, "789"},
        {{.first = 8, .last = 100}, "89"},  // a last byte past the end is cut to it
        {{.first = 0, .last = std::nullopt}, body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        const auto got = client_->Get(key, c.range);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->body, c.want);
        // The total comes from Content-Range: the range 2 to 5 is answered with 4 bytes of 10, and
        // the size must be 10.
        EXPECT_EQ(got->info.size, body.size()) << "the whole object's size";
    }
    // The body has offsets 0 to 9, so 10 is the first one past the end. Unlike a last byte that is
    // too large, a first byte out there has nothing to return.
    const auto past = client_->Get(key, ByteRange{.first = 10, .last = 20});
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().code, StatusCode::kOutOfRange) << past.error().text();
    EXPECT_EQ(HttpStatusOf(past.error()), 416);
    ASSERT_TRUE(client_->Delete(key).has_value());
}

// Keys written from several threads through one client, then listed back in
// pages: more than the server's 1,000 a page, and small pages with a delimiter.
TEST_F(LiveClient, ListsInPagesAfterConcurrentPuts) {
    const std::string prefix = freshPrefix("list");
    // Ten more than the largest page of 1,000, so the full listing takes two pages.
    constexpr int kKeys = 1010;
    std::atomic<int> next{0}, failed{0};
    {
        // The threads join when this block ends, so the failure count below is read after the last
        // write.
        std::vector<std::jthread> writers;
        for (int t = 0; t < 8; ++t) {
            writers.emplace_back([&] {
                // The shared counter hands each index to one thread. A thread stops at the first
                // value of 1010 or more, so the eight threads push the counter to 1018 without
                // writing further keys.
                for (int i = next++; i < kKeys; i = next++) {
                    // Indexes 0, 10, up to 1000 go under tens, which makes 101 keys; the other 909
                    // go under rest.
                    const std::string sub = i % 10 == 0 ? "tens" : "rest";
                    if (!client_->Put(fmt::format("{}/{}/{:05}", prefix, sub, i), std::to_string(i))) ++failed;
                }
            });
        }
    }
    ASSERT_EQ(failed.load(), 0);

    std::vector<std::string> keys;
    int pages = 0;
    ListRequest request{.prefix = prefix + "/"};
    do {
        auto page = client_->List(request);
        ASSERT_TRUE(page.has_value()) << page.error().text();
        ++pages;
        for (const auto& o : page->objects) keys.push_back(o.key);
        // An empty token ends the loop; the page limit ends it too should the server keep sending
        // tokens.
        request.continuationToken = page->nextContinuationToken;
    } while (!request.continuationToken.empty() && pages < 10);
    EXPECT_EQ(pages, 2);
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(kKeys));
    // The numbers are padded to five digits, so byte order is numeric order within a folder, and
    // rest sorts before tens.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());

    // 101 keys under tens/, 7 a page: 15 pages, each key once, sizes as written.
    std::set<std::string> tens;
    pages = 0;
    request = {.prefix = prefix + "/tens/", .maxKeys = 7};
    do {
        auto page = client_->List(request);
        ASSERT_TRUE(page.has_value()) << page.error().text();
        ++pages;
        EXPECT_LE(page->objects.size(), 7u);
        for (const auto& o : page->objects) {
            // The body was the index without padding: the key ending in 00120 was written with
            // "120", so its size must be 3.
            EXPECT_EQ(o.size, std::to_string(std::stoi(o.key.substr(o.key.rfind('/') + 1))).size());
            tens.insert(o.key);
        }
        request.continuationToken = page->nextContinuationToken;
    } while (!request.continuationToken.empty() && pages < 100);
    EXPECT_EQ(tens.size(), 101u);
    // Fourteen full pages hold 98 keys, and the fifteenth holds the remaining 3.
    EXPECT_EQ(pages, 15);

    // With the delimiter, keys sharing the part up to the next slash fold into one common prefix.
    // No key lies directly under the prefix, so no objects remain.
    const auto top = client_->List({.prefix = prefix + "/", .delimiter = "/"});
    ASSERT_TRUE(top.has_value()) << top.error().text();
    EXPECT_TRUE(top->objects.empty());
    EXPECT_EQ(top->commonPrefixes, (std::vector<std::string>{prefix + "/rest/", prefix + "/tens/"}));

    // start-after leaves out the key it names: after 00980 only 00990 and 01000 follow, fewer than
    // the 5 asked for.
    const auto after = client_->List({.prefix = prefix + "/tens/", .startAfter = prefix + "/tens/00980", .maxKeys = 5});
    ASSERT_TRUE(after.has_value()) << after.error().text();
    ASSERT_EQ(after->objects.size(), 2u);
    EXPECT_EQ(after->objects[0].key, prefix + "/tens/00990");
    EXPECT_EQ(after->objects[1].key, prefix + "/tens/01000");

    // Refused by the client's own range check, before a request is made.
    EXPECT_FALSE(client_->List({.prefix = prefix, .maxKeys = 0}).has_value());
    for (const auto& key : keys) ASSERT_TRUE(client_->Delete(key).has_value());
    // An answer without entries is a valid page, not an error.
    EXPECT_TRUE(client_->List({.prefix = prefix + "/"})->objects.empty());
}

// Spoils one half of the key pair at a time: a wrong secret breaks the signature, an unknown id is
// refused by name. Both come back as 403, so only the S3 code in type tells them apart.
TEST_F(LiveClient, WrongCredentialsAreRefusedWithTheirCode) {
    auto options = optionsFor(env("S3_ENDPOINT"), env("S3_CREDENTIALS"));
    const Credentials right = options.credentials;
    struct Case {
        Credentials credentials;
        std::string code;
    } const cases[] = {
        {{.accessKeyId = right.accessKeyId, .secretAccessKey = right.secretAccessKey + "x"}, "SignatureDoesNotMatch"},
        {{.accessKeyId = "nobody", .secretAccessKey = right.secretAccessKey}, "InvalidAccessKeyId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        options.credentials = c.credentials;
        Client wrong(options);
        // The list holds Error values of its own, so they outlive the results they were taken
        // from.
        for (const auto& error : {wrong.Put("live/refused", "x").error(), wrong.Get("live/refused").error(),
                                  wrong.List({.prefix = "live/"}).error()}) {
            EXPECT_EQ(error.code, StatusCode::kPermissionDenied) << error.text();
            EXPECT_EQ(HttpStatusOf(error), 403);
            EXPECT_EQ(error.type, c.code) << error.text();
            // The secret must not reach an error text, which callers may log.
            EXPECT_EQ(error.text().find(c.credentials.secretAccessKey), std::string::npos);
        }
    }
}

// A loopback port that accepts connections (the kernel completes them) and
// never answers.
class SilentListener {
public:
    // The port is left at zero, so the kernel picks a free one; getsockname then reads it back
    // into the same structure. The calls are chained because each needs the one before it.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        // The port is in network byte order and must be converted before it goes into a URL.
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(LiveClientFaults, AServerThatNeverAnswersTimesOut) {
    if (env("S3_ENDPOINT").empty()) GTEST_SKIP() << "no S3 server (run through scripts/s3.sh run)";
    SilentListener silent;
    auto options = optionsFor(fmt::format("http://127.0.0.1:{}", silent.port()), env("S3_CREDENTIALS"));
    // The connection itself succeeds, so it is the limit on the whole exchange that has to fire
    // here, not the connect timeout.
    options.requestTimeout = std::chrono::milliseconds(300);
    Client client(options);
    const auto start = std::chrono::steady_clock::now();
    const auto got = client.Get("any");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, StatusCode::kDeadlineExceeded) << got.error().text();
    // Without an answer there is no status to report, so 0 is expected.
    EXPECT_EQ(HttpStatusOf(got.error()), 0);
    // Bounded by the limit, not by the peer (generous: a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A server of the test's own, used (so the client holds a connection to it),
// stopped, then asked again: a clear error, no answer waited for.
TEST(LiveClientFaults, AStoppedServerIsUnavailable) {
    const std::string script = env("S3_SCRIPT");
    if (script.empty() || env("S3_ENDPOINT").empty()) GTEST_SKIP() << "no S3_SCRIPT to start a server with";
    // mkdtemp writes the final name over the Xs, so this has to be a writable array.
    char tmpl[] = "/tmp/s3-stopped-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(std::system(fmt::format("'{}' start '{}' >/dev/null", script, dir).c_str()), 0);
    // Stopped and removed whatever the test's end, a failed assertion too.
    const auto cleanup = [&](const std::string* d) {
        std::system(fmt::format("'{}' stop '{}'; rm -rf '{}'", script, *d, *d).c_str());
    };
    // Used as a scope guard: it owns no memory, and its deleter runs the cleanup. dir is declared
    // earlier and so is still alive when the guard runs, also on an early return from an
    // assertion.
    std::unique_ptr<const std::string, decltype(cleanup)> guard(&dir, cleanup);
    std::string endpoint;
    {
        FILE* f = std::fopen((dir + "/endpoint").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[256] = {};
        // fgets keeps the line's newline, which would end up in the URL, so the loop below strips
        // it.
        if (std::fgets(line, sizeof line, f)) endpoint = line;
        std::fclose(f);
        while (!endpoint.empty() && endpoint.back() == '\n') endpoint.pop_back();
    }
    auto options = optionsFor(endpoint, dir + "/credentials");
    options.requestTimeout = std::chrono::seconds(5);
    Client client(options);
    // Leaves a handle with an open connection in the pool for the loop below. The result is kept
    // and asserted only after the server has been stopped.
    const bool put = client.Put("before-stop", "x").has_value();
    EXPECT_EQ(std::system(fmt::format("'{}' stop '{}'", script, dir).c_str()), 0);
    ASSERT_TRUE(put);
    for (int i = 0; i < 2; ++i) {  // the pooled connection, then a new one
        const auto got = client.Get("before-stop");
        ASSERT_FALSE(got.has_value());
        // A refused or reset connection has no case of its own in codeForCurl and becomes
        // kUnavailable; waiting out the 5 seconds would give kDeadlineExceeded and fail here.
        EXPECT_EQ(got.error().code, StatusCode::kUnavailable) << got.error().text();
        EXPECT_EQ(HttpStatusOf(got.error()), 0);
    }
}

}  // namespace
}  // namespace platform::s3
