// Start-up recovery of transfers left unfinished by an earlier run.
#include "state/recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iostream>
#include <map>

#include "log.hpp"
#include "state/fixtures.hpp"

namespace tessellane::state {
namespace {

using testing::RawDb;
using testing::sample_transfer;

using RecoveryTest = testing::Sandbox;

// Runs start-up recovery against real SQLite files: first mark_interrupted_transfers on an open
// store, then open_store_at_startup, which does the same marking and also sets a damaged database
// aside for a fresh one. A raw SQL connection plants a row with an unknown state and reads results
// without going through the store. Tests that damage an existing database close its store first,
// so the bytes they overwrite and later compare are those on disk. Log capture shows whether the
// damage was reported.
TEST_F(RecoveryTest, MarksQueuedRunningAndPausedAsFailedAndRetryable) {
  auto store = open_store();
  using S = PersistedTransferState;
  const std::pair<const char*, S> rows[] = {{"queued", S::Queued}, {"running", S::Running},
                                            {"paused", S::Paused}, {"completed", S::Completed},
                                            {"failed", S::Failed}, {"cancelled", S::Cancelled}};
  for (const auto& [id, state] : rows) {
    TransferRecord r = sample_transfer(id, state);
    // The zero is the edge case: an error entry's attempt number starts at 1, so 0 is recorded as
    // 1 while 3 stays 3. The transfer's own count is left as it was in both cases.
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
  // Queued, running and paused make three; the junk row is neither counted nor turned into a
  // failure of the call.
  EXPECT_EQ(*marked, 3u);

  for (const auto& [id, state] : rows) {
    SCOPED_TRACE(id);
    auto r = store->load_transfer(id);
    // The outer check is that the load succeeded, the inner one that a row was found.
    ASSERT_TRUE(r && *r);
    auto errors = store->errors_for_transfer(id);
    auto events = store->events_for_transfer(id);
    const bool interrupted = state == S::Queued || state == S::Running || state == S::Paused;
    if (!interrupted) {
      // Rows that had already ended must be equal in every compared member, so the expected record
      // is rebuilt from the same sample with the attempts set above.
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
    // The error entry and the row carry the same time, so the two can be matched.
    EXPECT_EQ((*errors)[0].occurred_at, (*r)->updated_at);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].event_type, TransferEventType::Failed);
    // The failure event moves no bytes, so the delta is zero even though 250 bytes had been
    // transferred.
    EXPECT_EQ((*events)[0].bytes_delta, 0);
    // Marked transfers are claimable for a retry.
    EXPECT_TRUE(*store->claim_transfer_retry(id));
  }

  auto again = mark_interrupted_transfers(*store);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3u);  // the claimed ones are queued again, so a new run marks them again
}

// A queue of thousands must not cost a synced write per transfer at start-up:
// the whole recovery is one commit, whatever the count.
TEST_F(RecoveryTest, ALargeInterruptedQueueIsMarkedInOneCommit) {
  auto store = open_store();
  std::vector<TransferRecord> many;
  for (int i = 0; i < 2000; ++i) {
    // Every third transfer is paused, 667 in all, and the other 1333 are running; both states
    // count as interrupted, which gives 2000.
    many.push_back(sample_transfer("t" + std::to_string(i),
                                   i % 3 == 0 ? PersistedTransferState::Paused : PersistedTransferState::Running));
  }
  many.push_back(sample_transfer("done", PersistedTransferState::Completed));
  ASSERT_TRUE(store->save_transfers(many));
  // Attached after the bulk save, so that save's own commit is not counted.
  CommitCounter commits(*store);

  auto marked = mark_interrupted_transfers(*store);
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_EQ(*marked, 2000u);
  EXPECT_EQ(commits.commits(), 1);

  RawDb raw(db_path());
  // A separate connection sees only committed data, so these counts show that the single commit
  // held the new states, the errors and the events together.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM transfers WHERE state = 'failed' AND error = "
                       "'The app closed before this transfer finished. Retry to resume it.'"),
            "2000");
  // Counting distinct ids shows that each of the 2000 transfers got an entry, not merely that 2000
  // rows exist.
  EXPECT_EQ(raw.scalar("SELECT count(DISTINCT transfer_id) FROM transfer_errors WHERE error_kind = 'interrupted'"),
            "2000");
  EXPECT_EQ(raw.scalar("SELECT count(DISTINCT transfer_id) FROM transfer_events WHERE event_type = 'failed'"), "2000");
  EXPECT_EQ(raw.scalar("SELECT state FROM transfers WHERE id = 'done'"), "completed");
}

