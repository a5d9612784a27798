// Monotonic time with sleeps, injectable so tests can drive it by hand.
//
// Everything that waits for a duration or measures one takes a `Clock`:
//
//   Clock clock = Clock::steady();                 // the real monotonic clock
//   auto start = clock.now();
//   if (auto slept = co_await clock.sleep_for(250ms); !slept) co_return fail(slept.error());  // cancelled
//
// In tests a `ManualClock` stands still until the test moves it, so a 120 s
// boundary is checked in microseconds and exactly at the nanosecond:
//
//   ManualClock manual;
//   Clock clock = manual.clock();
//   spawn(ex, [&]() -> awaitable<void> { co_await clock.sleep_for(60s); ... }());
//   ctx.poll();                        // the sleeper is now waiting
//   manual.advance(60s - 1ns);         // still asleep
//   manual.advance(1ns);               // wakes: a sleep ends when now >= deadline
//
// A sleep ends at its deadline or later, never before, and fails only with
// cancelled_error(). Clocks are handles: copies share one time source.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "error.hpp"

namespace tessellane::runtime {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;  // nanoseconds

// What a clock is made of; implement it to provide another time source.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual TimePoint now() const = 0;
  virtual boost::asio::awaitable<Result<void>> sleep_until(TimePoint deadline) const = 0;
};

class Clock {
 public:
  // The process's monotonic clock (std::chrono::steady_clock), sleeping on
  // asio timers of the calling coroutine's executor.
  static Clock steady();

  explicit Clock(std::shared_ptr<const ClockSource> source) : src_(std::move(source)) {}

  TimePoint now() const { return src_->now(); }
  [[nodiscard]] boost::asio::awaitable<Result<void>> sleep_until(TimePoint deadline) const {
    return src_->sleep_until(deadline);
  }
  // sleep_until(now() + d). A steady sleep of zero still goes through the
  // executor once; a manual one ends at once.
  [[nodiscard]] boost::asio::awaitable<Result<void>> sleep_for(Duration d) const {
    return src_->sleep_until(src_->now() + d);
  }

 private:
  std::shared_ptr<const ClockSource> src_;
};

// A clock that moves only when told to. Thread-safe.
class ManualClock {
 public:
  // Starts at `start` (by default one hour after the steady clock's epoch,
  // so that subtracting typical windows stays positive).
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));

  Clock clock() const;
  operator Clock() const { return clock(); }  // NOLINT(google-explicit-constructor)

  TimePoint now() const;
  // Moves time forward by `d` (>= 0) and wakes every sleeper whose deadline
  // is now reached. The woken coroutines run on their executors afterwards.
  void advance(Duration d) const;
  // Moves time to `t` if it is later than now.
  void advance_to(TimePoint t) const;
  // Coroutines currently asleep on this clock.
  std::size_t sleeper_count() const;

 private:
  struct Source;
  std::shared_ptr<Source> src_;
};

// Sleeps on the real steady clock.
[[nodiscard]] boost::asio::awaitable<Result<void>> sleep_for(Duration d);

}  // namespace tessellane::runtime
