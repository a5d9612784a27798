/*
 * Tests a circuit breaker and an online probe against a hand-driven clock, so time limits are
 * checked to the nanosecond without real waiting. Breaker calls are coroutines, which the run
 * helpers drive to completion one at a time. Probe loops instead stay suspended on an io_context:
 * each test advances the clock, then polls so the loop can react, and finally cancels it.
 * Subscribers are used to show that a change of state is published and a repeat is not.
 */
#include "net/health.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tessellane::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs one coroutine to completion on a private io_context.
template <typename T>
T run(asio::awaitable<T> op) {
  // The context runs until no work is left, so op must be able to finish by itself; a coroutine
  // waiting for a later clock advance does not fit here.
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  ctx.run();
  return std::move(*out);
}
// A separate overload is needed because std::optional<void> cannot exist. Being a non-template, it
// is preferred for awaitable<void>.
void run(asio::awaitable<void> op) {
  asio::io_context ctx;
  asio::co_spawn(ctx, std::move(op), asio::detached);
  ctx.run();
}

class Breaker : public ::testing::Test {
 protected:
  // Must stay declared before breaker, whose initialiser calls manual.clock().
  runtime::ManualClock manual;
  CircuitBreaker breaker{CircuitBreakerConfig{}, manual.clock()};
  bool allowed() { return run(breaker.allow()).has_value(); }
  // The clock also advances after the last failure, so fail_n(4, 1s) records at 0, 1, 2 and 3 s
  // and leaves the time at 4 s.
  void fail_n(int n, runtime::Duration step = 0s) {
    for (int i = 0; i < n; ++i) {
      run(breaker.record_failure());
      manual.advance(step);
    }
  }
};

TEST_F(Breaker, OpensAtTheFifthFailureWithinTheWindowAndPublishesOnce) {
  auto rx = breaker.subscribe();
  EXPECT_TRUE(allowed());
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  fail_n(4, 1s);
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  EXPECT_FALSE(rx.has_changed());
  fail_n(1);
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  EXPECT_EQ(rx.get_and_mark_seen(), CircuitState::Open);
  fail_n(3);  // failures while open change nothing visible
  EXPECT_FALSE(rx.has_changed());
  auto refused = run(breaker.allow());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "circuit breaker open");
}

TEST_F(Breaker, WindowBoundaryIsInclusive) {
  // Every 8 s: never five failures younger than 30 s.
  fail_n(10, 8s);
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  // Every 7.5 s: the fifth comes when the first is exactly 30 s old, which still counts.
  run(breaker.reset());
  // Failures fall at 0, 7.5, 15 and 22.5 s after the reset and the clock ends at 30 s, so the
  // fifth spans exactly 4 * 7.5 = 30 s.
  for (int i = 0; i < 4; ++i) {
    run(breaker.record_failure());
    manual.advance(7500ms);
  }
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  run(breaker.record_failure());
  EXPECT_EQ(breaker.state(), CircuitState::Open);
}

TEST_F(Breaker, OpenPeriodEndsAtSixtySecondsFromTheFirstOpening) {
  fail_n(5);
  manual.advance(30s);
  fail_n(2);  // does not move the opening time
  // The clock now stands 1 ns short of 60 s after the opening. Had the failures at 30 s restarted
  // the period, the call at 60 s would be refused too.
  manual.advance(30s - 1ns);
  EXPECT_FALSE(allowed());
  manual.advance(1ns);
  EXPECT_TRUE(allowed());
  EXPECT_EQ(breaker.state(), CircuitState::HalfOpen);
  EXPECT_TRUE(allowed()) << "the second caller finds the breaker no longer open";

  // Half-open: one failure does not reopen it, five within the window do.
  fail_n(1);
  EXPECT_EQ(breaker.state(), CircuitState::HalfOpen);
  fail_n(4);
  EXPECT_EQ(breaker.state(), CircuitState::Open);
}

TEST_F(Breaker, ResetClosesAndWakesOnlyOnAChange) {
  auto rx = breaker.subscribe();
  run(breaker.reset());
  EXPECT_FALSE(rx.has_changed()) << "closing a closed breaker publishes nothing";
  fail_n(5);
  // Consumes the Open notification, leaving the reset as the next change to observe.
  rx.get_and_mark_seen();
  run(breaker.reset());
  EXPECT_EQ(rx.get_and_mark_seen(), CircuitState::Closed);
  EXPECT_TRUE(allowed());
  // The clock has not moved, so the five earlier failures are still inside the window; only the
  // reset can keep these four from reaching the threshold.
  fail_n(4);
  EXPECT_EQ(breaker.state(), CircuitState::Closed) << "reset forgot the earlier failures";
}

