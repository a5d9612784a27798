// The waits, cancellable requests, stream control and the attempt loop, all
// on the manual clock: every wait ends within its tick of a cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <map>

#include "fixture.hpp"
#include "log.hpp"

namespace tessellane::engine::testing {
namespace {

class WaitsTest : public EngineTest {
 protected:
  TransferRecord running() { return save(sample_record(TransferKind::Upload, PersistedTransferState::Running)); }
  void cancel(const std::string& id) {
    auto c = start(engine().cancel(id));
    poll();
    ASSERT_TRUE(c.done());
  }
  // The slot wait of a queued transfer, its outcome kept when it ends.
  Started<Result<TransferLimitPermit>> slot_wait(const TransferLimiter& limiter, const std::string& id) {
    Started<Result<TransferLimitPermit>> s;
    engine().start_with_permit(
        io_.get_executor(), limiter, id,
        [r = s.result](Result<TransferLimitPermit> p, const asio::any_io_executor&) { r->emplace(std::move(p)); });
    return s;
  }
  void open_breaker() {
    for (int i = 0; i < 5; ++i) run(breaker().record_failure());
    ASSERT_EQ(breaker().state(), net::CircuitState::Open);
  }
};

// ---- the slot wait ------------------------------------------------------------------

TEST_F(WaitsTest, SlotWaitEndsAtOnceWhenTheTransferIsCancelled) {
  auto r = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  auto other = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  const TransferLimiter& one = engine().upload_limiter();
  engine().set_transfer_settings({5, 1, std::nullopt, std::nullopt});
  auto held = one.try_acquire();
  auto waiting = slot_wait(one, r.id);
  auto behind = slot_wait(one, other.id);
  poll();
  EXPECT_EQ(one.waiter_count(), 2u);
  cancel(r.id);  // no clock movement at all
  ASSERT_TRUE(waiting.done());
  ASSERT_FALSE(waiting.value());
  EXPECT_EQ(waiting.value().error(), CoreError::state("transfer cancelled"));
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Cancelled);
  EXPECT_FALSE(behind.done()) << "the other waiter keeps waiting";
  held.reset();
  poll();
  ASSERT_TRUE(behind.done());
  EXPECT_TRUE(behind.value());
}

TEST_F(WaitsTest, SlotWaitChecksTheCancelFirst) {
  auto r = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  ASSERT_TRUE(engine().upsert_control(r.id, TransferControl{.pause_requested = true, .cancel_requested = true}));
  auto ended = slot_wait(engine().upload_limiter(), r.id);
  poll();
  ASSERT_TRUE(ended.done());
  auto& early = ended.value();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), CoreError::state("transfer cancelled"));
  EXPECT_EQ(engine().upload_limiter().active(), 0u);

  auto p = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  auto granted = slot_wait(engine().upload_limiter(), p.id);
  poll();
  ASSERT_TRUE(granted.done());
  auto& got = granted.value();
  ASSERT_TRUE(got);
  EXPECT_EQ(engine().upload_limiter().active(), 1u);
  EXPECT_EQ(state_of(p.id), PersistedTransferState::Queued) << "the slot wait stores nothing";
}

// A paused transfer that waits for its slot holds none: it leaves the queue
// (stored paused), a freed slot goes past it, and a resume puts it back in
// line (stored queued) for the next free slot.
TEST_F(WaitsTest, APausedWaiterLeavesTheQueueUntilResumed) {
  const TransferLimiter& one = engine().upload_limiter();
  engine().set_transfer_settings({5, 1, std::nullopt, std::nullopt});
  auto held = one.try_acquire();
  auto a = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  auto b = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  auto waiting = slot_wait(one, a.id);
  auto behind = slot_wait(one, b.id);
  poll();
  ASSERT_EQ(one.waiter_count(), 2u);

  ASSERT_TRUE(engine().pause(a.id));
  poll();
  EXPECT_EQ(state_of(a.id), PersistedTransferState::Paused);
  EXPECT_EQ(one.waiter_count(), 1u) << "the paused transfer still waits in line";
  held.reset();
  poll();
  ASSERT_TRUE(behind.done()) << "the freed slot went to the paused transfer";
  EXPECT_FALSE(waiting.done());
  behind.value() = fail(CoreError::state("done"));  // b's slot goes back
  poll();
  EXPECT_EQ(one.active(), 0u);
  EXPECT_FALSE(waiting.done()) << "a paused transfer took a free slot";

  ASSERT_TRUE(engine().resume(a.id));
  poll();
  ASSERT_TRUE(waiting.done());
  ASSERT_TRUE(waiting.value());
  EXPECT_EQ(state_of(a.id), PersistedTransferState::Queued);
  EXPECT_EQ(one.active(), 1u);
}

