#include "temporal-service/service/firing_gap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drelk {
namespace {

using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;

// 2026-01-01T00:00:00Z plus `offset`.
SystemTime at(std::chrono::milliseconds offset) { return SystemTime(1767225600s) + offset; }

TEST(CheckGaps, RefusesTheFirstPairCloserThanTheLeast) {
    struct Case {
        const char* name;
        std::vector<SystemTime> times;
        std::chrono::milliseconds min;
        std::string want;  // empty: allowed
    };
    const std::vector<Case> cases{
        {"Off", {at(0ms), at(1s)}, 0ms, ""},
        {"NoFirings", {}, 60s, ""},
        {"OneFiring", {at(0ms)}, 60s, ""},
        {"ExactlyTheLeast", {at(0ms), at(60s), at(120s)}, 60s, ""},
        {"EverySecond", {at(0ms), at(1s), at(2s)}, 60s,
         "Invalid cron: firings 1s apart (2026-01-01T00:00:00Z and 2026-01-01T00:00:01Z), closer than "
         "DRELK_MIN_INTERVAL=1m"},
        // Most gaps wide, one narrow: the narrow one is named.
        {"OnePairClose", {at(0ms), at(1h), at(1h + 90s), at(3h)}, 2min,
         "Invalid cron: firings 1m30s apart (2026-01-01T01:00:00Z and 2026-01-01T01:01:30Z), closer than "
         "DRELK_MIN_INTERVAL=2m"},
        {"UnderASecond", {at(0ms), at(250ms)}, 1s,
         "Invalid cron: firings 250ms apart (2026-01-01T00:00:00Z and 2026-01-01T00:00:00.25Z), closer than "
         "DRELK_MIN_INTERVAL=1s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ok = CheckGaps(c.times, c.min, "Invalid cron");
        if (c.want.empty()) {
            EXPECT_TRUE(ok.has_value()) << ok.error().text();
        } else {
            ASSERT_FALSE(ok.has_value());
            EXPECT_EQ(ok.error().text(), c.want);
        }
    }
}

}  // namespace
}  // namespace drelk
