// Semaphore: bounded concurrency under real threads, FIFO fairness, dynamic
// limits, close, cancellation, and what a queued waiter costs.
#include "runtime/semaphore.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/testing/fixture.hpp"
#include "support/sanitizer.hpp"

namespace tessellane::runtime {
namespace {

namespace asio = boost::asio;
using testing::start;
using testing::Started;
using testing::yield;

// A coroutine that takes `n` permits and keeps them until told to let go.
struct Holder {
  Semaphore sem;
  std::size_t n;
  bool release = false;
  bool got = false;
  Result<Permit> acquired = fail(CoreError::state("not yet"));
};

asio::awaitable<bool> hold(Holder& h) {
  h.acquired = co_await h.sem.acquire(h.n);
  h.got = h.acquired.has_value();
  co_return h.got;
}

TEST(Semaphore, BoundsConcurrencyAcrossEightThreadsWithCancellationRaces) {
  Runtime rt({.worker_threads = 8, .blocking_threads = 1});
  constexpr int kLimit = 3;
  Semaphore sem(kLimit);
  std::atomic<int> active{0}, peak{0}, over{0}, cancelled{0};

  auto worker = [&](int t) -> asio::awaitable<void> {
    for (int i = 0; i < 10'000; ++i) {
      Result<Permit> p = fail(CoreError::state("none"));
      if ((i + t) % 4 == 0) {
        // Race the acquisition against an immediate yield: the waiter is
        // often cancelled while queued and sometimes just after being handed
        // a permit, which must then come back.
        auto r = co_await race(sem.acquire(), yield());
        if (r.index() == 1) {
          cancelled.fetch_add(1);
          continue;
        }
        p = std::move(std::get<0>(r));
      } else {
        p = co_await sem.acquire();
      }
      if (!p) continue;
      int now = active.fetch_add(1) + 1;
      if (now > kLimit) over.fetch_add(1);
      int prev = peak.load();
      while (now > prev && !peak.compare_exchange_weak(prev, now)) {
      }
      if (i % 16 == 0) co_await yield();
      active.fetch_sub(1);
    }
  };
  JoinSet<void> set;
  for (int t = 0; t < 8; ++t) set.spawn(rt.executor(), worker(t));
  auto drain = [&]() -> asio::awaitable<void> {
    while (co_await set.join_next()) {
    }
  };
  block_on(rt.executor(), drain());
  EXPECT_EQ(over.load(), 0);
  EXPECT_LE(peak.load(), kLimit);
  EXPECT_EQ(sem.available_permits(), std::size_t{kLimit});  // nothing lost to a cancelled hand-over
  EXPECT_EQ(sem.waiter_count(), 0u);
  EXPECT_GT(cancelled.load(), 0);
}

TEST(Semaphore, LargeRequestAtTheFrontHoldsBackSmallerOnes) {
  asio::io_context ctx;
  Semaphore sem(2);
  auto a = sem.try_acquire(2);
  ASSERT_TRUE(a);
  Holder big{sem, 2}, small{sem, 1};
  auto b = start(ctx, hold(big));
  auto c = start(ctx, hold(small));
  testing::poll(ctx);
  EXPECT_EQ(sem.waiter_count(), 2u);

  Permit one;  // give back one of the two: the front needs two, so nobody moves
  {
    auto split = std::move(*a);
    split.forget();
    sem.add_permits(1);
  }
  testing::poll(ctx);
  EXPECT_FALSE(big.got);
  EXPECT_FALSE(small.got);
  EXPECT_FALSE(sem.try_acquire(1));  // no barging past the queue
  sem.add_permits(1);
  testing::poll(ctx);
  EXPECT_TRUE(big.got);
  EXPECT_FALSE(small.got);
  big.acquired->release();
  testing::run(ctx);
  EXPECT_TRUE(small.got);
}

TEST(Semaphore, CancellingTheFrontWaiterLetsTheNextIn) {
  asio::io_context ctx;
  Semaphore sem(1);
  Holder big{sem, 2}, small{sem, 1};
  auto b = start(ctx, hold(big));
  auto c = start(ctx, hold(small));
  testing::poll(ctx);
  EXPECT_FALSE(small.got);  // one permit free, but the front wants two
  b.cancel();
  testing::run(ctx);
  ASSERT_TRUE(b.done());
  EXPECT_FALSE(b.value());
  EXPECT_TRUE(is_cancelled(big.acquired.error()));
  EXPECT_TRUE(small.got);
  EXPECT_EQ(sem.available_permits(), 0u);
}

// The limits a transfer limiter needs: a limit changed while permits are
// held and tasks wait.
TEST(Semaphore, DynamicLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t held;
    std::size_t waiting;
    std::int64_t delta;  // limit change while held
    std::size_t released;
    std::size_t expect_admitted;
  };
  const Case cases[] = {
      {"limit 2, two held, one released: exactly the waiter", 2, 2, 1, 0, 1, 1},
      {"limit 1, one held, four waiting, raised to 3: two proceed", 1, 1, 4, +2, 0, 2},
      {"lowered 3 to 1 with three held: two released is not enough", 3, 3, 1, -2, 2, 0},
      {"lowered 3 to 1 with three held: all three released admits one", 3, 3, 2, -2, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    Semaphore sem(c.limit);
    std::vector<Permit> held;
    for (std::size_t i = 0; i < c.held; ++i) held.push_back(*sem.try_acquire());
    std::vector<std::unique_ptr<Holder>> waiters;
    for (std::size_t i = 0; i < c.waiting; ++i) {
      waiters.push_back(std::make_unique<Holder>(Holder{sem, 1}));
      start(ctx, hold(*waiters.back()));
    }
    testing::poll(ctx);
    if (c.delta > 0) sem.add_permits(static_cast<std::size_t>(c.delta));
    if (c.delta < 0) sem.remove_permits(static_cast<std::size_t>(-c.delta));
    for (std::size_t i = 0; i < c.released; ++i) held[i].release();
    testing::poll(ctx);
    std::size_t admitted = 0;
    for (auto& w : waiters) admitted += w->got ? 1 : 0;
    EXPECT_EQ(admitted, c.expect_admitted);
    EXPECT_EQ(sem.waiter_count(), c.waiting - admitted);
    for (auto& w : waiters) w->acquired = fail(CoreError::state("dropped"));
    sem.close();  // end the rest
    testing::run(ctx);
  }
}

TEST(Semaphore, CloseEndsWaitersAndLaterAcquisitions) {
  asio::io_context ctx;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  Holder w1{sem, 1}, w2{sem, 1};
  start(ctx, hold(w1));
  start(ctx, hold(w2));
  testing::poll(ctx);
  sem.close();
  testing::poll(ctx);
  ASSERT_FALSE(w1.acquired);
  EXPECT_TRUE(is_semaphore_closed(w1.acquired.error()));
  EXPECT_TRUE(is_semaphore_closed(w2.acquired.error()));
  EXPECT_FALSE(sem.try_acquire());
  Holder late{sem, 1};
  start(ctx, hold(late));
  testing::run(ctx);
  EXPECT_TRUE(is_semaphore_closed(late.acquired.error()));
  held->release();  // a permit held across close still returns
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, PermitForgetShrinksTheCount) {
  Semaphore sem(3);
  {
    auto p = sem.try_acquire(2);
    ASSERT_TRUE(p);
    p->forget();
  }
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_EQ(sem.forget_permits(5), 1u);
  EXPECT_EQ(sem.balance(), 0);
  sem.remove_permits(2);
  EXPECT_EQ(sem.balance(), -2);
  EXPECT_EQ(sem.available_permits(), 0u);
}

// Ten thousand tasks queued on a semaphore must cost little memory.
// Measured on this machine (g++ 12, -O2, glibc malloc), bytes per task:
//   asio co_spawn, coroutine waiting on a steady_timer   ~ 990  (asio's floor)
//   asio co_spawn, coroutine waiting on our Semaphore    ~1390
//   spawn() (own strand, logging handler) on Semaphore   ~1820
// so 10,000 queued tasks cost about 18 MiB, of which our waiter (node,
// cancellation handler, two small frames) is about 400 bytes a task.
TEST(Semaphore, TenThousandQueuedTasksAreCheap) {
  if (tessellane::test::on_address_sanitizer()) GTEST_SKIP() << "allocator statistics are meaningless under AddressSanitizer";
  constexpr int kTasks = 10'000;
  asio::io_context ctx;
  Semaphore sem(0);
  std::atomic<int> done{0};
  auto task = [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    if (p) done.fetch_add(1);
  };
  auto before = mallinfo2().uordblks;
  for (int i = 0; i < kTasks; ++i) spawn(ctx.get_executor(), task());
  testing::poll(ctx);
  ASSERT_EQ(sem.waiter_count(), std::size_t{kTasks});
  auto after = mallinfo2().uordblks;
  double per_task = static_cast<double>(after - before) / kTasks;
  std::printf("queued task cost: %.0f bytes each, %.2f MiB for %d\n", per_task, (after - before) / 1048576.0, kTasks);
  EXPECT_LT(per_task, 3072.0);
  sem.add_permits(kTasks);
  testing::run(ctx);
  EXPECT_EQ(done.load(), kTasks);
}

}  // namespace
}  // namespace tessellane::runtime
