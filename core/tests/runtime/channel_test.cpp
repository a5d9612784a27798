// Watch and broadcast channels: wake-ups, skipped and lagged values, close,
// and many receivers on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/errors.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/testing/fixture.hpp"
#include "runtime/watch.hpp"

namespace tessellane::runtime {
namespace {

namespace asio = boost::asio;
using testing::start;

enum class Link { Up, Down };

// Both watchers are parked before the first send, so the count of wakes measures only what the
// sends cause.
TEST(Watch, ChangedWakesEveryReceiverOnceAndSendIfChangedSkipsEqualValues) {
  asio::io_context ctx;
  auto [tx, rx] = watch_channel<Link>(Link::Up);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen

  std::atomic<int> wakes{0};
  // Ends on Down rather than on close, and reports true only if it was woken exactly once. An
  // equal value that slipped through would raise n to 2 and turn the result false.
  auto watcher = [&](WatchReceiver<Link>& r) -> asio::awaitable<bool> {
    int n = 0;
    while (co_await r.changed()) {
      ++n;
      wakes.fetch_add(1);
      if (r.get_and_mark_seen() == Link::Down) break;
    }
    co_return n == 1;
  };
  auto a = start(ctx, watcher(rx));
  auto b = start(ctx, watcher(rx2));
  testing::poll(ctx);
  EXPECT_FALSE(tx.send_if_changed(Link::Up));  // same value: nobody woken
  testing::poll(ctx);
  EXPECT_EQ(wakes.load(), 0);
  EXPECT_TRUE(tx.send_if_changed(Link::Down));
  testing::run(ctx);
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_TRUE(a.value());
  EXPECT_TRUE(b.value());
}

TEST(Watch, ReceiverSeesLatestValueNotEveryValue) {
  asio::io_context ctx;
  auto [tx, rx] = watch_channel<int>(0);
  // All five sends happen before anyone waits. The channel keeps one current value, so 1 to 4 are
  // overwritten and a single wake-up delivers 5.
  for (int i = 1; i <= 5; ++i) tx.send(i);
  auto body = [&]() -> asio::awaitable<int> {
    (void)co_await rx.changed();  // ends at once: unseen change
    co_return rx.get();
  };
  auto got = start(ctx, body());
  testing::run(ctx);
  EXPECT_EQ(got.value(), 5);
  // The body read with get(), which does not mark anything, so it was changed() itself that marked
  // the value as seen.
  EXPECT_FALSE(rx.has_changed());
  tx.send(5);  // plain send publishes even an equal value
  EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, ClosesWhenLastSenderGoesAfterReportingUnseenChange) {
  asio::io_context ctx;
  // Optionals let the test destroy the sender at a chosen moment, since structured bindings would
  // live until the end of their scope.
  std::optional<WatchSender<int>> tx;
  std::optional<WatchReceiver<int>> rx;
  {
    auto [t, r] = watch_channel<int>(1);
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  auto copy = *tx;
  // Sent before this sender goes, and before the receiver first waits: the change must be reported
  // ahead of the close.
  tx->send(2);
  tx.reset();
  std::vector<std::string> seen;
  auto body = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await rx->changed();
      if (!c) {
        // An error other than the close is recorded by its text, so it would show up in the
        // comparison below.
        seen.push_back(is_channel_closed(c.error()) ? "closed" : c.error().display());
        co_return;
      }
      seen.push_back(std::to_string(rx->get_and_mark_seen()));
    }
  };
  auto wrapper = [&]() -> asio::awaitable<bool> {
    co_await body();
    co_return true;
  };
  start(ctx, wrapper());
  testing::poll(ctx);
  EXPECT_EQ(seen, (std::vector<std::string>{"2"}));  // a copy of the sender keeps it open
  { auto gone = std::move(copy); }
  // With the copy gone no sender is left, so the parked changed() fails, the body returns and
  // run() can finish.
  testing::run(ctx);
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "closed"}));
}

// Watchers may skip values, so the test asks for just two things: each one reaches the final
// value, and none sees a value lower than an earlier one.
TEST(Watch, ManyWatchersOnThreadsAllSeeTheFinalValue) {
  Runtime rt({.worker_threads = 8, .blocking_threads = 1});
  auto [tx, rx] = watch_channel<int>(0);
  constexpr int kWatchers = 16, kFinal = 2'000;
  std::atomic<int> finished{0};
  std::atomic<int> went_back{0};
  auto watcher = [&](WatchReceiver<int> r) -> asio::awaitable<void> {
    int last = 0;
    while (last != kFinal) {
      // Leaving here skips the finished count, so an early close shows as fewer than 16 finished
      // watchers.
      if (!co_await r.changed()) co_return;
      int v = r.get_and_mark_seen();
      if (v < last) went_back.fetch_add(1);
      last = v;
    }
    finished.fetch_add(1);
  };
  JoinSet<void> set;
  // Each subscription is made here, before drive sends anything, so 0 counts as seen and every
  // later value as a change. The receiver is moved into the task's own frame.
  for (int i = 0; i < kWatchers; ++i) set.spawn(rt.executor(), watcher(tx.subscribe()));
  // Sends without suspending, then joins all watchers. The join must end before the test returns,
  // because the tasks use its locals by reference.
  auto drive = [&]() -> asio::awaitable<void> {
    for (int v = 1; v <= kFinal; ++v) tx.send(v);
    while (co_await set.join_next()) {
    }
  };
  block_on(rt.executor(), drive());
  EXPECT_EQ(finished.load(), kWatchers);
  EXPECT_EQ(went_back.load(), 0);
}

