// Tasks: join results, abort of suspended and of stubborn tasks, join sets,
// abort-on-drop, detached failures logged, blocking work off the workers.
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <future>
#include <thread>

#include "log.hpp"
#include "runtime/clock.hpp"
#include "runtime/errors.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/fixture.hpp"

namespace tessellane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs spawned coroutines to their ends and checks what the spawner gets back: a value, an error,
// a log line or a changed flag. Most cases build their tasks as lambdas held in locals and hand
// one body coroutine to block_on, since joins must be awaited inside a coroutine. The lambdas
// capture by reference, so they and the counters they touch have to outlive the tasks using them.
// A sleep of one hour stands for a wait that only an abort can end in time; sleeps of a few
// milliseconds give other tasks a chance to run.
TEST(JoinHandle, JoinResultsFollowTheTasksOutcome) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  auto value = []() -> asio::awaitable<int> { co_return 3; };
  auto result_err = []() -> asio::awaitable<Result<int>> { co_return fail(CoreError::not_found()); };
  // The unreachable co_return makes this lambda a coroutine. Without it the throw would happen at
  // the call throws(), in the caller, and not inside the spawned task.
  auto throws = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = spawn_joinable(ex, value());
    EXPECT_EQ(co_await a.join(), Result<int>(3));
    // The outcome is handed out once: a second join on the same handle yields an error, not the 3
    // again.
    EXPECT_EQ((co_await a.join()).error(), CoreError::state("task already joined"));
    auto b = spawn_joinable(ex, result_err());
    EXPECT_EQ((co_await b.join()).error(), CoreError::not_found());  // flattened, not wrapped
    auto c = spawn_joinable(ex, throws());
    // The exception does not travel to the joiner as a throw; its text is put behind "task failed:
    // " in an ordinary error.
    EXPECT_EQ((co_await c.join()).error(), CoreError::state("task failed: boom"));
  };
  block_on(rt.executor(), body());
}

TEST(JoinHandle, AbortEndsASuspendedTaskAndOneThatIgnoresErrors) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  std::atomic<int> cleanups{0};
  // Counts in its destructor, so a coroutine that returns and one that is unwound both add one.
  struct Cleanup {
    std::atomic<int>& n;
    ~Cleanup() { n.fetch_add(1); }
  };
  auto sleeper = [&]() -> asio::awaitable<void> {
    Cleanup c{cleanups};
    (void)co_await sleep_for(1h);
  };
  // Ignores every failed wait and loops: the abort must still end it.
  auto stubborn = [&]() -> asio::awaitable<void> {
    Cleanup c{cleanups};
    for (;;) (void)co_await sleep_for(1h);
  };
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = spawn_joinable(ex, sleeper());
    auto b = spawn_joinable(ex, stubborn());
    (void)co_await sleep_for(5ms);
    // The clock starts after the 5 ms pause, which lets both tasks reach their sleeps first.
    // Joining in under a second is then possible only if the aborts cut the hour short.
    auto t0 = std::chrono::steady_clock::now();
    a.abort();
    b.abort();
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The sleeper saw its wait fail and returned normally; the stubborn one
    // was unwound by the abort.
    EXPECT_TRUE(ra.has_value());
    EXPECT_EQ(rb.error(), CoreError::state("task aborted"));
  };
  block_on(rt.executor(), body());
  EXPECT_EQ(cleanups.load(), 2);
}

TEST(JoinSet, CollectsResultsInFinishingOrderAndAbortAllStopsTheRest) {
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  // Never notified, so the parked tasks can end only through abort_all; their failed wait then
  // becomes their own result.
  Notify go;
  auto quick = [](int v) -> asio::awaitable<Result<int>> { co_return v; };
  auto parked = [&]() -> asio::awaitable<Result<int>> {
    auto w = co_await go.wait();
    if (!w) co_return fail(w.error());
    co_return 99;
  };
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    JoinSet<Result<int>> set;
    for (int i = 0; i < 3; ++i) set.spawn(ex, quick(i));
    for (int i = 0; i < 2; ++i) set.spawn(ex, parked());
    // Finished tasks count until they are collected, so this is 3 + 2 = 5 even if the quick ones
    // have already ended.
    EXPECT_EQ(set.size(), 5u);
    std::set<int> got;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await set.join_next();
      // Two layers: r is empty when the set has no task left, and *r is the task's own Result, so
      // the number is **r.
      EXPECT_TRUE(r && *r);
      if (r && *r) got.insert(**r);
    }
    // Compared as a set because the three quick tasks may finish in any order on four workers.
    EXPECT_EQ(got, (std::set<int>{0, 1, 2}));
    set.abort_all();
    int ended = 0;
    while (auto r = co_await set.join_next()) {
      EXPECT_FALSE(*r);  // the parked ones never got their value
      ++ended;
    }
    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(set.empty());
  };
  block_on(rt.executor(), body());
}

