// Bandwidth pacing and speed measurement for byte streams.
//
// Streams pace themselves chunk by chunk: once a chunk has been read from
// disk (uploads) or received (downloads), the stream sleeps as long as its
// cap requires before it goes on. Which pacer applies to a chunk:
//   1. the transfer's own cap (TransferControl::bandwidth_limit_bps):
//      apply_bandwidth_throttle, a stateless pause per chunk; a multipart
//      upload's part bodies and a parallel download's range workers each take
//      their share of it (per_worker_limit);
//   2. else the direction's cap from the settings: the direction's
//      SharedBandwidthLimiter, a virtual clock on which every chunk of every
//      stream of that direction books its transmission time, so that all of
//      them together stay under the cap;
//   3. else no pacing.
// Uploads pass zero credit (the chunk is paced before it is sent); downloads
// pass the time spent receiving the chunk.
//
//   co_await engine.upload_bandwidth_limiter().throttle(limit, chunk.size(), 0ns);
//   co_await apply_bandwidth_throttle(clock, per_worker_limit(cap, workers), n, elapsed);
//
// SpeedTracker turns (instant, cumulative bytes) samples into a rate over a
// sliding window, for progress events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "runtime/clock.hpp"

namespace tessellane::engine {

// How a watched pacing sleep ended: it ran out (or had nothing to sleep, or
// its booking was forgotten by a reset), its stop check asked it to end, or
// the sleep itself failed (the calling coroutine was cancelled).
enum class ThrottleEnd : std::uint8_t { Done, Stopped, Aborted };
struct ThrottleOutcome {
  ThrottleEnd end = ThrottleEnd::Done;
  // The part of the sleep not slept when it ended early (zero when Done).
  runtime::Duration given_back{};
};
// Asked on every tick of a watched sleep: true ends it now.
using ThrottleStop = std::function<bool()>;

// A pacing clock shared by all streams of one direction. A handle: copies
// share one clock. Thread-safe; its lock is never held across the sleep.
class SharedBandwidthLimiter {
 public:
  explicit SharedBandwidthLimiter(runtime::Clock clock = runtime::Clock::steady());

  // Books `bytes` at `limit_bps` and sleeps until the booking ends: start =
  // the later of the clock's next free instant and now - credit, end = start
  // + bytes/limit. Returns at once, touching nothing, when limit or bytes is
  // 0. An end not after now sets the next free instant to now and does not
  // sleep. Ends early when the calling coroutine is cancelled or reset()
  // forgets the booking.
  boost::asio::awaitable<void> throttle(std::uint64_t limit_bps, std::uint64_t bytes, runtime::Duration credit) const;
  // throttle for a booking of `cost` that also asks `stop` every `tick`
  // while it sleeps. A stop, a failed sleep or a coroutine destroyed while
  // asleep gives back the part of the booking not yet slept: the bookings
  // made after it move earlier (never before their own earliest start) and
  // the next free instant with them, so the other streams lose nothing to a
  // stream that stopped. given_back is that part; rebook it to go on.
  boost::asio::awaitable<ThrottleOutcome> throttle_watched(runtime::Duration cost, runtime::Duration credit,
                                                           runtime::Duration tick, ThrottleStop stop) const;
  // What throttle books for `bytes` at `limit_bps` (bytes / limit seconds,
  // rounded to the nanosecond, capped at a year); zero for a 0 limit.
  static runtime::Duration booking_cost(std::uint64_t limit_bps, std::uint64_t bytes);
  // Forgets every booking: the next chunk is booked from now, and streams
  // asleep on an earlier booking stop waiting within 200 ms (their chunk
  // goes out unpaced), so a lifted or raised limit reaches them at once.
  void reset() const;
  // The instant at which the booked transmissions end.
  runtime::TimePoint next_free() const;
  // Bookings whose sleep has not ended yet.
  std::size_t sleeping() const;

 private:
  struct State;
  struct Booking;
  class BookingGuard;
  std::shared_ptr<State> st_;
};

// The pause that keeps one stream under `limit_bps`: target = bytes * 1000 /
// limit milliseconds (saturating, rounded down); sleeps target - elapsed when
// that is positive. Nothing for a limit or byte count of 0.
runtime::Duration bandwidth_throttle_delay(std::uint64_t limit_bps, std::uint64_t bytes, runtime::Duration elapsed);
boost::asio::awaitable<void> apply_bandwidth_throttle(runtime::Clock clock, std::uint64_t limit_bps,
                                                      std::uint64_t bytes, runtime::Duration elapsed);
// Sleeps `delay` in steps of at most `tick`, asking `stop` after each: a
// stop or a failed sleep ends it with the rest of the delay given back.
boost::asio::awaitable<ThrottleOutcome> sleep_watched(runtime::Clock clock, runtime::Duration delay,
                                                      runtime::Duration tick, ThrottleStop stop);

// One worker's share of a transfer's cap: limit / workers (0 workers count
// as 1), at least 1 byte per second.
std::uint64_t per_worker_limit(std::uint64_t limit_bps, std::size_t workers);

// Rate over a sliding window of samples; owned by one task.
class SpeedTracker {
 public:
  explicit SpeedTracker(runtime::Duration window);

  // Drops the oldest sample while the second-oldest is older than the
  // window (measured from `at`), then appends (at, total_bytes).
  void push(runtime::TimePoint at, std::uint64_t total_bytes);
  // (newest - oldest bytes) / (newest - oldest time); 0 with fewer than two
  // samples, a span under 100 ms or a total that went down.
  std::uint64_t bytes_per_sec() const;

  std::size_t sample_count() const { return samples_.size(); }
  // Span between the oldest and the newest sample.
  runtime::Duration span() const;

 private:
  std::deque<std::pair<runtime::TimePoint, std::uint64_t>> samples_;
  runtime::Duration window_;
};

// The window progress reporters measure over: 2.5 s.
inline constexpr runtime::Duration kProgressSpeedWindow = std::chrono::milliseconds(2500);

}  // namespace tessellane::engine
