/*
 * Reads the clock together with the local offset and writes instants as RFC 3339 text, through a
 * shared helper that knows nothing of zones: its callers shift the instant first and append the
 * zone mark themselves.
 */
#include "temporal-service/api/local_time.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <iterator>

namespace drelk::api {

namespace {

using std::chrono::nanoseconds;
using Instant = std::chrono::sys_time<nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS" of the civil time `t` (already shifted into its zone),
// plus ".fraction" when `withFraction` and the sub-second part is not zero.
void appendCivil(std::string& out, Instant t, bool withFraction) {
    // Rounds down, also before 1970: -500ms gives the day 1969-12-31 and a time of day of
    // 23:59:59.5. Rounding toward zero would leave a negative time of day.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss<nanoseconds> time{t - day};
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                   time.minutes().count(), time.seconds().count());
    if (!withFraction || time.subseconds().count() == 0) return;
    std::string fraction = fmt::format(".{:09}", time.subseconds().count());
    // ".120000000" becomes ".12". A zero fraction has returned above, so a digit always remains
    // after the point.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.append(fraction);
}

}  // namespace

LocalTime LocalTime::Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&secs, &local);
    return LocalTime{std::chrono::time_point_cast<nanoseconds>(now), static_cast<int>(local.tm_gmtoff)};
}

std::string FormatRfc3339(const LocalTime& t) {
    std::string out;
    out.reserve(35);
    appendCivil(out, t.instant + std::chrono::seconds(t.utcOffsetSeconds), true);
    if (t.utcOffsetSeconds == 0) {
        out.push_back('Z');
    } else {
        // The sign is written apart from the digits, so -3208 seconds gives 53 minutes and
        // "-00:53", although its hour part is zero.
        const int minutes = std::abs(t.utcOffsetSeconds) / 60;
        fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", t.utcOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                       minutes % 60);
    }
    return out;
}

std::string FormatUtcSeconds(Instant t) {
    std::string out;
    out.reserve(20);
    appendCivil(out, t, false);
    out.push_back('Z');
    return out;
}

}  // namespace drelk::api
