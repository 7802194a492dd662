// The server over real loopback sockets: routing and default answers,
// connection semantics, bodies and their time-out, concurrency of handlers
// and the bound of their queue, and shutdown. The handler pool alone at the end.
#include "platform/http/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/handler_pool.h"
#include "platform/http/mux.h"
#include "platform/http/test_client.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Tcp = boost::asio::ip::tcp;
namespace bhttp = boost::beast::http;
using testing::Client;
using testing::Get;

// A gate a handler waits at until the test opens it (or two seconds pass).
class Gate {
public:
    // Counts the caller in, wakes `AwaitEntered`, then blocks until the gate is open. The
    // two-second limit keeps a handler from waiting forever when a test fails before it calls
    // `Open`. Once the gate is open the predicate holds at once, so later callers pass straight
    // through.
    void WaitInside() {
        std::unique_lock lock(mu_);
        ++inside_;
        changed_.notify_all();
        changed_.wait_for(lock, 2s, [&] { return open_; });
        --inside_;
    }
    // Waits until `count` callers stand at the gate at the same moment: `inside_` falls again as
    // they leave, so callers that came and went do not add up. Returns false after ten seconds.
    bool AwaitEntered(int count = 1) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 10s, [&] { return inside_ >= count; });
    }
    // A snapshot for use after another answer has arrived: true means some handler was still
    // blocked at that point, so the other answer cannot have waited for it.
    bool Inside() {
        std::lock_guard lock(mu_);
        return inside_ > 0;
    }
    // One-way: nothing sets `open_` back to false, so `TearDown` may open a gate that the test has
    // opened already, and a server restarted later in the same test finds it open.
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mu_;  // guards inside_, open_
    // Carries both signals, "someone entered" to the test and "opened" to the handlers. With both
    // kinds of waiter on one variable, notify_all is needed: notify_one could wake the wrong kind
    // and lose the signal.
    std::condition_variable changed_;
    int inside_ = 0;  // handlers waiting at the gate
    bool open_ = false;
};

class ServerTest : public ::testing::Test {
protected:
    // Both objects are shared because the handlers and the diagnostic callback hold copies of the
    // pointers. A handler that outlasts the `Server` object can then still use its gate.
    ServerTest() : gate_(std::make_shared<Gate>()), diagnostics_(std::make_shared<Diagnostics>()) {}

    // Gives every test a server with default options. A test that needs other options calls
    // `Start` again, which replaces this server and its port.
    void SetUp() override { Start({}); }

