// A writer killed mid-stream loses nothing the store acknowledged, and the
// database stays intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "state/fixtures.hpp"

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

}  // namespace
}  // namespace tessellane::state
