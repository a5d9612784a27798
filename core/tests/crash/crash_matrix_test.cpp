// The crash matrix: real uploads and downloads in a child process against
// the development backend, the child killed with SIGKILL at a named point
// between two durable steps, then started again over the same state folder.
//
// After every kill and again after the restart:
//   - the database passes PRAGMA integrity_check;
//   - every transfer id the child was answered with is still in the store;
//   - no file under a final name in the destination has wrong bytes.
// After the restart every transfer has ended: completed with verified bytes
// (on disk for a download, in the room for an upload) or failed with an
// error text.
//
// TL_CRASH_RUNS sets the number of runs (10 by default, 6 under the
// sanitizers; `make soak` runs 100); run i uses point i mod 6 and a pass
// count that grows with i.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/signed_in.hpp"
#include "download/files.hpp"
#include "state/records.hpp"
#include "state/sqlite_store.hpp"
#include "support/sanitizer.hpp"
#include "support/beside.hpp"

namespace tessellane::crash::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::PersistedTransferState;

std::string integrity(const fs::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string e = h ? sqlite3_errmsg(h) : "open failed";
    sqlite3_close(h);
    return e;
  }
  std::string out;
  sqlite3_exec(
      h, "PRAGMA integrity_check",
      [](void* o, int n, char** v, char**) {
        for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += v[i] ? v[i] : "";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(h);
  return out;
}

struct Outcome {
  bool signalled = false;
  int code = 0;
  bool timed_out = false;
};

Outcome run_child(const std::vector<std::string>& args, const std::string& crash_point) {
  static const std::string child = tessellane::test::beside_this_program("crash_child");
  pid_t pid = ::fork();
  if (pid == 0) {
    if (crash_point.empty())
      ::unsetenv("TL_CRASH_POINT");
    else
      ::setenv("TL_CRASH_POINT", crash_point.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("crash_child"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(child.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome o;
  int status = 0;
  for (int i = 0; i < 1800; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      o.signalled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return o;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  o.timed_out = true;
  return o;
}

// One kind of run: the point to kill at, the highest pass count to try, and
// what the child queues.
struct Kind {
  const char* point;
  int passes;
  enum { ParallelDownload, SmallBatch, MultipartUpload, FinalizingUpload, QueueBatch } work;
};

constexpr Kind kKinds[] = {
    {"download.segment_synced", 4, Kind::ParallelDownload},
    {"download.manifest_saved", 4, Kind::ParallelDownload},
    {"download.renamed", 3, Kind::SmallBatch},
    {"upload.part_chunk", 6, Kind::MultipartUpload},
    {"upload.finalizing", 2, Kind::FinalizingUpload},
    {"queue.batch_saved", 1, Kind::QueueBatch},
};

struct Tally {
  int runs = 0, killed = 0, completed = 0, failed = 0;
};

class CrashMatrixTest : public SignedInTest {
 protected:
  void SetUp() override {
    backend().reset();
    sign_in();
    make_run_dir("tl-crash");
  }

  // Checks what must hold after every run of the child; `final` after the
  // restart, when every transfer must have ended.
  void check(const fs::path& dir, const std::map<std::string, std::string>& uploads, bool final, Tally& t) {
    EXPECT_EQ(integrity(dir / "state.db"), "ok");
    auto store = state::SqliteStateStore::open(dir / "state.db");
    ASSERT_TRUE(store) << store.error().display();
    auto records = (*store)->list_transfers();
    ASSERT_TRUE(records) << records.error().display();
    std::set<std::string> ids;
    for (const auto& r : *records) ids.insert(r.id);
    std::istringstream acked(read_all(dir / "acked"));
    for (std::string id; std::getline(acked, id);) EXPECT_TRUE(ids.contains(id)) << "acknowledged " << id << " lost";

    // Nothing under a final name has wrong bytes.
    const auto digests = room_digests();
    expect_final_files_match(dir / "dest", digests);
    if (!final || ::testing::Test::HasFatalFailure()) return;
    Ended n;
    expect_ended_verified_or_failed(*records, digests, uploads, n);
    t.completed += n.completed;
    t.failed += n.failed;
  }
};

TEST_F(CrashMatrixTest, EveryTransferEndsVerifiedOrWithAnErrorAfterSigkill) {
  const char* env = std::getenv("TL_CRASH_RUNS");
  // One run per point under the sanitizers, which are several times slower.
  const int default_runs = tessellane::test::on_address_sanitizer() ? 6 : 10;
  const int runs = env ? std::max(1, std::atoi(env)) : default_runs;
  backend().control("POST", "/files",
                    nlohmann::json{{"roomId", "room-aurora"},
                                   {"name", "crash-big.mov"},
                                   {"size", (24ull << 20) + 12345},
                                   {"mediaId", "med-crash-big"}});
  std::map<std::string, Tally> tally;
  for (int i = 0; i < runs; ++i) {
    const Kind& kind = kKinds[i % std::size(kKinds)];
    const int pass = 1 + (i / static_cast<int>(std::size(kKinds)) * 7) % kind.passes;
    SCOPED_TRACE(fmt::format("run {}: {}:{}", i, kind.point, pass));
    backend().control("DELETE", "/faults");
    backend().control("POST", "/config", nlohmann::json{{"finalizeDelayMs", 0}});
    const fs::path dir = dir_ / fmt::format("run-{}", i);
    fs::create_directories(dir / "dest");
    const std::string dest = (dir / "dest").string();
    std::vector<std::string> args{backend().origin(), dir.string(), "start"};
    std::map<std::string, std::string> uploads;
    auto add_upload = [&](std::uint64_t size) {
      std::string name = fmt::format("crash-up-{}-{}.bin", ::getpid(), i);
      std::mt19937_64 gen(static_cast<std::uint64_t>(i) * 7919 + size);
      std::string bytes(size, '\0');
      for (auto& c : bytes) c = static_cast<char>(gen());
      std::ofstream(dir / name, std::ios::binary) << bytes;
      uploads[name] = sha_hex(bytes);
      args.push_back("up:" + (dir / name).string());
    };
    switch (kind.work) {
      case Kind::ParallelDownload: args.push_back("down:" + dest + ":med-crash-big"); break;
      case Kind::SmallBatch: args.push_back("down:" + dest + ":med-aur-001,med-aur-004,med-aur-006"); break;
      case Kind::MultipartUpload: add_upload((12ull << 20) + 777); break;
      case Kind::FinalizingUpload:
        backend().control("POST", "/config", nlohmann::json{{"finalizeDelayMs", 600}});
        add_upload(300'000 + static_cast<std::uint64_t>(i));
        break;
      case Kind::QueueBatch:
        add_upload(200'000);
        args.push_back("down:" + dest + ":med-aur-101,med-aur-102,med-aur-103,med-aur-104,med-aur-105");
        break;
    }
    Tally& t = tally[kind.point];
    ++t.runs;
    auto first = run_child(args, fmt::format("{}:{}", kind.point, pass));
    ASSERT_FALSE(first.timed_out) << "the child neither died nor finished";
    ASSERT_TRUE(first.signalled || first.code == 0) << "child exit " << first.code;
    if (first.signalled) ++t.killed;
    check(dir, uploads, false, t);
    if (HasFatalFailure()) return;

    backend().control("POST", "/config", nlohmann::json{{"finalizeDelayMs", 0}});
    auto second = run_child({backend().origin(), dir.string(), "resume"}, "");
    ASSERT_FALSE(second.timed_out) << "the restarted child did not finish";
    ASSERT_EQ(second.code, 0) << "restarted child exit " << second.code;
    check(dir, uploads, true, t);
    if (HasFatalFailure()) return;
  }
  // No token, password or address signature in the children's logs or in
  // any stored error text.
  std::string haystack;
  std::size_t log_files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (e.is_regular_file() && e.path().extension() == ".log") {
      haystack += read_all(e.path());
      ++log_files;
    }
    if (e.is_regular_file() && e.path().filename() == "state.db") {
      haystack += error_texts(*state::SqliteStateStore::open(e.path()).value());
    }
  }
  EXPECT_GT(log_files, 0u);
  const auto secrets = expect_no_secret_in(haystack);

  std::printf("crash matrix: %d runs\n", runs);
  for (const auto& [point, t] : tally) {
    std::printf("  %-26s runs %3d  killed %3d  then completed %3d  failed with an error %3d\n", point.c_str(), t.runs,
                t.killed, t.completed, t.failed);
  }
  std::printf("  %zu secrets handed out, %zu found in %zu log files and the error texts (%zu bytes)\n",
              secrets.looked_for, secrets.found, log_files, haystack.size());
}

// Killed after the verified partial was renamed into place but before the
// store was told: the restart finds the file and completes the transfer
// without fetching it again. A destination whose bytes differ is neither
// adopted nor replaced.
TEST_F(CrashMatrixTest, AFileRenamedBeforeTheStoreHeardOfItIsAdoptedOnlyWithTheRightBytes) {
  for (bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "different bytes" : "the committed file");
    const fs::path dir = dir_ / (tamper ? "tampered" : "intact");
    fs::create_directories(dir / "dest");
    auto first =
        run_child({backend().origin(), dir.string(), "start", "down:" + (dir / "dest").string() + ":med-aur-004"},
                  "download.renamed:1");
    ASSERT_TRUE(first.signalled);
    const fs::path file = dir / "dest" / "A001_C003.mov";
    ASSERT_TRUE(fs::exists(file));
    std::string bytes = read_all(file);
    if (tamper) {
      bytes[1000] ^= 0x5a;
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    backend().control("DELETE", "/requests");
    auto second = run_child({backend().origin(), dir.string(), "resume"}, "");
    ASSERT_EQ(second.code, 0);
    auto store = state::SqliteStateStore::open(dir / "state.db").value();
    auto records = store->list_transfers().value();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(read_all(file), bytes);
    if (!tamper) {
      EXPECT_EQ(records[0].state, PersistedTransferState::Completed) << records[0].error.value_or("");
      EXPECT_EQ(records[0].transferred_bytes, bytes.size());
      EXPECT_TRUE(backend().requests("/storage/objects/med-aur-004").empty()) << "the file was fetched again";
    } else {
      EXPECT_EQ(records[0].state, PersistedTransferState::Failed);
      EXPECT_EQ(records[0].error.value_or(""), "invalid input: download destination already exists: " + file.string());
    }
  }
}

}  // namespace
}  // namespace tessellane::crash::test
