// Points in time as the API writes them.
//
// `LocalTime` is a wall-clock instant together with the UTC offset of the zone
// it was read in, so that a record made now is later written in the zone of
// the moment it was made. `FormatRfc3339` writes it as
// "2024-05-01T12:30:00.12+05:30" (fraction only when not zero, trailing zeros
// removed, "Z" for offset zero); `FormatUtcSeconds` writes a UTC instant to
// the whole second, "2024-05-01T07:00:00Z".
//
// Threads: values and pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace drelk::api {

struct LocalTime {
    std::chrono::sys_time<std::chrono::nanoseconds> instant{};
    int utcOffsetSeconds = 0;  // east of UTC

    // The current time in the process's local zone.
    static LocalTime Now();

    bool operator==(const LocalTime&) const = default;
};

// RFC 3339 with nanoseconds in the instant's own zone. Seconds of an offset
// are not written.
std::string FormatRfc3339(const LocalTime& t);

// RFC 3339 in UTC with whole seconds (any fraction is cut off), ending in Z.
std::string FormatUtcSeconds(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace drelk::api
