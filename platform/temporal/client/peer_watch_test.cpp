// PeerRule: when a copy is current and when a write may go, from scripted
// checks (times in ms from the start, horizon 3000 ms, gap 60000 ms).
#include "platform/temporal/client/peer_watch.h"

#include <gtest/gtest.h>

namespace platform::temporal {
namespace {

using std::chrono::milliseconds;

const SteadyTime t0{};
SteadyTime at(int ms) { return t0 + milliseconds(ms); }

// One step of a script: a check (sent, received, listed or failed with
// `code`) or, with poll set, a failed presence poll.
struct Step {
    int sent = 0, received = 0;
    std::vector<std::string> listed{};
    StatusCode code = StatusCode::kOk;
    bool poll = false;
};

PeerRule play(const std::vector<Step>& steps) {
    PeerRule rule("me", milliseconds(3000), milliseconds(60'000), t0);
    for (const Step& s : steps) {
        if (s.poll) {
            rule.PollFailed();
        } else if (s.code != StatusCode::kOk) {
            rule.Checked(at(s.sent), at(s.received), fail(s.code, "refused"));
        } else {
            rule.Checked(at(s.sent), at(s.received), s.listed);
        }
    }
    return rule;
}

const std::vector<std::string> kMe{"me"};
const std::vector<std::string> kUs{"me", "peer"};

struct Case {
    const char* name;
    std::vector<Step> steps;
    int takenAt, now;
    bool alone;     // a copy taken at takenAt is current at now
    bool mayWrite;  // at now
};

const Case kCases[] = {
    {"alone since before the copy", {{0, 10, kMe}, {1000, 1010, kMe}, {2000, 2010, kMe}}, 500, 2500, true, false},
    {"copy taken before the run began", {{0, 10, kMe}, {1000, 1010, kMe}}, 5, 1500, false, false},
    {"present for the horizon", {{0, 10, kMe}, {1000, 1010, kMe}, {2000, 2010, kMe}, {3000, 3010, kMe}}, 500, 3500,
     true, true},
    {"last check sent too long ago: read again; writes go on", {{0, 10, kMe}, {1000, 1010, kMe}}, 500, 4000, false,
     true},
    {"a peer is listed", {{0, 10, kMe}, {1000, 1010, kUs}, {2000, 2010, kMe}}, 500, 2500, false, false},
    {"a peer came and went: the run starts again", {{0, 10, kMe}, {1000, 1010, kUs}, {2000, 2010, kMe}}, 2005, 2500,
     false, false},
    {"after the peer, a copy taken later", {{0, 10, kMe}, {1000, 1010, kUs}, {2000, 2010, kMe}}, 2010, 2500, true,
     false},
    {"a peer does not stop our own presence", {{0, 10, kUs}, {1000, 1010, kUs}, {2000, 2010, kUs}, {3000, 3010, kUs}},
     500, 3500, false, true},
    {"not listed ourselves", {{0, 10, {}}, {1000, 1010, {}}, {2000, 2010, {}}, {3000, 3010, {}}}, 500, 3500, false,
     false},
    {"only others listed", {{0, 10, {"peer"}}, {1000, 1010, {"peer"}}}, 500, 1500, false, false},
    {"failed checks keep the run", {{0, 10, kMe}, {1000, 1010, {}, StatusCode::kUnavailable},
     {2000, 2010, {}, StatusCode::kDeadlineExceeded}, {3000, 3010, kMe}}, 500, 3500, true, true},
    {"but a copy waits for an answer", {{0, 10, kMe}, {1000, 1010, kMe}, {2000, 4010, {}, StatusCode::kUnavailable}},
     500, 4020, false, true},
    {"a slow answer within the gap keeps the run", {{0, 10, kMe}, {1000, 30000, kMe}, {30100, 30110, kMe}}, 500,
     30200, true, true},
    {"a gap of a minute breaks the run", {{0, 10, kMe}, {1000, 61000, kMe}, {61100, 61110, kMe}}, 500, 61200, false,
     false},
    {"a failed presence poll: join again", {{0, 10, kMe}, {1000, 1010, kMe}, {2000, 2010, kMe}, {.poll = true},
     {3000, 3010, kMe}}, 500, 3500, false, false},
    {"refused checks: writes after the horizon", {{0, 10, {}, StatusCode::kPermissionDenied}}, 500, 3500, false, true},
    {"refused checks: not before", {{0, 10, {}, StatusCode::kUnimplemented}}, 500, 2500, false, false},
    {"an outage is not a refusal", {{0, 10, {}, StatusCode::kUnavailable}}, 500, 3500, false, false},
};

TEST(PeerRule, Judgements) {
    for (const Case& c : kCases) {
        const PeerRule rule = play(c.steps);
        EXPECT_EQ(rule.AloneSince(at(c.takenAt), at(c.now)), c.alone) << c.name;
        EXPECT_EQ(rule.MayWrite(at(c.now)), c.mayWrite) << c.name;
    }
}

TEST(PeerRule, PresenceRunKeepsItsStartUntilBroken) {
    PeerRule rule = play({{0, 10, kMe}, {1000, 1010, kUs}, {2000, 2010, kMe}});
    EXPECT_EQ(rule.PresentSince(), at(10));
    rule.PollFailed();
    EXPECT_EQ(rule.PresentSince(), std::nullopt);
    rule.Checked(at(3000), at(3010), kMe);
    EXPECT_EQ(rule.PresentSince(), at(3010));
}

}  // namespace
}  // namespace platform::temporal