TEST(Broadcast, ReceiverGetsValuesSentAfterSubscribingInOrder) {
  asio::io_context ctx;
  auto [tx, first] = broadcast_channel<int>(8);
  // The return value is the number of receivers reached, here only first. The next receiver
  // subscribes afterwards and so starts at 2.
  EXPECT_EQ(tx.send(1), 1u);
  auto rx = tx.subscribe();
  { auto drop = std::move(first); }
  tx.send(2);
  tx.send(3);
  EXPECT_EQ(rx.try_recv(), RecvResult<int>(2));
  EXPECT_EQ(rx.try_recv(), RecvResult<int>(3));
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);

  auto body = [&]() -> asio::awaitable<int> { co_return (co_await rx.recv()).value_or(-1); };
  auto got = start(ctx, body());
  // Parks the receiver on an empty channel, so that the send below has to wake it instead of
  // leaving a value to be found.
  testing::poll(ctx);
  EXPECT_FALSE(got.done());
  tx.send(4);
  testing::run(ctx);
  EXPECT_EQ(got.value(), 4);
}

TEST(Broadcast, NoReceiverDropsTheValue) {
  auto [tx, rx] = broadcast_channel<int>(4);
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  // A value sent with no receiver is not kept, so a later subscriber finds the channel empty
  // rather than old data.
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error().kind, RecvError::Kind::Empty);
}

// The number missed is sent minus capacity, when positive. With capacity 4 and 10 sent, the values
// are 0 to 9 and 6 to 9 remain: the first receive reports 6 missed, the next returns 6, then 7, 8
// and 9 follow.
TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedAndContinuesFromOldest) {
  struct Case {
    int capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag
    int first_after;
  };
  const Case cases[] = {
      {4, 4, 0, 0},   // exactly full: nothing lost
      {4, 5, 1, 1},   // one over
      {4, 10, 6, 6},  // far behind
      {1, 3, 2, 2},   // capacity one keeps only the newest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
    auto [tx, rx] = broadcast_channel<int>(static_cast<std::size_t>(c.capacity));
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    auto r = rx.try_recv();
    if (c.missed != 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (RecvError{RecvError::Kind::Lagged, c.missed}));
      // The lag is reported once and moves the receiver to the oldest kept value, so the very next
      // call succeeds.
      r = rx.try_recv();
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.first_after);
    int expect = c.first_after;
    while (auto more = rx.try_recv()) EXPECT_EQ(*more, ++expect);
    // Ending on the last value sent shows that nothing after the lag was lost.
    EXPECT_EQ(expect, c.sent - 1);
  }
}

TEST(Broadcast, ReceiversDrainThenSeeClosed) {
  asio::io_context ctx;
  std::optional<BroadcastSender<std::string>> tx;
  std::optional<BroadcastReceiver<std::string>> rx;
  {
    auto [t, r] = broadcast_channel<std::string>(4);
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  tx->send("a");
  std::vector<std::string> got;
  auto body = [&]() -> asio::awaitable<bool> {
    for (;;) {
      auto r = co_await rx->recv();
      if (!r) co_return r.error().kind == RecvError::Kind::Closed;
      got.push_back(*r);
    }
  };
  auto done = start(ctx, body());
  testing::poll(ctx);
  // The receiver has taken "a" and is parked. It does not run between this send and the reset, so
  // "b" is still unread when the channel closes and must be delivered before Closed.
  tx->send("b");
  tx.reset();
  testing::run(ctx);
  EXPECT_TRUE(done.value());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Broadcast, ConcurrentSendersAndReceiversLoseNothingWithinCapacity) {
  Runtime rt({.worker_threads = 8, .blocking_threads = 1});
  // Room for 100,000 values against 20,000 sent, so no receiver can lag however slowly it is
  // scheduled.
  auto [tx, rx0] = broadcast_channel<int>(100'000);
  constexpr int kSenders = 4, kPerSender = 5'000, kReceivers = 4;
  std::vector<BroadcastReceiver<int>> rxs;
  // All subscriptions come before any sender starts, or a receiver would miss early values and
  // wait forever for its full count. The tasks hold references into this vector, so it must not
  // grow once they are spawned.
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  std::atomic<long> total{0};
  std::atomic<int> lagged{0};
  auto receiver = [&](BroadcastReceiver<int>& r) -> asio::awaitable<void> {
    long sum = 0;
    // Counts received values instead of waiting for a close, because tx stays open until the test
    // ends.
    for (int n = 0; n < kSenders * kPerSender;) {
      auto v = co_await r.recv();
      if (!v) {
        lagged.fetch_add(1);
        co_return;
      }
      sum += *v;
      ++n;
    }
    total.fetch_add(sum);
  };
  auto sender = [&](int s) -> asio::awaitable<void> {
    for (int i = 0; i < kPerSender; ++i) {
      // Each sender owns a block of 5,000 numbers, so together they send 0 to 19,999 once each.
      tx.send(s * kPerSender + i);
      // Yielding now and then lets senders and receivers interleave on the threads.
      if (i % 100 == 0) co_await testing::yield();
    }
  };
  JoinSet<void> set;
  for (auto& r : rxs) set.spawn(rt.executor(), receiver(r));
  for (int s = 0; s < kSenders; ++s) set.spawn(rt.executor(), sender(s));
  auto drain = [&]() -> asio::awaitable<void> {
    while (co_await set.join_next()) {
    }
  };
  block_on(rt.executor(), drain());
  long n = long{kSenders} * kPerSender;
  EXPECT_EQ(lagged.load(), 0);
  // Each receiver sums 0 to n - 1: with n = 20,000 that is 199,990,000, and four receivers make
  // 799,960,000.
  EXPECT_EQ(total.load(), kReceivers * (n * (n - 1) / 2));
}

}  // namespace
}  // namespace tessellane::runtime
