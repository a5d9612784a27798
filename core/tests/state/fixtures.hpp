// Shared helpers for the state tests: a private sandbox folder per test,
// raw SQL access to a database file, and sample records.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "state/records.hpp"
#include "state/sqlite_store.hpp"
#include "state/sqlite_store_impl.hpp"

namespace tessellane::state {

// Reaches the store's connection: to simulate a failure that escapes an
// operation, and for hooks and pragmas on the one connection.
struct SqliteStateStoreTestPeer {
  static Result<void> throw_inside(const SqliteStateStore& s) {
    return detail::locked(*s.conn_, detail::kPoisonedText,
                          [](sql::Database&) -> Result<void> { throw std::runtime_error("boom"); });
  }
  static sqlite3* handle(const SqliteStateStore& s) { return s.conn_->db.handle(); }
};

// Counts the commits on a store's connection while alive.
class CommitCounter {
 public:
  explicit CommitCounter(const SqliteStateStore& store) : db_(SqliteStateStoreTestPeer::handle(store)) {
    sqlite3_commit_hook(
        db_,
        [](void* n) {
          static_cast<std::atomic<int>*>(n)->fetch_add(1);
          return 0;
        },
        &commits_);
  }
  explicit CommitCounter(const StateStoreHandle& store)
      : CommitCounter(dynamic_cast<const SqliteStateStore&>(*store)) {}
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;
  ~CommitCounter() { sqlite3_commit_hook(db_, nullptr, nullptr); }
  int commits() const { return commits_.load(); }
  void reset() { commits_.store(0); }

 private:
  sqlite3* db_;
  std::atomic<int> commits_{0};
};

}  // namespace tessellane::state

namespace tessellane::state::testing {

// Gives each test its own empty folder, removed afterwards.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tl-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path db_path() const { return dir_ / "state.db"; }

  std::shared_ptr<SqliteStateStore> open_store() {
    auto s = SqliteStateStore::open(db_path());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s ? *s : nullptr;
  }

 private:
  std::filesystem::path dir_;
};

// A second, raw connection to a database file, for building old schemas,
// damaging rows and reading what the store wrote.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "raw open failed";
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "raw exec failed: " << (err ? err : "?") << "\n" << sql;
    }
    sqlite3_free(err);
  }

  // First column of the first row as text ("NULL" for NULL, "" for no row).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw prepare failed: " << sqlite3_errmsg(db_);
      return {};
    }
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out = t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    return out;
  }

  // Every row's values joined by "|", rows joined by "\n".
  std::string rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw prepare failed: " << sqlite3_errmsg(db_);
      return {};
    }
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += '\n';
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) out += '|';
        const auto* t = sqlite3_column_text(st, i);
        out += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      }
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline TransferRecord sample_transfer(std::string id, PersistedTransferState state = PersistedTransferState::Queued,
                                      std::string updated_at = "2026-03-01T10:00:00+00:00") {
  TransferRecord r;
  r.id = std::move(id);
  r.kind = TransferKind::Upload;
  r.job_id = "job-1";
  r.remote_id = "upload-session-1";
  r.transfer_strategy = "direct_r2_multipart";
  r.storage_backend = "r2";
  r.room_id = "room-1";
  r.file_name = "clip.mov";
  r.local_path = "/home/u/clip.mov";
  r.folder_path = "Dailies";
  r.total_bytes = 1000;
  r.source_modified_ns = 1'700'000'000'000'000'000;
  r.transferred_bytes = 250;
  r.state = state;
  r.updated_at = std::move(updated_at);
  r.attempts = 2;
  r.last_retry_at = "2026-03-01T09:59:00+00:00";
  return r;
}

// The record with every field but the id changed (every optional present
// and different, every enumeration and count different), so a save over
// `r` that forgets any column shows in a whole-record comparison.
inline TransferRecord changed_in_every_field(const TransferRecord& r) {
  TransferRecord c = r;
  auto text = [](const std::optional<std::string>& v, const char* fresh) {
    return std::optional<std::string>(v.value_or("") + fresh);
  };
  c.kind = r.kind == TransferKind::Upload ? TransferKind::Download : TransferKind::Upload;
  c.job_id = text(r.job_id, "-job2");
  c.remote_id = text(r.remote_id, "-remote2");
  c.media_id = text(r.media_id, "-media2");
  c.transfer_strategy = text(r.transfer_strategy, "-strategy2");
  c.storage_backend = text(r.storage_backend, "-backend2");
  c.room_id = r.room_id + "-room2";
  c.file_name = r.file_name + "-name2";
  c.local_path = r.local_path + "-path2";
  c.folder_path = text(r.folder_path, "-folder2");
  c.total_bytes = r.total_bytes + 1001;
  c.source_modified_ns = r.source_modified_ns.value_or(0) + 7;
  c.transferred_bytes = r.transferred_bytes + 3;
  c.state =
      r.state == PersistedTransferState::Running ? PersistedTransferState::Paused : PersistedTransferState::Running;
  c.error = text(r.error, "-error2");
  c.updated_at = r.updated_at + "-2";
  c.attempts = r.attempts + 5;
  c.last_retry_at = text(r.last_retry_at, "-retry2");
  return c;
}

inline TransferJobRecord sample_job(std::string id, std::string updated_at = "2026-03-01T10:00:00+00:00") {
  TransferJobRecord j;
  j.id = std::move(id);
  j.kind = TransferKind::Download;
  j.room_id = "room-1";
  j.label = "3 files";
  j.destination_path = "/home/u/Downloads";
  j.created_at = updated_at;
  j.updated_at = std::move(updated_at);
  return j;
}

}  // namespace tessellane::state::testing
