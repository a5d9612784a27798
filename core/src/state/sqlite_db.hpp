// A small RAII layer over the SQLite C API, used only by the state store.
//
// Values reach SQL only through positional parameters (?1, ?2, ...); no
// function here builds statement text from data. Failures are reported as
// SQLite's own error text, which the store wraps into its messages.
//
//   auto st = db.prepare("SELECT label FROM transfer_jobs WHERE id = ?1");
//   st->bind(1, id);
//   if (st->step() == SQLITE_ROW) auto label = st->text(0);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tessellane::state::sql {

// SQLite's message for a failure (or the description of its result code).
using Err = std::string;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db, bool* damaged = nullptr) : stmt_(stmt), db_(db), damaged_(damaged) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Bind by 1-based position. An absent optional binds NULL.
  std::expected<void, Err> bind(int pos, std::string_view v);
  std::expected<void, Err> bind(int pos, const std::string& v) { return bind(pos, std::string_view(v)); }
  std::expected<void, Err> bind(int pos, const char* v) { return bind(pos, std::string_view(v)); }
  std::expected<void, Err> bind(int pos, std::int64_t v);
  std::expected<void, Err> bind_null(int pos);
  std::expected<void, Err> bind(int pos, const std::optional<std::string>& v);
  std::expected<void, Err> bind(int pos, const std::optional<std::int64_t>& v);

  // Binds the values to ?1, ?2, ... in order; stops at the first failure.
  template <typename... Args>
  std::expected<void, Err> bind_all(const Args&... args) {
    std::expected<void, Err> result;
    int pos = 0;
    auto one = [&](const auto& value) {
      if (result) result = bind(++pos, value);
    };
    (one(args), ...);
    return result;
  }
  // bind_all, then run().
  template <typename... Args>
  std::expected<void, Err> run_with(const Args&... args) {
    if (auto b = bind_all(args...); !b) return b;
    return run();
  }

  // SQLITE_ROW, SQLITE_DONE, or an error code (then error_text() explains).
  int step();
  // Steps to the end, ignoring rows; the SQLite text on failure.
  std::expected<void, Err> run();
  // Ready for new bindings and a new run.
  void reset();

  // Column decoding. A text column must hold text, an integer column an
  // integer; NULL only where optional. The error says what was found.
  std::expected<std::string, Err> text(int col) const;
  std::expected<std::optional<std::string>, Err> opt_text(int col) const;
  std::expected<std::int64_t, Err> int64(int col) const;
  std::expected<std::optional<std::int64_t>, Err> opt_int64(int col) const;

  std::string error_text() const;
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  std::string type_error(int col, std::string_view expected) const;

  int noted(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  bool* damaged_ = nullptr;  // the owning Database's flag
};

// A statement borrowed from a Database's cache for one operation: reset and
// its bindings cleared when the handle goes, so a read that stopped at its
// first row never keeps a read transaction open between operations.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* st) : st_(st) {}
  CachedStatement(CachedStatement&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement() { release(); }
  // Resets now (before a COMMIT, say); the handle is empty afterwards.
  void release() {
    if (st_ != nullptr) st_->reset();
    st_ = nullptr;
  }
  Statement* operator->() const { return st_; }
  Statement& operator*() const { return *st_; }
  operator Statement&() const { return *st_; }  // NOLINT(google-explicit-constructor)

  // The statement's calls, so a handle reads like the statement itself.
  template <typename... A>
  auto bind(A&&... a) {
    return st_->bind(std::forward<A>(a)...);
  }
  template <typename... A>
  auto bind_all(const A&... a) {
    return st_->bind_all(a...);
  }
  template <typename... A>
  auto run_with(const A&... a) {
    return st_->run_with(a...);
  }
  int step() { return st_->step(); }
  std::expected<void, Err> run() { return st_->run(); }
  void reset() { st_->reset(); }
  std::expected<std::string, Err> text(int col) const { return st_->text(col); }
  std::expected<std::optional<std::string>, Err> opt_text(int col) const { return st_->opt_text(col); }
  std::expected<std::int64_t, Err> int64(int col) const { return st_->int64(col); }
  std::expected<std::optional<std::int64_t>, Err> opt_int64(int col) const { return st_->opt_int64(col); }
  std::string error_text() const { return st_->error_text(); }

 private:
  Statement* st_;
};

class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Read-write, created when missing, URI names allowed, no SQLite-level
  // mutex (the owner serialises all use), extended result codes on.
  // `vfs` names the SQLite VFS to use; the default one when null.
  static std::expected<Database, Err> open(const std::string& path, const char* vfs = nullptr);

  std::expected<Statement, Err> prepare(std::string_view sql);
  // Runs a script of statements in turn; rows they return are ignored.
  std::expected<void, Err> exec(const char* sql);
  // A prepared statement kept across calls (at most 32 are kept, least
  // recently used dropped first), reset and ready for binding.
  std::expected<Statement*, Err> cached(std::string_view sql);
  // cached(), as a handle that resets the statement when it goes.
  std::expected<CachedStatement, Err> reuse(std::string_view sql);

  // True once any call on this connection or its statements has failed with
  // SQLITE_CORRUPT or SQLITE_NOTADB: the file is damaged or not a database.
  bool saw_damage() const { return damaged_ != nullptr && *damaged_; }
  // Records a result code of a call made on handle() directly.
  int note(int rc);

  std::int64_t changes() const;
  bool in_transaction() const;
  std::string error_text() const;
  sqlite3* handle() const { return db_; }

 private:
  static constexpr std::size_t kCacheCapacity = 32;

  sqlite3* db_ = nullptr;
  std::unique_ptr<bool> damaged_ = std::make_unique<bool>(false);          // stable address for the statements
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> cache_;  // most recent last
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when dropped uncommitted.
class Transaction {
 public:
  static std::expected<Transaction, Err> begin_immediate(Database& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  std::expected<void, Err> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace tessellane::state::sql
