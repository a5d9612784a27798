// "Cancel all" and a job's cancel against a store that other writers reach
// while the call runs: transfers that end otherwise just before or during
// its transaction, a task that stores its own cancel, a write that fails.
// The answer counts exactly the transfers the call stored cancelled, and
// only those are cancelled in memory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "../state/fixtures.hpp"
#include "fixture.hpp"

namespace tessellane::engine::testing {
namespace {

using state::TransferEventType;

constexpr std::size_t kJobFiles = 10;
constexpr std::size_t kCommitSlots = 2;

// The call under test: the whole queue's cancel or the job's.
struct CancelCall {
  const char* name;
  bool whole_queue;
};

class CancelCommitTest : public EngineTest, public ::testing::WithParamInterface<CancelCall> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine().set_transfer_settings({kCommitSlots, kCommitSlots, std::nullopt, std::nullopt});
    auto job = engine().create_transfer_job(TransferKind::Upload, "room-1", "Day 1", std::nullopt, std::nullopt);
    ASSERT_TRUE(job);
    job_ = job->id;
    // The job's files, then one upload of no job. Stamped in queue order, so
    // the list (newest first) ends with the two that get their slots (they
    // store running at the engine's clock, before all of these).
    std::vector<TransferRecord> records;
    for (std::size_t i = 0; i <= kJobFiles; ++i) {
      TransferRecord r = sample_record(TransferKind::Upload, PersistedTransferState::Queued);
      if (i < kJobFiles) r.job_id = job_;
      r.updated_at = fmt::format("2026-12-15T08:00:{:02}+00:00", i + 1);
      records.push_back(r);
      ids_.push_back(r.id);
    }
    loose_ = ids_.back();
    ASSERT_TRUE(store()->save_transfers(records));
    for (const auto& id : ids_) {
      ASSERT_TRUE(engine().upsert_control(id, TransferControl{}));
      engine().start_with_permit(io_.get_executor(), engine().upload_limiter(), id,
                                 sending_start(engine(), id, granted_, permits_, ended_));
    }
    poll();
    ASSERT_EQ(granted_.size(), kCommitSlots);
    auto listed = store()->list_transfers();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), ids_.size());
    ASSERT_EQ(std::set<std::string>({(*listed)[ids_.size() - 2].id, (*listed)[ids_.size() - 1].id}),
              std::set<std::string>(granted_.begin(), granted_.end()))
        << "the running ones are listed last";
  }

  void TearDown() override {
    if (engine_) {
      (void)run(engine().cancel_all());
      permits_.clear();
      poll();
    }
    EngineTest::TearDown();
  }

  Result<std::uint64_t> cancel() {
    return GetParam().whole_queue ? run(engine().cancel_all()) : run(engine().cancel_job(job_));
  }
  // How many transfers the call reaches when none ends otherwise.
  std::size_t reached() const { return GetParam().whole_queue ? ids_.size() : kJobFiles; }

  sqlite3* connection() {
    return state::SqliteStateStoreTestPeer::handle(dynamic_cast<const state::SqliteStateStore&>(*store()));
  }
  std::string db_path() const { return (dir_ / "state.db").string(); }

  bool cancel_requested(const std::string& id) { return engine().read_control(id).value().cancel_requested; }
  std::size_t cancelled_events(const std::string& id) {
    auto events = store()->events_for_transfer(id);
    EXPECT_TRUE(events);
    return static_cast<std::size_t>(std::count_if(
        events->begin(), events->end(), [](const auto& e) { return e.event_type == TransferEventType::Cancelled; }));
  }
  std::map<std::string, std::size_t> cancelled_reports(runtime::BroadcastReceiver<state::ProgressEvent>& rx) {
    std::map<std::string, std::size_t> out;
    while (auto e = rx.try_recv()) {
      if (e->state == state::TransferState::Cancelled) ++out[e->transfer_id];
    }
    return out;
  }

  std::string job_;
  std::vector<std::string> ids_;  // in queue order
  std::string loose_;
  std::vector<std::string> granted_;
  std::map<std::string, TransferLimitPermit> permits_;
  std::map<std::string, CoreError> ended_;
};

// The two sending transfers end while the call's transaction runs, before
// it reads them: one completes, one fails with its error text. Neither is
// counted, neither changes, neither is cancelled in memory.
TEST_P(CancelCommitTest, TransfersThatEndDuringTheCommitKeepTheirStateAndAreNotCounted) {
  const std::string done = granted_[0];
  const std::string failed = granted_[1];
  {
    state::testing::RawDb raw(db_path());
    raw.exec(
        fmt::format("CREATE TRIGGER ends_meanwhile AFTER UPDATE OF state ON transfers "
                    "WHEN NEW.state = 'cancelled' AND NEW.id NOT IN ('{0}', '{1}') BEGIN "
                    "UPDATE transfers SET state = 'completed', transferred_bytes = total_bytes, error = NULL "
                    "WHERE id = '{0}' AND state <> 'completed'; "
                    "UPDATE transfers SET state = 'failed', error = 'network error: reset' "
                    "WHERE id = '{1}' AND state <> 'failed'; END",
                    done, failed));
  }
  auto rx = engine().subscribe_progress();
  auto cancelled = cancel();
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(*cancelled, reached() - 2);

  EXPECT_EQ(state_of(done), PersistedTransferState::Completed);
  auto kept = load(failed);
  EXPECT_EQ(kept->state, PersistedTransferState::Failed);
  EXPECT_EQ(kept->error, std::optional<std::string>("network error: reset"));
  const auto reports = cancelled_reports(rx);
  EXPECT_EQ(reports.size(), reached() - 2);
  for (const auto& id : {done, failed}) {
    EXPECT_FALSE(cancel_requested(id)) << id;
    EXPECT_EQ(cancelled_events(id), 0u) << id;
    EXPECT_FALSE(reports.contains(id)) << id;
  }
  for (const auto& id : ids_) {
    if (id == done || id == failed || (id == loose_ && !GetParam().whole_queue)) continue;
    EXPECT_EQ(state_of(id), PersistedTransferState::Cancelled) << id;
    EXPECT_TRUE(cancel_requested(id)) << id;
    EXPECT_EQ(reports.count(id), 1u) << id;
  }
  EXPECT_EQ(ended_.size(), reached() - kCommitSlots) << "every waiting start of the call ends";
}

