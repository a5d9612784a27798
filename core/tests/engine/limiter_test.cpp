// The concurrency limiter: limits, hand-over of freed slots, limit changes
// while transfers hold and wait, keyed rechecks.
#include "engine/limiter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fixture.hpp"

namespace tessellane::engine::testing {
namespace {

class LimiterTest : public ::testing::Test {
 protected:
  template <typename T>
  Started<T> start(asio::awaitable<T> op) {
    Started<T> s;
    asio::co_spawn(
        io_, std::move(op),
        asio::bind_cancellation_slot(s.signal->slot(), [r = s.result, sig = s.signal](std::exception_ptr e, T v) {
          if (e) std::rethrow_exception(e);
          r->emplace(std::move(v));
        }));
    return s;
  }
  void poll() {
    io_.restart();
    io_.poll();
  }
  using Waiting = Started<std::optional<TransferLimitPermit>>;
  std::vector<Waiting> wait_n(const TransferLimiter& l, int n) {
    std::vector<Waiting> out;
    for (int i = 0; i < n; ++i) out.push_back(start(l.acquire_owned()));
    poll();
    return out;
  }
  static int done_count(const std::vector<Waiting>& ws) {
    int n = 0;
    for (const auto& w : ws) n += w.done() ? 1 : 0;
    return n;
  }

