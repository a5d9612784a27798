// Pause, resume and cancel of a whole job: hundreds of transfers waiting
// for their slot, a few holding one, all reached by one call and one store
// transaction.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixture.hpp"

namespace tessellane::engine::testing {
namespace {

constexpr std::size_t kFiles = 300;
constexpr std::size_t kSlots = 2;

class JobControlsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine().set_transfer_settings({kSlots, kSlots, std::nullopt, std::nullopt});
    auto job = engine().create_transfer_job(kind_, "room-1", "Day 1", std::nullopt, std::nullopt);
    ASSERT_TRUE(job);
    job_ = job->id;
    std::vector<TransferRecord> records;
    for (std::size_t i = 0; i < kFiles; ++i) {
      TransferRecord r = sample_record(kind_, PersistedTransferState::Queued);
      r.job_id = job_;
      records.push_back(r);
      ids_.push_back(r.id);
    }
    ASSERT_TRUE(store()->save_transfers(records));
    // Each transfer waits for its slot as a queued transfer does; a start
    // that gets one keeps it (a body that is sending) until released.
    for (const auto& id : ids_) {
      engine().start_with_permit(io_.get_executor(), limiter(), id,
                                 sending_start(engine(), id, granted_, permits_, ended_));
    }
    poll();
    ASSERT_EQ(granted_.size(), kSlots);
    ASSERT_EQ(limiter().waiter_count(), kFiles - kSlots);
  }

  // The starts a test leaves waiting hold the engine from inside its own
  // queue; ending them lets the engine go with the test.
  void TearDown() override {
    if (engine_) {
      (void)run(engine().cancel_job(job_));
      permits_.clear();
      poll();
    }
    EngineTest::TearDown();
  }

  const TransferLimiter& limiter() {
    return kind_ == TransferKind::Upload ? engine().upload_limiter() : engine().download_limiter();
  }
  std::uint64_t revision() { return store()->revision().value(); }
  std::size_t count_in(PersistedTransferState s) {
    std::size_t n = 0;
    auto rows = store()->list_job_transfers(job_);
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value()) n += r.state == s ? 1 : 0;
    return n;
  }
  // The slots of the transfers that were sending come free, one by one.
  void finish_sending() {
    while (!permits_.empty()) {
      permits_.erase(permits_.begin());
      poll();
    }
  }

  TransferKind kind_ = TransferKind::Upload;
  std::string job_;
  std::vector<std::string> ids_;  // in queue order
  std::vector<std::string> granted_;
  std::map<std::string, TransferLimitPermit> permits_;
  std::map<std::string, CoreError> ended_;
};

TEST_F(JobControlsTest, APausedJobStartsNothingMoreAndTheResumeStartsItAgainInTurn) {
  const std::uint64_t before = revision();
  auto paused = engine().pause_job(job_);
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(*paused, kFiles);
  // Read paused as soon as the call is back: one commit for all of them.
  EXPECT_EQ(count_in(PersistedTransferState::Paused), kFiles - kSlots);
  EXPECT_EQ(revision(), before + 1);
  poll();
  EXPECT_EQ(engine().upload_limiter().waiter_count(), 0u) << "every waiting start is held aside";
  EXPECT_EQ(revision(), before + 1) << "the starts held aside wrote their state once more";

  finish_sending();
  EXPECT_EQ(granted_.size(), kSlots) << "a transfer of the paused job started";
  EXPECT_EQ(engine().upload_limiter().active(), 0u);
  EXPECT_TRUE(ended_.empty());

  const std::uint64_t held = revision();
  auto resumed = engine().resume_job(job_);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(*resumed, kFiles);
  EXPECT_EQ(count_in(PersistedTransferState::Paused), 0u);
  EXPECT_EQ(count_in(PersistedTransferState::Queued), kFiles - kSlots);
  EXPECT_EQ(revision(), held + 1);
  poll();
  // The queue's own order again, two at a time.
  ASSERT_EQ(granted_.size(), 2 * kSlots);
  EXPECT_EQ(granted_[2], ids_[2]);
  EXPECT_EQ(granted_[3], ids_[3]);
  EXPECT_EQ(engine().upload_limiter().waiter_count(), kFiles - 2 * kSlots);
  // Every event is there: one pause and one resume for each transfer.
  auto events = store()->events_for_transfer(ids_.back());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].event_type, state::TransferEventType::Paused);
  EXPECT_EQ((*events)[1].event_type, state::TransferEventType::Resumed);
}

