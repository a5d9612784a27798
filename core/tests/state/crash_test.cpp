// A writer killed mid-stream loses nothing the store acknowledged, and the
// database stays intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "state/fixtures.hpp"
#include "state/powerloss_vfs.hpp"

namespace tessellane::state {
namespace {

using testing::RawDb;
using testing::sample_transfer;

using CrashTest = testing::Sandbox;

// The child saves transfers as completed, each followed by an error entry
// and an event, and writes every id to the pipe only after the store
// returned success for all three.
[[noreturn]] void writer_child(const std::filesystem::path& db, int out_fd) {
  auto store = SqliteStateStore::open(db);
  if (!store) ::_exit(2);
  for (int i = 0;; ++i) {
    const std::string id = "t" + std::to_string(i);
    TransferRecord r = sample_transfer(id, PersistedTransferState::Completed, "");
    r.transferred_bytes = r.total_bytes;
    if (!(*store)->save_transfer(r)) ::_exit(3);
    if (!(*store)->record_error(TransferError{0, id, "", 1, std::nullopt, "network", "x"})) ::_exit(4);
    if (!(*store)->record_transfer_event(id, TransferKind::Upload, TransferEventType::Completed, 1000, 5)) ::_exit(5);
    const std::string line = id + "\n";
    if (::write(out_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(6);
  }
}

TEST_F(CrashTest, KilledWriterKeepsEveryAcknowledgedTransfer) {
  {
    auto store = open_store();  // created before the child, so the child only writes
    ASSERT_TRUE(store);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    writer_child(db_path(), fds[1]);
  }
  ::close(fds[1]);

  // Read acknowledgements until enough arrived, then kill without warning.
  std::set<std::string> acked;
  std::string pending;
  char buf[4096];
  while (acked.size() < 150) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      acked.insert(pending.substr(0, nl));
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Whatever was still in the pipe was acknowledged too.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) pending.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
    acked.insert(pending.substr(0, nl));
  }
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with status " << WEXITSTATUS(status);
  ASSERT_GE(acked.size(), 150u);

  {
    RawDb raw(db_path());
    EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
  }
  auto store = open_store();
  ASSERT_TRUE(store);
  for (const auto& id : acked) {
    auto r = store->load_transfer(id);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(*r) << "acknowledged transfer lost: " << id;
    EXPECT_EQ((*r)->state, PersistedTransferState::Completed) << id;
    EXPECT_EQ(store->errors_for_transfer(id)->size(), 1u) << id;
    EXPECT_EQ(store->events_for_transfer(id)->size(), 1u) << id;
  }
  EXPECT_TRUE(store->maintenance());
}

// ---- Power cuts ------------------------------------------------------------------

// Reads the child's acknowledgements until the pipe closes.
std::set<std::string> read_acks(int fd) {
  std::set<std::string> acked;
  std::string pending;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      acked.insert(pending.substr(0, nl));
    }
  }
  return acked;
}

