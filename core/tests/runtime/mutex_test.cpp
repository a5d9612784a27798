// Async mutex and reader-writer lock: exclusion under real threads, FIFO
// hand-over, cancellation of queued waiters.
//
// Coroutine lambdas are kept in named locals: a coroutine reads its captures
// through the closure object, which must outlive every suspension.
#include "runtime/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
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
using namespace std::chrono_literals;

// Two independent checks of exclusion: inside catches two holders at the same moment, and the
// plain counter loses increments if they overlap.
TEST(AsyncMutex, ExcludesAcrossEightThreads) {
  Runtime rt({.worker_threads = 8, .blocking_threads = 1});
  AsyncMutex m;
  long counter = 0;  // deliberately not atomic: the mutex must protect it
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  constexpr int kTasks = 8, kRounds = 10'000;

  auto worker = [&](int t) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto g = co_await m.lock();
      // A failed lock skips the increment, so it shows up as a total below 80,000.
      if (!g) continue;
      // fetch_add returns the earlier value, so anything but 0 means another task is already in
      // the section.
      if (inside.fetch_add(1) != 0) violations.fetch_add(1);
      ++counter;
      // Sometimes hold the lock across a suspension, so waiters pile up.
      if ((i + t) % 64 == 0) co_await yield();
      // Must come before the guard is released at the end of the iteration; otherwise the next
      // holder could still see 1 and count a false violation.
      inside.fetch_sub(1);
    }
  };
  JoinSet<void> set;
  for (int t = 0; t < kTasks; ++t) set.spawn(rt.executor(), worker(t));
  // Waits for all workers, which use the test's locals by reference.
  auto drain = [&]() -> asio::awaitable<void> {
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
  };
  block_on(rt.executor(), drain());
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.waiter_count(), 0u);
}

TEST(AsyncMutex, HandsOverInArrivalOrderAndTryLockRespectsQueue) {
  asio::io_context ctx;
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  // The mutex is not recursive: a second attempt fails even where the first guard is held.
  EXPECT_FALSE(m.try_lock());

  std::vector<int> order;
  auto waiter = [&](int i) -> asio::awaitable<bool> {
    auto g = co_await m.lock();
    order.push_back(i);
    co_await yield();  // keep it a moment so the next must wait for hand-over
    co_return g.has_value();
  };
  std::vector<testing::Started<bool>> waiters;
  // The context runs on this one thread, so the tasks reach lock() in the order they were started,
  // which fixes the expected queue.
  for (int i = 0; i < 5; ++i) waiters.push_back(start(ctx, waiter(i)));
  testing::poll(ctx);
  EXPECT_EQ(m.waiter_count(), 5u);
  // Release passes ownership straight to the first waiter, before that waiter has run. This is why
  // the mutex still counts as locked in the next check, with no poll in between.
  held->unlock();
  // A newcomer must not overtake the queue even though the release just happened.
  EXPECT_FALSE(m.try_lock());
  testing::run(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto& w : waiters) EXPECT_TRUE(w.value());
  EXPECT_FALSE(m.is_locked());
}

