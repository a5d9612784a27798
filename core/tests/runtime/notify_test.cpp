// Notifier: stored wake-up, wake-all reaching handles not yet awaited,
// FIFO wake-one, and wake-ups never lost to a cancelled waiter.
#include "runtime/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tessellane::runtime
