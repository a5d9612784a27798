// Clocks, races and time-outs: exact deadline boundaries on the manual
// clock, loser cancellation, time-outs that really stop the inner operation.
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/testing/fixture.hpp"

namespace tessellane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::start;

asio::awaitable<bool> sleep_ok(Clock c, Duration d) { co_return (co_await c.sleep_for(d)).has_value(); }

TEST(ManualClock, SleepEndsExactlyAtItsDeadline) {
  const Duration windows[] = {30s, 60s, 120s, 1200s};
  for (auto d : windows) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    asio::io_context ctx;
    ManualClock manual;
    auto s = start(ctx, sleep_ok(manual, d));
    testing::poll(ctx);
    EXPECT_EQ(manual.sleeper_count(), 1u);
    manual.advance(d - 1ns);
    testing::poll(ctx);
    EXPECT_FALSE(s.done());
    manual.advance(1ns);
    testing::run(ctx);
    EXPECT_TRUE(s.value());
    EXPECT_EQ(manual.sleeper_count(), 0u);
  }
}

TEST(ManualClock, OneAdvanceWakesOnlyDueSleepersAndZeroSleepEndsAtOnce) {
  asio::io_context ctx;
  ManualClock manual;
  auto a = start(ctx, sleep_ok(manual, 10s));
  auto b = start(ctx, sleep_ok(manual, 20s));
  auto zero = start(ctx, sleep_ok(manual, 0s));
  testing::poll(ctx);
  EXPECT_TRUE(zero.done());
  manual.advance(15s);
  testing::poll(ctx);
  EXPECT_TRUE(a.done());
  EXPECT_FALSE(b.done());
  manual.advance_to(manual.now() - 5s);  // never goes back
  manual.advance(5s);
  testing::run(ctx);
  EXPECT_TRUE(b.done());
}

TEST(ManualClock, CancelledSleepFailsAndLeaves) {
  asio::io_context ctx;
  ManualClock manual;
  auto body = [&]() -> asio::awaitable<Result<void>> { co_return co_await manual.clock().sleep_for(1h); };
  auto s = start(ctx, body());
  testing::poll(ctx);
  s.cancel();
  testing::run(ctx);
  ASSERT_FALSE(s.value());
  EXPECT_TRUE(is_cancelled(s.value().error()));
  EXPECT_EQ(manual.sleeper_count(), 0u);
}

TEST(WithTimeout, ExpiryCancelsTheInnerOperationAndReturnsTheGivenError) {
  asio::io_context ctx;
  ManualClock manual;
  Semaphore sem(0);
  bool inner_saw_cancel = false;
  auto inner = [&]() -> asio::awaitable<Result<int>> {
    auto p = co_await sem.acquire();
    if (!p) {
      inner_saw_cancel = is_cancelled(p.error());
      co_return fail(p.error());
    }
    co_return 7;
  };
  auto body = [&]() -> asio::awaitable<Result<int>> {
    co_return co_await with_timeout(manual, 120s, inner(), CoreError::network("control-plane request timed out"));
  };
  auto r = start(ctx, body());
  testing::poll(ctx);
  manual.advance(120s - 1ns);
  testing::poll(ctx);
  EXPECT_FALSE(r.done());
  manual.advance(1ns);
  testing::run(ctx);
  ASSERT_FALSE(r.value());
  EXPECT_EQ(r.value().error(), CoreError::network("control-plane request timed out"));
  EXPECT_TRUE(inner_saw_cancel);
  EXPECT_EQ(sem.waiter_count(), 0u);  // the inner wait is really gone
  EXPECT_EQ(manual.sleeper_count(), 0u);
}

TEST(WithTimeout, InnerResultBeforeTheDeadlineIsReturnedUnchangedAndTheTimerIsDropped) {
  asio::io_context ctx;
  ManualClock manual;
  auto ok = []() -> asio::awaitable<Result<int>> { co_return 5; };
  auto err = []() -> asio::awaitable<Result<int>> { co_return fail(CoreError::not_found()); };
  auto body = [&]() -> asio::awaitable<bool> {
    auto a = co_await with_timeout(manual, 1s, ok());
    auto b = co_await with_timeout(manual, 1s, err());
    auto c = co_await timeout(manual, 1s, ok());
    co_return a == Result<int>(5) && !b && b.error() == CoreError::not_found() && c && **c == 5;
  };
  auto r = start(ctx, body());
  testing::run(ctx);
  EXPECT_TRUE(r.value());
  EXPECT_EQ(manual.sleeper_count(), 0u);
}

