// Back-off delays and failure classification.
#include "retry.hpp"

#include <limits>
#include <random>
#include <string>

#include "util/ascii.hpp"

namespace tessellane::retry {

// Computes how long to wait after a failed attempt and whether another is worthwhile. delay() gets
// the attempt's ceiling from cap_ms() and draws between zero and that with uniform_inclusive(),
// fed by the caller's source or by thread_random(). classify() works separately, judging an error
// by its kind and, for server and I/O errors, by status or message text.
__extension__ typedef unsigned __int128 u128;

std::uint64_t uniform_inclusive(std::uint64_t bound, const RandomSource& next) {
  // For the largest bound, range would wrap to 0 and every draw would come out 0; the raw word
  // already covers the whole span.
  if (bound == std::numeric_limits<std::uint64_t>::max()) return next();
  // Lemire's method: map a 64-bit word onto [0, range) by the high half of
  // a 128-bit product and reject the few words that would bias the result.
  const std::uint64_t range = bound + 1;
  u128 m = static_cast<u128>(next()) * range;
  auto low = static_cast<std::uint64_t>(m);
  if (low < range) {
    // Equals 2^64 mod range. The division is put off until low < range, since the threshold is
    // always below range. For bound 2, range is 3 and the threshold 1, so only a low half of 0 is
    // redrawn.
    const std::uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      m = static_cast<u128>(next()) * range;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::uint64_t thread_random() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return gen();
}

std::uint64_t BackoffPolicy::cap_ms(std::uint32_t attempt) const {
  if (attempt == 0) return 0;
  // With base_ms 500 and max_ms 30000, attempt 3 gives 500 * 4 = 2000, and attempt 7 gives 500 *
  // 64 = 32000, cut to 30000.
  const std::uint32_t e = std::min<std::uint32_t>(attempt - 1, 30);
  const std::uint64_t factor = std::uint64_t{1} << e;
  std::uint64_t raw = 0;
  if (__builtin_mul_overflow(base_ms, factor, &raw)) raw = std::numeric_limits<std::uint64_t>::max();
  return std::min(max_ms, raw);
}

std::chrono::milliseconds BackoffPolicy::delay(std::uint32_t attempt) const {
  static const RandomSource thread_source = [] { return thread_random(); };
  return delay(attempt, thread_source);
}

std::chrono::milliseconds BackoffPolicy::delay(std::uint32_t attempt, const RandomSource& next) const {
  const std::uint64_t cap = cap_ms(attempt);
  if (cap == 0) return std::chrono::milliseconds{0};
  const std::uint64_t ms = uniform_inclusive(cap, next);
  // chrono::milliseconds is signed; saturate rather than wrap for absurd caps.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds{static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMax))};
}

std::string_view to_string(RetryClass c) { return c == RetryClass::Retryable ? "Retryable" : "Fatal"; }

namespace {

bool io_error_is_permanent(const std::string& message) {
  // The needles are lower case, so the message must be too: "No space left on device" then matches
  // "no space".
  const std::string lower = util::ascii_lowered(message);
  for (std::string_view needle :
       {"no space", "permission denied", "read-only", "operation not supported", "unsupported operation"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

RetryClass classify(const CoreError& error) {
  switch (error.kind()) {
    case ErrorKind::Network:
    case ErrorKind::Timeout:
    case ErrorKind::RateLimited:
    case ErrorKind::CircuitOpen:
    case ErrorKind::Offline:
      return RetryClass::Retryable;
    case ErrorKind::Server: {
      const auto s = error.server_status();
      return (s >= 500 && s <= 599) || s == 408 || s == 429 ? RetryClass::Retryable : RetryClass::Fatal;
    }
    case ErrorKind::Io:
      return io_error_is_permanent(error.message()) ? RetryClass::Fatal : RetryClass::Retryable;
    // State errors land here, so a cancelled wait is not retried.
    default:
      return RetryClass::Fatal;
  }
}

}  // namespace tessellane::retry