TEST(AbortOnDropTask, DroppingAbortsJoiningWaits) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  std::atomic<bool> finished{false}, unwound{false};
  auto helper = [&]() -> asio::awaitable<void> {
    // The loop below never returns, so only unwinding the coroutine can run this destructor and
    // set the flag.
    struct Mark {
      std::atomic<bool>& b;
      ~Mark() { b = true; }
    } m{unwound};
    for (;;) (void)co_await sleep_for(1h);
  };
  auto short_helper = [&]() -> asio::awaitable<void> {
    (void)co_await sleep_for(5ms);
    finished = true;
  };
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      // Never joined: leaving the block destroys the handle, which aborts the task. The 2 ms pause
      // lets the helper start first; a task ended before m exists would never set the flag.
      auto t = spawn_abort_on_drop(ex, helper());
      (void)co_await sleep_for(2ms);
    }
    auto j = spawn_abort_on_drop(ex, short_helper());
    co_await j.join();  // waits for the task, outcome discarded
    EXPECT_FALSE(j.holds_task());
    EXPECT_TRUE(finished.load());
    // Dropping the handle does not wait for the task to end, so give it up to 100 sleeps of 1 ms
    // and stop early once the flag is set.
    for (int i = 0; i < 100 && !unwound; ++i) (void)co_await sleep_for(1ms);
  };
  block_on(rt.executor(), body());
  EXPECT_TRUE(unwound.load());
}

TEST(Spawn, DetachedFailuresAreLoggedWithTheTaskName) {
  // In place before the tasks run, so that both failures land in it.
  log::Capture cap;
  asio::io_context ctx;
  auto throws = []() -> asio::awaitable<void> {
    throw std::runtime_error("disk on fire");
    co_return;
  };
  auto errs = []() -> asio::awaitable<Result<void>> { co_return fail(CoreError::io("short write")); };
  // Nobody joins these two tasks, so the test looks for their failures, and for the names given
  // here, in the log.
  spawn(ctx.get_executor(), throws(), "maintenance");
  spawn(ctx.get_executor(), errs(), "probe");
  ctx.run();
  auto text = cap.text();
  EXPECT_NE(text.find("task failed"), std::string::npos) << text;
  EXPECT_NE(text.find("maintenance"), std::string::npos) << text;
  EXPECT_NE(text.find("disk on fire"), std::string::npos) << text;
  EXPECT_NE(text.find("task ended with an error"), std::string::npos) << text;
  EXPECT_NE(text.find("probe"), std::string::npos) << text;
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheRuntime) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto body = [&]() -> asio::awaitable<bool> {
    auto caller = std::this_thread::get_id();
    auto pool_thread = co_await run_blocking(rt.blocking_executor(), [] { return std::this_thread::get_id(); });
    bool threw = false;
    try {
      // The exception is thrown on a pool thread but must surface at this co_await, where the
      // caller can catch it.
      co_await run_blocking(rt.blocking_executor(), [] { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    // Back on a worker, not on the pool thread.
    co_return pool_thread != caller&& std::this_thread::get_id() != pool_thread&& threw;
  };
  EXPECT_TRUE(block_on(rt.executor(), body()));
  EXPECT_EQ(rt.worker_threads(), 2u);
}

TEST(RunBlocking, AFunctionOwningSharedStateIsDestroyedOnce) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  // The count starts at 1 and the two lambdas below raise it to 3. It must come back to exactly 1:
  // a copy never destroyed would leave it higher, one destroyed twice would take it too low.
  auto owned = std::make_shared<int>(7);
  auto body = [&]() -> asio::awaitable<int> {
    // Named and moved in, as the header asks of a function that owns state.
    auto on_pool = [owned] { return *owned; };
    auto own = [owned] { return *owned; };
    int a = co_await run_blocking(rt.blocking_executor(), std::move(on_pool));
    int b = co_await run_on_own_thread(std::move(own));
    co_return a + b;
  };
  EXPECT_EQ(block_on(rt.executor(), body()), 14);
  // The pool job and the thread let go of their copies after handing back.
  for (int i = 0; i < 200 && owned.use_count() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(RunOnOwnThread, RunsWhileThePoolWaitsForItAndResumesOnTheRuntime) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  // The pool's only thread waits for what the job below does: had the job
  // gone to the pool too, both would wait for ever.
  std::promise<void> go;
  auto pool_waits = go.get_future();
  std::promise<std::thread::id> pool_id;
  // Occupies the only pool thread until the job started below sets go.
  asio::post(rt.blocking_executor(), [&] {
    pool_waits.wait();
    pool_id.set_value(std::this_thread::get_id());
  });
  auto body = [&]() -> asio::awaitable<bool> {
    auto caller = std::this_thread::get_id();
    auto own = co_await run_on_own_thread([&] {
      go.set_value();
      return std::this_thread::get_id();
    });
    bool threw = false;
    try {
      co_await run_on_own_thread([] { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    co_return own != caller && std::this_thread::get_id() != own && threw;
  };
  EXPECT_TRUE(block_on(rt.executor(), body()));
  // The promise keeps a value set earlier, so asking for the future only now loses nothing.
  auto pool = pool_id.get_future();
  ASSERT_EQ(pool.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, DefaultsToTwoWorkersAndAPoolThreadPerHardwareThread) {
  Runtime rt;
  EXPECT_EQ(rt.worker_threads(), 2u);
  EXPECT_EQ(rt.worker_threads(), default_worker_threads());
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor: 0 or 1 gives
  // 2, and 8 gives 8.
  EXPECT_EQ(rt.blocking_threads(), std::max<std::size_t>(2, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace tessellane::runtime