TEST_F(RecoveryTest, EmptyStoreMarksNothing) {
  auto store = open_store();
  auto marked = mark_interrupted_transfers(*store);
  ASSERT_TRUE(marked);
  // Nothing to mark is a success with a count of zero, not an error.
  EXPECT_EQ(*marked, 0u);
}

std::string read_bytes(const std::filesystem::path& p) {
  // Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string,
  // so a match with non-empty content also proves that the file exists.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The WARN lines naming a kept copy: kept path -> error.
std::map<std::string, std::string> damage_warnings(const log::Capture& capture) {
  std::map<std::string, std::string> out;
  for (const auto& rec : capture.records()) {
    // The message is matched in full, so rewording it where it is logged leaves this map empty and
    // the damage test fails.
    if (rec.message != "state database damaged; kept a copy and started with a fresh store") continue;
    EXPECT_EQ(rec.level, log::Level::Warn);
    std::string kept, error;
    for (const auto& f : rec.fields) {
      if (f.key == "kept") kept = f.value;
      if (f.key == "error") error = f.value;
    }
    out[kept] = error;
  }
  return out;
}

TEST_F(RecoveryTest, StartupOpensAHealthyStoreAndMarksItsInterruptedTransfers) {
  {
    // The inner scope closes this store before the start-up call opens the same file.
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer(sample_transfer("a", PersistedTransferState::Running)));
    ASSERT_TRUE(store->save_transfer(sample_transfer("b", PersistedTransferState::Completed)));
  }
  log::Capture capture("warn");
  auto opened = open_store_at_startup(db_path());
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->interrupted, 1u);
  EXPECT_EQ(opened->damaged_copy, std::nullopt);
  EXPECT_EQ((**opened->store->load_transfer("a")).state, PersistedTransferState::Failed);
  EXPECT_TRUE(damage_warnings(capture).empty());
}

