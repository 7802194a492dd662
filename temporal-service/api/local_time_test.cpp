/*
 * Checks the exact text of both formatters against fixed instants, and the offset that
 * LocalTime::Now takes from the process's zone by changing TZ for a while.
 */
#include "temporal-service/api/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace drelk::api {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr sys_days kMay1 = 2024y / May / 1;

struct Rfc3339Case {
    const char* name;
    sys_time<nanoseconds> instant;
    int offset;
    std::string want;
};

class Rfc3339Test : public testing::TestWithParam<Rfc3339Case> {};

TEST_P(Rfc3339Test, WritesInstantInItsZone) {
    const Rfc3339Case& c = GetParam();
    EXPECT_EQ(FormatRfc3339(LocalTime{c.instant, c.offset}), c.want);
}

// In "OffsetSecondsDropped" the offset is -3208 seconds: midnight less 53:28 is 23:06:32 on the
// day before, so the seconds count in the time and are missing only from "-00:53".
INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339Test,
    testing::Values(
        Rfc3339Case{"ZeroFractionUtc", kMay1 + 12h + 30min, 0, "2024-05-01T12:30:00Z"},
        Rfc3339Case{"Milliseconds120", kMay1 + 12h + 30min + 120ms, 0, "2024-05-01T12:30:00.12Z"},
        Rfc3339Case{"OneNanosecond", kMay1 + 1ns, 0, "2024-05-01T00:00:00.000000001Z"},
        Rfc3339Case{"PlusFiveThirty", kMay1 + 7h + 500us, 5 * 3600 + 1800, "2024-05-01T12:30:00.0005+05:30"},
        Rfc3339Case{"NegativeOffsetCrossesYear", sys_days{2024y / January / 1} + 2h, -5 * 3600,
                    "2023-12-31T21:00:00-05:00"},
        Rfc3339Case{"OffsetSecondsDropped", kMay1, -(53 * 60 + 28), "2024-04-30T23:06:32-00:53"},
        Rfc3339Case{"TinyOffsetIsNotZ", kMay1, 30, "2024-05-01T00:00:30+00:00"},
        Rfc3339Case{"BeforeEpoch", sys_time<nanoseconds>{-500ms}, 0, "1969-12-31T23:59:59.5Z"}),
    [](const testing::TestParamInfo<Rfc3339Case>& p) { return p.param.name; });

TEST(FormatUtcSecondsTest, CutsFractionAndEndsInZ) {
    EXPECT_EQ(FormatUtcSeconds(kMay1 + 7h + 59s + 999ms), "2024-05-01T07:00:59Z");
    EXPECT_EQ(FormatUtcSeconds(sys_seconds{-1s}), "1969-12-31T23:59:59Z");
}

// Sets TZ for the test's lifetime (POSIX zone texts need no time zone files).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        // Copied at once, because the text getenv points to may not survive the setenv that
        // follows.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all; the destructor then removes it, since an empty TZ is not
    // the same as none.
    std::optional<std::string> old_;
};

TEST(LocalTimeNowTest, TakesOffsetOfProcessZone) {
    {
        // POSIX zone texts count west of UTC as positive, so "-5:30" lies east and gives +19800
        // seconds. The inner block restores TZ before the next guard saves it.
        ScopedTimeZone tz("IST-5:30");
        EXPECT_EQ(LocalTime::Now().utcOffsetSeconds, 5 * 3600 + 1800);
    }
    ScopedTimeZone tz("UTC0");
    const LocalTime now = LocalTime::Now();
    EXPECT_EQ(now.utcOffsetSeconds, 0);
    EXPECT_TRUE(FormatRfc3339(now).ends_with("Z"));
}

}  // namespace
}  // namespace drelk::api