// The job of many files behind a small slot limit: the job's pause holds
// every queued start out of the queue, freed slots stay free while it is
// paused (its running transfers cancelled), the resume starts them again in
// turn under the limit, and a cancel ends a held start at once.
TEST_F(WaitsTest, APausedJobHoldsItsQueuedStartsAndTheResumeStartsThemInTurn) {
  const TransferLimiter& up = engine().upload_limiter();
  engine().set_transfer_settings({5, 2, std::nullopt, std::nullopt});
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i)
    ids.push_back(save(sample_record(TransferKind::Upload, PersistedTransferState::Queued)).id);
  struct Start {
    std::string id;
    bool granted = false;
  };
  std::vector<Start> started;
  std::map<std::string, TransferLimitPermit> permits;
  for (const auto& id : ids) {
    engine().start_with_permit(io_.get_executor(), up, id,
                               [&started, &permits, id](Result<TransferLimitPermit> p, const asio::any_io_executor&) {
                                 started.push_back({id, p.has_value()});
                                 if (p) permits.emplace(id, std::move(*p));
                               });
  }
  poll();
  ASSERT_EQ(started.size(), 2u) << "two run (their bodies stalled), ten queue";
  ASSERT_EQ(up.waiter_count(), 10u);

  for (const auto& id : ids) ASSERT_TRUE(engine().pause(id));
  poll();
  EXPECT_EQ(up.waiter_count(), 0u);
  for (std::size_t i = 2; i < ids.size(); ++i) {
    EXPECT_EQ(state_of(ids[i]), PersistedTransferState::Paused) << "queued transfer " << i;
  }

  // The two running ones are cancelled: their slots stay free.
  permits.clear();
  poll();
  EXPECT_EQ(started.size(), 2u) << "a paused transfer started";
  EXPECT_EQ(up.active(), 0u);

  cancel(ids[5]);  // a held start ends with the cancel
  poll();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].id, ids[5]);
  EXPECT_FALSE(started[2].granted);
  EXPECT_EQ(state_of(ids[5]), PersistedTransferState::Cancelled);

  for (const auto& id : ids) ASSERT_TRUE(engine().resume(id));
  poll();
  ASSERT_EQ(started.size(), 5u) << "the resume starts two at once";
  EXPECT_EQ(up.active(), 2u);
  EXPECT_EQ(started[3].id, ids[2]);
  EXPECT_EQ(started[4].id, ids[3]);
  for (std::size_t i = 4; i < ids.size(); ++i) {
    if (i == 5) continue;
    EXPECT_EQ(state_of(ids[i]), PersistedTransferState::Queued);
  }
  // Each freed slot starts the next in line until all have run.
  while (!permits.empty()) {
    permits.erase(permits.begin());
    poll();
  }
  EXPECT_EQ(started.size(), ids.size());
  EXPECT_EQ(up.active(), 0u);
  EXPECT_EQ(up.waiter_count(), 0u);
}

// A pause that lands between a slot's grant and its delivery: in one
// handler the holder lets its slot go (granting it to B) and B is paused.
// B gives the slot on to C, is stored paused and does not start; C starts.
TEST_F(WaitsTest, APauseBetweenTheGrantAndItsDeliveryPassesTheSlotOn) {
  const TransferLimiter& one = engine().upload_limiter();
  engine().set_transfer_settings({5, 1, std::nullopt, std::nullopt});
  std::vector<std::string> started;
  std::map<std::string, TransferLimitPermit> permits;
  auto queue = [&](const std::string& id) {
    engine().start_with_permit(io_.get_executor(), one, id,
                               [&started, &permits, id](Result<TransferLimitPermit> p, const asio::any_io_executor&) {
                                 started.push_back(id);
                                 if (p) permits.emplace(id, std::move(*p));
                               });
  };
  auto a = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  auto b = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  auto c = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  for (const auto* r : {&a, &b, &c}) queue(r->id);
  poll();
  ASSERT_EQ(started, std::vector<std::string>{a.id});
  ASSERT_EQ(one.waiter_count(), 2u);

  asio::post(io_, [&] {
    permits.erase(a.id);  // the slot is granted to b, delivered later
    ASSERT_TRUE(engine().pause(b.id));
  });
  poll();
  EXPECT_EQ(started, (std::vector<std::string>{a.id, c.id})) << "the paused transfer started";
  EXPECT_EQ(state_of(b.id), PersistedTransferState::Paused);
  EXPECT_EQ(one.active(), 1u);
  EXPECT_TRUE(permits.contains(c.id));

  ASSERT_TRUE(engine().resume(b.id));  // back in line behind c
  poll();
  EXPECT_EQ(started.size(), 2u);
  permits.clear();
  poll();
  EXPECT_EQ(started, (std::vector<std::string>{a.id, c.id, b.id}));
}