// One overwritten page of the transfers table made every start fail on
// "database disk image is malformed".
TEST_F(RecoveryTest, ADamagedDatabaseIsKeptAsideAndAFreshOneStarts) {
  {
    auto store = open_store();
    std::vector<TransferRecord> many;
    for (int i = 0; i < 200; ++i) {
      TransferRecord r = sample_transfer("t" + std::to_string(i), PersistedTransferState::Running);
      // Over 200 bytes of path in each of 200 rows comes to more than 40,000 bytes, far beyond one
      // 4096-byte page, so the table's root page leads to further pages.
      r.local_path = "/home/u/" + std::string(200, 'p') + std::to_string(i);
      many.push_back(r);
    }
    ASSERT_TRUE(store->save_transfers(many));
  }  // the last connection checkpoints the log into the file
  // A log left behind could still hold good copies of the page overwritten below and hide the
  // damage.
  ASSERT_FALSE(std::filesystem::exists(db_path().string() + "-wal"));
  std::string page_text;
  {
    RawDb raw(db_path());
    page_text = raw.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'transfers'");
  }
  const long page = std::stol(page_text);
  {
    // Opening for both reading and writing keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(db_path(), std::ios::binary | std::ios::in | std::ios::out);
    // SQLite numbers pages from 1, so page 3 starts at byte 8192. The 4096 must match the
    // database's page size, or the junk would miss the root page.
    f.seekp((page - 1) * 4096);
    const std::string junk(4096, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Taken before the file is opened again, so the later comparison also shows that the failed
  // recovery changed nothing in it.
  const std::string damaged_bytes = read_bytes(db_path());
  {
    // As it was: the store opens, and then every start fails in recovery.
    auto store = open_store();
    // Opening succeeds because the fault lies in the transfers table, which is first found
    // unreadable when recovery goes through it.
    ASSERT_TRUE(store);
    auto marked = mark_interrupted_transfers(*store);
    ASSERT_FALSE(marked);
    EXPECT_THAT(marked.error().message(), ::testing::HasSubstr("malformed"));
    EXPECT_TRUE(store->damaged());
  }

  log::Capture capture("warn");
  auto opened = open_store_at_startup(db_path());
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->damaged_copy);
  const auto kept = *opened->damaged_copy;
  EXPECT_EQ(kept.parent_path(), dir());
  // The pattern must match the whole name: the database name, then a compact UTC time such as
  // 20260101T000000Z.
  EXPECT_THAT(kept.filename().string(), ::testing::MatchesRegex("state\\.db\\.damaged-[0-9]{8}T[0-9]{6}Z"));
  EXPECT_EQ(read_bytes(kept), damaged_bytes);
  auto warnings = damage_warnings(capture);
  ASSERT_EQ(warnings.size(), 1u) << capture.text();
  // Looking up a missing path yields an empty string, which fails the match, so this checks both
  // the logged path and the error.
  EXPECT_THAT(warnings[kept.string()], ::testing::HasSubstr("malformed"));

  // A fresh, working store took its place.
  EXPECT_EQ(opened->interrupted, 0u);
  EXPECT_TRUE(opened->store->list_transfers()->empty());
  ASSERT_TRUE(opened->store->save_transfer(sample_transfer("new")));
  EXPECT_FALSE(opened->store->damaged());

  // A second damaged start in the same second gets its own name.
  opened.value().store.reset();
  // The store was released just above, so no connection holds the file while its content is
  // replaced by bytes without a SQLite header.
  std::ofstream(db_path(), std::ios::binary | std::ios::trunc) << std::string(8192, 'z');
  auto again = open_store_at_startup(db_path());
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE(again->damaged_copy);
  EXPECT_NE(*again->damaged_copy, kept);
  // The earlier copy must survive the second one; a shared name would have overwritten it.
  EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST_F(RecoveryTest, AFileThatIsNotADatabaseIsKeptAsideWithItsLogFiles) {
  std::ofstream(db_path(), std::ios::binary) << std::string(4096, 'z');
  // SQLite finds these companions by name, so they must move with the database and take its new
  // name plus the same suffix. Left in place, they would sit beside the fresh store.
  std::ofstream(db_path().string() + "-wal", std::ios::binary) << "stale log";
  std::ofstream(db_path().string() + "-shm", std::ios::binary) << "stale index";

  auto opened = open_store_at_startup(db_path());
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->damaged_copy);
  const std::string kept = opened->damaged_copy->string();
  EXPECT_EQ(read_bytes(kept), std::string(4096, 'z'));
  EXPECT_EQ(read_bytes(kept + "-wal"), "stale log");
  EXPECT_TRUE(std::filesystem::exists(kept + "-shm"));  // SQLite rebuilds the index in place
  ASSERT_TRUE(opened->store->save_transfer(sample_transfer("t1")));
  EXPECT_TRUE(*opened->store->load_transfer("t1"));
}

TEST_F(RecoveryTest, OtherStartupFailuresMoveNothing) {
  // SQLite cannot open a folder as a database, which is a failure to open rather than damage to
  // content, so nothing may be set aside.
  std::filesystem::create_directory(db_path());  // a folder where the file should be
  auto opened = open_store_at_startup(db_path());
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().message(), ::testing::StartsWith("sqlite open failed: "));
  EXPECT_TRUE(std::filesystem::is_directory(db_path()));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir())) ++entries;
  // The one entry is the folder itself, so neither a kept copy nor a fresh database was created.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tessellane::state
