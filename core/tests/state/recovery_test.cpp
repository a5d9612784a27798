// Start-up recovery of transfers left unfinished by an earlier run.
#include "state/recovery.hpp"

#include <gtest/gtest.h>

#include "state/fixtures.hpp"

namespace tessellane::state {
namespace {

using testing::RawDb;
using testing::sample_transfer;

using RecoveryTest = testing::Sandbox;

TEST_F(RecoveryTest, MarksQueuedRunningAndPausedAsFailedAndRetryable) {
  auto store = open_store();
  using S = PersistedTransferState;
  const std::pair<const char*, S> rows[] = {{"queued", S::Queued}, {"running", S::Running},
                                            {"paused", S::Paused}, {"completed", S::Completed},
                                            {"failed", S::Failed}, {"cancelled", S::Cancelled}};
  for (const auto& [id, state] : rows) {
    TransferRecord r = sample_transfer(id, state);
    r.attempts = std::string(id) == "running" ? 0 : 3;
    ASSERT_TRUE(store->save_transfer(r));
  }
  // A damaged row does not stop recovery of the others.
  {
    RawDb raw(db_path());
    raw.exec(
        "INSERT INTO transfers (id, kind, room_id, file_name, local_path, total_bytes, transferred_bytes, "
        "state, updated_at) VALUES ('junk', 'upload', 'r', 'f', '/p', 1, 0, 'unknown', 'x')");
  }

  auto marked = mark_interrupted_transfers(*store);
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_EQ(*marked, 3u);

  for (const auto& [id, state] : rows) {
    SCOPED_TRACE(id);
    auto r = store->load_transfer(id);
    ASSERT_TRUE(r && *r);
    auto errors = store->errors_for_transfer(id);
    auto events = store->events_for_transfer(id);
    const bool interrupted = state == S::Queued || state == S::Running || state == S::Paused;
    if (!interrupted) {
      TransferRecord want = sample_transfer(id, state);
      want.attempts = 3;
      EXPECT_EQ(**r, want);
      EXPECT_TRUE(errors->empty());
      EXPECT_TRUE(events->empty());
      continue;
    }
    EXPECT_EQ((*r)->state, S::Failed);
    EXPECT_EQ((*r)->error,
              std::optional<std::string>("The app closed before this transfer finished. Retry to resume it."));
    EXPECT_EQ((*r)->transferred_bytes, 250u);  // kept so a retry can resume
    ASSERT_EQ(errors->size(), 1u);
    EXPECT_EQ((*errors)[0].error_kind, "interrupted");
    EXPECT_EQ((*errors)[0].attempt, std::string(id) == "running" ? 1u : 3u);
    EXPECT_EQ((*r)->attempts, std::string(id) == "running" ? 0u : 3u);
    EXPECT_EQ((*errors)[0].occurred_at, (*r)->updated_at);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].event_type, TransferEventType::Failed);
    EXPECT_EQ((*events)[0].bytes_delta, 0);
    // Marked transfers are claimable for a retry.
    EXPECT_TRUE(*store->claim_transfer_retry(id));
  }

  auto again = mark_interrupted_transfers(*store);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3u);  // the claimed ones are queued again, so a new run marks them again
}

TEST_F(RecoveryTest, EmptyStoreMarksNothing) {
  auto store = open_store();
  auto marked = mark_interrupted_transfers(*store);
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, 0u);
}

}  // namespace
}  // namespace tessellane::state