// A sending transfer's task looks at its control while the call waits for
// the store (another writer holds it), and stores its own cancel if it sees
// one. It can see none before the call's transaction has stored and counted
// it; the write it makes after that changes nothing.
TEST_P(CancelCommitTest, ATaskThatStoresItsOwnCancelIsCountedOnce) {
  const std::string sending = granted_[0];
  struct Hook {
    TransferEngine engine;
    std::string id;
    state::testing::RawDb raw;
    bool acted = false;
    bool saw_cancel = false;
  } hook{engine(), sending, state::testing::RawDb(db_path())};
  hook.raw.exec("BEGIN IMMEDIATE");  // the call's transaction waits for this writer
  sqlite3_busy_handler(
      connection(),
      [](void* arg, int tries) -> int {
        auto& h = *static_cast<Hook*>(arg);
        if (!h.acted) {
          h.acted = true;
          h.saw_cancel = h.engine.read_control(h.id).value().cancel_requested;
          if (h.saw_cancel) {
            h.raw.exec(fmt::format("UPDATE transfers SET state = 'cancelled', error = NULL WHERE id = '{}'", h.id));
          }
          h.raw.exec("COMMIT");
        }
        return tries < 100 ? 1 : 0;
      },
      &hook);
  auto rx = engine().subscribe_progress();
  auto cancelled = cancel();
  sqlite3_busy_timeout(connection(), 5000);  // the store's own handler again
  ASSERT_TRUE(hook.acted) << "the call never waited for the other writer";
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_FALSE(hook.saw_cancel) << "the task saw the cancel before the call's transaction";
  EXPECT_EQ(*cancelled, reached());
  EXPECT_EQ(state_of(sending), PersistedTransferState::Cancelled);

  // The task finds its cancel at its next check: stored already, nothing written.
  const std::uint64_t after = store()->revision().value();
  auto check = engine().ensure_not_cancelled(sending);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), CoreError::state("transfer cancelled"));
  EXPECT_EQ(store()->revision().value(), after);
  EXPECT_EQ(cancelled_events(sending), 1u);
  const auto reports = cancelled_reports(rx);
  EXPECT_EQ(reports.size(), reached());
  EXPECT_EQ(reports.count(sending), 1u);
}

// The store refuses the call's write: it answers the failure and nothing
// is cancelled, in the store or in memory; every transfer goes on as it
// was, and the same call once the store takes it cancels them all.
TEST_P(CancelCommitTest, AFailedStoreWriteCancelsNothing) {
  {
    state::testing::RawDb raw(db_path());
    raw.exec(
        "CREATE TRIGGER refuse_cancel BEFORE UPDATE OF state ON transfers WHEN NEW.state = 'cancelled' "
        "BEGIN SELECT RAISE(ABORT, 'disk fault'); END");
  }
  auto rx = engine().subscribe_progress();
  const std::size_t waiting = engine().upload_limiter().waiter_count();
  auto refused = cancel();
  poll();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("disk fault"), std::string::npos) << refused.error().display();
  for (const auto& id : ids_) {
    EXPECT_FALSE(cancel_requested(id)) << id;
    const bool sending = permits_.contains(id);
    EXPECT_EQ(state_of(id), sending ? PersistedTransferState::Running : PersistedTransferState::Queued) << id;
    if (sending) {
      EXPECT_TRUE(engine().ensure_not_cancelled(id)) << id;
    }
  }
  EXPECT_TRUE(ended_.empty()) << ended_.size() << " waiting starts ended";
  EXPECT_EQ(engine().upload_limiter().waiter_count(), waiting);
  EXPECT_TRUE(cancelled_reports(rx).empty());
  permits_.erase(granted_[0]);  // a freed slot still starts the next in line
  poll();
  EXPECT_EQ(granted_.size(), kCommitSlots + 1);

  {
    state::testing::RawDb raw(db_path());
    raw.exec("DROP TRIGGER refuse_cancel");
  }
  auto cancelled = cancel();
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(*cancelled, reached());
}

INSTANTIATE_TEST_SUITE_P(Calls, CancelCommitTest,
                         ::testing::Values(CancelCall{"CancelAll", true}, CancelCall{"CancelJob", false}),
                         [](const ::testing::TestParamInfo<CancelCall>& info) { return info.param.name; });

}  // namespace
}  // namespace tessellane::engine::testing