TEST_F(JobControlsTest, AResumeBeforeTheStartsAreHeldAsideLeavesThemQueued) {
  // A job resumed, or one of its files, before the woken starts have come
  // round to holding themselves aside: nothing may be left reading paused.
  ASSERT_TRUE(engine().pause_job(job_));
  ASSERT_TRUE(engine().resume(ids_[10]));
  poll();
  EXPECT_EQ(state_of(ids_[10]), PersistedTransferState::Queued);
  EXPECT_EQ(count_in(PersistedTransferState::Paused), kFiles - kSlots - 1);

  ASSERT_TRUE(engine().pause_job(job_));
  ASSERT_TRUE(engine().resume_job(job_));
  poll();
  EXPECT_EQ(count_in(PersistedTransferState::Paused), 0u);
  EXPECT_EQ(engine().upload_limiter().waiter_count(), kFiles - kSlots);
  permits_.clear();  // the two sending end: the next two start
  poll();
  EXPECT_EQ(granted_.size(), 2 * kSlots);
}

TEST_F(JobControlsTest, ACancelledJobEndsEveryWaitAtOnceAndNothingOfItCompletes) {
  const std::uint64_t before = revision();
  auto cancelled = run(engine().cancel_job(job_));
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(*cancelled, kFiles);
  EXPECT_EQ(count_in(PersistedTransferState::Cancelled), kFiles);
  EXPECT_EQ(engine().upload_limiter().waiter_count(), 0u);
  EXPECT_EQ(ended_.size(), kFiles - kSlots);
  for (const auto& [id, error] : ended_) EXPECT_EQ(error, CoreError::state("transfer cancelled")) << id;
  EXPECT_EQ(revision(), before + 1) << "the ended waits stored their cancel once more";

  // The ones that were sending find the cancel at their next check, and
  // cannot store themselves completed any more.
  for (const auto& id : granted_) {
    auto check = engine().ensure_not_cancelled(id);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), CoreError::state("transfer cancelled"));
    ASSERT_TRUE(engine().set_state(id, PersistedTransferState::Completed, std::nullopt));
    EXPECT_EQ(state_of(id), PersistedTransferState::Cancelled);
  }
  finish_sending();
  EXPECT_EQ(granted_.size(), kSlots);
  auto events = store()->events_for_transfer(ids_.back());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].event_type, state::TransferEventType::Cancelled);
}

TEST_F(JobControlsTest, AHeldJobIsCancelledWholeAndFinishedTransfersAreLeftAlone) {
  ASSERT_TRUE(engine().pause_job(job_));
  poll();
  // One finished before the cancel; one with an upload session that cannot
  // be released (signed out).
  ASSERT_TRUE(engine().set_state(ids_[0], PersistedTransferState::Completed, std::nullopt));
  TransferRecord with_session = *load(ids_[7]);
  with_session.remote_id = "upl-7";
  ASSERT_TRUE(store()->save_transfer(with_session));

  auto cancelled = run(engine().cancel_job(job_));
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(*cancelled, kFiles - 1);
  EXPECT_EQ(state_of(ids_[0]), PersistedTransferState::Completed);
  EXPECT_EQ(count_in(PersistedTransferState::Cancelled), kFiles - 1);
  EXPECT_EQ(ended_.size(), kFiles - kSlots) << "every start held aside ends with the cancel";
  advance(100ms);  // the sessions are released after the answer
  auto kept = load(ids_[7]);
  ASSERT_TRUE(kept->error);
  EXPECT_TRUE(kept->error->starts_with("Stopped locally. Harborkeep could not confirm remote upload cleanup: "))
      << *kept->error;
  auto rows = store()->errors_for_transfer(ids_[7]);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].error_kind, "remote_cancel_failed");

  // Finished already: nothing more to reach.
  auto again = run(engine().cancel_job(job_));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// More upload sessions than are released at once: every one is released
