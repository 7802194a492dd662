// The peer's address on a request: the loopback rule, and the address a
// handler sees over real connections (an IPv4 peer of a dual-stack listener
// named as IPv4).
#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "platform/http/mux.h"
#include "platform/http/test_client.h"
#include "platform/http/test_server.h"

namespace platform::http {
namespace {

using boost::asio::ip::make_address;

TEST(IsLoopback, HoldsForThisHostsOwnAddressesOnly) {
    struct Case {
        std::string_view address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"127.1.2.3", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.9.8.7", true},
        {"126.255.255.255", false},
        {"128.0.0.1", false},
        {"0.0.0.0", false},
        {"10.0.0.1", false},
        {"192.168.1.1", false},
        {"::", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},      // IPv4-compatible, not mapped: no longer means IPv4
        {"fe80::1", false},
        {"::ffff:7f00:1", true},     // the same mapped address, written in hexadecimal
        {"0:0:0:0:0:1:7f00:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address));
        boost::system::error_code ec;
        auto address = make_address(c.address, ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(IsLoopback(address), c.loopback);
    }
}

TEST(PeerAddress, MadeRequestsHaveNoLoopbackPeerUntilOneIsSet) {
    auto request = Request::Make("GET", "/");
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->PeerAddress().is_unspecified());
    EXPECT_FALSE(request->PeerIsLoopback());
    request->SetPeerAddress(make_address("::ffff:127.0.0.9"));
    EXPECT_EQ(request->PeerAddress().to_string(), "127.0.0.9");
    EXPECT_TRUE(request->PeerIsLoopback());
}

TEST(PeerAddress, HandlersSeeWhoConnected) {
    Mux mux;
    mux.HandleInline("/peer", [](const Request& r, ResponseWriter& w) {
        w.Write(r.PeerAddress().to_string() + (r.PeerIsLoopback() ? " loopback" : " remote"));
    });
    // Every interface, dual-stack: IPv4 peers arrive as mapped IPv6 addresses.
    testing::TestServer server(std::move(mux), {}, ":0");
    ASSERT_TRUE(server.Listening());
    struct Case {
        std::string_view to, from, want;
    };
    const Case cases[] = {
        {"127.0.0.1", "", "127.0.0.1 loopback"},
        {"127.0.0.1", "127.0.0.2", "127.0.0.2 loopback"},
        {"::1", "", "::1 loopback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.to) + " from " + std::string(c.from));
        testing::Client client(server.Port(), c.to, c.from);
        if (!client.Connected() && c.to == "::1") GTEST_SKIP() << "no IPv6 loopback here";
        ASSERT_TRUE(client.Connected());
        auto answer = client.Exchange(testing::Get("/peer"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body(), c.want);
    }
}

}  // namespace
}  // namespace platform::http
