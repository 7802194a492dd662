// Header screens over real sockets: a refusal from the header alone, the
// body of a refused request skipped without being kept (or the connection
// closed), and the bound on bodies held at once across connections.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/mux.h"
#include "platform/http/test_client.h"
#include "platform/http/test_server.h"

namespace platform::http {
namespace {

using testing::Client;
using testing::Latch;
using testing::TestServer;

std::string Post(std::string_view path, std::string_view headers, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// "/gated" answers 401 from the header unless "X-Key: k" is there; then its
// body screen answers "screened <body>", or hands "pool" bodies to the pool.
// "/hold" (pooled) waits at the latch; "/echo" (pooled) answers its body;
// "/ping" is inline.
struct Routes {
    std::shared_ptr<Latch> latch = std::make_shared<Latch>();
    std::shared_ptr<std::atomic<int>> bodyScreens = std::make_shared<std::atomic<int>>(0);

    Mux Make() const {
        Mux mux;
        mux.HandleScreened("/gated", HeaderScreen([count = bodyScreens](const Request& r, ResponseWriter& w) -> BodyScreen {
            if (r.Body()) {  // the body is not there yet
                WriteError(w, "body seen too early", 500);
                return nullptr;
            }
            if (r.Header("X-Throw") == "1") throw std::runtime_error("header screen failed");
            if (r.Header("X-Key") != "k") {
                WriteError(w, "no key", 401);
                return nullptr;
            }
            return [count, key = std::string(r.Header("X-Key"))](const Request& r2, ResponseWriter& w2) -> Deferred {
                ++*count;
                auto body = r2.Body();
                if (!body) {
                    WriteError(w2, body.error().text(), 413);
                    return nullptr;
                }
                if (*body != "pool") {
                    w2.Write("screened " + std::string(*body) + " " + key);
                    return nullptr;
                }
                return [key](const Request&, ResponseWriter& w3) { w3.Write("pooled " + key); };
            };
        }));
        mux.Handle("/hold", [latch = latch](const Request&, ResponseWriter& w) {
            latch->WaitInside();
            w.Write("held");
        });
        mux.Handle("/echo", [](const Request& r, ResponseWriter& w) {
            auto body = r.Body();
            w.Write(body ? *body : body.error().text());
        });
        mux.HandleInline("/ping", [](const Request&, ResponseWriter& w) { w.Write("pong"); });
        return mux;
    }
};

TEST(HeaderScreen, DecidesFromTheHeaderAndNeverKeepsARefusedBody) {
    struct Step {
        std::string send;
        unsigned status;
        std::string body;
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
        bool closedAfter;
    };
    const std::string mebibyte(1 << 20, 'm');
    const std::string pingRequest = testing::Get("/ping");
    const Case cases[] = {
        {"allowed, answered by the body screen",
         {{Post("/gated", "X-Key: k\r\n", "hello"), 200, "screened hello k"}, {pingRequest, 200, "pong"}},
         false},
        {"allowed, answered on the pool", {{Post("/gated", "X-Key: k\r\n", "pool"), 200, "pooled k"}}, false},
        {"allowed, a body over the limit reaches the body screen as an error",
         {{"POST /gated HTTP/1.1\r\nHost: t\r\nX-Key: k\r\nContent-Length: 2000000\r\n\r\n", 413,
           "http: request body too large\n"}},
         true},
        // The refused body is skipped and the connection serves the next request.
        {"refused, a small body skipped",
         {{Post("/gated", "", "hello"), 401, "no key\n"}, {pingRequest, 200, "pong"}},
         false},
        {"refused, a chunked body skipped",
         {{"POST /gated HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
           401, "no key\n"},
          {pingRequest, 200, "pong"}},
         false},
        {"refused, pipelined behind another request",
         {{Post("/gated", "", "abc") + Post("/gated", "X-Key: k\r\n", "xyz"), 401, "no key\n"},
          {"", 200, "screened xyz k"}},
         false},
        // Too much to skip: answered, then closed.
        {"refused, a large body", {{Post("/gated", "", mebibyte), 401, "no key\n"}}, true},
        // The client waits for 100 Continue, which never comes: no body is sent.
        {"refused, the client waits to send",
         {{"POST /gated HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n", 401,
           "no key\n"}},
         true},
    };
    Routes routes;
    TestServer server(routes.Make());
    ASSERT_TRUE(server.Listening());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Client client(server.Port());
        for (const auto& step : c.steps) {
            client.Send(step.send);
            auto response = client.Read();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->result_int(), step.status);
            EXPECT_EQ(response->body(), step.body);
        }
        if (c.closedAfter) {
            EXPECT_TRUE(client.ClosedByServer());
        }
    }
    // Only the allowed requests reached a body screen.
    EXPECT_EQ(routes.bodyScreens->load(), 4);
}

TEST(HeaderScreen, OneThatThrowsClosesItsConnectionWithoutAnAnswer) {
    Routes routes;
    TestServer server(routes.Make());
    Client client(server.Port());
    EXPECT_FALSE(client.Exchange(Post("/gated", "X-Throw: 1\r\n", "abc")));
    Client other(server.Port());
    auto response = other.Exchange(testing::Get("/ping"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "pong");
}

// The bound is 100 bytes: a held 60-byte body leaves no room for another.
TEST(BodyBudget, ABodyWithoutRoomIsAnswered503AfterItsWaitAndTheConnectionKept) {
    Routes routes;
    TestServer server(routes.Make(), ServerOptions{.maxBufferedBodyBytes = 100,
                                                   .bodyBufferWait = std::chrono::milliseconds(20)});
    const std::string sixty(60, 's');
    Client holder(server.Port());
    holder.Send(Post("/hold", "", sixty));
    ASSERT_TRUE(routes.latch->AwaitInside());

    Client refused(server.Port());
    auto answer = refused.Exchange(Post("/echo", "", sixty));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 503u);
    EXPECT_EQ((*answer)[boost::beast::http::field::retry_after], "1");
    // Routes that keep no body still answer, the refused body was skipped,
    // and the connection goes on.
    answer = refused.Exchange(Post("/gated", "", sixty));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 401u);
    answer = refused.Exchange(testing::Get("/ping"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "pong");

    routes.latch->Open();
    auto held = holder.Read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body(), "held");
    // The held body's bytes are back: the same request now fits.
    answer = refused.Exchange(Post("/echo", "", sixty));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
    EXPECT_EQ(answer->body(), sixty);
}

