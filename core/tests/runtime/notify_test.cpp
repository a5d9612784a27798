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

// Wake-ones racing with cancellation on real threads: every wake-one is
// either consumed by a winner or passed on, never silently lost.
TEST(Notify, WakeOnesAreNeverLostToCancelledRaceBranches) {
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  Notify n;
  std::atomic<int> woken{0}, racer_won{0};
  std::atomic<bool> racer_done{false};
  auto racer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2'000; ++i) {
      auto r = co_await race(n.wait(), yield());
      if (r.index() == 0 && std::get<0>(r)) racer_won.fetch_add(1);
    }
    racer_done = true;
  };
  auto sleeper = [&]() -> asio::awaitable<void> {
    while (woken.load() < 200) {
      if (co_await n.wait()) woken.fetch_add(1);
    }
  };
  auto h_racer = spawn_joinable(rt.executor(), racer());
  auto h_sleeper = spawn_joinable(rt.executor(), sleeper());
  bool stalled = false;
  auto driver = [&]() -> asio::awaitable<void> {
    // Send the next wake-one only when the previous one was consumed (a
    // winner counted it) or is still stored; a lost one stalls the count.
    int sent = 0;
    auto stuck_since = std::chrono::steady_clock::now();
    while (woken.load() < 200) {
      if (n.has_stored_wakeup() || woken.load() + racer_won.load() < sent) {
        if (std::chrono::steady_clock::now() - stuck_since > std::chrono::seconds(2)) {
          stalled = true;
          n.notify_waiters();  // let everyone finish
          break;
        }
        co_await yield();
        continue;
      }
      stuck_since = std::chrono::steady_clock::now();
      n.notify_one();
      ++sent;
    }
    (void)co_await h_racer.join();
    while (!h_sleeper.is_finished()) {
      n.notify_one();
      co_await yield();
    }
  };
  block_on(rt.executor(), driver());
  EXPECT_FALSE(stalled) << "a wake-one was lost";
  EXPECT_TRUE(racer_done.load());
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
