// RFC 3339 formatting and parsing on the civil-date algorithms of <chrono>.
#include "util/time.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tessellane::util {

using namespace std::chrono;

UtcTime now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string now_rfc3339() { return format_rfc3339(now_utc()); }

std::string format_rfc3339(UtcTime t) {
  // floor, not a truncating cast: before 1970 the count is negative, and rounding towards zero
  // would pick the following day. One nanosecond before the epoch gives 1969-12-31 and
  // 23:59:59.999999999, so since_midnight is never negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto since_midnight = t - day;
  const auto secs = floor<seconds>(since_midnight);
  const hh_mm_ss<seconds> hms{secs};
  const auto nanos = duration_cast<nanoseconds>(since_midnight - secs).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // Coarsest unit first: 120'000'000 gives ".120", 1'000 gives ".000001" and 1'500 gives
    // ".000001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

namespace {

// Reads exactly n digits at pos, with no sign or space allowed. It checks the length before
// touching a byte and writes `out` only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The size test must come before s[4]: it covers the fixed indexes used from here to the end of
  // the seconds, the last being 18.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (60) is accepted and folded into the next second.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first digit is worth 100 ms, so ".12" gives 120'000'000. After nine digits the scale is
    // 0: further digits are still consumed but add nothing, which truncates rather than rounds.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A date-time without an offset is refused, not taken as UTC.
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // Minutes east of UTC, subtracted below: "+01:00" gives 60 and turns 04:16:49 into 03:16:49.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // UtcTime counts nanoseconds in 64 bits: it holds 1677-09-21T00:12:43.145224192Z
  // to 2262-04-11T23:47:16.854775807Z. Whole seconds cannot overflow for
  // four-digit years, so the bounds are checked on them first; an instant
  // outside them saturates to the nearest end, which keeps every comparison
  // with a time inside the range right (a far expiry is still in the future).
  const std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86'400 + h * 3'600 +
                            mi * 60 + sec - static_cast<std::int64_t>(offset_min) * 60;
  constexpr auto kMax = UtcTime::max().time_since_epoch().count();
  constexpr auto kMin = UtcTime::min().time_since_epoch().count();
  constexpr std::int64_t kMaxSecs = kMax / 1'000'000'000, kMaxFrac = kMax % 1'000'000'000;
  // Division truncates towards zero, so the negative bound is moved down one second to pair with a
  // fraction that counts upwards like frac_ns: -9223372036 and -854775808 become -9223372037 and
  // 145224192.
  constexpr std::int64_t kMinSecs = kMin / 1'000'000'000 - 1, kMinFrac = kMin % 1'000'000'000 + 1'000'000'000;
  if (secs > kMaxSecs || (secs == kMaxSecs && frac_ns > kMaxFrac)) return UtcTime::max();
  if (secs < kMinSecs || (secs == kMinSecs && frac_ns < kMinFrac)) return UtcTime::min();
  return UtcTime{nanoseconds{secs * 1'000'000'000 + frac_ns}};
}

}  // namespace tessellane::util
