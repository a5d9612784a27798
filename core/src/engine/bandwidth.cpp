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

// How often a sleeper looks whether its booking was forgotten or moved.
constexpr runtime::Duration kResetCheckInterval = std::chrono::milliseconds(200);

}  // namespace

runtime::Duration SharedBandwidthLimiter::booking_cost(std::uint64_t limit_bps, std::uint64_t bytes) {
  if (limit_bps == 0) return runtime::Duration::zero();
  const double ns = std::round(static_cast<double>(bytes) / static_cast<double>(limit_bps) * 1e9);
  if (!(ns < static_cast<double>(kMaxBooking.count()))) return kMaxBooking;
  return runtime::Duration(static_cast<runtime::Duration::rep>(ns));
}

// One booking being slept on. It lives in the sleeping coroutine's frame
// and is linked, in booking order, into its limiter's list until its sleep
// ends, so that a booking given back can move the later ones earlier.
struct SharedBandwidthLimiter::Booking {
  runtime::TimePoint earliest{};  // the start its own credit allowed
  runtime::Duration cost{};
  runtime::TimePoint end{};  // moves earlier when an earlier booking is given back
  Booking* prev = nullptr;
  Booking* next = nullptr;
  bool linked = false;
};

struct SharedBandwidthLimiter::State {
  explicit State(runtime::Clock c) : clock(std::move(c)), next_free(clock.now()) {}
  runtime::Clock clock;
  mutable std::mutex mu;
  runtime::TimePoint next_free;
  std::uint64_t resets = 0;  // bumped by reset(): sleepers on older bookings stop waiting
  Booking* head = nullptr;   // the bookings still slept on, oldest first
  Booking* tail = nullptr;
  std::size_t sleeping = 0;

  void link(Booking& b) {
    b.prev = tail;
    b.next = nullptr;
    if (tail != nullptr) {
      tail->next = &b;
    } else {
      head = &b;
    }
    tail = &b;
    b.linked = true;
    ++sleeping;
  }

  void unlink(Booking& b) {
    if (!b.linked) return;
    if (b.prev != nullptr) {
      b.prev->next = b.next;
    } else {
      head = b.next;
    }
    if (b.next != nullptr) {
      b.next->prev = b.prev;
    } else {
      tail = b.prev;
    }
    b.prev = b.next = nullptr;
    b.linked = false;
    --sleeping;
  }

  void forget_all() {
    while (head != nullptr) unlink(*head);
  }

  // Ends booking `b` at `now` and returns the part of it not yet slept. The
  // bookings after it are laid out again from the end of those before it
  // (or now), each no earlier than its own earliest start and no later than
  // it was; the next free instant follows the last of them.
  runtime::Duration give_back(Booking& b, runtime::TimePoint now) {
    if (!b.linked) return runtime::Duration::zero();
    const runtime::TimePoint start = b.end - b.cost;
    const runtime::Duration unused = std::max(b.end - std::max(now, start), runtime::Duration::zero());
    runtime::TimePoint prev_end = now;
    for (Booking* p = head; p != &b; p = p->next) prev_end = std::max(prev_end, p->end);
    Booking* after = b.next;
    unlink(b);
    for (Booking* n = after; n != nullptr; n = n->next) {
      n->end = std::min(n->end, std::max(prev_end, n->earliest) + n->cost);
      prev_end = n->end;
    }
    next_free = std::min(next_free, prev_end);
    return unused;
  }
};

// Gives the booking back when the sleeping frame ends without having done so
// (a coroutine destroyed while asleep).
class SharedBandwidthLimiter::BookingGuard {
 public:
  BookingGuard(State& st, Booking& b) : st_(st), b_(b) {}
  BookingGuard(const BookingGuard&) = delete;
  BookingGuard& operator=(const BookingGuard&) = delete;
  ~BookingGuard() {
    const runtime::TimePoint now = st_.clock.now();
    std::lock_guard lk(st_.mu);
    (void)st_.give_back(b_, now);
  }

 private:
  State& st_;
  Booking& b_;
};

SharedBandwidthLimiter::SharedBandwidthLimiter(runtime::Clock clock) : st_(std::make_shared<State>(std::move(clock))) {}