// The child writes as writer_child does, through the power-cut VFS, and the
// power goes at its `cut_at`-th write. `synchronous` overrides the store's
// setting when given, to show what the test catches.
[[noreturn]] void power_cut_child(const std::filesystem::path& db, int out_fd, long cut_at, const char* synchronous) {
  SqliteOpenOptions options;
  options.vfs = testing::powerloss_vfs();
  if (options.vfs == nullptr) ::_exit(2);
  auto store = SqliteStateStore::open(db, options);
  if (!store) ::_exit(3);
  if (synchronous != nullptr) {
    const std::string sql = std::string("PRAGMA synchronous = ") + synchronous;
    if (sqlite3_exec(SqliteStateStoreTestPeer::handle(**store), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(4);
    }
  }
  testing::arm_power_cut(cut_at);
  for (int i = 0; i < 100'000; ++i) {
    const std::string id = "t" + std::to_string(i);
    // A transfer's progress writes (left unsynced by the store) come first.
    TransferRecord r = sample_transfer(id, PersistedTransferState::Running, "");
    r.local_path = "/home/u/" + std::string(300, 'p') + id;  // rows big enough to split pages
    if (!(*store)->save_transfer(r)) ::_exit(5);
    if (!(*store)->record_transfer_event(id, TransferKind::Upload, TransferEventType::Started, 0, std::nullopt))
      ::_exit(5);
    r.state = PersistedTransferState::Completed;
    if (!(*store)->save_transfer(r)) ::_exit(5);
    if (!(*store)->record_error(TransferError{0, id, "", 1, std::nullopt, "network", "x"})) ::_exit(6);
    if (!(*store)->record_transfer_event(id, TransferKind::Upload, TransferEventType::Completed, 1000, 5)) ::_exit(7);
    const std::string line = id + "\n";
    if (::write(out_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(8);
  }
  ::_exit(9);  // the cut never came
}

struct PowerCutRun {
  std::set<std::string> acked;
  std::set<std::string> lost;  // acknowledged, but not in the store after the cut
  std::string integrity;
};

PowerCutRun run_power_cut(const std::filesystem::path& db, long cut_at, const char* synchronous) {
  PowerCutRun out;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix, ec);
  {
    auto store = SqliteStateStore::open(db);  // the schema is on the device before the child starts
    EXPECT_TRUE(store);
  }
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    power_cut_child(db, fds[1], cut_at, synchronous);
  }
  ::close(fds[1]);
  out.acked = read_acks(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == testing::kPowerCutExit)
      << "the child ended otherwise: status " << status;

  {
    RawDb raw(db);
    out.integrity = raw.scalar("PRAGMA integrity_check");
  }
  auto store = SqliteStateStore::open(db);
  EXPECT_TRUE(store);
  if (!store) return out;
  for (const auto& id : out.acked) {
    auto r = (*store)->load_transfer(id);
    auto errors = (*store)->errors_for_transfer(id);
    auto events = (*store)->events_for_transfer(id);
    const bool kept = r && *r && (*r)->state == PersistedTransferState::Completed && errors && errors->size() == 1 &&
                      events && events->size() == 2;
    if (!kept) out.lost.insert(id);
  }
  return out;
}

// A power cut, unlike a killed process, loses what the device had not yet
// been told to keep: every acknowledged commit must have been synced.
// The cut points fall in the first commits, mid-way through the log, and
// after the log's first checkpoint into the database file.
TEST_F(CrashTest, PowerCutKeepsEveryAcknowledgedTransfer) {
  for (const long cut_at : {5L, 40L, 333L, 1200L, 2600L, 4100L}) {
    SCOPED_TRACE("cut at write " + std::to_string(cut_at));
    const PowerCutRun run = run_power_cut(db_path(), cut_at, nullptr);
    EXPECT_EQ(run.integrity, "ok");
    EXPECT_TRUE(run.lost.empty()) << run.lost.size() << " of " << run.acked.size()
                                  << " acknowledged transfers lost, first "
                                  << (run.lost.empty() ? std::string() : *run.lost.begin());
    if (cut_at >= 333) {
      EXPECT_FALSE(run.acked.empty());
    }
  }
}

// The test above can fail: with the log left unsynced, the same cuts lose
// acknowledged transfers.
TEST_F(CrashTest, PowerCutModelCatchesUnsyncedCommits) {
  for (const char* synchronous : {"OFF", "NORMAL"}) {
    SCOPED_TRACE(synchronous);
    const PowerCutRun run = run_power_cut(db_path(), 333, synchronous);
    ASSERT_FALSE(run.acked.empty());
    EXPECT_FALSE(run.lost.empty()) << "nothing of " << run.acked.size() << " acknowledged transfers was lost";
  }
}

// The writes that only record a running transfer's progress commit without
// syncing the log; everything that queues a transfer, ends it or records an
// error still syncs at its commit.
TEST_F(CrashTest, OnlyProgressWritesCommitWithoutASync) {
  SqliteOpenOptions options;
  options.vfs = testing::powerloss_vfs();
  ASSERT_NE(options.vfs, nullptr);
  auto opened = SqliteStateStore::open(db_path(), options);
  ASSERT_TRUE(opened) << opened.error().display();
  const auto& store = *opened;
  auto save = [&](PersistedTransferState s) {
    return [&store, s] {
      TransferRecord r = sample_transfer("t1", s, "");
      return store->save_transfer(r);
    };
  };
  auto event = [&](TransferEventType t) {
    return [&store, t] { return store->record_transfer_event("t1", TransferKind::Download, t, 4096, std::nullopt); };
  };
  // An update of t1 to `to` (none: the record is left as it is) with one
  // event of `type`.
  auto update = [&](std::optional<PersistedTransferState> to, TransferEventType type, StateStore::CommitSync sync) {
    return [&store, to, type, sync]() -> Result<void> {
      auto done = store->update_transfer(
          "t1",
          [&](TransferRecord& r, std::vector<TransferEvent>& events) {
            events.push_back(TransferEvent{0, r.id, r.kind, type, 10, "", std::nullopt});
            if (!to) return false;
            r.state = *to;
            r.transferred_bytes += 10;
            return true;
          },
          sync);
      if (!done) return fail(done.error());
      if (!*done) return fail(CoreError::not_found());
      return {};
    };
  };
  struct Case {
    const char* what;
    std::function<Result<void>()> write;
    bool synced;
  };
  const Case cases[] = {
      {"queued", save(PersistedTransferState::Queued), true},
      {"running", save(PersistedTransferState::Running), false},
      {"started event", event(TransferEventType::Started), false},
      {"chunk event", event(TransferEventType::ChunkCompleted), false},
      {"paused", save(PersistedTransferState::Paused), false},
      {"paused event", event(TransferEventType::Paused), false},
      {"resumed event", event(TransferEventType::Resumed), false},
      // A read-change-write begun as progress is synced after all when its
      // edit turns out to store more than progress.
      {"progress update",
       update(PersistedTransferState::Running, TransferEventType::ChunkCompleted, StateStore::CommitSync::ProgressOnly),
       false},
      {"progress update that pauses",
       update(PersistedTransferState::Paused, TransferEventType::Paused, StateStore::CommitSync::ProgressOnly), false},
      {"progress update with a final event",
       update(std::nullopt, TransferEventType::Failed, StateStore::CommitSync::ProgressOnly), true},
      {"synced update",
       update(PersistedTransferState::Running, TransferEventType::ChunkCompleted, StateStore::CommitSync::Synced),
       true},
      {"error",
       [&] {
         return store->record_error(TransferError{0, "t1", "", 1, 503, "server", "x"});
       },
       true},
      {"failed", save(PersistedTransferState::Failed), true},
      {"failed event", event(TransferEventType::Failed), true},
      {"retry claim",
       [&]() -> Result<void> {
         auto claimed = store->claim_transfer_retry("t1");
         if (!claimed) return fail(claimed.error());
         return {};
       },
       true},
      {"completed", save(PersistedTransferState::Completed), true},
      {"progress update that completes",
       update(PersistedTransferState::Completed, TransferEventType::ChunkCompleted,
              StateStore::CommitSync::ProgressOnly),
       true},
      {"completed event", event(TransferEventType::Completed), true},
      {"cancelled event", event(TransferEventType::Cancelled), true},
      {"job", [&] { return store->save_transfer_job(testing::sample_job("j1")); }, true},
      {"delete", [&] { return store->delete_transfer("t1"); }, true},
  };
  for (const auto& c : cases) {
    const long before = testing::sync_count();
    auto r = c.write();
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    EXPECT_EQ(testing::sync_count() > before, c.synced) << c.what;
  }
}

}  // namespace
}  // namespace tessellane::state
