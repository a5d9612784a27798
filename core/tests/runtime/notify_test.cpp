// Notifier: stored wake-up, wake-all reaching handles not yet awaited,
// FIFO wake-one, and wake-ups never lost to a cancelled waiter.
#include "runtime/notify.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/testing/fixture.hpp"

namespace tessellane::runtime {
namespace {

namespace asio = boost::asio;
using testing::start;
using testing::yield;

asio::awaitable<bool> wait_ok(Notify n) { co_return (co_await n.wait()).has_value(); }
asio::awaitable<bool> wait_handle(Notify::Notified h) { co_return (co_await h.wait()).has_value(); }

TEST(Notify, NotifyOneIsStoredOnceWhenNobodyWaits) {
  asio::io_context ctx;
  Notify n;
  n.notify_one();
  n.notify_one();  // a second one adds nothing
  EXPECT_TRUE(n.has_stored_wakeup());
  auto first = start(ctx, wait_ok(n));
  auto second = start(ctx, wait_ok(n));
  testing::poll(ctx);
  EXPECT_TRUE(first.done());
  EXPECT_FALSE(second.done());
  EXPECT_FALSE(n.has_stored_wakeup());
  n.notify_one();
  testing::run(ctx);
  EXPECT_TRUE(second.value());
}

TEST(Notify, NotifyOneWakesLongestWaiterFirst) {
  asio::io_context ctx;
  Notify n;
  std::vector<int> order;
  auto waiter = [&](int i) -> asio::awaitable<bool> {
    auto r = co_await n.wait();
    order.push_back(i);
    co_return r.has_value();
  };
  for (int i = 0; i < 3; ++i) start(ctx, waiter(i));
  testing::poll(ctx);
  for (int i = 0; i < 3; ++i) {
    n.notify_one();
    testing::poll(ctx);
    EXPECT_EQ(order.size(), std::size_t(i + 1));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Notify, NotifyWaitersReachesHandlesCreatedBeforeButStoresNothing) {
  asio::io_context ctx;
  Notify n;
  auto queued = start(ctx, wait_ok(n));
  testing::poll(ctx);
  auto early = n.notified();  // made before the call, awaited only after it
  n.notify_waiters();
  auto late = n.notified();  // made after: must not see that call
  EXPECT_FALSE(n.has_stored_wakeup());

  auto e = start(ctx, wait_handle(early));
  auto l = start(ctx, wait_handle(late));
  testing::poll(ctx);
  EXPECT_TRUE(queued.done());
  EXPECT_TRUE(e.done());
  EXPECT_FALSE(l.done());
  n.notify_waiters();
  testing::run(ctx);
  EXPECT_TRUE(l.value());
}

TEST(Notify, CancelledWaitLeavesQueue) {
  asio::io_context ctx;
  Notify n;
  auto body = [&]() -> asio::awaitable<Result<void>> { co_return co_await n.wait(); };
  auto w = start(ctx, body());
  testing::poll(ctx);
  EXPECT_EQ(n.waiter_count(), 1u);
  w.cancel();
  testing::run(ctx);
  ASSERT_FALSE(w.value());
  EXPECT_TRUE(is_cancelled(w.value().error()));
  EXPECT_EQ(n.waiter_count(), 0u);
  n.notify_one();  // nobody waits: stored, not handed to the cancelled one
  EXPECT_TRUE(n.has_stored_wakeup());
}

// The race case made exact: a task waits on `n` or `m`; `m` fires first and
// wins, and the wake-one `n` handed to the losing side in the same moment
// must reach `other` instead of vanishing with the cancelled branch.
TEST(Notify, WakeOneTakenByALosingRaceBranchIsForwardedToTheNextWaiter) {
  asio::io_context ctx;
  Notify n, m;
  auto racer_body = [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await race(n.wait(), m.wait());
    co_return r.index();
  };
  auto racer = start(ctx, racer_body());
  testing::poll(ctx);
  auto other = start(ctx, wait_ok(n));
  testing::poll(ctx);
  ASSERT_EQ(n.waiter_count(), 2u);
  m.notify_one();  // the racer's m side resumes first and wins
  n.notify_one();  // pops the racer's n side, which is then cancelled
  testing::run(ctx);
  EXPECT_EQ(racer.value(), 1u);
  ASSERT_TRUE(other.done());
  EXPECT_TRUE(other.value());
  EXPECT_FALSE(n.has_stored_wakeup());
}

TEST(Notify, AWakeFromAnotherThreadHoldsNothingOfAnIoContextEndedMeanwhile) {
  // A thread of no executor's wakes a coroutine on a strand; the coroutine
  // ends, and its io_context with it, while that thread may still be on its
  // way out of the wake (both on one core, so that the woken side often runs
  // first). What that thread still holds then must not reach into the
  // io_context (the sanitizer build sees a strand released after it).
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  for (int i = 0; i < 300; ++i) {
    std::optional<asio::io_context> ctx(std::in_place);
    Notify n;
    std::optional<bool> woke;
    // No copy of the strand outlives the io_context but the waker's own.
    asio::co_spawn(
        asio::make_strand(ctx->get_executor()),
        [&]() -> asio::awaitable<void> { woke = (co_await n.wait()).has_value(); }, asio::detached);
    auto guard = asio::make_work_guard(*ctx);
    ctx->poll();
    ASSERT_EQ(n.waiter_count(), 1u);
    std::thread waker([&] {
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      n.notify_waiters();
    });
    while (!woke) ctx->run_one();
    guard.reset();
    ctx.reset();
    waker.join();
    ASSERT_TRUE(*woke) << i;
  }
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

TEST(RunBlocking, ItsThreadHoldsNothingOfAnIoContextEndedMeanwhile) {
  // As above, for the blocking pool's hand-back to a coroutine on a strand.
  asio::thread_pool pool(1);
  for (int i = 0; i < 300; ++i) {
    std::optional<asio::io_context> ctx(std::in_place);
    int got = 0;
    asio::co_spawn(
        asio::make_strand(ctx->get_executor()),
        [&]() -> asio::awaitable<void> { got = co_await run_blocking(pool.get_executor(), [] { return 7; }); },
        asio::detached);
    auto guard = asio::make_work_guard(*ctx);
    while (got == 0) ctx->run_one();
    guard.reset();
    ctx.reset();
    ASSERT_EQ(got, 7) << i;
  }
  pool.join();
}

}  // namespace
}  // namespace tessellane::runtime
