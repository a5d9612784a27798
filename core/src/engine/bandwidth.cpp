// Shared and per-stream bandwidth pacing, and the sliding-window speed.
#include "engine/bandwidth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace tessellane::engine {

namespace {

// No single booking is longer than this (a cap of 1 byte per second and an
// absurd chunk would otherwise overflow the clock).
constexpr runtime::Duration kMaxBooking = std::chrono::hours(24 * 365);

runtime::Duration booking_cost(std::uint64_t limit_bps, std::uint64_t bytes) {
  const double ns = std::round(static_cast<double>(bytes) / static_cast<double>(limit_bps) * 1e9);
  if (!(ns < static_cast<double>(kMaxBooking.count()))) return kMaxBooking;
  return runtime::Duration(static_cast<runtime::Duration::rep>(ns));
}

}  // namespace

struct SharedBandwidthLimiter::State {
  explicit State(runtime::Clock c) : clock(std::move(c)), next_free(clock.now()) {}
  runtime::Clock clock;
  mutable std::mutex mu;
  runtime::TimePoint next_free;
  std::uint64_t resets = 0;  // bumped by reset(): sleepers on older bookings stop waiting
};

namespace {

// How often a sleeper looks whether its booking was forgotten.
constexpr runtime::Duration kResetCheckInterval = std::chrono::milliseconds(200);

}  // namespace

SharedBandwidthLimiter::SharedBandwidthLimiter(runtime::Clock clock) : st_(std::make_shared<State>(std::move(clock))) {}

boost::asio::awaitable<void> SharedBandwidthLimiter::throttle(std::uint64_t limit_bps, std::uint64_t bytes,
                                                              runtime::Duration credit) const {
  if (limit_bps == 0 || bytes == 0) co_return;
  auto st = st_;
  const runtime::Duration cost = booking_cost(limit_bps, bytes);
  const runtime::TimePoint now = st->clock.now();
  credit = std::max(credit, runtime::Duration::zero());
  const runtime::TimePoint earliest = credit <= now.time_since_epoch() ? now - credit : now;
  runtime::TimePoint end;
  std::uint64_t booked_at_reset = 0;
  {
    std::lock_guard lk(st->mu);
    const runtime::TimePoint start = std::max(st->next_free, earliest);
    end = start + cost;
    if (end <= now) {
      st->next_free = now;
      co_return;
    }
    st->next_free = end;
    booked_at_reset = st->resets;
  }
  // Sleeps in short steps so that a reset (a limit changed or lifted) also
  // ends a long booking already being slept on: at 1 KB/s one 256 KiB chunk
  // books over four minutes, which a lifted limit must not keep.
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->resets != booked_at_reset) co_return;
    }
    const runtime::TimePoint at = st->clock.now();
    if (at >= end) co_return;
    if (!co_await st->clock.sleep_until(std::min(end, at + kResetCheckInterval))) co_return;
  }
}

void SharedBandwidthLimiter::reset() const {
  const runtime::TimePoint now = st_->clock.now();
  std::lock_guard lk(st_->mu);
  st_->next_free = now;
  ++st_->resets;
}

runtime::TimePoint SharedBandwidthLimiter::next_free() const {
  std::lock_guard lk(st_->mu);
  return st_->next_free;
}

runtime::Duration bandwidth_throttle_delay(std::uint64_t limit_bps, std::uint64_t bytes, runtime::Duration elapsed) {
  if (limit_bps == 0 || bytes == 0) return runtime::Duration::zero();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t product = bytes > kMax / 1000 ? kMax : bytes * 1000;
  // A target beyond the clock's range is capped like a booking.
  constexpr auto kMaxMs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBooking).count());
  const runtime::Duration target =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(product / limit_bps, kMaxMs)));
  return target > elapsed ? target - elapsed : runtime::Duration::zero();
}

boost::asio::awaitable<void> apply_bandwidth_throttle(runtime::Clock clock, std::uint64_t limit_bps,
                                                      std::uint64_t bytes, runtime::Duration elapsed) {
  const runtime::Duration delay = bandwidth_throttle_delay(limit_bps, bytes, elapsed);
  if (delay <= runtime::Duration::zero()) co_return;
  (void)co_await clock.sleep_for(delay);
}

std::uint64_t per_worker_limit(std::uint64_t limit_bps, std::size_t workers) {
  const std::uint64_t w = workers == 0 ? 1 : workers;
  return std::max<std::uint64_t>(limit_bps / w, 1);
}

SpeedTracker::SpeedTracker(runtime::Duration window) : window_(window) {
  // Room for 64 samples up front: a deque has no reserve, so grow and shrink
  // once to allocate its blocks.
  samples_.resize(64);
  samples_.clear();
}

void SpeedTracker::push(runtime::TimePoint at, std::uint64_t total_bytes) {
  while (samples_.size() > 1 && at - samples_[1].first > window_) samples_.pop_front();
  samples_.emplace_back(at, total_bytes);
}

runtime::Duration SpeedTracker::span() const {
  if (samples_.size() < 2) return runtime::Duration::zero();
  const auto d = samples_.back().first - samples_.front().first;
  return std::max(d, runtime::Duration::zero());
}

std::uint64_t SpeedTracker::bytes_per_sec() const {
  if (samples_.size() < 2) return 0;
  const runtime::Duration d = span();
  if (d < std::chrono::milliseconds(100)) return 0;
  const std::uint64_t newest = samples_.back().second;
  const std::uint64_t oldest = samples_.front().second;
  const std::uint64_t bytes = newest > oldest ? newest - oldest : 0;
  const double rate = static_cast<double>(bytes) / std::chrono::duration<double>(d).count();
  if (!(rate > 0)) return 0;
  if (rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace tessellane::engine
