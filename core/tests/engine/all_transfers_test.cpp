// Pause, resume and cancel of every unfinished transfer at once: uploads of
// two jobs and one without a job, downloads beside them, some waiting for
// their slot, some holding one (sending), and finished ones that must be
// left as they are.
#include <gtest/gtest.h>

#include <map>

#include "fixture.hpp"

namespace tessellane::engine::testing {
namespace {

constexpr std::size_t kUploadsPerJob = 100;
constexpr std::size_t kUploadSlots = 2;
constexpr std::size_t kDownloads = 3;
constexpr std::size_t kDownloadSlots = 1;
// Two jobs of uploads, one upload without a job, the downloads.
constexpr std::size_t kUnfinished = 2 * kUploadsPerJob + 1 + kDownloads;

class AllTransfersTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine().set_transfer_settings({kDownloadSlots, kUploadSlots, std::nullopt, std::nullopt});
    std::vector<TransferRecord> records;
    auto add = [&](TransferKind kind, std::optional<std::string> job) {
      TransferRecord r = sample_record(kind, PersistedTransferState::Queued);
      r.job_id = std::move(job);
      records.push_back(r);
      (kind == TransferKind::Upload ? uploads_ : downloads_).push_back(r.id);
    };
    for (const char* label : {"Day 1", "Day 2"}) {
      auto job = engine().create_transfer_job(TransferKind::Upload, "room-1", label, std::nullopt, std::nullopt);
      ASSERT_TRUE(job);
      for (std::size_t i = 0; i < kUploadsPerJob; ++i) add(TransferKind::Upload, job->id);
    }
    add(TransferKind::Upload, std::nullopt);
    for (std::size_t i = 0; i < kDownloads; ++i) add(TransferKind::Download, std::nullopt);
    for (PersistedTransferState s :
         {PersistedTransferState::Completed, PersistedTransferState::Failed, PersistedTransferState::Cancelled}) {
      TransferRecord r = sample_record(TransferKind::Upload, s);
      records.push_back(r);
      finished_.emplace(r.id, s);
    }
    ASSERT_TRUE(store()->save_transfers(records));
    for (const auto& id : uploads_) wait_for_slot(engine().upload_limiter(), id);
    for (const auto& id : downloads_) wait_for_slot(engine().download_limiter(), id);
    poll();
    ASSERT_EQ(granted_.size(), kUploadSlots + kDownloadSlots);
    ASSERT_EQ(waiting(), kUnfinished - kUploadSlots - kDownloadSlots);
  }

  // The waits left hold the engine from inside its own queues.
  void TearDown() override {
    if (engine_) {
      (void)run(engine().cancel_all());
      permits_.clear();
      poll();
    }
    EngineTest::TearDown();
  }

  // Waits for a slot as a queued transfer does; a start that gets one
  // stores running and keeps the slot (a body that is sending).
  void wait_for_slot(const TransferLimiter& limiter, const std::string& id) {
    engine().start_with_permit(io_.get_executor(), limiter, id,
                               sending_start(engine(), id, granted_, permits_, ended_));
  }

  std::size_t waiting() {
    return engine().upload_limiter().waiter_count() + engine().download_limiter().waiter_count();
  }
  std::uint64_t revision() { return store()->revision().value(); }
  std::map<PersistedTransferState, std::size_t> counts() {
    std::map<PersistedTransferState, std::size_t> out;
    auto rows = store()->list_transfers();
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value()) {
      if (!finished_.contains(r.id)) ++out[r.state];
    }
    return out;
  }
  // Finished before any action: same state, no event of it.
  void expect_finished_untouched() {
    for (const auto& [id, s] : finished_) {
      EXPECT_EQ(state_of(id), s) << id;
      auto events = store()->events_for_transfer(id);
      ASSERT_TRUE(events);
      EXPECT_TRUE(events->empty()) << id;
    }
  }
  void finish_sending() {
    while (!permits_.empty()) {
      permits_.erase(permits_.begin());
      poll();
    }
  }

  std::vector<std::string> uploads_;    // in queue order
  std::vector<std::string> downloads_;  // in queue order
  std::map<std::string, PersistedTransferState> finished_;
  std::vector<std::string> granted_;
  std::map<std::string, TransferLimitPermit> permits_;
  std::map<std::string, CoreError> ended_;
};