boost::asio::awaitable<void> SharedBandwidthLimiter::throttle(std::uint64_t limit_bps, std::uint64_t bytes,
                                                              runtime::Duration credit) const {
  if (limit_bps == 0 || bytes == 0) co_return;
  (void)co_await throttle_watched(booking_cost(limit_bps, bytes), credit, kResetCheckInterval, {});
}

boost::asio::awaitable<ThrottleOutcome> SharedBandwidthLimiter::throttle_watched(runtime::Duration cost,
                                                                                 runtime::Duration credit,
                                                                                 runtime::Duration tick,
                                                                                 ThrottleStop stop) const {
  auto st = st_;
  cost = std::clamp(cost, runtime::Duration::zero(), kMaxBooking);
  const runtime::TimePoint now = st->clock.now();
  credit = std::max(credit, runtime::Duration::zero());
  const runtime::TimePoint earliest = credit <= now.time_since_epoch() ? now - credit : now;
  Booking booking;
  std::uint64_t booked_at_reset = 0;
  {
    std::lock_guard lk(st->mu);
    const runtime::TimePoint start = std::max(st->next_free, earliest);
    const runtime::TimePoint end = start + cost;
    if (end <= now) {
      st->next_free = now;
      co_return ThrottleOutcome{};
    }
    st->next_free = end;
    booking.earliest = earliest;
    booking.cost = cost;
    booking.end = end;
    st->link(booking);
    booked_at_reset = st->resets;
  }
  BookingGuard guard(*st, booking);
  tick = tick > runtime::Duration::zero() ? std::min(tick, kResetCheckInterval) : kResetCheckInterval;
  // Sleeps in short steps so that a reset (a limit changed or lifted), a
  // stop and an earlier booking given back all reach a long booking already
  // being slept on: at 1 KB/s one 256 KiB chunk books over four minutes.
  for (;;) {
    runtime::TimePoint end;
    {
      std::lock_guard lk(st->mu);
      if (st->resets != booked_at_reset || !booking.linked) co_return ThrottleOutcome{};
      end = booking.end;
    }
    const runtime::TimePoint at = st->clock.now();
    if (at >= end) {
      std::lock_guard lk(st->mu);
      st->unlink(booking);
      co_return ThrottleOutcome{};
    }
    if (stop && stop()) {
      const runtime::TimePoint stopped_at = st->clock.now();
      std::lock_guard lk(st->mu);
      if (st->resets != booked_at_reset || !booking.linked) co_return ThrottleOutcome{};
      co_return ThrottleOutcome{ThrottleEnd::Stopped, st->give_back(booking, stopped_at)};
    }
    if (!co_await st->clock.sleep_until(std::min(end, at + tick))) {
      const runtime::TimePoint failed_at = st->clock.now();
      std::lock_guard lk(st->mu);
      co_return ThrottleOutcome{ThrottleEnd::Aborted, st->give_back(booking, failed_at)};
    }
  }
}

void SharedBandwidthLimiter::reset() const {
  const runtime::TimePoint now = st_->clock.now();
  std::lock_guard lk(st_->mu);
  st_->next_free = now;
  st_->forget_all();
  ++st_->resets;
}

runtime::TimePoint SharedBandwidthLimiter::next_free() const {
  std::lock_guard lk(st_->mu);
  return st_->next_free;
}

std::size_t SharedBandwidthLimiter::sleeping() const {
  std::lock_guard lk(st_->mu);
  return st_->sleeping;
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

boost::asio::awaitable<ThrottleOutcome> sleep_watched(runtime::Clock clock, runtime::Duration delay,
                                                      runtime::Duration tick, ThrottleStop stop) {
  if (delay <= runtime::Duration::zero()) co_return ThrottleOutcome{};
  const runtime::TimePoint deadline = clock.now() + delay;
  if (tick <= runtime::Duration::zero()) tick = delay;
  for (;;) {
    const runtime::TimePoint at = clock.now();
    if (at >= deadline) co_return ThrottleOutcome{};
    if (stop && stop()) {
      co_return ThrottleOutcome{ThrottleEnd::Stopped, std::max(deadline - clock.now(), runtime::Duration::zero())};
    }
    if (!co_await clock.sleep_until(std::min(deadline, at + tick))) {
      co_return ThrottleOutcome{ThrottleEnd::Aborted, std::max(deadline - clock.now(), runtime::Duration::zero())};
    }
  }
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