// (here each release is refused, signed out, and kept as the transfer's
// warning), and no transfer without a session is asked about.
TEST_F(JobControlsTest, ACancelledJobReleasesEveryUploadSession) {
  constexpr std::size_t kSessions = 20;
  std::set<std::string> with_session;
  std::vector<TransferRecord> records;
  for (std::size_t i = 0; i < kSessions; ++i) {
    TransferRecord r = *load(ids_[i * 7]);  // the two sending among them
    r.remote_id = "upl-" + std::to_string(i);
    records.push_back(r);
    with_session.insert(r.id);
  }
  ASSERT_TRUE(store()->save_transfers(records));

  auto cancelled = run(engine().cancel_job(job_));
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  advance(100ms);  // the sessions are released after the answer
  std::set<std::string> released;
  for (const auto& id : ids_) {
    auto rows = store()->errors_for_transfer(id);
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) {
      if (row.error_kind == "remote_cancel_failed") released.insert(id);
    }
  }
  EXPECT_EQ(released, with_session);
}

// A job of downloads: its pause takes every start out of the download slot
// queue, as it does the upload one.
class DownloadJobControlsTest : public JobControlsTest {
 protected:
  DownloadJobControlsTest() { kind_ = TransferKind::Download; }
};

TEST_F(DownloadJobControlsTest, APausedJobLeavesTheDownloadQueueAndStartsNothingWhenSlotsFree) {
  auto paused = engine().pause_job(job_);
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(count_in(PersistedTransferState::Paused), kFiles - kSlots);
  poll();
  EXPECT_EQ(engine().download_limiter().waiter_count(), 0u) << "a start of the paused job still waits for its slot";

  finish_sending();
  EXPECT_EQ(granted_.size(), kSlots) << "a download of the paused job started";
  EXPECT_EQ(engine().download_limiter().active(), 0u);
  EXPECT_TRUE(ended_.empty());

  ASSERT_TRUE(engine().resume_job(job_));
  poll();
  ASSERT_EQ(granted_.size(), 2 * kSlots);
  EXPECT_EQ(granted_[2], ids_[2]);
  EXPECT_EQ(engine().download_limiter().waiter_count(), kFiles - 2 * kSlots);
}

TEST_F(JobControlsTest, AJobTheStoreDoesNotKnowIsNotFound) {
  EXPECT_EQ(engine().pause_job("no-such-job").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(engine().resume_job("no-such-job").error().kind(), ErrorKind::NotFound);
  auto cancelled = run(engine().cancel_job("no-such-job"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::NotFound);
  // A job without transfers is known, and has nothing to reach.
  auto empty = engine().create_transfer_job(TransferKind::Upload, "room-1", "empty", std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  auto none = engine().pause_job(empty->id);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(count_in(PersistedTransferState::Queued), kFiles - kSlots);
}

// A transfer asleep in a long back-off between attempts is woken by either
// bulk cancel, its job's or the whole queue's: its sleep ends at once with
// the cancel, the clock standing still, and its task with it.
TEST_F(EngineTest, EitherBulkCancelWakesATransferInItsBackOff) {
  for (const bool whole_queue : {false, true}) {
    SCOPED_TRACE(whole_queue ? "cancel all" : "cancel the job");
    auto job = engine().create_transfer_job(TransferKind::Upload, "room-1", "Day 1", std::nullopt, std::nullopt);
    ASSERT_TRUE(job);
    TransferRecord r = sample_record(TransferKind::Upload, PersistedTransferState::Running);
    r.job_id = job->id;
    save(r);
    auto slept = std::make_shared<std::optional<Result<void>>>();
    engine().spawn_task(
        io_.get_executor(),
        [](TransferEngine self, std::string id, std::shared_ptr<std::optional<Result<void>>> out)
            -> asio::awaitable<void> { *out = co_await self.backoff_sleep(id, 10min); }(engine(), r.id, slept),
        "backing off", engine().hold_task(r.id));
    poll();
    ASSERT_FALSE(*slept);
    ASSERT_TRUE(engine().task_alive(r.id));

    auto cancelled = start(whole_queue ? engine().cancel_all() : engine().cancel_job(job->id));
    poll();
    ASSERT_TRUE(cancelled.done());
    ASSERT_TRUE(cancelled.value()) << cancelled.value().error().display();
    EXPECT_EQ(*cancelled.value(), 1u);
    EXPECT_TRUE(*slept) << "the back-off slept on through the cancel";
    if (!*slept) continue;
    ASSERT_FALSE(**slept);
    EXPECT_EQ((*slept)->error().display(), transfer_cancelled_error().display());
    EXPECT_FALSE(engine().task_alive(r.id));
  }
}

}  // namespace
}  // namespace tessellane::engine::testing