// A waiter can leave the queue in two ways, by its own cancel or by losing to a time-out. Both
// must take it out while the lock is still held, so that the later release goes to the one waiter
// left.
TEST(AsyncMutex, CancelledWaiterLeavesQueueAndNeverGetsTheLock) {
  asio::io_context ctx;
  AsyncMutex m;
  auto held = m.try_lock();
  ManualClock clock;

  // One waiter cancelled through its slot, one that loses a race against a
  // manual-clock time-out, one that stays.
  auto plain = [&]() -> asio::awaitable<Result<MutexGuard>> { co_return co_await m.lock(); };
  // Reduces the lock to a result without a value for with_timeout. If it did get the lock, the
  // guard would be released as the coroutine ends.
  auto lock_void = [&]() -> asio::awaitable<Result<void>> {
    auto g = co_await m.lock();
    if (!g) co_return fail(g.error());
    co_return Result<void>{};
  };
  auto timed_body = [&]() -> asio::awaitable<Result<void>> { co_return co_await with_timeout(clock, 5s, lock_void()); };
  auto stays_body = [&]() -> asio::awaitable<bool> { co_return (co_await m.lock()).has_value(); };

  auto cancelled = start(ctx, plain());
  auto timed = start(ctx, timed_body());
  auto stays = start(ctx, stays_body());
  testing::poll(ctx);
  ASSERT_EQ(m.waiter_count(), 3u);

  cancelled.cancel();
  // Reaches the time-out's deadline exactly, with no real waiting.
  clock.advance(5s);
  testing::poll(ctx);
  ASSERT_TRUE(cancelled.done());
  ASSERT_FALSE(cancelled.value().has_value());
  EXPECT_TRUE(is_cancelled(cancelled.value().error()));
  ASSERT_TRUE(timed.done());
  // No error was passed to with_timeout, so the expiry is reported with its default kind.
  EXPECT_EQ(timed.value().error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(m.waiter_count(), 1u);

  // The two departed waiters were queued ahead of the remaining one; a stale entry for either
  // would swallow this hand-over and leave it waiting.
  held->unlock();
  testing::run(ctx);
  EXPECT_TRUE(stays.value());
  // The last waiter's guard was a temporary, so the lock is free again once its coroutine has
  // ended.
  EXPECT_FALSE(m.is_locked());
}

// Covers a full cycle: two readers share the lock, a writer queues, and three more readers queue
// behind it. The writer enters only when both first readers have left, and the three then enter as
// a group.
TEST(AsyncRwLock, ReadersShareWritersExcludeAndAreNotStarved) {
  asio::io_context ctx;
  AsyncRwLock rw;
  auto r1 = rw.try_read();
  auto r2 = rw.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(rw.reader_count(), 2u);

  std::vector<std::string> events;
  auto writer_body = [&]() -> asio::awaitable<bool> {
    auto w = co_await rw.write();
    events.push_back("writer");
    co_await yield();
    co_return w.has_value();
  };
  auto reader_body = [&](int i) -> asio::awaitable<bool> {
    auto r = co_await rw.read();
    // All three must be admitted before the first of them runs. Were they let in one after
    // another, reader0 would see a count of 1.
    bool together = rw.reader_count() == 3;  // the three enter at once
    events.push_back("reader" + std::to_string(i));
    // Keeps the read lock while the others make their check; a reader that left at once would
    // lower the count they see.
    co_await yield();
    co_return r.has_value() && together;
  };
  auto writer = start(ctx, writer_body());
  testing::poll(ctx);
  // A reader arriving while the writer waits queues behind it.
  EXPECT_FALSE(rw.try_read());
  std::vector<testing::Started<bool>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(start(ctx, reader_body(i)));
  testing::poll(ctx);
  EXPECT_TRUE(events.empty());
  r1->unlock();
  testing::poll(ctx);
  EXPECT_TRUE(events.empty());  // one reader still holds it
  r2->unlock();
  testing::run(ctx);
  EXPECT_EQ(events, (std::vector<std::string>{"writer", "reader0", "reader1", "reader2"}));
  EXPECT_TRUE(writer.value());
  for (auto& r : readers) EXPECT_TRUE(r.value());
}

// The queued reader is blocked only by the writer ahead of it, as r holds a mere read lock.
// Removing that writer has to admit the reader right away: r is not released before the checks, so
// no later unlock would wake it.
TEST(AsyncRwLock, CancelledWriterLetsQueuedReadersIn) {
  asio::io_context ctx;
  AsyncRwLock rw;
  auto r = rw.try_read();
  auto writer_body = [&]() -> asio::awaitable<bool> { co_return (co_await rw.write()).has_value(); };
  auto reader_body = [&]() -> asio::awaitable<bool> { co_return (co_await rw.read()).has_value(); };
  auto writer = start(ctx, writer_body());
  testing::poll(ctx);
  auto reader = start(ctx, reader_body());
  testing::poll(ctx);
  EXPECT_FALSE(reader.done());
  writer.cancel();
  testing::run(ctx);
  EXPECT_FALSE(writer.value());
  EXPECT_TRUE(reader.value());
}

// Mixes one write with three reads in each four rounds, and uses the counters to detect a writer
// overlapping with a reader or with another writer.
TEST(AsyncRwLock, StressKeepsInvariantAcrossThreads) {
  Runtime rt({.worker_threads = 8, .blocking_threads = 1});
  AsyncRwLock rw;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  long value = 0;
  auto worker = [&](int t) -> asio::awaitable<void> {
    for (int i = 0; i < 5'000; ++i) {
      if ((i + t) % 4 == 0) {
        auto g = co_await rw.write();
        // Entering writers must find no other writer and no reader. The counters change only while
        // a guard is held, so a nonzero value means a real overlap.
        if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
        // A plain long, protected by the write lock alone, so overlapping writers could lose
        // increments.
        ++value;
        // Some writers keep the lock across a suspension, for example task 0 at rounds 0, 100 and
        // 200, which lets other tasks queue up. Readers do the same in rounds of their own.
        if (i % 50 == 0) co_await yield();
        writers.fetch_sub(1);
      } else {
        auto g = co_await rw.read();
        readers.fetch_add(1);
        if (writers.load() != 0) violations.fetch_add(1);
        if (i % 50 == 1) co_await yield();
        readers.fetch_sub(1);
      }
    }
  };
  JoinSet<void> set;
  for (int t = 0; t < 8; ++t) set.spawn(rt.executor(), worker(t));
  auto drain = [&]() -> asio::awaitable<void> {
    while (co_await set.join_next()) {
    }
  };
  block_on(rt.executor(), drain());
  EXPECT_EQ(violations.load(), 0);
  // In 5,000 consecutive rounds i + t is divisible by 4 exactly 1,250 times, whatever t is, so
  // eight tasks make 10,000 writes.
  EXPECT_EQ(value, 8 * 5'000 / 4);
  EXPECT_EQ(rw.reader_count(), 0u);
  EXPECT_FALSE(rw.is_write_locked());
}

}  // namespace
}  // namespace tessellane::runtime