TEST_F(WaitsTest, QueuedStartsRunInTurnAndACancelStartsItsOwnAtOnce) {
  const TransferLimiter& one = engine().upload_limiter();
  engine().set_transfer_settings({5, 1, std::nullopt, std::nullopt});
  auto held = one.try_acquire();
  struct Started {
    std::string id;
    std::optional<CoreError> error;
  };
  std::vector<Started> started;
  std::vector<TransferLimitPermit> permits;
  auto queue = [&](const std::string& id) {
    engine().start_with_permit(io_.get_executor(), one, id,
                               [&started, &permits, id](Result<TransferLimitPermit> p, const asio::any_io_executor&) {
                                 started.push_back({id, p ? std::nullopt : std::optional<CoreError>(p.error())});
                                 if (p) permits.push_back(std::move(*p));
                               });
  };
  auto a = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  auto b = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  auto c = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  auto gone = save(sample_record(TransferKind::Upload, PersistedTransferState::Queued));
  ASSERT_TRUE(engine().upsert_control(gone.id, TransferControl{.cancel_requested = true}));
  for (const auto* r : {&a, &b, &c, &gone}) queue(r->id);
  poll();
  // The one cancelled before it queued never waits.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].id, gone.id);
  EXPECT_EQ(started[0].error, CoreError::state("transfer cancelled"));
  EXPECT_EQ(one.waiter_count(), 3u);

  cancel(b.id);  // leaves the queue at once, the others keep their place
  poll();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].id, b.id);
  EXPECT_EQ(started[1].error, CoreError::state("transfer cancelled"));
  EXPECT_EQ(state_of(b.id), PersistedTransferState::Cancelled);
  EXPECT_EQ(one.waiter_count(), 2u);

  held.reset();
  poll();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].id, a.id);
  EXPECT_EQ(started[2].error, std::nullopt);
  EXPECT_EQ(one.active(), 1u);
  permits.clear();  // a's slot goes straight to c
  poll();
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[3].id, c.id);
  EXPECT_EQ(started[3].error, std::nullopt);
  EXPECT_EQ(one.active(), 1u);
  EXPECT_EQ(one.waiter_count(), 0u);
  permits.clear();
  EXPECT_EQ(one.active(), 0u);
}

// ---- network and circuit --------------------------------------------------------------

TEST_F(WaitsTest, OnlineAndClosedReturnAtOnceAndTouchNothing) {
  auto r = running();
  ASSERT_TRUE(run(engine().wait_for_online(r.id)));
  ASSERT_TRUE(run(engine().wait_for_circuit(r.id)));
  EXPECT_EQ(load(r.id).value(), r);
}

TEST_F(WaitsTest, OfflineShowsPausedUntilThePublishOfOnline) {
  auto r = running();
  probe_.set_state(net::OnlineState::Offline);
  auto w = start(engine().wait_for_online(r.id));
  advance(1s);
  EXPECT_FALSE(w.done());
  EXPECT_EQ(load(r.id)->state, PersistedTransferState::Paused);
  EXPECT_EQ(load(r.id)->error, "offline");
  probe_.set_state(net::OnlineState::Online);
  poll();  // no tick needed
  ASSERT_TRUE(w.done());
  EXPECT_TRUE(w.value());
  EXPECT_EQ(load(r.id)->state, PersistedTransferState::Running);
  EXPECT_EQ(load(r.id)->error, std::nullopt);
}

TEST_F(WaitsTest, CancelWhileOfflineEndsWithinOneTick) {
  auto r = running();
  probe_.set_state(net::OnlineState::Offline);
  auto w = start(engine().wait_for_online(r.id));
  advance(600ms);
  cancel(r.id);
  advance(249ms, 1ms);
  advance(1ms, 1ms);
  ASSERT_TRUE(w.done());
  EXPECT_EQ(w.value().error(), CoreError::state("transfer cancelled while offline"));
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Cancelled);
}

TEST_F(WaitsTest, OpenBreakerShowsCircuitOpenUntilTheWaiterTurnsItHalfOpen) {
  auto r = running();
  auto second = running();
  open_breaker();
  advance(10s, 1s);
  auto w = start(engine().wait_for_circuit(r.id));
  auto w2 = start(engine().wait_for_circuit(second.id));
  advance(49s, 1s);
  EXPECT_FALSE(w.done() || w2.done());
  EXPECT_EQ(load(r.id)->state, PersistedTransferState::Paused);
  EXPECT_EQ(load(r.id)->error, "circuit open");
  advance(1s, 1s);  // 60 s since opening: the next tick's expiry step
  advance(1s, 1s);
  ASSERT_TRUE(w.done() && w2.done());
  EXPECT_TRUE(w.value() && w2.value());
  EXPECT_EQ(breaker().state(), net::CircuitState::HalfOpen);
  EXPECT_EQ(load(r.id)->state, PersistedTransferState::Running);
  EXPECT_EQ(load(second.id)->state, PersistedTransferState::Running);
  // Half-open lets the attempt through without a wait.
  ASSERT_TRUE(run(engine().wait_for_circuit(r.id)));
}

