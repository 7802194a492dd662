/*
 * Checks PeerRule over the four combinations of its two flags, against loopback and other peers.
 * The first test compares decisions address by address, the second the exact start line of each
 * mode. No request or server is involved, so Admit and Guard are not exercised here.
 */
#include "temporal-service/access/peer_rule.h"

#include <gtest/gtest.h>

namespace drelk::access {
namespace {

using boost::asio::ip::make_address;

TEST(PeerRule, WithoutAnAccessFileOnlyLoopbackPeersUnlessOpened) {
    struct Case {
        const char* peer;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},   {"127.3.4.5", true},   {"::1", true},          {"::ffff:127.0.0.1", true},
        {"10.213.7.2", false}, {"192.168.1.9", false}, {"::ffff:10.0.0.1", false}, {"2001:db8::1", false},
        {"0.0.0.0", false},    {"::", false},
    };
    const PeerRule protectedMode = PeerRule::For(false, false);
    const PeerRule open = PeerRule::For(false, true);
    const PeerRule credentials = PeerRule::For(true, false);
    const PeerRule credentialsAndOpen = PeerRule::For(true, true);  // the file decides
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        const auto peer = make_address(c.peer);
        EXPECT_EQ(protectedMode.Admits(peer), c.loopback);
        EXPECT_TRUE(open.Admits(peer));
        EXPECT_TRUE(credentials.Admits(peer));
        EXPECT_TRUE(credentialsAndOpen.Admits(peer));
    }
    // Admits is true for any peer in both kCredentials and kOpen, so only the mode shows that the
    // file won.
    EXPECT_EQ(credentialsAndOpen.mode(), PeerRule::Mode::kCredentials);
}

TEST(PeerRule, TheStartLineSaysWhichModeIsInForce) {
    EXPECT_EQ(PeerRule::For(false, false).StartLine("8080"),
              "Protected mode: no DRELK_ACCESS_FILE, so port 8080 answers this machine only (loopback peers); set "
              "DRELK_ACCESS_FILE to admit others by their credentials, or DRELK_OPEN=1 to serve everyone");
    EXPECT_EQ(PeerRule::For(false, true).StartLine("8080"),
              "Warning: no DRELK_ACCESS_FILE: the jobs API is open to anyone who can reach port 8080");
    EXPECT_EQ(PeerRule::For(true, false).StartLine("8080"), "");
}

}  // namespace
}  // namespace drelk::access