// An operation that throws at once wins the race with its exception: the
// other side is cancelled, and nothing waits out the limit.
TEST(WithTimeout, AnExceptionOfTheOperationIsRethrownAtOnce) {
  asio::io_context ctx;
  ManualClock manual;
  Notify never;
  auto throws = []() -> asio::awaitable<Result<int>> {
    throw std::runtime_error("boom");
    co_return 1;
  };
  auto throws_later = [&]() -> asio::awaitable<int> {
    co_await testing::yield();
    throw std::runtime_error("later");
  };
  auto body = [&]() -> asio::awaitable<std::string> {
    std::string seen;
    try {
      (void)co_await with_timeout(manual, 120s, throws());
    } catch (const std::runtime_error& e) {
      seen += e.what();
    }
    try {
      (void)co_await timeout(manual, 120s, throws_later());
    } catch (const std::runtime_error& e) {
      seen += std::string("+") + e.what();
    }
    try {
      (void)co_await race(never.wait(), throws_later());
    } catch (const std::runtime_error& e) {
      seen += std::string("+") + e.what();
    }
    co_return seen;
  };
  auto r = start(ctx, body());
  for (int i = 0; i < 20 && !r.done(); ++i) testing::poll(ctx);  // no time passes on the manual clock
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.value(), "boom+later+later");
  EXPECT_EQ(manual.sleeper_count(), 0u);
  EXPECT_EQ(never.waiter_count(), 0u);
}

TEST(Race, FirstToFinishWinsWhicheverSideItIsOn) {
  for (int winner : {0, 1}) {
    SCOPED_TRACE(winner);
    asio::io_context ctx;
    Notify left, right;
    auto body = [&]() -> asio::awaitable<std::size_t> {
      auto r = co_await race(left.wait(), right.wait());
      co_return r.index();
    };
    auto r = start(ctx, body());
    testing::poll(ctx);
    (winner == 0 ? left : right).notify_one();
    testing::run(ctx);
    EXPECT_EQ(r.value(), std::size_t(winner));
    EXPECT_EQ(left.waiter_count() + right.waiter_count(), 0u);
  }
}

TEST(Race, TheWinnersValueStandsWhenTheCancelledLoserThrows) {
  // The loser is an asio wait, which throws as it is cancelled: that
  // exception is the loser's, and the winner's value is the race's.
  asio::io_context ctx;
  Notify left;
  auto throws_when_cancelled = []() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 2;
  };
  auto body = [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await race(left.wait(), throws_when_cancelled());
    co_return r.index() == 0 && std::get<0>(r).has_value() ? 0 : 1;
  };
  auto r = start(ctx, body());
  testing::poll(ctx);
  left.notify_one();
  testing::run(ctx);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.value(), 0u);
}

TEST(Race, BothReadyAtOnceIsNotAlwaysWonByTheSameSide) {
  asio::io_context ctx;
  int left_wins = 0;
  auto ready = []() -> asio::awaitable<int> { co_return 1; };
  auto body = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 200; ++i) {
      auto r = co_await race(ready(), ready());
      left_wins += r.index() == 0 ? 1 : 0;
    }
    co_return true;
  };
  start(ctx, body());
  testing::run(ctx);
  EXPECT_GT(left_wins, 20);
  EXPECT_LT(left_wins, 180);
}

TEST(Race, BothSidesEndingAtOnceOnSeveralThreadsIsSafe) {
  // The caller's executor runs on four threads: the two sides of each race
  // end together on different threads, and the winner's cancel of the loser
  // must not touch it while it runs.
  asio::thread_pool pool(4);
  auto clock = Clock::steady();
  auto body = [clock]() -> asio::awaitable<int> {
    int ended = 0;
    for (int i = 0; i < 5000; ++i) {
      auto r = co_await race(clock.sleep_for(1us), clock.sleep_for(1us));
      ended += r.index() <= 1 ? 1 : 0;
    }
    co_return ended;
  };
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(asio::co_spawn(pool.get_executor(), body(), asio::use_future));
  for (auto& run : runs) EXPECT_EQ(run.get(), 5000);
  pool.join();
}