TEST_F(WaitsTest, ClosedPublishEndsEveryCircuitWaitAtOnceAndCancelWithinOneTick) {
  auto a = running();
  auto b = running();
  open_breaker();
  auto wa = start(engine().wait_for_circuit(a.id));
  advance(300ms);
  cancel(a.id);
  advance(999ms, 1ms);
  ASSERT_TRUE(wa.done()) << "within one 1 s tick";
  EXPECT_EQ(wa.value().error(), CoreError::state("transfer cancelled while circuit open"));

  auto wb = start(engine().wait_for_circuit(b.id));
  advance(2s);
  ASSERT_FALSE(wb.done());
  run(breaker().reset());
  poll();
  ASSERT_TRUE(wb.done());
  EXPECT_TRUE(wb.value());
}

// ---- cancellable requests ---------------------------------------------------------------

// A request that takes `d` on the manual clock; `alive` tells whether it is still running.
asio::awaitable<Result<int>> slow_request(runtime::Clock clock, runtime::Duration d, std::shared_ptr<bool> alive,
                                          Result<int> outcome) {
  *alive = true;
  struct Off {
    std::shared_ptr<bool> a;
    ~Off() { *a = false; }
  } off{alive};
  if (auto slept = co_await clock.sleep_for(d); !slept) co_return fail(slept.error());
  co_return outcome;
}

TEST_F(WaitsTest, ShortRequestsReturnTheirOwnResult) {
  auto r = running();
  auto alive = std::make_shared<bool>(false);
  for (const Result<int>& outcome : {Result<int>(7), Result<int>(fail(CoreError::server(500, "boom")))}) {
    auto got =
        start(engine().run_cancellable_transfer_request(r.id, slow_request(manual_.clock(), 30ms, alive, outcome)));
    advance(30ms, 1ms);
    ASSERT_TRUE(got.done());
    EXPECT_EQ(got.value(), outcome);
  }
  // Past several ticks as well.
  auto longer = start(engine().run_cancellable_transfer_request(r.id, slow_request(manual_.clock(), 1s, alive, 9)));
  advance(1s, 1ms);
  ASSERT_TRUE(longer.done());
  EXPECT_EQ(longer.value(), 9);
}

TEST_F(WaitsTest, CancelDropsTheRequestWithinOneTick) {
  auto r = running();
  auto alive = std::make_shared<bool>(false);
  auto got = start(engine().run_cancellable_transfer_request(r.id, slow_request(manual_.clock(), 1h, alive, 1)));
  advance(250ms);
  ASSERT_TRUE(*alive);
  cancel(r.id);
  advance(100ms, 1ms);
  ASSERT_TRUE(got.done());
  EXPECT_EQ(got.value().error(), CoreError::state("transfer cancelled"));
  poll();
  EXPECT_FALSE(*alive) << "the request was aborted";
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Cancelled);
}

TEST(UploadStallLimit, Formula) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t workers;
    std::uint64_t secs;
  };
  const Case cases[] = {
      {std::nullopt, 1, 300}, {10000, 1, 1290}, {10000, 4, 5064},  {1048576, 1, 300},
      {10000, 0, 1290},       {1, 1, 12582942}, {4194304, 1, 300}, {~0ull, 24, 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload_stall_limit_secs(c.limit, c.workers), c.secs) << c.limit.value_or(0) << "/" << c.workers;
  }
}

TEST_F(WaitsTest, StallLimitPrefersThePerTransferCap) {
  auto r = running();
  engine().set_transfer_settings({5, 3, std::nullopt, 10000});
  EXPECT_EQ(engine().stall_limit_secs(r.id, 1), 1290u);
  ASSERT_TRUE(engine().upsert_control(r.id, TransferControl{.bandwidth_limit_bps = 1048576}));
  EXPECT_EQ(engine().stall_limit_secs(r.id, 1), 300u);
}

TEST_F(WaitsTest, UploadWithoutProgressIsCutOffAtTheStallLimit) {
  auto r = running();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto alive = std::make_shared<bool>(false);
  auto got =
      start(engine().run_cancellable_upload_request(r.id, 1, slow_request(manual_.clock(), 24h, alive, 1), counter));
  // Progress for a while restarts the watchdog on every tick.
  for (int i = 0; i < 100; ++i) {
    counter->fetch_add(1000);
    advance(1s, 1s);
  }
  advance(299s, 1s);
  EXPECT_FALSE(got.done());
  advance(1s, 1s);
  ASSERT_TRUE(got.done());
  EXPECT_EQ(got.value().error(), CoreError::network("upload made no progress for 300 seconds"));
  poll();
  EXPECT_FALSE(*alive);
}

