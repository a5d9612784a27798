// Stopping the engine: every task it started ends and is waited for, a slot
// granted once the stop has begun goes back at once, nothing starts after
// it, and nothing is left holding the engine.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "engine/fixture.hpp"
#include "engine/silent_backend.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace tessellane::engine::testing {
namespace {

struct Marks {
  bool running_ended = false;
  bool helper_ended = false;
  std::vector<std::string> started;  // bodies that ran, by transfer id
};

struct SetOnEnd {
  bool& flag;
  ~SetOnEnd() { flag = true; }
};

// Waits as the upload's progress reporter does, for its own wake-up or a
// long tick, until it is aborted. Its notifier is its own: left suspended,
// it and its frame hold each other (and the engine) for good.
asio::awaitable<void> tick_until_aborted(TransferEngine engine, std::shared_ptr<runtime::Notify> wake,
                                         std::shared_ptr<Marks> marks) {
  SetOnEnd mark{marks->helper_ended};
  for (;;) {
    auto raced = co_await runtime::race(wake->notified().wait(), engine.clock().sleep_for(1h));
    if (raced.index() == 0 ? !std::get<0>(raced) : !std::get<1>(raced)) co_return;
  }
}

// A transfer's body that holds its slot and waits on the engine with a
// helper beside it until it is aborted.
asio::awaitable<void> hold_until_aborted(TransferEngine engine, Result<TransferLimitPermit> permit, std::string id,
                                         std::shared_ptr<Marks> marks) {
  if (!permit) co_return;
  marks->started.push_back(id);
  SetOnEnd mark{marks->running_ended};
  auto ex = co_await asio::this_coro::executor;
  auto helper = runtime::spawn_abort_on_drop(
      ex, engine.counted(tick_until_aborted(engine, std::make_shared<runtime::Notify>(), marks)));
  for (;;) {
    auto woken = engine.control_notify().notified();
    if (auto w = co_await woken.wait(); !w) co_return;
  }
}

class StopTest : public EngineTest {
 protected:
  void spawn(const TransferLimiter& limiter, const std::string& id) {
    engine().spawn_with_permit(
        io_.get_executor(), limiter, id,
        [self = engine(), id, marks = marks_](Result<TransferLimitPermit> permit) {
          return hold_until_aborted(self, std::move(permit), id, marks);
        },
        "held transfer");
  }
  std::string queued_upload() { return save(sample_record(TransferKind::Upload, PersistedTransferState::Queued)).id; }
  std::string queued_download() {
    return save(sample_record(TransferKind::Download, PersistedTransferState::Queued)).id;
  }
  // After the engine's last handle is gone: whether its state went with it
  // (the store is then held by the test alone).
  bool engine_state_freed() {
    engine_.reset();
    return store_.use_count() == 1;
  }

