// Stopping the engine: every task it started ends and is waited for, a slot
// granted once the stop has begun goes back at once, nothing starts after
// it, and nothing is left holding the engine.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/fixture.hpp"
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
  auto again = start(engine().stop());
  poll();
  EXPECT_TRUE(again.done());
  advance(2s);
  EXPECT_FALSE(went_on) << "a task spawned after the stop went on";
  EXPECT_TRUE(engine_state_freed());
}

}  // namespace
}  // namespace tessellane::engine::testing
