// Retry timing (full-jitter exponential back-off) and the sorting of a
// failure into one worth retrying or not.
//
// A retry loop numbers attempts from 1. When attempt n fails it asks
// classify(); it tries again only for Retryable and n < max_attempts, after
// sleeping policy.delay(n). With max_attempts 8 that is 8 attempts and at most
// 7 waits, the first drawn from [0, base_ms].
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "error.hpp"

namespace tessellane::retry {

// A source of uniformly distributed 64-bit words. Tests pass their own to
// make draws exact; production code uses the calling thread's generator.
using RandomSource = std::function<std::uint64_t()>;

// Draws uniformly from [0, bound], both ends included, without modulo bias
// (widening multiplication with rejection of the short tail).
std::uint64_t uniform_inclusive(std::uint64_t bound, const RandomSource& next);

// The calling thread's generator, seeded from the OS once per thread.
std::uint64_t thread_random();

struct BackoffPolicy {
  std::uint64_t base_ms = 0;
  std::uint64_t max_ms = 0;
  std::uint32_t max_attempts = 0;  // read by retry loops, not by delay()

  // The largest delay attempt n may draw: min(max_ms, base_ms * 2^min(n-1, 30)),
  // with an overflowing product taken as the largest 64-bit value; 0 for n 0.
  std::uint64_t cap_ms(std::uint32_t attempt) const;

  // The wait after failed attempt n, drawn uniformly from [0, cap_ms(n)].
  std::chrono::milliseconds delay(std::uint32_t attempt) const;
  std::chrono::milliseconds delay(std::uint32_t attempt, const RandomSource& next) const;
};

enum class RetryClass { Retryable, Fatal };

// "Retryable" or "Fatal", as log lines print it.
std::string_view to_string(RetryClass c);

RetryClass classify(const CoreError& error);

}  // namespace tessellane::retry