// A paused upload whose stream has parked for the pause (counted asleep)
// never stalls, and the stall clock restarts with the resume; a cancel ends
// it within a second.
TEST_F(WaitsTest, PausedUploadNeverStallsAndCancelEndsItWithinASecond) {
  auto r = running();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto parked = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto alive = std::make_shared<bool>(false);
  auto got = start(
      engine().run_cancellable_upload_request(r.id, 1, slow_request(manual_.clock(), 24h, alive, 1), counter, parked));
  ASSERT_TRUE(engine().pause(r.id));
  parked->store(1);
  advance(1h, 1s);
  EXPECT_FALSE(got.done());
  ASSERT_TRUE(engine().resume(r.id));
  parked->store(0);
  advance(299s, 1s);
  EXPECT_FALSE(got.done()) << "the clock restarted at the last paused tick";
  cancel(r.id);
  advance(1s, 1s);
  ASSERT_TRUE(got.done());
  EXPECT_EQ(got.value().error(), CoreError::state("transfer cancelled"));
}

// A paused upload whose body is stuck (no byte moves, no stream parked) can
// never reach the check where it would park: the request is cut a couple of
// seconds into the pause, so that the pause takes hold.
TEST_F(WaitsTest, APausedUploadWithAStuckBodyIsCutForThePause) {
  auto r = running();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto alive = std::make_shared<bool>(false);
  auto got =
      start(engine().run_cancellable_upload_request(r.id, 1, slow_request(manual_.clock(), 24h, alive, 1), counter));
  advance(10s, 1s);  // stuck for a while already
  ASSERT_TRUE(engine().pause(r.id));
  advance(1s, 1s);
  ASSERT_TRUE(got.done()) << "a paused upload stood stuck";
  EXPECT_EQ(got.value().error(), CoreError::network("upload paused while its request was stalled"));
  poll();
  EXPECT_FALSE(*alive);

  // Moving bytes while paused is no stuck body.
  auto r2 = running();
  auto moving = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto more =
      start(engine().run_cancellable_upload_request(r2.id, 1, slow_request(manual_.clock(), 24h, alive, 1), moving));
  ASSERT_TRUE(engine().pause(r2.id));
  for (int i = 0; i < 10; ++i) {
    moving->fetch_add(1000);
    advance(1s, 1s);
  }
  EXPECT_FALSE(more.done());
  advance(2s, 1s);
  ASSERT_TRUE(more.done()) << "stuck once the bytes stopped";
}

// A paused upload whose body has all been handed over only waits for the
// storage's answer: it is not cut for the pause (it would be sent again)
// and gets its answer; it is still cut at the stall limit of a request
// that is not paused. A body one byte short is cut for the pause as before.
TEST_F(WaitsTest, APausedUploadWaitingForItsAnswerKeepsIt) {
  constexpr std::uint64_t kBody = 4000;
  auto alive = std::make_shared<bool>(false);
  struct Case {
    const char* name;
    std::uint64_t before;  // on the counter when the request starts
    std::uint64_t sent;    // moved during the request
    runtime::Duration answer;
    std::optional<CoreError> outcome;
    runtime::Duration ends_in;  // from the pause, to the second
  };
  const Case cases[] = {
      {"answered while paused", 0, kBody, 60s, std::nullopt, 59s},
      {"a counter that did not start at 0", 9000, kBody, 60s, std::nullopt, 59s},
      {"no answer within the stall limit", 0, kBody, 24h, CoreError::network("upload made no progress for 300 seconds"),
       300s},
      {"one byte still to go", 0, kBody - 1, 60s, CoreError::network("upload paused while its request was stalled"),
       2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = running();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(c.before);
    auto got = start(engine().run_cancellable_upload_request(r.id, 1, slow_request(manual_.clock(), c.answer, alive, 5),
                                                             counter, nullptr, kBody));
    poll();  // the request starts, and its watch with it
    counter->fetch_add(c.sent);
    advance(1s, 1s);
    ASSERT_TRUE(engine().pause(r.id));
    const auto paused_at = manual_.now();
    for (int i = 0; i < 400 && !got.done(); ++i) advance(1s, 1s);
    ASSERT_TRUE(got.done());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(manual_.now() - paused_at), c.ends_in);
    if (c.outcome) {
      EXPECT_EQ(got.value().error(), *c.outcome);
    } else {
      EXPECT_EQ(got.value(), 5) << "the request was cut";
    }
    cancel(r.id);
    poll();
  }
}