TEST_F(AllTransfersTest, PauseAllHoldsEveryUnfinishedTransferAndResumeAllStartsThemAgainInTurn) {
  const std::uint64_t before = revision();
  auto paused = engine().pause_all();
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(*paused, kUnfinished);
  // Everything that waited reads paused from one commit; the ones sending
  // keep running until their task sees the request.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(counts()[PersistedTransferState::Paused], kUnfinished - granted_.size());
  EXPECT_EQ(counts()[PersistedTransferState::Running], granted_.size());
  for (const auto& id : granted_) EXPECT_TRUE(engine().read_control(id)->pause_requested) << id;
  poll();
  EXPECT_EQ(waiting(), 0u) << "every waiting start, in both directions, is held aside";
  EXPECT_EQ(revision(), before + 1) << "the starts held aside wrote their state once more";
  expect_finished_untouched();

  finish_sending();
  EXPECT_EQ(granted_.size(), kUploadSlots + kDownloadSlots) << "a paused transfer started";
  EXPECT_TRUE(ended_.empty());

  const std::uint64_t held = revision();
  auto resumed = engine().resume_all();
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(*resumed, kUnfinished);
  EXPECT_EQ(revision(), held + 1);
  EXPECT_EQ(counts()[PersistedTransferState::Paused], 0u);
  EXPECT_EQ(counts()[PersistedTransferState::Queued], kUnfinished - kUploadSlots - kDownloadSlots);
  for (const auto& id : granted_) EXPECT_FALSE(engine().read_control(id)->pause_requested) << id;
  poll();
  // Each queue in its own order again, as many at a time as it has slots.
  ASSERT_EQ(granted_.size(), 2 * (kUploadSlots + kDownloadSlots));
  const std::vector<std::string> next(granted_.begin() + kUploadSlots + kDownloadSlots, granted_.end());
  EXPECT_EQ(std::count(next.begin(), next.end(), uploads_[2]), 1);
  EXPECT_EQ(std::count(next.begin(), next.end(), uploads_[3]), 1);
  EXPECT_EQ(std::count(next.begin(), next.end(), downloads_[1]), 1);
  EXPECT_EQ(waiting(), kUnfinished - 2 * (kUploadSlots + kDownloadSlots));
  expect_finished_untouched();
  auto events = store()->events_for_transfer(uploads_.back());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].event_type, state::TransferEventType::Paused);
  EXPECT_EQ((*events)[1].event_type, state::TransferEventType::Resumed);
}

TEST_F(AllTransfersTest, CancelAllEndsEveryWaitAtOnceAndWhatIsSendingCanNoLongerComplete) {
  // One of them paused by hand first: it is cancelled with the rest.
  ASSERT_TRUE(engine().pause(uploads_.back()));
  poll();
  std::vector<state::ProgressEvent> published;
  auto rx = engine().subscribe_progress();
  const std::uint64_t before = revision();
  auto cancelled = run(engine().cancel_all());
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(*cancelled, kUnfinished);
  EXPECT_EQ(revision(), before + 1) << "one commit for every cancel";
  EXPECT_EQ(counts()[PersistedTransferState::Cancelled], kUnfinished);
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(ended_.size(), kUnfinished - granted_.size()) << "the paused one held aside ends too";
  for (const auto& [id, error] : ended_) EXPECT_EQ(error, CoreError::state("transfer cancelled")) << id;
  EXPECT_EQ(revision(), before + 1) << "the ended waits stored their cancel once more";
  while (auto e = rx.try_recv()) published.push_back(*e);
  EXPECT_EQ(std::count_if(published.begin(), published.end(),
                          [](const auto& e) { return e.state == state::TransferState::Cancelled; }),
            static_cast<std::ptrdiff_t>(kUnfinished));

  for (const auto& id : granted_) {
    auto check = engine().ensure_not_cancelled(id);
    ASSERT_FALSE(check) << id;
    EXPECT_EQ(check.error(), CoreError::state("transfer cancelled"));
    ASSERT_TRUE(engine().set_state(id, PersistedTransferState::Completed, std::nullopt));
    EXPECT_EQ(state_of(id), PersistedTransferState::Cancelled) << id;
  }
  finish_sending();
  EXPECT_EQ(granted_.size(), kUploadSlots + kDownloadSlots);
  expect_finished_untouched();

  // Nothing left to reach: each answers 0, and nothing is written.
  const std::uint64_t done = revision();
  EXPECT_EQ(run(engine().cancel_all()).value(), 0u);
  EXPECT_EQ(engine().pause_all().value(), 0u);
  EXPECT_EQ(engine().resume_all().value(), 0u);
  EXPECT_EQ(revision(), done);
}

}  // namespace
}  // namespace tessellane::engine::testing