  asio::io_context io_;
};

TEST_F(LimiterTest, LimitsAreBroughtIntoRange) {
  struct Case {
    std::size_t set;
    std::size_t limit;
  };
  TransferLimiter l(0);
  EXPECT_EQ(l.limit(), 1u);
  EXPECT_EQ(TransferLimiter(100).limit(), 100u);  // no upper bound at construction
  for (const auto c : {Case{0, 1}, Case{64, 64}, Case{65, 64}, Case{1000, 64}, Case{7, 7}}) {
    l.set_limit(c.set);
    EXPECT_EQ(l.limit(), c.limit) << c.set;
  }
}

TEST_F(LimiterTest, DroppedPermitLetsExactlyTheFrontWaiterIn) {
  TransferLimiter l(2);
  auto a = l.try_acquire();
  auto b = l.try_acquire();
  ASSERT_TRUE(a && b);
  auto waiting = wait_n(l, 2);
  EXPECT_EQ(done_count(waiting), 0);
  EXPECT_EQ(l.waiter_count(), 2u);

  a.reset();
  poll();
  EXPECT_TRUE(waiting[0].done());
  EXPECT_FALSE(waiting[1].done());
  EXPECT_TRUE(waiting[0].value().has_value());
  EXPECT_EQ(l.active(), 2u);
  EXPECT_FALSE(l.try_acquire());  // a queued waiter is never overtaken
}

TEST_F(LimiterTest, LoweringRevokesNothingAndRaisingWakesOnlyWhatFits) {
  TransferLimiter l(3);
  std::vector<std::optional<TransferLimitPermit>> held;
  for (int i = 0; i < 3; ++i) held.push_back(l.try_acquire());
  l.set_limit(1);
  EXPECT_EQ(l.active(), 3u);
  auto waiting = wait_n(l, 1);
  held.pop_back();
  held.pop_back();
  poll();
  EXPECT_EQ(done_count(waiting), 0) << "two of three returned, still at the new limit";
  held.pop_back();
  poll();
  EXPECT_EQ(done_count(waiting), 1);

  // Limit 1, one held (the waiter's), four waiting; raising to 3 lets exactly two in.
  auto four = wait_n(l, 4);
  l.set_limit(3);
  poll();
  EXPECT_EQ(done_count(four), 2);
  EXPECT_EQ(l.active(), 3u);
  EXPECT_EQ(l.waiter_count(), 2u);
}

TEST_F(LimiterTest, DroppingWithNothingActiveStaysAtZero) {
  TransferLimiter l(1);
  {
    auto p = l.try_acquire();
    ASSERT_TRUE(p);
    p->release();
    EXPECT_EQ(l.active(), 0u);
    p->release();  // already released: nothing
  }
  EXPECT_EQ(l.active(), 0u);
}

TEST_F(LimiterTest, CancelledWaiterLeavesAndAGrantIsNeverLost) {
  TransferLimiter l(1);
  auto held = l.try_acquire();
  auto waiting = wait_n(l, 2);
  waiting[0].cancel();
  poll();
  ASSERT_TRUE(waiting[0].done());
  EXPECT_FALSE(waiting[0].value().has_value());
  EXPECT_EQ(l.waiter_count(), 1u);

  // A grant handed to a waiter whose cancellation arrives before it resumes
  // goes on to the next one.
  auto more = wait_n(l, 1);
  held.reset();         // grants waiting[1] (queued, not yet resumed)
  waiting[1].cancel();  // cancel arrives after the grant
  poll();
  ASSERT_TRUE(waiting[1].done());
  const bool second_got_it = waiting[1].value().has_value();
  ASSERT_TRUE(more[0].done() != second_got_it) << "exactly one of them holds the slot";
  EXPECT_EQ(l.active(), 1u);
}

TEST_F(LimiterTest, KeyedWakeEndsOnlyThatWaitAndKeepsTheOrder) {
  TransferLimiter l(1);
  auto held = l.try_acquire();
  const auto epoch = l.wake_epoch();
  auto a = start(l.acquire_keyed(11, epoch));
  auto b = start(l.acquire_keyed(22, epoch));
  auto c = start(l.acquire_keyed(33, epoch));
  poll();
  l.wake(22);
  poll();
  ASSERT_TRUE(b.done());
  EXPECT_EQ(b.value().end, TransferLimiter::WaitEnd::Recheck);
  EXPECT_FALSE(a.done() || c.done());

  // A wait started with an epoch read before a wake ends at once.
  auto late = start(l.acquire_keyed(44, epoch));
  poll();
  ASSERT_TRUE(late.done());
  EXPECT_EQ(late.value().end, TransferLimiter::WaitEnd::Recheck);

  held.reset();
  poll();
  ASSERT_TRUE(a.done());
  EXPECT_EQ(a.value().end, TransferLimiter::WaitEnd::Granted);
  EXPECT_TRUE(a.value().permit);
  EXPECT_FALSE(c.done());
  a.value().permit.release();
  poll();
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.value().end, TransferLimiter::WaitEnd::Granted);
}

// recheck_all ends every wait with Recheck, keyed or not, in the queue or
// enqueued as a callback; a wait that read its epoch before it, as a start
// does before its checks, ends at once too instead of queueing behind the
// recheck it missed.
TEST_F(LimiterTest, RecheckAllEndsEveryWaitAndOneThatReadItsEpochBefore) {
  TransferLimiter l(1);
  auto held = l.try_acquire();
  const auto before = l.wake_epoch();
  auto keyed = start(l.acquire_keyed(11, before));
  auto unkeyed = start(l.acquire_keyed(0, before));
  std::optional<TransferLimiter::WaitEnd> called;
  l.enqueue_keyed(22, before, io_.get_executor(), [&](TransferLimiter::KeyedWait w) { called = w.end; });
  poll();
  ASSERT_EQ(l.waiter_count(), 3u);

  l.recheck_all();
  poll();
  for (auto* w : {&keyed, &unkeyed}) {
    ASSERT_TRUE(w->done()) << "a queued wait outlived recheck_all";
    EXPECT_EQ(w->value().end, TransferLimiter::WaitEnd::Recheck);
  }
  EXPECT_EQ(called, TransferLimiter::WaitEnd::Recheck);
  EXPECT_EQ(l.waiter_count(), 0u);

  auto late = start(l.acquire_keyed(0, before));
  std::optional<TransferLimiter::WaitEnd> late_called;
  l.enqueue_keyed(0, before, io_.get_executor(), [&](TransferLimiter::KeyedWait w) { late_called = w.end; });
  poll();
  ASSERT_TRUE(late.done()) << "a wait from an epoch before recheck_all queued";
  EXPECT_EQ(late.value().end, TransferLimiter::WaitEnd::Recheck);
  EXPECT_EQ(late_called, TransferLimiter::WaitEnd::Recheck);
  EXPECT_EQ(l.waiter_count(), 0u);
  EXPECT_EQ(l.active(), 1u);
}

}  // namespace
}  // namespace tessellane::engine::testing