// A transfer's own cap changed while it was paused holds for the rest of
// the chunk: lifted, nothing is left to sleep; doubled, half of the rest.
// (A part stream sleeps at its share of the cap; the share changes alike.)
TEST_F(WaitsTest, TheOwnCapOfTheMomentHoldsForTheRestAfterAPause) {
  struct Case {
    std::optional<std::uint64_t> cap_after;
    runtime::Duration rest;
  };
  for (const Case& c : {Case{std::nullopt, 0s}, Case{2000, 2s}, Case{1000, 4s}}) {
    auto r = running();
    ASSERT_TRUE(engine().upsert_control(r.id, TransferControl{.bandwidth_limit_bps = 1000}));
    auto capped = start(engine().throttle_capped_chunk(r.id, 250, 1250, 0ns));  // a quarter share: 5 s
    advance(1s, 100ms);
    ASSERT_TRUE(engine().pause(r.id));
    advance(2s, 100ms);
    ASSERT_FALSE(capped.done());
    ASSERT_TRUE(engine().upsert_control(r.id, TransferControl{.bandwidth_limit_bps = c.cap_after}));  // resumed
    const auto resumed = manual_.now();
    for (int i = 0; i < 100 && !capped.done(); ++i) advance(100ms, 100ms);
    ASSERT_TRUE(capped.done());
    EXPECT_TRUE(capped.value()) << "parked";
    const auto took = manual_.now() - resumed;
    EXPECT_GE(took, c.rest - 200ms) << c.cap_after.value_or(0);
    EXPECT_LE(took, c.rest + 200ms) << c.cap_after.value_or(0);
  }
}

// One upload request under a shared cap: its first chunk waits in the pacing
// gate behind what other streams booked, is counted, and then nothing moves.
asio::awaitable<Result<int>> paced_then_stuck(TransferEngine engine, std::string id, std::uint64_t cap,
                                              std::uint64_t bytes, PacingSleepers sleepers,
                                              std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  auto paced = co_await engine.throttle_shared_chunk(TransferKind::Upload, id, cap, bytes, 0ns, sleepers);
  if (!paced) co_return fail(paced.error());
  counter->fetch_add(bytes);
  if (auto slept = co_await engine.clock().sleep_for(24h); !slept) co_return fail(slept.error());
  co_return 1;
}

// Time asleep in the pacing gate is no stall. The stall limit counts only
// the request's own streams, but every upload books on one clock, so the
// other uploads' bookings can hold a chunk back far longer than the limit
// while no byte of this request moves. Once the chunk has left, a request
// that moves nothing more is cut off as before.
TEST_F(WaitsTest, TimeAsleepInThePacingGateIsNoStall) {
  auto r = running();
  const std::uint64_t cap = 1048576;  // one stream: stall limit 300 s
  engine().set_transfer_settings({5, 3, std::nullopt, cap});
  auto others = start(engine().upload_bandwidth_limiter().throttle(cap, 400 * cap, 0ns));  // 400 s booked
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sleepers = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto got = start(engine().run_cancellable_upload_request(
      r.id, 1, paced_then_stuck(engine(), r.id, cap, cap, sleepers, counter), counter, sleepers));
  advance(400s, 1s);
  EXPECT_FALSE(got.done()) << (got.done() && !got.value() ? got.value().error().display() : "");
  EXPECT_EQ(sleepers->load(), 1u);
  advance(2s, 1s);
  EXPECT_EQ(counter->load(), cap) << "the chunk left after its turn";
  EXPECT_EQ(sleepers->load(), 0u);
  advance(290s, 1s);
  EXPECT_FALSE(got.done());
  advance(20s, 1s);
  ASSERT_TRUE(got.done());
  EXPECT_EQ(got.value().error(), CoreError::network("upload made no progress for 300 seconds"));
}

// Each direction paces at its own cap on its own clock: downloads read the
// download limit and uploads the upload limit, and a backlog of uploads
// holds no download back.
TEST_F(WaitsTest, EachDirectionPacesAtItsOwnCapOnItsOwnClock) {
  auto up = running();
  auto down = save(sample_record(TransferKind::Download, PersistedTransferState::Running));
  engine().set_transfer_settings({5, 3, 2000, 1000});
  EXPECT_EQ(engine().download_bandwidth_limit(), 2000u);
  EXPECT_EQ(engine().upload_bandwidth_limit(), 1000u);
  const auto t0 = manual_.now();
  auto upload = start(engine().throttle_shared_chunk(TransferKind::Upload, up.id, 1000, 5000, 0ns));
  auto download = start(engine().throttle_shared_chunk(TransferKind::Download, down.id, 2000, 2000, 0ns));
  poll();
  EXPECT_EQ(engine().upload_bandwidth_limiter().next_free(), t0 + 5s);
  EXPECT_EQ(engine().download_bandwidth_limiter().next_free(), t0 + 1s);
  advance(1s, 100ms);
  EXPECT_TRUE(download.done()) << "not behind the uploads' booking";
  EXPECT_FALSE(upload.done());
  advance(4s, 100ms);
  EXPECT_TRUE(upload.done());
}

// ---- stream control ---------------------------------------------------------------------