TEST(BreakerHandle, CopiesShareState) {
  runtime::ManualClock manual;
  // With a threshold of 2, one failure through each copy opens the breaker only if both count into
  // the same state.
  CircuitBreaker a{CircuitBreakerConfig{30s, 60s, 2}, manual.clock()};
  CircuitBreaker b = a;
  run(a.record_failure());
  run(b.record_failure());
  EXPECT_EQ(a.state(), CircuitState::Open);
  EXPECT_FALSE(run(b.allow()));
}

TEST(StateNames, AreTheSerialisedTexts) {
  EXPECT_EQ(to_string(CircuitState::Closed), "closed");
  EXPECT_EQ(to_string(CircuitState::Open), "open");
  EXPECT_EQ(to_string(CircuitState::HalfOpen), "halfopen");
  EXPECT_EQ(to_string(OnlineState::Online), "online");
  EXPECT_EQ(to_string(OnlineState::Offline), "offline");
}

TEST(Online, SetStateWakesSubscribersOnlyOnChange) {
  OnlineProbe probe;
  auto rx = probe.subscribe();
  // Nothing is published because a new probe already starts as Online.
  probe.set_state(OnlineState::Online);
  EXPECT_FALSE(rx.has_changed());
  probe.set_state(OnlineState::Offline);
  EXPECT_EQ(rx.get_and_mark_seen(), OnlineState::Offline);
  EXPECT_EQ(probe.state(), OnlineState::Offline);
}

TEST(Online, ProbeLoopChecksAtOnceThenAfterEachInterval) {
  runtime::ManualClock manual;
  OnlineProbe probe;
  asio::io_context ctx;
  std::vector<bool> answers = {false, true, false};
  std::size_t calls = 0;
  auto check = [&]() -> asio::awaitable<bool> { co_return answers[calls++ % answers.size()]; };
  asio::cancellation_signal stop;
  bool ended = false;
  // No fourth argument is passed, so the wait after a false answer is the full 30 s as well.
  asio::co_spawn(ctx, probe.run(check, 30s, manual.clock()),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  // poll() runs what is ready and returns, leaving the loop suspended in its sleep so the test can
  // move the clock.
  ctx.poll();
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(probe.state(), OnlineState::Offline);
  manual.advance(30s - 1ns);
  ctx.poll();
  EXPECT_EQ(calls, 1u);
  manual.advance(1ns);
  ctx.poll();
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(probe.state(), OnlineState::Online);
  manual.advance(30s);
  ctx.poll();
  EXPECT_EQ(probe.state(), OnlineState::Offline);
  // Cancelling the sleeping loop ends it; nothing is left suspended.
  stop.emit(asio::cancellation_type::terminal);
  ctx.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(manual.sleeper_count(), 0u);
}

// While the backend is down the loop looks again after the short interval,
// so that its return is noticed within seconds; once it is back, after the
// long one.
TEST(Online, ProbeLoopLooksSoonerWhileOffline) {
  runtime::ManualClock manual;
  OnlineProbe probe;
  asio::io_context ctx;
  std::vector<bool> answers = {false, false, true, true};
  std::size_t calls = 0;
  // The index is clamped to the last answer, so further checks keep reporting true.
  auto check = [&]() -> asio::awaitable<bool> { co_return answers[std::min(calls++, answers.size() - 1)]; };
  asio::cancellation_signal stop;
  asio::co_spawn(ctx, probe.run(check, 30s, manual.clock(), 3s),
                 asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  ctx.poll();
  EXPECT_EQ(calls, 1u);
  // Checks happen at 0, 3 and 6 s. The third is the first to answer true, so the next is due at 36
  // s.
  for (std::size_t expect : {2u, 3u}) {
    manual.advance(3s);
    ctx.poll();
    EXPECT_EQ(calls, expect);
  }
  EXPECT_EQ(probe.state(), OnlineState::Online);
  manual.advance(29s);
  ctx.poll();
  EXPECT_EQ(calls, 3u) << "online: the long interval again";
  manual.advance(1s);
  ctx.poll();
  EXPECT_EQ(calls, 4u);
  // Ends the loop while the locals that check refers to are still alive.
  stop.emit(asio::cancellation_type::terminal);
  ctx.poll();
}

TEST(Online, HealthyStatuses) {
  // Redirects and client errors count as healthy, since the server did answer; the accepted range
  // tested runs from 200 to 499.
  for (long s : {200L, 204L, 301L, 404L, 499L}) EXPECT_TRUE(is_healthy_status(s)) << s;
  for (long s : {0L, 100L, 199L, 500L, 503L, 599L}) EXPECT_FALSE(is_healthy_status(s)) << s;
}

}  // namespace
}  // namespace tessellane::net
