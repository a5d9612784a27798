// UTC time stamps in RFC 3339 form.
//
//   format_rfc3339(now_utc())          -> "2026-12-15T03:16:49.123+00:00"
//   parse_rfc3339("2026-12-15T04:16:49+01:00") -> the same instant in UTC
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessellane::util {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

UtcTime now_utc();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction appears
// only when it is not zero, with 3, 6 or 9 digits, the fewest that keep it exact.
std::string format_rfc3339(UtcTime t);

// Reads an RFC 3339 date-time: "T" or "t" (or a space) between date and
// time, an optional fraction of any length (kept to nanoseconds), and "Z",
// "z" or a numeric offset. Returns none for anything else, including
// out-of-range fields such as month 13 or hour 24. An instant that UtcTime
// cannot hold (before 1677-09-21T00:12:43.145224192Z or after
// 2262-04-11T23:47:16.854775807Z) gives UtcTime::min() or UtcTime::max().
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// The current time, formatted.
std::string now_rfc3339();

}  // namespace tessellane::util