TEST(Race, ACancelFromOutsideEndsBothSidesOnSeveralThreads) {
  // The race's caller is cancelled while both sides wait, from a thread of
  // its own; the race ends cancelled, and nothing of it is left waiting.
  asio::thread_pool pool(4);
  for (int i = 0; i < 500; ++i) {
    Notify left, right;
    asio::cancellation_signal outside;
    auto body = [&]() -> asio::awaitable<bool> {
      auto r = co_await race(left.wait(), right.wait());
      co_return r.index() == 0 ? !std::get<0>(r).has_value() : !std::get<1>(r).has_value();  // cancelled
    };
    auto strand = asio::make_strand(pool);
    auto ended = asio::co_spawn(strand, body(), asio::bind_cancellation_slot(outside.slot(), asio::use_future));
    while (left.waiter_count() + right.waiter_count() < 2) std::this_thread::yield();
    asio::post(strand, [&] { outside.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(ended.get()) << i;
    EXPECT_EQ(left.waiter_count() + right.waiter_count(), 0u) << i;
  }
  pool.join();
}

TEST(Race, ACancelOfTheCallerThatComesAsTheSidesStartEndsBoth) {
  // One side, run at once as the race starts it, cancels the race's caller:
  // the cancel comes before the race is under way and must still end both
  // sides (either side may be started first; some runs see each order).
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    asio::io_context ctx;
    Notify left, right;
    asio::cancellation_signal outside;
    auto cancels_its_caller = [&]() -> asio::awaitable<Result<void>> {
      outside.emit(asio::cancellation_type::terminal);
      co_return co_await left.wait();
    };
    auto body = [&]() -> asio::awaitable<bool> {
      auto r = co_await race(cancels_its_caller(), right.wait());
      co_return r.index() == 0 ? !std::get<0>(r).has_value() : !std::get<1>(r).has_value();
    };
    std::optional<bool> cancelled;
    asio::co_spawn(ctx, body(),
                   asio::bind_cancellation_slot(outside.slot(), [&](std::exception_ptr e, bool c) { cancelled = !e && c; }));
    for (int k = 0; k < 20 && !cancelled; ++k) testing::poll(ctx);
    ASSERT_TRUE(cancelled.has_value()) << "the race never ended";
    EXPECT_TRUE(*cancelled);
    EXPECT_EQ(left.waiter_count() + right.waiter_count(), 0u);
  }
}

TEST(Race, ASideThatEndsWhileTheOtherIsStartedWinsAndTheOtherIsCancelled) {
  // The side started first waits on a completion the side started second
  // calls at once, as it starts: the first ends before the race is under
  // way, and the second, then waiting, is cancelled.
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    asio::io_context ctx;
    Notify never;
    std::optional<asio::any_completion_handler<void()>> parked;
    auto side = [&](int me) -> asio::awaitable<int> {
      if (parked) {
        auto resume_other = std::move(*parked);
        parked.reset();
        std::move(resume_other)();
        (void)co_await never.wait();
        co_return -1;
      }
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [&](auto handler) { parked.emplace(std::move(handler)); }, asio::use_awaitable);
      co_return me;
    };
    auto body = [&]() -> asio::awaitable<int> {
      auto r = co_await race(side(0), side(1));
      co_return r.index() == 0 ? std::get<0>(r) : 1 + std::get<1>(r) * 10;
    };
    auto r = start(ctx, body());
    for (int k = 0; k < 20 && !r.done(); ++k) testing::poll(ctx);
    ASSERT_TRUE(r.done()) << "the race never ended";
    EXPECT_TRUE(r.value() == 0 || r.value() == 11) << r.value();  // the winner's own value
    EXPECT_EQ(never.waiter_count(), 0u);
  }
}

TEST(Race, ARaceLeftWaitingWhenItsExecutorEndsHoldsNothingBack) {
  // The executor goes while both sides wait: the sides' frames go with it,
  // and so must the race and its caller's frame.
  auto token = std::make_shared<int>(0);
  auto caller = [](std::shared_ptr<int> held) -> asio::awaitable<bool> {
    auto clock = Clock::steady();
    (void)co_await race(clock.sleep_for(1h), clock.sleep_for(1h));
    co_return held != nullptr;
  };
  {
    asio::io_context ctx;
    auto r = start(ctx, caller(token));
    testing::poll(ctx);
    EXPECT_FALSE(r.done());
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(SteadyClock, SleepsAtLeastItsDuration) {
  auto body = []() -> asio::awaitable<Duration> {
    auto c = Clock::steady();
    auto t0 = c.now();
    (void)co_await c.sleep_for(20ms);
    co_return c.now() - t0;
  };
  EXPECT_GE(testing::run_alone(body()), 20ms);
}

}  // namespace
}  // namespace tessellane::runtime