TEST_F(WaitsTest, StreamControlStoresPausedOnceAndRunningOnce) {
  auto r = running();
  ASSERT_TRUE(engine().upsert_control(r.id, TransferControl{.bandwidth_limit_bps = 100}));
  auto plain = run(engine().wait_for_transfer_stream_control(r.id));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bandwidth_limit_bps, 100u);
  EXPECT_EQ(load(r.id).value(), r) << "a stream that is not paused stores nothing";

  ASSERT_TRUE(engine().pause(r.id));
  const auto paused_at = utc_;
  auto c = start(engine().wait_for_transfer_stream_control(r.id));
  poll();
  EXPECT_EQ(load(r.id)->state, PersistedTransferState::Paused);
  for (int i = 0; i < 20; ++i) {
    utc_ += 1s;  // any later store would carry a later stamp
    advance(100ms);
  }
  EXPECT_FALSE(c.done());
  EXPECT_EQ(load(r.id)->updated_at, util::format_rfc3339(paused_at)) << "paused is stored once";
  ASSERT_TRUE(engine().upsert_control(r.id, TransferControl{.bandwidth_limit_bps = 200}));
  advance(100ms);
  ASSERT_TRUE(c.done());
  ASSERT_TRUE(c.value());
  EXPECT_EQ(c.value()->bandwidth_limit_bps, 200u) << "the control read after the resume";
  EXPECT_EQ(load(r.id)->state, PersistedTransferState::Running);
}

TEST_F(WaitsTest, StreamControlEndsWithinATickWhenCancelledWhilePaused) {
  auto r = running();
  ASSERT_TRUE(engine().pause(r.id));
  auto c = start(engine().wait_for_transfer_stream_control(r.id));
  advance(350ms);
  cancel(r.id);
  advance(100ms, 1ms);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.value().error(), CoreError::state("transfer cancelled"));
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Cancelled);
}

// ---- pacing that watches the transfer ---------------------------------------------------

// Under a low shared cap a pause is seen within one tick of the chunk's
// sleep (stored paused), the unslept booking goes to the stream behind it,
// and after the resume the rest of the chunk is booked and slept again. A
// cancel ends the sleep within a tick the same way.
TEST_F(WaitsTest, PacingSleepSeesPauseAndCancelWithinATick) {
  auto r = running();
  engine().set_global_bandwidth_limit(1000);
  const auto t0 = manual_.now();
  auto a = start(engine().throttle_shared_chunk(TransferKind::Upload, r.id, 1000, 5000, 0ns));  // t0 .. t0+5s
  auto other = start(engine().upload_bandwidth_limiter().throttle(1000, 1000, 0ns));            // t0+5s .. t0+6s
  advance(1s, 100ms);
  ASSERT_TRUE(engine().pause(r.id));
  advance(100ms, 100ms);
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Paused);
  EXPECT_FALSE(a.done());
  EXPECT_EQ(engine().upload_bandwidth_limiter().next_free(), t0 + 2100ms) << "the other stream moved up";
  advance(1s, 100ms);
  EXPECT_TRUE(other.done());
  advance(5s, 100ms);
  EXPECT_FALSE(a.done()) << "parked while paused";
  ASSERT_TRUE(engine().resume(r.id));
  const auto resumed = manual_.now();
  advance(100ms, 100ms);
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Running);
  advance(3700ms, 100ms);
  EXPECT_FALSE(a.done());
  advance(200ms, 100ms);
  ASSERT_TRUE(a.done()) << "the remaining 3.9 s were rebooked from the resume";
  ASSERT_TRUE(a.value());
  EXPECT_TRUE(*a.value()) << "reports that it parked";
  EXPECT_LE(manual_.now() - resumed, 4100ms);

  // A per-transfer cap's pause: cancelled mid-sleep, it ends within a tick.
  auto capped = start(engine().throttle_capped_chunk(r.id, 1000, 10000, 0ns));
  advance(2s, 100ms);
  cancel(r.id);
  advance(100ms, 100ms);
  ASSERT_TRUE(capped.done());
  EXPECT_EQ(capped.value().error(), CoreError::state("transfer cancelled"));
  EXPECT_EQ(engine().upload_bandwidth_limiter().sleeping(), 0u);
}

// ---- the attempt loop ---------------------------------------------------------------------

struct Attempts {
  std::vector<runtime::TimePoint> at;
  std::vector<Result<int>> outcomes;  // the last one repeats
  asio::awaitable<Result<int>> next(runtime::Clock clock) {
    at.push_back(clock.now());
    co_return outcomes[std::min(at.size(), outcomes.size()) - 1];
  }
};