    // (Re)starts the server with `options`.
    void Start(ServerOptions options) {
        // The old server must be down before `server_` and `serving_` are overwritten, since the
        // thread behind `serving_` runs a member of that server. On the first call there is no
        // server and this does nothing.
        Stop();
        Mux mux;
        // Echoes what the handler sees of the request. The separator before the query is written
        // even when the query is empty, hence the trailing space in expected bodies such as
        // "health GET /health ".
        mux.Handle("/health", [](const Request& r, ResponseWriter& w) {
            w.SetHeader("Content-Type", "application/json");
            w.Write("health " + std::string(r.Method()) + " " + std::string(r.Path()) + " " +
                    std::string(r.RawQuery()));
        });
        mux.Handle("/jobs", [](const Request&, ResponseWriter& w) { w.Write("jobs"); });
        // Reports any failure to read the body as 413 with the error's text. The 413 is this
        // handler's choice, so tests of malformed or cut-off bodies expect it too and tell the
        // causes apart by the text.
        mux.Handle("/echo", [](const Request& r, ResponseWriter& w) {
            auto body = r.Body();
            if (!body) {
                w.SetStatus(413);
                w.Write(body.error().text());
                return;
            }
            w.Write(*body);
        });
        // Captures the gate's shared_ptr by value, not `this`: the handler may still be running
        // after the test has dropped the server.
        mux.Handle("/slow", [gate = gate_](const Request&, ResponseWriter& w) {
            gate->WaitInside();
            w.Write("slow done");
        });
        mux.Handle("/throw", [](const Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
        // Runs without a pool thread, which lets tests use it as the route that must answer while
        // the pool is blocked or full.
        mux.HandleInline("/ping", [](const Request&, ResponseWriter& w) { w.Write("pong"); });
        // Answers "quick" bodies itself; hands the others, as it read them, to
        // the pool, where the work waits at the gate.
        mux.HandleScreened("/screened", [gate = gate_](const Request& r, ResponseWriter& w) -> Deferred {
            auto body = r.Body();
            if (body && *body == "quick") {
                w.Write("screened quick");
                // A null `Deferred` says that the answer is complete and no pool work follows.
                return nullptr;
            }
            // The text read by the screen is copied into the closure, so the answer given later
            // shows what the screen itself saw. A failed read is passed on as its error text.
            std::string read = body ? std::string(*body) : body.error().text();
            return [gate, read = std::move(read)](const Request&, ResponseWriter& answer) {
                gate->WaitInside();
                answer.Write("pooled " + read);
            };
        });
        // Port 0 lets the system pick a free port, so tests do not collide with each other or with
        // other processes. The port chosen is known after `Listen`.
        server_ = std::make_unique<Server>(
            ":0", std::move(mux),
            [d = diagnostics_](std::string_view line) {
                // The server reports from threads of its own while the test may be reading the
                // lines, hence the lock. The view is copied into a string because it need not
                // outlive the call.
                std::lock_guard lock(d->mu);
                d->lines.emplace_back(line);
            },
            options);
        // `Listen` comes before `Port`, which it sets, and before `Serve`. From here on the kernel
        // completes connections to the port, so a test may connect even if the `Serve` thread has
        // not got going yet.
        ASSERT_TRUE(server_->Listen());
        port_ = server_->Port();
        // `Serve` blocks until accepting ends, so it needs a thread of its own. Its result stays
        // in `serving_` for the tests that check it.
        serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    }

    // The gate is opened first: a handler still waiting there would hold up the shutdown until its
    // two seconds ran out.
    void TearDown() override {
        gate_->Open();
        Stop();
    }

    // May be called repeatedly, and after a test has shut the server down itself. The order
    // matters: `Shutdown` makes `Serve` return, the wait sees its thread finish, and after that
    // nothing calls into the object that reset destroys.
    void Stop() {
        if (!server_) return;
        (void)server_->Shutdown(std::chrono::steady_clock::now() + 10s);
        // A test that called get() on the future has left it without a state, and waiting on such
        // a future is undefined; hence the check.
        if (serving_.valid()) serving_.wait();
        server_.reset();
    }

    // Turns a duration into the absolute deadline that `Shutdown` takes. With 0ms the deadline has
    // passed on arrival, so success then means that nothing was left to wait for.
    Result<void> ShutdownWithin(std::chrono::milliseconds limit) {
        return server_->Shutdown(std::chrono::steady_clock::now() + limit);
    }

    // Connects until the listener refuses; false if it kept accepting.
    bool ListenerRefuses() {
        // Retries because `Shutdown` runs on another thread and may not have closed the listeners
        // yet: 500 attempts with pauses of 10 ms give it about five seconds. The probing client is
        // a temporary, so its connection ends before the pause.
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (!Client(port_).Connected()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Searches for a part of a line, as the rest may vary. It looks once and does not wait, so the
    // line has to be recorded before the call.
    bool Diagnosed(std::string_view text) {
        std::lock_guard lock(diagnostics_->mu);
        return std::ranges::any_of(diagnostics_->lines,
                                   [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // Kept apart from the fixture and shared with the diagnostic callback. Tests that inspect
    // `lines` directly must hold `mu` as well, since the server's threads may still be appending.
    struct Diagnostics {
        std::mutex mu;  // guards lines
        std::vector<std::string> lines;
    };

    std::shared_ptr<Gate> gate_;
    std::shared_ptr<Diagnostics> diagnostics_;
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
    // What `Serve` returned. get() can be called once per start; a test that does not care about
    // the result uses wait() instead, which leaves the future valid for `Stop`.
    std::future<Result<void>> serving_;
};

// One request and the whole answer expected. An empty `contentType` or `location` means that the
// field is absent or empty: Beast's lookup gives an empty string for a missing field.
struct RouteCase {
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::string_view contentType;
    std::string_view location;
    std::string_view body;
};

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kNotFound = "404 page not found\n";

// Matching uses the decoded path, so "/heal%74h" (%74 is "t") reaches /health, but case and a
// trailing slash count. A path with doubled slashes or dot segments gets a 301 to its cleaned
// form, query kept, even if no route matches it ("//nowhere"). GET gets a small HTML body in which
// "<" becomes "&lt;", though `Location` keeps it raw; POST gets neither body nor content type.
const RouteCase kRouteCases[] = {
    {"GET", "/health", 200, "application/json", "", "health GET /health "},
    {"DELETE", "/health?x=1", 200, "application/json", "", "health DELETE /health x=1"},
    {"GET", "/heal%74h", 200, "application/json", "", "health GET /health "},
    {"GET", "http://example.com/health", 200, "application/json", "", "health GET /health "},
    {"post", "/jobs", 200, "", "", "jobs"},
    {"GET", "/jobs/", 404, kPlain, "", kNotFound},
    {"GET", "/Jobs", 404, kPlain, "", kNotFound},
    {"GET", "/health/", 404, kPlain, "", kNotFound},
    {"GET", "/status", 404, kPlain, "", kNotFound},
    {"GET", "//health", 301, kHtml, "/health", "<a href=\"/health\">Moved Permanently</a>.\n\n"},
    {"GET", "/x/../health?a=1", 301, kHtml, "/health?a=1", "<a href=\"/health?a=1\">Moved Permanently</a>.\n\n"},
    {"POST", "/x/../health?a=1", 301, "", "/health?a=1", ""},
    {"POST", "//health", 301, "", "/health", ""},
    {"GET", "/./jobs", 301, kHtml, "/jobs", "<a href=\"/jobs\">Moved Permanently</a>.\n\n"},
    {"GET", "/a%20b//c?q=<", 301, kHtml, "/a%20b/c?q=<", "<a href=\"/a%20b/c?q=&lt;\">Moved Permanently</a>.\n\n"},
    {"GET", "//nowhere", 301, kHtml, "/nowhere", "<a href=\"/nowhere\">Moved Permanently</a>.\n\n"},
    {"OPTIONS", "*", 200, "", "", ""},
    {"GET", "*", 400, "", "", ""},
    {"GET", "/%zz", 400, kPlain, "", "400 Bad Request"},
};

TEST_F(ServerTest, RoutesAndDefaultAnswers) {
    for (const auto& c : kRouteCases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        // A new connection per case, so an answer that ends its connection cannot affect the next
        // case.
        Client client(port_);
        auto response = client.Exchange(Get(c.target, c.method));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_EQ((*response)[bhttp::field::content_type], c.contentType);
        EXPECT_EQ((*response)[bhttp::field::location], c.location);
        EXPECT_EQ(response->body(), c.body);
        if (c.status == 404) {
            EXPECT_EQ((*response)["X-Content-Type-Options"], "nosniff");
        }
    }
}

TEST_F(ServerTest, HeadRedirectHasContentTypeButNoBody) {
    Client client(port_);
    // The answer to HEAD carries no body whatever its length field says. The reader has to be
    // told, or it could wait for bytes that never come.
    auto response = client.Exchange(Get("//health", "HEAD"), /*head=*/true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 301u);
    EXPECT_EQ((*response)[bhttp::field::content_type], kHtml);
    EXPECT_EQ(response->body(), "");
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
    Client client(port_);
    // The second and third rounds can succeed only if the server kept the connection open after
    // the answer before.
    for (int i = 0; i < 3; ++i) {
        auto response = client.Exchange(Get("/jobs"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "jobs");
        EXPECT_TRUE(response->keep_alive());
        EXPECT_FALSE((*response)[bhttp::field::date].empty());
    }
}

TEST_F(ServerTest, Http10IsAnsweredAndClosedUnlessKeptAlive) {
    Client plain(port_);
    // HTTP/1.0 does not require a `Host` field, so this is answered with 200, whereas the same
    // request as HTTP/1.1 gets a 400 in the test of unreadable requests.
    auto response = plain.Exchange("GET /health HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->version(), 10u);
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_TRUE(plain.ClosedByServer());

    // In HTTP/1.0 closing is the default, so the client must ask for keep-alive and the answer
    // must confirm it. The second round shows that the connection really stayed open.
    Client kept(port_);
    for (int i = 0; i < 2; ++i) {
        response = kept.Exchange("GET /jobs HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "jobs");
        EXPECT_EQ((*response)[bhttp::field::connection], "keep-alive");
    }
}

TEST_F(ServerTest, UnreadableRequestsGetPlainErrorsAndClose) {
    struct Case {
        std::string_view request;
        unsigned status;
        std::string_view body;
    };
    const std::string hugeHeader = "GET /health HTTP/1.1\r\nHost: t\r\nX: " + std::string(10000, 'a') + "\r\n\r\n";
    // In order: no valid request line, HTTP/1.1 without `Host`, an expectation other than
    // 100-continue, and a single field of 10000 bytes, which is more than the header limit allows.
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
        {"GET /health HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417,
         "417 Expectation Failed"},
        {hugeHeader, 431, "431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        // Cuts the label to 30 characters so that the huge header does not flood the log. substr
        // stops at the end of shorter requests: the first one, 11 characters long, is shown whole.
        SCOPED_TRACE(std::string(c.request.substr(0, 30)));
        Client client(port_);
        auto response = client.Exchange(c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_EQ(response->body(), c.body);
        EXPECT_TRUE(client.ClosedByServer());
    }
}

// Body handling, as conversations on one connection: what the client sends
// at each step and the answer it then gets.
TEST_F(ServerTest, BodiesAreReadBeforePoolHandlersAndSkippedAfterInlineOnes) {
    // One turn of the conversation. An empty `send` means that the request went out in an earlier
    // step and its answer is read now; an interim 100 counts as an answer of its own.
    struct Step {
        std::string_view send;
        unsigned status;
        std::string_view body;
        bool endSending = false;  // half-close after sending
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
        bool closedAfter;
    };
    // 1 << 20 is 1048576 bytes, exactly the largest body the server accepts here: this one is
    // echoed in full, while a declared length of 2000000 is refused.
    const std::string largest(1 << 20, 'b');  // read in many pieces, answered in more than one write
    const std::string largestBody =
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(largest.size()) + "\r\n\r\n" + largest;
    // A chunk size followed by an extension of 20000 characters and no line end. Hardly any body
    // data is announced, yet the server must give up on it rather than go on collecting the chunk
    // header.
    const std::string endlessChunkHeader =
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3;" + std::string(20000, 'x');
    // In the pipelined case the /health handler never reads its body "xy", yet the request after
    // it must start at the right byte. In the chunked case the second size is hexadecimal: 200000
    // is 2097152 bytes, refused from the chunk header alone, before any of that data is sent.
    const Case cases[] = {
        // An inline route answers before the body is even sent; the body is
        // then skipped and the connection serves the next request.
        {"unread body",
         {{"POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n", 200, "pong"},
          {"12345POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
           200, "abcde"}},
         false},
        // Bodies that arrive whole with their header, the next request behind
        // them in the same write: each body ends where its length says.
        {"whole bodies pipelined",
         {{"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
           "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nxy"
           "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
           200, "hello"},
          {"", 200, "health POST /health "},
          {"", 200, "abc"}},
         false},
        {"expect continue",
         {{"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", 100, ""},
          {"ping", 200, "ping"}},
         false},
        {"body at the limit", {{largestBody, 200, largest}, {"GET /jobs HTTP/1.1\r\nHost: t\r\n\r\n", 200, "jobs"}}, false},
        {"body over the limit",
         {{"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n", 413,
           "http: request body too large"}},
         true},
        {"chunked body over the limit",
         {{"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n200000\r\n", 413,
           "http: request body too large"}},
         true},
        {"chunk header without end",
         {{endlessChunkHeader, 413, "http: request body too large"}},
         true},
        {"bad chunk size",
         {{"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 413,
           "http: malformed chunked body"}},
         true},
        // The handler still runs, and its answer reaches the half-closed client.
        {"body cut by the end of sending",
         {{"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nabc", 413, "unexpected EOF", true}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Client client(port_);
        // Each step reads exactly one answer, so the answers to pipelined requests are checked in
        // the order in which the requests were sent.
        for (const auto& step : c.steps) {
            client.Send(step.send);
            if (step.endSending) client.EndSending();
            auto response = client.Read();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->result_int(), step.status);
            EXPECT_EQ(response->body(), step.body);
        }
        // The false case is not asserted. In those conversations the later steps already show that
        // the connection outlived the first answer.
        if (c.closedAfter) {
            EXPECT_TRUE(client.ClosedByServer());
        }
    }
}

TEST_F(ServerTest, HandlerExceptionClosesOnlyItsConnection) {
    Client failing(port_);
    // Nothing is sent in place of the lost answer: the client just sees the connection end. The
    // request on a second connection then shows that the server still has a working handler
    // thread.
    EXPECT_FALSE(failing.Exchange(Get("/throw")));
    Client other(port_);
    auto response = other.Exchange(Get("/jobs"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "jobs");
    std::lock_guard lock(diagnostics_->mu);
    EXPECT_THAT(diagnostics_->lines, ::testing::Contains(::testing::HasSubstr("panic serving")));
}

TEST_F(ServerTest, BlockedHandlerDoesNotDelayOtherConnections) {
    Client slow(port_);
    slow.Send(Get("/slow"));
    // `Send` returning says nothing about the handler. Waiting here makes sure that it is blocked
    // before the quick request goes out; otherwise the test could pass without any overlap.
    ASSERT_TRUE(gate_->AwaitEntered());

    Client quick(port_);
    auto response = quick.Exchange(Get("/health"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u);
    // The gate lets its handler go after two seconds, so a quick answer that takes longer than
    // that also fails here.
    EXPECT_TRUE(gate_->Inside()) << "the quick answer waited for the blocked handler";

    gate_->Open();
    auto slowResponse = slow.Read();
    ASSERT_TRUE(slowResponse);
    EXPECT_EQ(slowResponse->body(), "slow done");
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAtOnce) {
    Client idle(port_);
    ASSERT_TRUE(idle.Exchange(Get("/jobs")));
    // The two clients cover both idle states: one between requests, the other still without a
    // first request.
    Client silent(port_);  // connected, nothing sent yet

    EXPECT_TRUE(ShutdownWithin(30s));  // an error here would mean it waited for the deadline
    EXPECT_TRUE(idle.ClosedByServer());
    EXPECT_TRUE(silent.ClosedByServer());
    // An ordinary shutdown makes `Serve` return success, not an error. get() empties the future,
    // which `Stop` allows for.
    EXPECT_TRUE(serving_.get());
}

// Each I/O thread accepts on a descriptor of its own of the listening socket:
// every one serves, and Shutdown closes every one before it returns (one left
// open would still let the kernel take connections on the port).
TEST_F(ServerTest, EveryIoThreadServesAndShutdownClosesEveryListener) {
    // `Start` stops the server of the round before, so each thread count gets a new port.
    for (unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        Start({.ioThreads = threads});
        // The clients stay connected for the whole round: `Shutdown` then has 16 open connections
        // to close, accepted by whichever threads took them.
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(std::make_unique<Client>(port_));
            auto response = clients.back()->Exchange(Get("/ping"));
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body(), "pong");
        }
        EXPECT_TRUE(ShutdownWithin(30s));
        EXPECT_TRUE(serving_.get());
        EXPECT_FALSE(Client(port_).Connected());
    }
}

TEST_F(ServerTest, ShutdownLetsTheRequestInFlightFinishThenCloses) {
    Client busy(port_);
    busy.Send(Get("/slow"));
    ASSERT_TRUE(gate_->AwaitEntered());

    // `Shutdown` blocks until the busy request is done, and this thread has yet to open the gate,
    // so the call runs on another thread.
    auto shutdown = std::async(std::launch::async, [this] { return ShutdownWithin(30s); });
    EXPECT_TRUE(ListenerRefuses());
    // `Serve` returns when accepting ends, not when the last request does: the gate has not been
    // opened yet at this point.
    EXPECT_TRUE(serving_.get());

    gate_->Open();
    auto response = busy.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "slow done");
    // The request arrived before the shutdown began, but the answer is written after, so it
    // announces the close.
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(busy.ClosedByServer());
    EXPECT_TRUE(shutdown.get());

    EXPECT_TRUE(ShutdownWithin(0ms));  // a second call finds nothing left to do
}

TEST_F(ServerTest, ShutdownDeadlineLeavesBusyConnectionSafely) {
    Client busy(port_);
    busy.Send(Get("/slow"));
    ASSERT_TRUE(gate_->AwaitEntered());

    // The handler is still at the gate when the 50 ms are over, so `Shutdown` gives up waiting and
    // reports an error. It does not cut the connection off.
    EXPECT_FALSE(ShutdownWithin(50ms));
    // `Serve` runs on the object that the next line destroys, so its thread must be finished with
    // it first.
    serving_.wait();
    server_.reset();  // the busy connection keeps what it needs by itself
    gate_->Open();
    auto response = busy.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "slow done");
    EXPECT_TRUE(busy.ClosedByServer());
}

// Framing that two readers could take differently: answered 400, the
// connection closed, and the request smuggled behind it never answered.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndClosed) {
    struct Case {
        std::string_view name;
        std::string_view head;  // request line and fields, without the blank line
    };
    // Repeated lengths are refused even when they agree ("5" twice, or "5, 5"), and so is chunked
    // together with any length, in either order. The last case goes to a handler that never reads
    // the body: the framing is judged before it matters whether anyone wants the bytes.
    const Case cases[] = {
        {"gzip only", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip"},
        {"identity only", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity"},
        {"chunked not last", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity"},
        {"gzip then chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked"},
        {"two encoding fields", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked"},
        {"chunked twice", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked"},
        {"chunked and length", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5"},
        {"length and chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked"},
        {"gzip and length", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 5"},
        {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked"},
        {"differing lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6"},
        {"repeated length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 5"},
        {"length list", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5, 5"},
        {"signed length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: +5"},
        {"blank before colon", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked"},
        {"folded encoding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip,\r\n chunked"},
        {"bare line feeds", "POST /echo HTTP/1.1\nHost: t\nContent-Length: 5\n"},
        {"unread gzip on health", "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip"},
    };
    // More bytes behind the five of the body, "12345". A server that kept reading after its 400
    // would have to answer these somehow, and the client would then see that answer instead of the
    // end of the connection.
    const std::string smuggled = "0\r\n\r\nGET /health HTTP/1.1\r\nHost: t\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Client client(port_);
        auto response = client.Exchange(std::string(c.head) + "\r\n\r\n12345" + smuggled);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 400u);
        EXPECT_FALSE(response->keep_alive());
        EXPECT_TRUE(client.ClosedByServer()) << "something after the refused request was answered";
    }
    // The accepted forms, for contrast.
    Client chunked(port_);
    // The coding's name is matched without regard to case. The next request, framed by length on
    // the same connection, shows that the chunked body was consumed exactly to its end.
    auto response =
        chunked.Exchange("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "abc");
    response = chunked.Exchange("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nde");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "de");
}

TEST_F(ServerTest, HeaderAndIdleTimeoutsCloseWithoutAnswer) {
    // A time-out can fire late by one sweep period, which is at most an eighth of the shortest
    // time-out: with 300 ms here, less than 40 ms.
    Start({.headerTimeout = 300ms, .idleTimeout = 500ms});

    Client silent(port_);  // connects and sends nothing
    Client partial(port_);
    partial.Send("GET /health HTTP/1.1\r\n");
    Client trickling(port_);  // keeps sending, too slowly to finish the header in time
    std::atomic<bool> trickleClosed{false};
    std::thread trickle([&] {
        for (int i = 0; i < 30 && !trickleClosed.load(); ++i) {
            trickling.Send(i == 0 ? "GET /health HTTP/1.1\r\nHost: t\r\n" : "X: y\r\n");
            std::this_thread::sleep_for(50ms);
        }
    });
    Client kept(port_);
    ASSERT_TRUE(kept.Exchange(Get("/jobs")));

    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(partial.ClosedByServer());
    // Storing the result also stops the sender's loop, so the join that follows does not have to
    // wait for all thirty lines.
    trickleClosed = trickling.ClosedByServer();
    trickle.join();
    EXPECT_TRUE(trickleClosed.load());
    EXPECT_TRUE(kept.ClosedByServer());

    // A connection in use within the idle time keeps being served.
    Client busy(port_);
    // Four rounds 200 ms apart take about 800 ms in all, more than the idle time-out of 500 ms,
    // but no single pause reaches it: each request starts the idle time anew.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(busy.Exchange(Get("/jobs")));
        std::this_thread::sleep_for(200ms);
    }
}

// The body time-out bounds each wait for bytes, not the whole body: a body
// that keeps coming is read however long it takes; one that stops is closed
// without an answer, as at the header time-out.
TEST_F(ServerTest, BodyTimeoutBoundsTheWaitBetweenReads) {
    // The header and idle time-outs are shorter than the 300 ms between trickled bytes, so the
    // trickling cases would fail if either still applied while a body is read. Four bytes take 1.2
    // s, past the 1 s body time-out, though each wait is well within it.
    Start({.headerTimeout = 200ms, .idleTimeout = 200ms, .bodyTimeout = 1s});
    struct Case {
        std::string_view name;
        std::string_view head;
        std::string_view trickle;  // sent a byte every 300 ms (4 of them outlast the time-out)
        std::optional<std::string_view> answer;  // nothing: closed without one
    };
    const Case cases[] = {
        {"trickling", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n", "tric", "tric"},
        {"trickling chunks", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n",
         "0\r\n\r\n", "x"},
        {"stalled", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nx", "", std::nullopt},
        {"stalled in a chunk", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Client client(port_);
        client.Send(c.head);
        for (char byte : c.trickle) {
            std::this_thread::sleep_for(300ms);
            client.Send(std::string_view(&byte, 1));
        }
        auto response = client.Read();
        if (c.answer) {
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body(), *c.answer);
        } else {
            EXPECT_FALSE(response);
            EXPECT_TRUE(client.ClosedByServer());
        }
    }
}

// A body that never comes holds a descriptor, not a handler thread: with a
// pool of one thread and stalled bodies on several connections, another
// request is still answered, and each stalled one when its body completes.
TEST_F(ServerTest, StalledBodiesHoldNoHandlerThread) {
    Start({.handlerThreads = 1});
    std::vector<std::unique_ptr<Client>> stalled;
    // Each client sends one byte of the ten it announced, so five requests are open that cannot
    // yet be handled.
    for (int i = 0; i < 5; ++i) {
        stalled.push_back(std::make_unique<Client>(port_));
        stalled.back()->Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nx");
    }
    // Both routes run on the pool. If a stalled body occupied its one thread, neither could
    // answer.
    for (std::string_view target : {"/jobs", "/health"}) {
        Client other(port_);
        auto response = other.Exchange(Get(target));
        ASSERT_TRUE(response) << target;
        EXPECT_EQ(response->result_int(), 200u) << target;
    }
    for (auto& client : stalled) {
        // Nine more bytes complete the ten. The bodies finish one client at a time, and each
        // reaches the handler with its early "x" in front.
        client->Send("123456789");
        auto response = client->Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "x123456789");
    }
}

// With the only thread busy and no room to wait: 503 with Retry-After, the
// connection kept; once the thread is free, the same connection is served.
TEST_F(ServerTest, FullQueueAnswers503AndTheConnectionStaysUsable) {
    // One thread and no waiting room: the pool takes a single job, and /slow is it.
    Start({.handlerThreads = 1, .maxQueued = 0});
    Client busy(port_);
    busy.Send(Get("/slow"));
    ASSERT_TRUE(gate_->AwaitEntered());

    Client refused(port_);
    // The second round uses the same connection, which shows that the 503 really left it usable
    // and that being refused once changes nothing for the next request.
    for (int i = 0; i < 2; ++i) {
        auto response = refused.Exchange(Get("/jobs"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 503u);
        EXPECT_EQ((*response)["Retry-After"], "1");
        EXPECT_EQ((*response)[bhttp::field::content_type], kPlain);
        EXPECT_EQ(response->body(), "503 Service Unavailable\n");
        EXPECT_TRUE(response->keep_alive());
    }
    // Inline answers and screened ones need no thread.
    auto quick = refused.Exchange("POST /screened HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nquick");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body(), "screened quick");
    EXPECT_TRUE(Diagnosed("requests waiting for a handler thread"));

    gate_->Open();
    ASSERT_TRUE(busy.Read());
    auto response = refused.Exchange(Get("/jobs"));  // the thread may not be back in the pool yet
    // Tries for about two seconds. A connection that broke leaves `response` empty, which ends the
    // loop and is then reported by the assertion below.
    for (int attempt = 0; attempt < 200 && response && response->result_int() == 503; ++attempt) {
        std::this_thread::sleep_for(10ms);
        response = refused.Exchange(Get("/jobs"));
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_EQ(response->body(), "jobs");
}

// A screen sees the whole body on the I/O thread: what it answers needs no
// pool thread, what it passes on reaches the handler with the body.
TEST_F(ServerTest, ScreenAnswersWithTheBodyWhileEveryHandlerThreadIsBusy) {
    Start({.handlerThreads = 1});
    Client pooled(port_);
    // "slow" is not the body that the screen answers itself, so this request goes on to the pool
    // and takes its only thread.
    pooled.Send("POST /screened HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nslow");
    ASSERT_TRUE(gate_->AwaitEntered());

    Client quick(port_);
    // The body "quick" is split into "qu" and "ick". A screen run on the first part alone would
    // not recognise it and would send the request to the blocked pool.
    quick.Send("POST /screened HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nqu");
    std::this_thread::sleep_for(50ms);  // the rest of the body in a later read
    auto response = quick.Exchange("ick");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "screened quick");
    EXPECT_TRUE(gate_->Inside()) << "the screened answer waited for the pool";

    gate_->Open();
    response = pooled.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "pooled slow");
}

TEST_F(ServerTest, ConnectionsOverTheCapAreClosedAtOnce) {
    Start({.maxConnections = 2});
    // Held by pointer so that the test can close this one connection midway by destroying the
    // client.
    auto first = std::make_unique<Client>(port_);
    Client second(port_);
    // The exchanges make sure that the server has accepted and counted both connections. A
    // completed connect alone may still be waiting in the kernel's queue.
    ASSERT_TRUE(first->Exchange(Get("/jobs")));
    ASSERT_TRUE(second.Exchange(Get("/jobs")));

    for (int i = 0; i < 3; ++i) {
        Client over(port_);
        // Over the cap there is no 503: the connection ends without any answer.
        EXPECT_FALSE(over.Exchange(Get("/jobs")));
    }
    EXPECT_TRUE(Diagnosed("connections open"));
    {
        // The three refusals above all fall within the same minute, so the throttle lets one line
        // through.
        std::lock_guard lock(diagnostics_->mu);
        EXPECT_EQ(std::ranges::count_if(diagnostics_->lines,
                                        [](const std::string& l) { return l.find("connections open") != l.npos; }),
                  1)
            << "one line a minute at most";
    }

    first.reset();  // room again, once the server has seen it close
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        Client again(port_);
        served = again.Exchange(Get("/jobs")).has_value();
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
}

TEST(ConnectionCap, LeavesRoomForChildProcesses) {
    struct Case {
        std::uint64_t limit;
        std::size_t cap;
    };
    // The expected caps fit the limit less 2064, but never less than half the limit and never less
    // than 1. For 65536 that is 63472; for 4096 the subtraction leaves 2032, so the half, 2048,
    // wins; for 1 the half rounds down to 0 and the cap is 1.
    const Case cases[] = {{1 << 20, (1 << 20) - 2064}, {65536, 63472}, {4096, 2048}, {1024, 512}, {2, 1}, {1, 1}};
    for (const auto& c : cases) EXPECT_EQ(ConnectionCapFor(c.limit), c.cap) << c.limit;
}

TEST_F(ServerTest, InlineRoutesAnswerWhileEveryHandlerThreadIsBusy) {
    Start({.handlerThreads = 2});
    std::vector<std::unique_ptr<Client>> slow;
    // Three slow requests for two threads: two stand at the gate and the third waits in the queue.
    // That is why the test waits for two to enter; a third cannot join them while both threads are
    // held.
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<Client>(port_));
        slow.back()->Send(Get("/slow"));
    }
    ASSERT_TRUE(gate_->AwaitEntered(2));

    // An inline route, a 404 and a redirect: the default answers must do without a pool thread as
    // well, so a busy pool does not delay them.
    for (std::string_view target : {"/ping", "/nowhere", "//ping"}) {
        Client quick(port_);
        auto response = quick.Exchange(Get(target));
        ASSERT_TRUE(response) << target;
        EXPECT_NE(response->result_int(), 503u);
    }
    EXPECT_TRUE(gate_->Inside()) << "the inline answers waited for the pool";

    gate_->Open();
    for (auto& client : slow) {
        auto response = client->Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "slow done");
    }
}

// Needs a route that the fixture does not have, and a `Mux` is handed over when the server is
// built, so the test runs a second server of its own. Reading the body gives the handler an error
// value, not an exception.
TEST_F(ServerTest, InlineHandlersCannotReadTheBody) {
    Mux mux;
    mux.HandleInline("/peek", [](const Request& r, ResponseWriter& w) {
        auto body = r.Body();
        w.Write(body ? *body : body.error().text());
    });
    Server server(":0", std::move(mux));
    ASSERT_TRUE(server.Listen());
    auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
    Client client(server.Port());
    auto response = client.Exchange("POST /peek HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "http: an inline handler cannot read the body");
    EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(serving.get());
}

// The process's listening socket on `port`, found among its descriptors.
int listeningSocket(std::uint16_t port) {
    for (int fd = 0; fd < 1024; ++fd) {
        int accepting = 0;
        socklen_t len = sizeof accepting;
        sockaddr_storage addr{};
        socklen_t addrLen = sizeof addr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) continue;
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);  // the port sits alike in both families
        // The address holds the port in network byte order, hence the conversion before comparing.
        if (ntohs(in6->sin6_port) == port) return fd;
    }
    return -1;
}

TEST(ServerStart, ReportsAcceptingFailingForGoodAndServeReturnsItsError) {
    // Covers both ways to run a server: `Start` returns at once and reports a later failure
    // through its callback, while `Serve` blocks and returns the failure.
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "Serve" : "Start");
        Server server("127.0.0.1:0", [](const Request&, ResponseWriter& w) { w.Write("ok"); });
        ASSERT_TRUE(server.Listen());
        // Brings the callback's text over to the test thread. set_value throws on a second call,
        // so the failure has to be reported once only.
        std::promise<std::string> reported;
        std::future<Result<void>> serving;
        if (blocking) {
            serving = std::async(std::launch::async, [&] { return server.Serve(); });
        } else {
            ASSERT_TRUE(server.Start([&](const Error& e) { reported.set_value(e.text()); }));
        }
        // An answered request proves that the accept loop is running. Without it, the listener
        // could be broken before accepting had begun.
        ASSERT_TRUE(Client(server.Port()).Exchange(Get("/")));
        // A listener shut down under the acceptor: accept fails with EINVAL, for good.
        const int fd = listeningSocket(server.Port());
        ASSERT_GE(fd, 0);
        // shutdown acts on the socket itself, not on one descriptor, so it reaches every I/O
        // thread that accepts through a duplicate.
        ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
        if (blocking) {
            auto outcome = serving.get();
            ASSERT_FALSE(outcome);
            // The error names the address as it was configured, port 0 included, not the port that
            // the system picked.
            EXPECT_THAT(outcome.error().text(), ::testing::StartsWith("accept tcp 127.0.0.1:0: "));
        } else {
            auto text = reported.get_future();
            ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
            EXPECT_THAT(text.get(), ::testing::StartsWith("accept tcp 127.0.0.1:0: "));
        }
        // After accepting has failed, `Shutdown` must still work and find nothing that holds it
        // up.
        EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 10s));
    }
}

TEST_F(ServerTest, ShutdownClosesIdleAndSlowConnectionsAndWaitsForBusyOnes) {
    Client idle(port_);
    ASSERT_TRUE(idle.Exchange(Get("/jobs")));
    Client slowHeader(port_);
    // Breaks off inside a field name. A request whose header is incomplete counts as idle, so
    // shutdown closes it without an answer.
    slowHeader.Send("GET /health HTTP/1.1\r\nHo");
    Client slowBody(port_);  // a body that trickles in, its handler yet to run
    slowBody.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\na");
    Client busy(port_);
    busy.Send(Get("/slow"));
    ASSERT_TRUE(gate_->AwaitEntered());

    auto shutdown = std::async(std::launch::async, [this] { return ShutdownWithin(30s); });
    EXPECT_TRUE(idle.ClosedByServer());
    EXPECT_TRUE(slowHeader.ClosedByServer());
    // Sent once the two closes above have shown that shutdown is under way. With its header
    // complete this request counts as in flight, so the server still reads the rest of the body,
    // runs the handler and then closes.
    slowBody.Send("bc");
    auto bodyResponse = slowBody.Read();
    ASSERT_TRUE(bodyResponse);
    EXPECT_EQ(bodyResponse->body(), "abc");
    EXPECT_FALSE(bodyResponse->keep_alive());

    gate_->Open();
    auto response = busy.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "slow done");
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(shutdown.get());
    EXPECT_TRUE(serving_.get());
}

TEST(ServerLifecycle, ShutdownBeforeServeMakesServeReturnClosed) {
    Server server(":0", Mux());
    ASSERT_TRUE(server.Listen());
    // The port is noted while the server is listening, so the later connects have a definite
    // target to be refused by.
    std::uint16_t port = server.Port();
    EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s));
    // `Serve` returns success at once, though nothing was ever served. A caller that loses the
    // race against a shutdown thus neither blocks nor sees an error.
    EXPECT_TRUE(server.Serve());
    EXPECT_FALSE(Client(port).Connected());
    EXPECT_TRUE(server.Listen());  // opens nothing after Shutdown
    EXPECT_FALSE(Client(port).Connected());
}

TEST(ServerLifecycle, UnusableAddressesAreListenErrors) {
    Server holder(":0", Mux());
    ASSERT_TRUE(holder.Listen());
    // `holder` keeps listening on this port for the whole test, which makes the first case fail
    // when it binds.
    const std::string taken = ":" + std::to_string(holder.Port());

    struct Case {
        std::string address;
        std::string_view inError;
    };
    // Building a server from a bad address is not an error by itself; the failure comes from
    // `Listen`. The ports must be numeric and at most 65535, and a bare "8080" lacks the colon
    // that sets off the port.
    const Case cases[] = {
        {taken, "in use"},
        {":not-a-port", "listen tcp :not-a-port"},
        {":99999", "listen tcp :99999"},
        {"8080", "missing port"},
    };
    for (const auto& c : cases) {
        Server server(c.address, Mux());
        auto listened = server.Listen();
        ASSERT_FALSE(listened) << c.address;
        EXPECT_THAT(listened.error().text(), ::testing::HasSubstr(std::string(c.inError))) << c.address;
    }
}

TEST(RequestMake, LetsHandlersRunWithoutAServer) {
    Mux mux;
    mux.Handle("/echo", [](const Request& r, ResponseWriter& w) {
        w.SetHeader("X-Method", r.Method());
        w.Write(*r.Body());
    });
    // Builds a request from method, target, fields and body without a connection. The query plays
    // no part in choosing the route, so "/echo?x" reaches /echo.
    auto request = Request::Make("PUT", "/echo?x", {}, "payload");
    ASSERT_TRUE(request);
    ResponseWriter response;
    mux(*request, response);
    // The handler sets no status, so this is the writer's default.
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Header("X-Method"), "PUT");
    EXPECT_EQ(response.Body(), "payload");

    // A target that cannot be decoded yields no request at all; over a connection the same target
    // is answered with 400.
    EXPECT_FALSE(Request::Make("GET", "/%zz"));
}

// A name with a space is dropped without an error and reads back as empty. In a value, CR and LF
// each become one space, so "a\r\nSet-Cookie: b" turns into "a", two spaces and the rest: one
// value that cannot start a field of its own.
TEST(ResponseWriterHeaders, RejectBadNamesAndNeutraliseLineBreaks) {
    ResponseWriter w;
    w.SetHeader("Bad Name", "x");
    w.SetHeader("X-Value", "a\r\nSet-Cookie: b");
    EXPECT_EQ(w.Header("Bad Name"), "");
    EXPECT_EQ(w.Header("X-Value"), "a  Set-Cookie: b");
}

// The pool alone: how many jobs it takes for a number of threads and waiting
// room, and that a thread back from a job makes room again.
TEST(HandlerPool, RefusesJobsPastItsThreadsAndWaitingRoom) {
    using Admission = detail::HandlerPool::Admission;
    struct Case {
        std::size_t threads;
        std::size_t waiting;
    };
    // The pool takes as many jobs as it has threads and waiting places together: with 2 and 5,
    // seven are queued and the eighth is refused. Two cases have no waiting room at all, so there
    // the threads alone make the limit.
    for (const Case c : {Case{1, 0}, Case{1, 2}, Case{3, 0}, Case{2, 5}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.waiting) + " waiting");
        std::mutex mu;  // guards released, started
        std::condition_variable changed;
        bool released = false;
        std::size_t started = 0;
        // Holds its thread until the test sets `released`. It refers to locals of this round, so
        // the pool has to be joined before they go away.
        auto job = [&] {
            std::unique_lock lock(mu);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        // The function that makes the threads needs the pool to which it is being passed. It goes
        // through this pointer, which must be set before the first `Submit`.
        detail::HandlerPool* self = nullptr;
        detail::HandlerPool pool(c.threads, c.waiting, [&] { return std::thread([&] { self->WorkerLoop(); }); });
        self = &pool;
        for (std::size_t i = 0; i < c.threads + c.waiting; ++i) EXPECT_EQ(pool.Submit(job), Admission::Queued) << i;
        // Running and waiting jobs count together, so it does not matter how many the workers have
        // picked up by now.
        EXPECT_EQ(pool.Submit(job), Admission::Full);
        {
            std::unique_lock lock(mu);
            // No job can end before `released` is set, so no worker takes a second one and
            // `started` stops at exactly the number of threads.
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started == c.threads; }));
            EXPECT_EQ(pool.Submit(job), Admission::Full) << "every thread is busy";
            released = true;
            changed.notify_all();
            // Every job ends; the pool then has room for as many again.
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started == c.threads + c.waiting; }));
        }
        bool roomAgain = false;
        // A job counts itself as started before it ends and before its thread is back in the pool,
        // so room may appear a little later. The empty job used here leaves the test's counters
        // alone.
        for (int attempt = 0; attempt < 1000 && !roomAgain; ++attempt) {
            roomAgain = pool.Submit([] {}) == Admission::Queued;
            if (!roomAgain) std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(roomAgain);
        // After the stop a job is refused as `Stopped`, whatever room there is. `Join` then waits
        // for the workers before this round's locals are destroyed.
        pool.RequestStop();
        EXPECT_EQ(pool.Submit(job), Admission::Stopped);
        pool.Join();
    }
}

}  // namespace
}  // namespace platform::http