TEST(BodyBudget, ABodyWaitsForRoomGivenBackByAnotherConnection) {
    Routes routes;
    TestServer server(routes.Make(), ServerOptions{.maxBufferedBodyBytes = 100,
                                                   .bodyBufferWait = std::chrono::seconds(10)});
    const std::string sixty(60, 'w');
    Client holder(server.Port());
    holder.Send(Post("/hold", "", sixty));
    ASSERT_TRUE(routes.latch->AwaitInside());
    Client waiting(server.Port());
    waiting.Send(Post("/echo", "", sixty));
    routes.latch->Open();
    auto held = holder.Read();
    auto echoed = waiting.Read();
    ASSERT_TRUE(held);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(held->body(), "held");
    EXPECT_EQ(echoed->result_int(), 200u);
    EXPECT_EQ(echoed->body(), sixty);
}

// Many clients at once, each sending a body the header screen refuses, under
// a bound far below their total: none waits for room, every one is answered
// 401, and a request with a body still fits beside them.
TEST(BodyBudget, RefusedBodiesTakeNoRoom) {
    Routes routes;
    TestServer server(routes.Make(), ServerOptions{.maxBufferedBodyBytes = 64 << 10,
                                                   .bodyBufferWait = std::chrono::milliseconds(0)});
    const std::string body(256 << 10, 'r');
    constexpr int kClients = 32;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&] {
            Client client(server.Port());
            auto answer = client.Exchange(Post("/gated", "", body));
            if (answer && answer->result_int() == 401) ++refused;
        });
    }
    Client echo(server.Port());
    auto echoed = echo.Exchange(Post("/echo", "", "fits"));
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), kClients);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body(), "fits");
}

}  // namespace
}  // namespace platform::http