TEST_F(WaitsTest, AttemptLoopRows) {
  struct Case {
    const char* name;
    std::vector<Result<int>> outcomes;
    std::size_t attempts;
    bool ok;
    std::vector<runtime::Duration> sleeps;  // with the largest draws
    std::size_t warns, infos;
  };
  const auto net = fail(CoreError::network("reset"));
  const Case cases[] = {
      {"success", {Result<int>(1)}, 1, true, {}, 0, 0},
      {"forbidden", {fail(CoreError::forbidden())}, 1, false, {}, 1, 0},
      {"network x8", {net}, 8, false, {500ms, 1s, 2s, 4s, 8s, 16s, 30s}, 8, 7},
      {"503 then success",
       {net, net, fail(CoreError::server(503, "busy")), Result<int>(5)},
       4,
       true,
       {500ms, 1s, 2s},
       3,
       3},
  };
  for (const auto& c : cases) {
    auto r = running();
    Attempts attempts{.outcomes = c.outcomes};
    log::Capture capture;
    const auto t0 = manual_.now();
    auto result = run(engine().run_with_retry(r.id, [&] { return attempts.next(manual_.clock()); }));
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    ASSERT_EQ(attempts.at.size(), c.attempts) << c.name;
    auto prev = t0;
    for (std::size_t i = 0; i < c.sleeps.size(); ++i) {
      const auto gap = attempts.at[i + 1] - attempts.at[i];
      EXPECT_GE(gap, c.sleeps[i]) << c.name << " sleep " << i;
      EXPECT_LT(gap, c.sleeps[i] + 20ms) << c.name << " sleep " << i;
      prev = attempts.at[i + 1];
    }
    auto rows = store()->errors_for_transfer(r.id).value();
    ASSERT_EQ(rows.size(), c.warns) << c.name;
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].attempt, rows.size() - i) << c.name;
    std::size_t warns = 0, infos = 0;
    for (const auto& rec : capture.records()) {
      if (rec.message == "transfer attempt failed") ++warns;
      if (rec.message == "scheduling retry") ++infos;
    }
    EXPECT_EQ(warns, c.warns) << c.name;
    EXPECT_EQ(infos, c.infos) << c.name;
    if (std::string(c.name) == "forbidden") {
      EXPECT_EQ(rows[0].http_status, 403);
      EXPECT_EQ(rows[0].error_kind, "forbidden");
      EXPECT_NE(capture.text().find(" WARN tessellane_link_core::engine: transfer attempt failed transfer_id=\"" +
                                    r.id + "\" attempt=1 kind=forbidden class=Fatal error=forbidden"),
                std::string::npos)
          << capture.text();
    }
    if (std::string(c.name) == "503 then success") {
      EXPECT_NE(capture.text().find("scheduling retry transfer_id=\"" + r.id + "\" attempt=3 delay_ms=2000"),
                std::string::npos)
          << capture.text();
    }
  }
}

TEST_F(WaitsTest, AttemptLoopDrawsItsSleepsAtRandom) {
  random_word_ = 1;  // the smallest draw: no sleep at all
  auto r = running();
  Attempts attempts{.outcomes = {fail(CoreError::timeout("slow"))}};
  const auto t0 = manual_.now();
  auto result = run(engine().run_with_retry(r.id, [&] { return attempts.next(manual_.clock()); }));
  EXPECT_FALSE(result);
  EXPECT_EQ(attempts.at.size(), 8u);
  EXPECT_LT(attempts.at.back() - t0, 20ms);
}

TEST_F(WaitsTest, CancelledWhileOfflineEndsTheLoopWithoutARow) {
  auto r = running();
  probe_.set_state(net::OnlineState::Offline);
  Attempts attempts{.outcomes = {Result<int>(1)}};
  auto loop = start(engine().run_with_retry(r.id, [&] { return attempts.next(manual_.clock()); }));
  advance(1s);
  cancel(r.id);
  advance(250ms);
  ASSERT_TRUE(loop.done());
  EXPECT_EQ(loop.value().error(), CoreError::state("transfer cancelled while offline"));
  EXPECT_TRUE(attempts.at.empty());
  EXPECT_TRUE(store()->errors_for_transfer(r.id)->empty());
}

TEST_F(WaitsTest, CancelWakesATransferAsleepInBackOff) {
  auto r = running();
  Attempts attempts{.outcomes = {fail(CoreError::network("reset"))}};
  auto loop = start(engine().run_with_retry(r.id, [&] { return attempts.next(manual_.clock()); }));
  advance(500ms + 1s + 2s + 20ms);  // four attempts, asleep for 4 s now
  ASSERT_EQ(attempts.at.size(), 4u);
  ASSERT_FALSE(loop.done());
  cancel(r.id);  // the clock does not move
  ASSERT_TRUE(loop.done());
  EXPECT_EQ(loop.value().error(), CoreError::state("transfer cancelled"));
  EXPECT_EQ(attempts.at.size(), 4u);
  EXPECT_EQ(state_of(r.id), PersistedTransferState::Cancelled);
}

}  // namespace
}  // namespace tessellane::engine::testing