  std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
};

// The stop begins while a slot is on its way to a queued transfer: the
// holder let it go and the grant is posted, not delivered yet. The grant
// lands after the stop began: the slot goes back at once and that transfer
// never starts. The running transfer and its helper are aborted and waited
// for, the queued and the paused starts are dropped, every stored state
// stays as it was, and once the handle is dropped the engine's state is
// freed (no task, queue node or held-aside start keeps it).
TEST_F(StopTest, AGrantLandingAfterTheStopBeganIsGivenBackAndNoTaskOutlivesTheStop) {
  const TransferLimiter& up = engine().upload_limiter();
  engine().set_transfer_settings({5, 2, std::nullopt, std::nullopt});
  const auto running = queued_upload();
  const auto granted = queued_upload();
  const auto queued = queued_upload();
  const auto paused = queued_upload();
  spawn(up, running);
  auto held = up.try_acquire();
  ASSERT_TRUE(held);
  for (const auto& id : {granted, queued, paused}) spawn(up, id);
  poll();
  ASSERT_EQ(marks_->started, std::vector<std::string>{running});
  ASSERT_TRUE(engine().pause(paused));
  poll();
  ASSERT_EQ(up.waiter_count(), 2u);
  ASSERT_EQ(state_of(paused), PersistedTransferState::Paused);

  held->release();  // granted to `granted`, delivered by a handler still queued
  auto stopped = start(engine().stop());
  EXPECT_TRUE(engine().stopping());
  poll();

  EXPECT_TRUE(stopped.done()) << "the stop did not end";
  EXPECT_EQ(marks_->started, std::vector<std::string>{running}) << "a transfer started after the stop began";
  EXPECT_TRUE(marks_->running_ended) << "the running transfer was not ended";
  EXPECT_TRUE(marks_->helper_ended) << "the running transfer's helper was not ended";
  EXPECT_EQ(up.active(), 0u) << "a slot is still held";
  EXPECT_EQ(up.waiter_count(), 0u);
  for (const auto& id : {granted, queued}) EXPECT_EQ(state_of(id), PersistedTransferState::Queued);
  EXPECT_EQ(state_of(paused), PersistedTransferState::Paused);
  EXPECT_TRUE(engine_state_freed()) << "something still holds the engine after its stop";
}

// Once stopped, nothing starts: a slot wait is dropped unrun without taking
// a slot, a spawned task is aborted at its first wait, and a second stop
// ends at once.
TEST_F(StopTest, AfterTheStopNothingStarts) {
  const TransferLimiter& up = engine().upload_limiter();
  run(engine().stop());
  bool called = false;
  engine().start_with_permit(io_.get_executor(), up, queued_upload(),
                             [&called](Result<TransferLimitPermit>, const asio::any_io_executor&) { called = true; });
  spawn(up, queued_upload());
  bool went_on = false;
  engine().spawn_task(
      io_.get_executor(),
      [](TransferEngine self, bool& went_on) -> asio::awaitable<void> {
        if (auto slept = co_await self.clock().sleep_for(1s); slept) went_on = true;
      }(engine(), went_on),
      "late task");
  poll();
  EXPECT_FALSE(called);
  EXPECT_TRUE(marks_->started.empty());
  EXPECT_EQ(up.active(), 0u);
  EXPECT_EQ(up.waiter_count(), 0u);
  advance(2s);
  EXPECT_FALSE(went_on) << "a task spawned after the stop went on";
  auto again = start(engine().stop());
  poll();
  EXPECT_TRUE(again.done());
  EXPECT_TRUE(engine_state_freed());
}

// The stop ends the waits for either kind of slot while every slot is held
// (here by the test, so no slot comes free to move a queue): both queues are
// empty once it has ended, a start asked afterwards does not queue, and when
// the slots come free nothing starts.
TEST_F(StopTest, TheStopEndsTheWaitsForEitherSlotWhileEverySlotIsHeld) {
  engine().set_transfer_settings({1, 1, std::nullopt, std::nullopt});
  const TransferLimiter& up = engine().upload_limiter();
  const TransferLimiter& down = engine().download_limiter();
  auto up_held = up.try_acquire();
  auto down_held = down.try_acquire();
  ASSERT_TRUE(up_held && down_held);
  std::vector<std::string> called;
  auto note = [&called](std::string id) {
    return [&called, id](Result<TransferLimitPermit>, const asio::any_io_executor&) { called.push_back(id); };
  };
  const auto upload = queued_upload();
  const auto download = queued_download();
  engine().start_with_permit(io_.get_executor(), up, upload, note(upload));
  engine().start_with_permit(io_.get_executor(), down, download, note(download));
  poll();
  ASSERT_EQ(up.waiter_count(), 1u);
  ASSERT_EQ(down.waiter_count(), 1u);

  auto stopped = start(engine().stop());
  poll();
  EXPECT_TRUE(stopped.done());
  EXPECT_EQ(up.waiter_count(), 0u) << "a start still waits for an upload slot";
  EXPECT_EQ(down.waiter_count(), 0u) << "a start still waits for a download slot";
  const auto late = queued_upload();
  engine().start_with_permit(io_.get_executor(), up, late, note(late));
  poll();
  EXPECT_EQ(up.waiter_count(), 0u) << "a start asked after the stop queued for its slot";

  up_held.reset();
  down_held.reset();
  poll();
  EXPECT_EQ(called, std::vector<std::string>{}) << "a start went on after the stop";
  EXPECT_EQ(up.active(), 0u);
  EXPECT_EQ(down.active(), 0u);
  for (const auto& id : {upload, download, late}) EXPECT_EQ(state_of(id), PersistedTransferState::Queued);
  EXPECT_TRUE(engine_state_freed());
}

// A bulk cancel releases the upload sessions of what it cancelled after its
// answer, a few at a time. With those releases held by a backend that takes
// them and answers none, the stop ends them: it ends while the backend still
// holds them, no further release goes out, nothing of the engine is left once
// its handle is gone, and the backend hanging up afterwards has nothing
// written to the store.
TEST_F(StopTest, ACancelsSessionReleasesHeldByTheBackendEndWithTheStop) {
  SilentBackend backend;
  engine_.emplace(build_engine(kShellTuning, backend.origin()));
  auto work = asio::make_work_guard(client_io_);
  std::thread client([this] { client_io_.run(); });
  struct EndClient {
    asio::io_context& io;
    std::thread& thread;
    ~EndClient() {
      io.stop();
      thread.join();
    }
  } end_client{client_io_, client};
  run(engine().api().set_room_token("room-token"));
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {  // more than go out at once
    auto r = sample_record(TransferKind::Upload, PersistedTransferState::Running);
    r.remote_id = "upl-" + std::to_string(i);
    ids.push_back(save(r).id);
  }
  auto cancelled = run(engine().cancel_all());
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(*cancelled, ids.size());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto wait_until = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      poll();
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return backend.requests() >= 8; })) << "the releases never reached the backend";

  auto stopped = start(engine().stop());
  EXPECT_TRUE(wait_until([&] { return stopped.done(); })) << "the stop waits for releases the backend holds";
  const std::uint64_t revision = store()->revision().value();
  EXPECT_EQ(backend.requests(), 8u) << "a release went out after the stop";
  EXPECT_TRUE(engine_state_freed()) << "a release holds the engine after its stop";
  backend.hang_up();
  for (int i = 0; i < 100; ++i) {
    poll();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(store()->revision().value(), revision) << "something wrote to the store after the stop";
  for (const auto& id : ids) {
    EXPECT_EQ(state_of(id), PersistedTransferState::Cancelled);
    EXPECT_FALSE(load(id)->error) << *load(id)->error;
  }
}

}  // namespace
}  // namespace tessellane::engine::testing
