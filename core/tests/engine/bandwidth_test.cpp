// Pacing numbers of the shared clock and the per-stream pause, a 10 s run
// under a shared cap, and the sliding-window speed.
#include "engine/bandwidth.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <boost/asio/detached.hpp>

#include "fixture.hpp"

namespace tessellane::engine::testing {
namespace {

class PacingTest : public ::testing::Test {
 protected:
  template <typename T>
  Started<T> start(asio::awaitable<T> op) {
    Started<T> s;
    asio::co_spawn(io_, std::move(op), [r = s.result](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      r->emplace(std::move(v));
    });
    return s;
  }
  Started<bool> start(asio::awaitable<void> op) {
    return start([](asio::awaitable<void> o) -> asio::awaitable<bool> {
      co_await std::move(o);
      co_return true;
    }(std::move(op)));
  }
  void poll() {
    io_.restart();
    io_.poll();
  }
  // How long `op` sleeps on the manual clock, to the nanosecond: advances
  // straight to each pending deadline.
  runtime::Duration time_to_finish(asio::awaitable<void> op, runtime::Duration step) {
    const auto t0 = manual_.now();
    auto s = start(std::move(op));
    poll();
    while (!s.done()) {
      manual_.advance(step);
      poll();
    }
    return manual_.now() - t0;
  }

