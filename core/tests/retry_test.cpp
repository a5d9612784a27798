/*
 * Checks a retry policy in two halves: how long to wait before an attempt, and which errors
 * deserve another one. The wait is a random draw between zero and a cap that doubles with each
 * attempt up to a ceiling. The tests therefore check the cap first, then the draw with a scripted
 * generator, then the policy's default generator by statistics. Classification is checked
 * separately with a table of errors, since it shares no state with the backoff.
 */
#include "retry.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tessellane::retry {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Yields the same word on each call, so a test may pass only words the draw accepts: a rejected
// word would be redrawn forever.
RandomSource constant(std::uint64_t v) {
  return [v] { return v; };
}

TEST(Backoff, CapsGrowThenStop) {
  const BackoffPolicy p{500, 30'000, 8};
  struct Case {
    std::uint32_t attempt;
    std::uint64_t cap;
  };
  // The cap is the base times 2^(attempt - 1), cut at the maximum: attempt 6 gives 500 * 32 =
  // 16,000, while attempt 7 would give 32,000 and is cut to 30,000. Attempt 0 has no wait at all.
  for (const Case& c : {Case{0, 0}, Case{1, 500}, Case{2, 1000}, Case{6, 16'000}, Case{7, 30'000}, Case{8, 30'000},
                        Case{31, 30'000}, Case{4'000'000'000u, 30'000}}) {
    EXPECT_EQ(p.cap_ms(c.attempt), c.cap) << "attempt " << c.attempt;
  }
  // The exponent stops at 30, so attempt 31 and later share one cap.
  const BackoffPolicy unbounded{1, kMax64, 0};
  // With base 1 and no effective maximum the result is the bare power of two, which makes the
  // exponent limit visible.
  EXPECT_EQ(unbounded.cap_ms(31), std::uint64_t{1} << 30);
  EXPECT_EQ(unbounded.cap_ms(4'000'000'000u), std::uint64_t{1} << 30);
  // An overflowing product counts as the largest value before the minimum.
  EXPECT_EQ((BackoffPolicy{kMax64 / 2, 30'000, 0}.cap_ms(3)), 30'000u);
  // Attempt 3 multiplies by 4, and (2^63 - 1) * 4 does not fit in 64 bits. With the maximum out of
  // the way the saturated value itself shows, where a wrapped product would give a smaller number.
  EXPECT_EQ((BackoffPolicy{kMax64 / 2, kMax64, 0}.cap_ms(3)), kMax64);
  EXPECT_EQ((BackoffPolicy{0, 30'000, 0}.cap_ms(5)), 0u);
  EXPECT_EQ((BackoffPolicy{500, 0, 0}.cap_ms(5)), 0u);
}

TEST(Backoff, DelayDrawsBothEndsOfTheRange) {
  const BackoffPolicy p{500, 30'000, 8};
  // The draw takes the high half of word * 501. Word 1 gives 0 there, and its low half of 501 is
  // above any threshold, which is less than 501. Word 0 would be rejected here on every draw.
  EXPECT_EQ(p.delay(1, constant(1)).count(), 0);
  EXPECT_EQ(p.delay(1, constant(kMax64)).count(), 500);
  EXPECT_EQ(p.delay(7, constant(kMax64)).count(), 30'000);
  EXPECT_EQ(p.delay(0, constant(kMax64)).count(), 0);
  // A zero cap never consults the generator.
  int calls = 0;
  EXPECT_EQ((BackoffPolicy{0, 30'000, 8}.delay(3, [&] { return ++calls, kMax64; })).count(), 0);
  EXPECT_EQ(calls, 0);
}

TEST(Backoff, UniformDrawIsUnbiasedAndInRange) {
  // bound 2 means range 3; 2^64 mod 3 == 1, so exactly the word whose low
  // product half falls below the threshold must be rejected and redrawn.
  std::vector<std::uint64_t> words = {0, 5};
  std::size_t i = 0;
  // Word 0 gives a low half of 0, below the threshold 1, so it is redrawn. Word 5 gives 15, whose
  // high half is 0, so the result is 0 after two words.
  EXPECT_EQ(uniform_inclusive(2, [&] { return words[i++]; }), 0u);
  EXPECT_EQ(i, 2u) << "word 0 lies in the rejected tail";
  // The full range has 2^64 values, a count that does not fit in 64 bits, so the word must come
  // back as it is.
  EXPECT_EQ(uniform_inclusive(kMax64, constant(12345)), 12345u);

  const BackoffPolicy p{500, 30'000, 8};
  std::uint64_t sum = 0, lo = kMax64, hi = 0;
  constexpr int kDraws = 20'000;
  for (int n = 0; n < kDraws; ++n) {
    const auto d = static_cast<std::uint64_t>(p.delay(1).count());
    ASSERT_LE(d, 500u);
    sum += d;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // Each of the 501 values is missed by all 20,000 draws with a chance of about e^-40, so asking
  // for both exact ends is not flaky. The mean has a standard error near 1, which leaves the
  // tolerance of 10 ample room.
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 500u);
  EXPECT_NEAR(static_cast<double>(sum) / kDraws, 250.0, 10.0);
}

TEST(Classify, SortsEveryKind) {
  struct Case {
    CoreError e;
    RetryClass c;
  };
  // The rows sit on the edges of the rules. Server codes 500 to 599 are retryable and 600 is not;
  // below 500, 408 and 429 are the retryable ones listed. An io error is judged by its text,
  // regardless of case, and is retryable when nothing in the text marks it as lasting, even when
  // it is empty.
  const std::vector<Case> cases = {
      {CoreError::network("x"), RetryClass::Retryable},
      {CoreError::timeout("x"), RetryClass::Retryable},
      {CoreError::rate_limited(), RetryClass::Retryable},
      {CoreError::circuit_open(), RetryClass::Retryable},
      {CoreError::offline(), RetryClass::Retryable},
      {CoreError::server(500, ""), RetryClass::Retryable},
      {CoreError::server(503, ""), RetryClass::Retryable},
      {CoreError::server(599, ""), RetryClass::Retryable},
      {CoreError::server(408, ""), RetryClass::Retryable},
      {CoreError::server(429, ""), RetryClass::Retryable},
      {CoreError::server(400, ""), RetryClass::Fatal},
      {CoreError::server(401, ""), RetryClass::Fatal},
      {CoreError::server(404, ""), RetryClass::Fatal},
      {CoreError::server(413, ""), RetryClass::Fatal},
      {CoreError::server(600, ""), RetryClass::Fatal},
      {CoreError::io("write: No space left on device (os error 28)"), RetryClass::Fatal},
      {CoreError::io("open: PERMISSION DENIED"), RetryClass::Fatal},
      {CoreError::io("Read-only file system (os error 30)"), RetryClass::Fatal},
      {CoreError::io("Operation not supported"), RetryClass::Fatal},
      {CoreError::io("unsupported operation: seek"), RetryClass::Fatal},
      {CoreError::io("Connection reset by peer"), RetryClass::Retryable},
      {CoreError::io(""), RetryClass::Retryable},
      {CoreError::unauthorized(), RetryClass::Fatal},
      {CoreError::forbidden(), RetryClass::Fatal},
      {CoreError::not_found(), RetryClass::Fatal},
      {CoreError::invalid_input("x"), RetryClass::Fatal},
      {CoreError::state("x"), RetryClass::Fatal},
      {CoreError::disk_full("x"), RetryClass::Fatal},
      {CoreError::checksum_mismatch("x"), RetryClass::Fatal},
      {CoreError::quota_exceeded("x"), RetryClass::Fatal},
      {CoreError::unknown("x"), RetryClass::Fatal},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.e), c.c) << c.e.display();
  EXPECT_EQ(to_string(RetryClass::Retryable), "Retryable");
  EXPECT_EQ(to_string(RetryClass::Fatal), "Fatal");
}

}  // namespace
}  // namespace tessellane::retry
