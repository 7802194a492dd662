/*
 * Exercises signing, target parsing, event bodies, single posts and a run's own first round of
 * posts. The network tests use a real loopback socket: a Receiver gets a list of statuses, the
 * test posts to its port, and Finish joins the serving thread before the requests are looked at. A
 * test must therefore make as many requests as it lists statuses, or Finish keeps waiting.
 * Expected bodies and signatures are exact strings built on failedRun and localTarget, so a change
 * to either helper shows up in several tests.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include "platform/log/log.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/notify/delivery.h"
#include "temporal-service/notify/notify_workflow.h"
#include "temporal-service/notify/event.h"
#include "temporal-service/notify/signature.h"
#include "temporal-service/notify/targets.h"

namespace drelk::notify {
namespace {

// Shared by the signature vector, localTarget and the target file of the first-attempts test; the
// expected signature below holds for this key alone.
constexpr const char* kSecret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";

TEST(SignatureTest, MatchesTheStandardWebhooksVector) {
    // The vector of the Standard Webhooks libraries (and of the `standardwebhooks`
    // package's Webhook.sign).
    auto key = SecretKey(kSecret);
    // ASSERT, because the next line dereferences the key.
    ASSERT_TRUE(key);
    // The signature covers the exact bytes of the body, so the space after the colon in the JSON
    // is part of the vector.
    EXPECT_EQ(Signature(*key, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232314})"),
              "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

// The first three rows go through base64 padding: two, one and no "=" give one, two and three
// bytes. The others expect nullopt, which also covers a bare prefix, so an empty key cannot come
// out of a secret.
TEST(SecretKeyTest, DecodesBase64AfterThePrefix) {
    struct Case {
        const char* secret;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"whsec_YQ==", "a"},
        {"whsec_YWI=", "ab"},
        {"whsec_YWJj", "abc"},
        {"YWJj", std::nullopt},         // no prefix
        {"whsec_", std::nullopt},       // no bytes
        {"whsec_YWJ", std::nullopt},    // not a multiple of four
        {"whsec_Y!Jj", std::nullopt},   // not base64
    };
    // The secret is printed on failure to tell which row broke.
    for (const Case& c : cases) EXPECT_EQ(SecretKey(c.secret), c.key) << c.secret;
}

// The first target sets headers and leaves out the style, the second does the reverse, so both the
// defaults and the given values are checked.
TEST(TargetsTest, ReadsTargets) {
    auto t = Targets::Parse(R"(
[[target]]
name = "ops"
url = "https://hooks.example.com/drelk"
secret = "whsec_YWJj"
headers = { "X-Team" = "ops" }

[[target]]
name = "chat"
url = "http://127.0.0.1:9/hook"
secret = "whsec_YQ=="
style = "slack"
)",
                            "notify.toml");
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_EQ(t->All().size(), 2u);
    const Target* ops = t->Find("ops");
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->url, "https://hooks.example.com/drelk");
    // The key is held decoded: the text after the prefix, "YWJj", has become "abc".
    EXPECT_EQ(ops->key, "abc");
    // The file gives no style for this target, so Json is the default.
    EXPECT_EQ(ops->style, Style::Json);
    // ASSERT, because the next line indexes the first header.
    ASSERT_EQ(ops->headers.size(), 1u);
    EXPECT_EQ(ops->headers[0], (std::pair<std::string, std::string>{"X-Team", "ops"}));
    EXPECT_EQ(t->Find("chat")->style, Style::Slack);
    EXPECT_EQ(t->Find("nobody"), nullptr);
    // An empty file is valid and means no targets; it is not an error.
    EXPECT_TRUE(Targets::Parse("", "empty.toml")->All().empty());
}

// The URL kept is the one libcurl reads (and deliveries use): a forgiven form
// is kept in its full form.
TEST(TargetsTest, KeepsTheUrlAsLibcurlReadsIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"https:/h.example/x", "https://h.example/x"},
        {"HTTPS://H.example:443/x?a=1", "https://H.example:443/x?a=1"},
        {"http://localhost:8080/hook", "http://localhost:8080/hook"},
        {"http://127.0.0.9/hook", "http://127.0.0.9/hook"},
        {"http://[::1]:9/hook", "http://[::1]:9/hook"},
    };
    for (const auto& [given, kept] : cases) {
        auto t = Targets::Parse("[[target]]\nname = \"a\"\nurl = \"" + given + "\"\nsecret = \"whsec_YQ==\"\n", "n.toml");
        ASSERT_TRUE(t) << given << ": " << t.error().text();
        EXPECT_EQ(t->Find("a")->url, kept) << given;
    }
}

// The URLs carry a marker word in their path and the secret is a fixed text, so the loop can
// search each message for both as well as check what it says.
TEST(TargetsTest, RefusesBadFilesWithoutQuotingSecretsOrUrls) {
    const std::string head = "[[target]]\nname = \"ops\"\n";
    const std::string url = "url = \"https://h.example/SECRETPATH\"\n";
    const std::string secret = "secret = \"whsec_U0VDUkVUS0VZ\"\n";
    struct Case {
        std::string text;
        std::string error;
    };
    // Besides missing and malformed values, the rows cover rules across the file: names must be
    // unique, keys must stand inside a target, and a byte outside ASCII is refused even in a
    // comment.
    const std::vector<Case> cases = {
        {head + secret, "line 1: target without \"url\""},
        {head + url, "line 1: target without \"secret\""},
        {"[[target]]\n" + url + secret, "line 1: target without \"name\""},
        {head + "url = \"ftp://h.example/SECRETPATH\"\n" + secret, "line 3: \"url\" must be an https:// URL"},
        {head + "url = \"http://h.example/SECRETPATH\"\n" + secret, "line 3: \"url\" is http:// to a host that is not loopback"},
        {head + "url = \"not a url SECRETPATH\"\n" + secret, "line 3: \"url\" is not a URL"},
        // A name that only looks like a loopback address may resolve anywhere.
        {head + "url = \"http://127.h.example/SECRETPATH\"\n" + secret, "line 3: \"url\" is http:// to a host that is not loopback"},
        {head + url + "secret = \"U0VDUkVUS0VZ\"\n", "line 4: \"secret\" must be whsec_"},
        {head + url + secret + "style = \"teams\"\n", "line 5: unknown style \"teams\""},
        {head + url + secret + "colour = 1\n", "line 5: unknown key \"colour\""},
        {head + url + secret + "headers = { \"webhook-id\" = \"x\" }\n", "header \"webhook-id\" is set by the service"},
        {head + url + secret + "headers = { \"X-A\" = \"a\\r\\nX-B: b\" }\n", "header \"X-A\" holds a line break"},
        {head + url + secret + head + url + secret, "a second target named \"ops\""},
        {"name = \"ops\"\n", "line 1: unknown key \"name\""},
        {head + url + secret + "# caf\xc3\xa9\n", "line 5: a byte outside ASCII"},
    };
    for (const Case& c : cases) {
        auto t = Targets::Parse(c.text, "notify.toml");
        ASSERT_FALSE(t) << c.text;
        // A substring is compared, so the message may have more text around it, such as the file's
        // name.
        EXPECT_NE(t.error().text().find(c.error), std::string::npos) << t.error().text();
        // The first search finds the marker of the URL's path, the second the secret as it is
        // written in the file.
        EXPECT_EQ(t.error().text().find("SECRET"), std::string::npos) << t.error().text();
        EXPECT_EQ(t.error().text().find("U0VDUkVUS0VZ"), std::string::npos) << t.error().text();
    }
}

// The angle brackets in the job id make the JSON tests show escaping. The optional fields not set
// here stay empty, and the expected body shows that they are left out rather than written as null.
RunEvent failedRun() {
    return RunEvent{.type = "run.failed",
                    .jobId = "nightly<1>",
                    .workflowId = "manual-nightly<1>-1700000000",
                    .runId = "r1",
                    .kind = "manual",
                    .startedAt = "2026-01-02T03:04:05Z",
                    .closedAt = "2026-01-02T03:04:09Z",
                    .attempts = 3,
                    .failure = "activity error: exit status 1"};
}

TEST(EventTest, WritesAndReadsTheEvent) {
    RunEvent e = failedRun();
    EXPECT_EQ(EventJson(e),
              R"({"type":"run.failed","job_id":"nightly\u003c1\u003e","workflow_id":"manual-nightly\u003c1\u003e-1700000000",)"
              R"("run_id":"r1","kind":"manual","started_at":"2026-01-02T03:04:05Z","closed_at":"2026-01-02T03:04:09Z",)"
              R"("attempts":3,"failure":"activity error: exit status 1"})");
    // The defaulted equality compares every field, so this catches a field that is written but not
    // read back.
    EXPECT_EQ(ReadEvent(EventJson(e)), e);
    RunEvent done = e;
    done.type = "run.completed";
    done.failure.reset();
    // An empty session id is still a present one: it must come back as an empty string, not as a
    // missing field, or the comparison fails.
    done.sessionId = "";
    EXPECT_EQ(ReadEvent(EventJson(done)), done);
    EXPECT_EQ(SlackJson(e),
              R"({"text":"Drelk job nightly\u003c1\u003e failed (manual run r1, 3 attempts): activity error: exit status 1"})");
}

TEST(EventTest, CutsALongFailureAtACharacterBoundary) {
    RunEvent e = failedRun();
    // 4095 one-byte characters and one of two bytes make 4097. A cut at 4096 would leave half of
    // the last character, so it goes as a whole and 4095 bytes remain.
    e.failure = std::string(kMaxEventFailureBytes - 1, 'x') + "\xc3\xa9";
    auto back = ReadEvent(EventJson(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->failure, std::string(kMaxEventFailureBytes - 1, 'x'));
}

// A receiver on a loopback port that answers each request with the next
// status of its list and keeps what it received.
class Receiver {
public:
    // The socket listens before the constructor returns, so a client may connect at once and waits
    // in the backlog until serve accepts it.
    explicit Receiver(std::vector<int> statuses) : statuses_(std::move(statuses)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port lets the kernel pick a free one, which getsockname then reads back;
        // tests running side by side do not collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, since serve uses the socket and the statuses.
        thread_ = std::thread([this] { serve(); });
    }
    // Destroying a joinable std::thread ends the process, so a test that leaves early still has to
    // pass through Finish.
    ~Receiver() { Finish(); }
    int Port() const { return port_; }
    // Waits until every status was answered; what was received, in order.
    std::vector<std::string> Finish() {
        // The checks on the thread and the descriptor let the destructor call this again after a
        // test has done so. The join comes before the close because serve accepts on that
        // descriptor.
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return requests_;
    }

private:
    // Serves one connection at a time, so the order of the requests is the order of the statuses.
    void serve() {
        for (int status : statuses_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string in;
            char buf[4096];
            // npos stands for "length not known yet"; the loop reads on until the header block is
            // complete and has given the length.
            std::size_t need = std::string::npos;
            while (need == std::string::npos || in.size() < need) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                // A peer that closes or fails early ends the reading, and what came so far is
                // kept.
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                const auto end = in.find("\r\n\r\n");
                const auto cl = in.find("Content-Length: ");
                if (end != std::string::npos && cl != std::string::npos) {
                    // The 4 skips the blank line's "\r\n\r\n" and the 16 is the length of
                    // "Content-Length: ". With the header ending at 200 and a length of 150, the
                    // whole request is 354 bytes.
                    need = end + 4 + std::stoul(in.substr(cl + 16));
                }
            }
            requests_.push_back(in);
            // "Connection: close" makes the client connect anew for its next post, which fits one
            // accept per status.
            const std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }

    std::vector<int> statuses_;
    int fd_ = -1;
    int port_ = 0;
    std::vector<std::string> requests_;  // written by thread_, read after it ends
    std::thread thread_;
};

// Builds the target directly, without Targets::Parse. The extra header is there so that a test can
// find it in the request.
Target localTarget(int port, Style style) {
    return Target{.name = "ops",
                  .url = "http://127.0.0.1:" + std::to_string(port) + "/hook",
                  .key = *SecretKey(kSecret),
                  .style = style,
                  .headers = {{"X-Team", "ops"}}};
}

TEST(DeliveryTest, PostsSignedEventsAndReadsTheAnswer) {
    const std::string body = EventJson(failedRun());
    struct Case {
        int status;
        Outcome outcome;
        std::string error;
    };
    // Of these answers 410 alone is final; a server error and a redirect are both left for a later
    // try.
    const std::vector<Case> cases = {
        {200, Outcome::Delivered, ""},
        {204, Outcome::Delivered, ""},
        {500, Outcome::Retry, "answered HTTP 500"},
        {302, Outcome::Retry, "answered HTTP 302"},  // redirects are not followed
        {410, Outcome::Gone, "answered HTTP 410"},
    };
    std::vector<int> statuses;
    for (const Case& c : cases) statuses.push_back(c.status);
    Receiver receiver(statuses);
    for (const Case& c : cases) {
        // The webhook id and the timestamp are fixed so that the expected signature can be
        // computed again below.
        DeliveryAttempt a = Post(localTarget(receiver.Port(), Style::Json), "r1:ops", body, 1614265330, {}, {});
        EXPECT_EQ(a.outcome, c.outcome) << c.status;
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.error, c.error);
    }
    const std::vector<std::string> requests = receiver.Finish();
    ASSERT_EQ(requests.size(), cases.size());
    const std::string& r = requests[0];
    EXPECT_TRUE(r.starts_with("POST /hook HTTP/1.1\r\n")) << r;
    // Each header is searched with the line breaks on both sides, so a longer line that merely
    // contains the text does not pass.
    for (const std::string& header : std::vector<std::string>{"Content-Type: application/json", "webhook-id: r1:ops",
                                     "webhook-timestamp: 1614265330", "X-Team: ops",
                                     "webhook-signature: " + Signature(*SecretKey(kSecret), "r1:ops", 1614265330, body)}) {
        EXPECT_NE(r.find("\r\n" + header + "\r\n"), std::string::npos) << header << "\n" << r;
    }
    // The body must arrive byte for byte, since the signature was made over it.
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + body)) << r;
}

TEST(DeliveryTest, ASlackTargetGetsTheChatLine) {
    // BodyFor starts from the event's JSON, not from the RunEvent; getting the same line as
    // SlackJson shows that nothing the line needs is lost on the way.
    const std::string event = EventJson(failedRun());
    Receiver receiver({200});
    EXPECT_EQ(Post(localTarget(receiver.Port(), Style::Slack), "r1:ops", BodyFor(Style::Slack, event), 1, {}, {}).outcome,
              Outcome::Delivered);
    const std::vector<std::string> requests = receiver.Finish();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + SlackJson(failedRun()))) << requests[0];
}

TEST(DeliveryTest, ARefusedConnectionIsWorthRetryingAndNamesNoUrl) {
    // This socket stays open until Post has returned, so that no other process can take the port
    // and answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    // Bound, never listening: connections are refused.
    DeliveryAttempt d = Post(localTarget(port, Style::Slack), "r1:ops", "{}", 1, {}, {});
    ::close(fd);
    EXPECT_EQ(d.outcome, Outcome::Retry);
    // Status 0 means that no HTTP answer came.
    EXPECT_EQ(d.status, 0);
    EXPECT_FALSE(d.error.empty());
    EXPECT_EQ(d.error.find("127.0.0.1"), std::string::npos) << d.error;
}

// The first attempts, made in the run: each target once, in name order; a
// 2xx and a 410 are done with, anything else (and a name the file lacks) is
// left to the child, under the same webhook id.
TEST(FirstAttemptsTest, AnswersTheTargetsDoneWith) {
    Receiver receiver({500, 410, 200});  // down, gone, ok
    // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X's.
    char path[] = "/tmp/first-attempts-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string file;
    // The file lists the targets in reverse name order, so the statuses fit only if the attempts
    // go by name and not by place in the file.
    for (const char* name : {"ok", "gone", "down"}) {
        file += "[[target]]\nname = \"" + std::string(name) + "\"\nurl = \"http://127.0.0.1:" +
                std::to_string(receiver.Port()) + "/" + name + "\"\nsecret = \"" + kSecret + "\"\n";
    }
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ::close(fd);
    TargetsHolder targets{std::string(path)};
    // The holder works from what it has read, so the file can be removed straight after.
    ASSERT_TRUE(targets.Reload());
    ::unlink(path);
    metrics::Metrics metrics;
    std::FILE* logFile = std::tmpfile();
    platform::log::LineSink sink(fileno(logFile));
    platform::log::ProcessLog log(sink);
    const FirstAttempts first(targets, FirstLimits{}, {.metrics = metrics, .log = log});

    // Five names for three requests: "ok" is given twice and "nobody" is not in the file.
    const std::vector<std::string> names{"ok", "nobody", "gone", "down", "ok"};
    const std::string done = first(EventJson(failedRun()), names, "run-9");
    // "down" and "nobody" have no entry, which is how they are left to the child.
    EXPECT_EQ(done, R"({"gone":{"state":"gave_up","error":"answered HTTP 410: the receiver wants no more"},)"
                    R"("ok":{"state":"delivered"}})");
    EXPECT_EQ(NotDone(names, done), (std::vector<std::string>{"down", "nobody"}));
    // With nothing done yet, NotDone just sorts the names and drops repeats.
    EXPECT_EQ(NotDone(names, "{}"), (std::vector<std::string>{"down", "gone", "nobody", "ok"}));
    const std::vector<std::string> requests = receiver.Finish();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].starts_with("POST /down ")) << requests[0];
    EXPECT_NE(requests[2].find("\r\nwebhook-id: run-9:ok\r\n"), std::string::npos) << requests[2];
    std::fclose(logFile);
}

}  // namespace
}  // namespace drelk::notify