  asio::io_context io_;
  runtime::ManualClock manual_;
};

TEST_F(PacingTest, SharedClockBooksChunksBackToBack) {
  SharedBandwidthLimiter up(manual_.clock());
  const auto t0 = manual_.now();
  // Nothing to pace: at once, clock untouched.
  EXPECT_EQ(time_to_finish(up.throttle(0, 4194304, 0ns), 1ns), 0ns);
  EXPECT_EQ(time_to_finish(up.throttle(1000000, 0, 0ns), 1ns), 0ns);
  EXPECT_EQ(up.next_free(), t0);

  auto first = start(up.throttle(1000000, 4194304, 0ns));
  poll();
  EXPECT_EQ(up.next_free(), t0 + 4194304us);
  auto second = start(up.throttle(1000000, 1048576, 0ns));
  poll();
  EXPECT_EQ(up.next_free(), t0 + 5242880us);
  manual_.advance(4194304us - 1ns);
  poll();
  EXPECT_FALSE(first.done());
  manual_.advance(1ns);
  poll();
  EXPECT_TRUE(first.done());
  EXPECT_FALSE(second.done());
  manual_.advance(1048576us);
  poll();
  EXPECT_TRUE(second.done());
}

TEST_F(PacingTest, DownloadCreditCountsTheTimeAlreadySpent) {
  SharedBandwidthLimiter down(manual_.clock());
  manual_.advance(400ms);  // the chunk took 0.4 s to arrive
  EXPECT_EQ(time_to_finish(down.throttle(1000000, 1000000, 400ms), 1ms), 600ms);
  manual_.advance(1500ms);  // this one took 1.5 s
  const auto before = manual_.now();
  EXPECT_EQ(time_to_finish(down.throttle(1000000, 1000000, 1500ms), 1ms), 0ns);
  EXPECT_EQ(down.next_free(), before);
  // An idle clock grants no saved-up allowance beyond the credit.
  manual_.advance(10s);
  EXPECT_EQ(time_to_finish(down.throttle(1000000, 1000000, 0ns), 1ms), 1s);
}

TEST_F(PacingTest, ResetForgetsTheBacklog) {
  SharedBandwidthLimiter up(manual_.clock());
  auto a = start(up.throttle(1000, 5000, 0ns));
  poll();
  ASSERT_EQ(up.next_free(), manual_.now() + 5s);
  manual_.advance(1s);
  poll();
  ASSERT_FALSE(a.done());
  up.reset();
  EXPECT_EQ(up.next_free(), manual_.now());
  // The stream asleep on its 5 s booking stops waiting within one check step
  // (200 ms), so a lifted limit reaches it instead of after the old booking.
  manual_.advance(199ms);
  poll();
  EXPECT_FALSE(a.done());
  manual_.advance(1ms);
  poll();
  EXPECT_TRUE(a.done());
  // A booking made after the reset is slept in full.
  EXPECT_EQ(time_to_finish(up.throttle(1000, 1000, 0ns), 1ms), 1s);
}

// A stream told to stop gives back the part of its booking not slept yet:
// the booking made after it moves up to start when the stop happened, and a
// third booking with its own later earliest start moves no earlier than that.
TEST_F(PacingTest, AStoppedBookingGivesBackItsRestToTheLaterOnes) {
  SharedBandwidthLimiter up(manual_.clock());
  const auto t0 = manual_.now();
  bool stop = false;
  auto a = start(up.throttle_watched(5s, 0ns, 100ms, [&stop] { return stop; }));
  auto b = start(up.throttle(1000, 1000, 0ns));  // booked 5 s .. 6 s
  poll();
  ASSERT_EQ(up.next_free(), t0 + 6s);
  ASSERT_EQ(up.sleeping(), 2u);
  for (int i = 0; i < 9; ++i) {  // A wakes on every 100 ms tick
    manual_.advance(100ms);
    poll();
  }
  stop = true;
  manual_.advance(100ms);  // A's next tick
  poll();
  ASSERT_TRUE(a.done());
  EXPECT_EQ(a.value().end, ThrottleEnd::Stopped);
  EXPECT_EQ(a.value().given_back, 4s);
  EXPECT_EQ(up.next_free(), t0 + 2s) << "B now runs from the stop on";
  EXPECT_EQ(up.sleeping(), 1u);
  manual_.advance(800ms);
  poll();
  EXPECT_FALSE(b.done());
  manual_.advance(200ms);
  poll();
  EXPECT_TRUE(b.done()) << "B ends 1 s after the stop, not at 6 s";
  EXPECT_EQ(up.sleeping(), 0u);

  // A booking still queued behind another gives back all of itself, and the
  // one after it follows the booking in front instead.
  stop = false;
  const auto t1 = manual_.now();
  auto c = start(up.throttle(1000, 2000, 0ns));                                    // t1 .. t1+2s
  auto d = start(up.throttle_watched(1s, 0ns, 100ms, [&stop] { return stop; }));  // t1+2s .. t1+3s
  auto e = start(up.throttle(1000, 500, 0ns));                                     // t1+3s .. t1+3.5s
  poll();
  ASSERT_EQ(up.next_free(), t1 + 3500ms);
  stop = true;
  manual_.advance(100ms);
  poll();
  ASSERT_TRUE(d.done());
  EXPECT_EQ(d.value().given_back, 1s);
  EXPECT_EQ(up.next_free(), t1 + 2500ms) << "E moves up behind C";
  manual_.advance(1900ms);
  poll();
  EXPECT_TRUE(c.done());
  EXPECT_FALSE(e.done());
  manual_.advance(500ms);
  poll();
  EXPECT_TRUE(e.done());
}

// A sleeper whose coroutine goes away mid-sleep leaves nothing linked and
// hands its booking back; an aborted sleep reports what it gave back.
TEST_F(PacingTest, ADroppedSleeperGivesItsBookingBack) {
  SharedBandwidthLimiter up(manual_.clock());
  const auto t0 = manual_.now();
  {
    asio::io_context other;
    asio::co_spawn(other, up.throttle(1000, 10000, 0ns), asio::detached);
    other.poll();
    ASSERT_EQ(up.sleeping(), 1u);
    ASSERT_EQ(up.next_free(), t0 + 10s);
    manual_.advance(3s);
  }  // the context and the suspended frame go
  EXPECT_EQ(up.sleeping(), 0u);
  EXPECT_EQ(up.next_free(), t0 + 3s);
  EXPECT_EQ(time_to_finish(up.throttle(1000, 1000, 0ns), 1ms), 1s) << "booked from now, not after the dropped 10 s";

  // sleep_watched: a stop hands back the rest of a plain delay.
  bool stop = false;
  auto w = start(sleep_watched(manual_.clock(), 5s, 100ms, [&stop] { return stop; }));
  poll();
  for (int i = 0; i < 20; ++i) {
    manual_.advance(100ms);
    poll();
  }
  stop = true;
  manual_.advance(100ms);
  poll();
  ASSERT_TRUE(w.done());
  EXPECT_EQ(w.value().end, ThrottleEnd::Stopped);
  EXPECT_EQ(w.value().given_back, 2900ms);
  auto plain = start(sleep_watched(manual_.clock(), 1s, 100ms, {}));
  poll();
  manual_.advance(999ms);
  poll();
  EXPECT_FALSE(plain.done());
  manual_.advance(1ms);
  poll();
  ASSERT_TRUE(plain.done());
  EXPECT_EQ(plain.value().end, ThrottleEnd::Done);
}

TEST(PerStreamPacing, DelayNumbers) {
  struct Case {
    std::uint64_t limit, bytes;
    runtime::Duration spent, delay;
  };
  const Case cases[] = {
      {1000, 500, 0ns, 500ms},
      {1000, 500, 600ms, 0ns},
      {1000, 500, 499ms, 1ms},
      {0, 500, 0ns, 0ns},
      {1000, 0, 0ns, 0ns},
      {3, 10, 0ns, 3333ms},                           // rounded down
      {1, ~0ull, 0ns, std::chrono::hours(24 * 365)},  // saturates instead of overflowing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bandwidth_throttle_delay(c.limit, c.bytes, c.spent), c.delay) << c.limit << " " << c.bytes;
  }
  EXPECT_EQ(per_worker_limit(8000000, 4), 2000000u);
  EXPECT_EQ(per_worker_limit(3, 4), 1u);
  EXPECT_EQ(per_worker_limit(3, 0), 3u);
}

TEST_F(PacingTest, PerStreamPauseSleepsTheRest) {
  EXPECT_EQ(time_to_finish(apply_bandwidth_throttle(manual_.clock(), 1000, 500, 0ns), 1ms), 500ms);
  EXPECT_EQ(time_to_finish(apply_bandwidth_throttle(manual_.clock(), 1000, 500, 600ms), 1ms), 0ns);
}

// Three streams of different chunk sizes share one clock capped at 1 MB/s
// for ten seconds: the average is within 5 % of the cap and no one-second
// window carries more than 1.2 times it.
TEST_F(PacingTest, TenSecondsUnderASharedCap) {
  constexpr std::uint64_t kLimit = 1000000;
  SharedBandwidthLimiter shared(manual_.clock());
  const auto t0 = manual_.now();
  const auto end = t0 + 10s;
  std::map<std::int64_t, std::uint64_t> per_second;  // second -> bytes sent in it
  std::uint64_t total = 0;
  auto stream = [&](std::uint64_t chunk) -> asio::awaitable<void> {
    while (manual_.now() < end) {
      co_await shared.throttle(kLimit, chunk, 0ns);
      if (manual_.now() >= end) break;
      per_second[std::chrono::duration_cast<std::chrono::seconds>(manual_.now() - t0).count()] += chunk;
      total += chunk;
    }
  };
  std::vector<Started<bool>> streams;
  for (std::uint64_t chunk : {65536u, 131072u, 262144u}) streams.push_back(start(stream(chunk)));
  poll();
  while (manual_.now() < end + 1s) {
    manual_.advance(1ms);
    poll();
  }
  for (auto& s : streams) EXPECT_TRUE(s.done());
  const double average = static_cast<double>(total) / 10.0;
  EXPECT_NEAR(average, kLimit, kLimit * 0.05);
  ASSERT_EQ(per_second.size(), 10u);
  for (const auto& [second, bytes] : per_second) EXPECT_LE(bytes, kLimit * 1.2) << "second " << second;
}

TEST(SpeedTrackerTest, RatesOverTheWindow) {
  const runtime::TimePoint t0{std::chrono::hours(1)};
  SpeedTracker s(2500ms);
  EXPECT_EQ(s.bytes_per_sec(), 0u);
  s.push(t0, 0);
  EXPECT_EQ(s.bytes_per_sec(), 0u) << "one sample";
  s.push(t0 + 50ms, 1000);
  EXPECT_EQ(s.bytes_per_sec(), 0u) << "span under 100 ms";

  SpeedTracker t(2500ms);
  t.push(t0, 0);
  t.push(t0 + 1s, 2000000);
  EXPECT_EQ(t.bytes_per_sec(), 2000000u);
  SpeedTracker back(2500ms);
  back.push(t0, 5000);
  back.push(t0 + 1s, 1000);  // a failed part's bytes taken back
  EXPECT_EQ(back.bytes_per_sec(), 0u);

  SpeedTracker w(2500ms);
  for (int i = 0; i <= 4; ++i) w.push(t0 + std::chrono::seconds(i), static_cast<std::uint64_t>(i) * 300);
  EXPECT_EQ(w.sample_count(), 4u) << "the sample at 0 s is dropped";
  EXPECT_EQ(w.span(), 3s);
  EXPECT_EQ(w.bytes_per_sec(), 300u);
}

}  // namespace
}  // namespace tessellane::engine::testing
