// RAII wrapper over the SQLite C API for the state store.
#include "state/sqlite_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace tessellane::state::sql {

namespace {

// The connection's message describes its latest call, so it is used only while its extended code
// still equals rc; otherwise the generic text for rc is returned. The text is copied at once
// because SQLite may overwrite it on the next call.
std::string db_error(sqlite3* db, int rc) {
  if (db != nullptr) {
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && *msg != '\0' && sqlite3_extended_errcode(db) == rc) return msg;
  }
  return sqlite3_errstr(rc);
}

std::string_view storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
// 0xFF gives 11, SQLITE_CORRUPT.
bool is_damage(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB; }

std::expected<void, Err> check_bind(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(db_error(db, rc));
}

}  // namespace

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), db_(o.db_), damaged_(o.damaged_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    // The source is left null, so only one of the two objects finalizes the handle.
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = o.db_;
    damaged_ = o.damaged_;
  }
  return *this;
}

// Const, yet it writes through the pointer into the flag shared with the Database. The flag is
// only ever set here, so a later success does not clear it.
int Statement::noted(int rc) const {
  if (damaged_ != nullptr && is_damage(rc)) *damaged_ = true;
  return rc;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

std::expected<void, Err> Statement::bind(int pos, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer may go away before
  // step().
  return check_bind(db_, sqlite3_bind_text64(stmt_, pos, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, Err> Statement::bind(int pos, std::int64_t v) {
  return check_bind(db_, sqlite3_bind_int64(stmt_, pos, v));
}

std::expected<void, Err> Statement::bind_null(int pos) { return check_bind(db_, sqlite3_bind_null(stmt_, pos)); }

std::expected<void, Err> Statement::bind(int pos, const std::optional<std::string>& v) {
  if (!v) return bind_null(pos);
  return bind(pos, std::string_view(*v));
}

std::expected<void, Err> Statement::bind(int pos, const std::optional<std::int64_t>& v) {
  if (!v) return bind_null(pos);
  return bind(pos, *v);
}

int Statement::step() { return noted(sqlite3_step(stmt_)); }

std::expected<void, Err> Statement::run() {
  for (;;) {
    const int rc = noted(sqlite3_step(stmt_));
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(db_error(db_, rc));
  }
}

void Statement::reset() {
  // sqlite3_reset repeats the failure of the last step, which step() or run() already returned, so
  // its result is dropped. It keeps the bindings, hence the second call.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Reads the connection's latest message, so call it before anything else uses the connection.
std::string Statement::error_text() const {
  return db_ != nullptr ? std::string(sqlite3_errmsg(db_)) : std::string("no database");
}

std::string Statement::type_error(int col, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return fmt::format("column {} ({}) holds {}, expected {}", col, name != nullptr ? name : "?",
                     storage_class(sqlite3_column_type(stmt_, col)), expected);
}

std::expected<std::string, Err> Statement::text(int col) const {
  // The type is tested before the value is read because sqlite3_column_text would quietly turn an
  // integer 42 into "42".
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(type_error(col, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked after sqlite3_column_text, so the count is that of the UTF-8 form. Building the string
  // from it keeps embedded NUL bytes.
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return std::unexpected(db_error(db_, sqlite3_errcode(db_)));
  return std::string(p, static_cast<std::size_t>(n));
}

std::expected<std::optional<std::string>, Err> Statement::opt_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(col);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::int64_t, Err> Statement::int64(int col) const {
  // Without this test SQLite would convert: NULL would read as 0 and 3.7 as 3.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(type_error(col, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

std::expected<std::optional<std::int64_t>, Err> Statement::opt_int64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto v = int64(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

// ---- Database ----------------------------------------------------------------

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), damaged_(std::move(o.damaged_)), cache_(std::move(o.cache_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // The old statements go first, while their connection and the flag they point to still exist.
    // The incoming ones stay valid because moving damaged_ keeps the bool's address.
    cache_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    damaged_ = std::move(o.damaged_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

int Database::note(int rc) {
  if (damaged_ != nullptr && is_damage(rc)) *damaged_ = true;
  return rc;
}

Database::~Database() {
  cache_.clear();  // statements first, then the connection
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::expected<Database, Err> Database::open(const std::string& path, const char* vfs) {
  // c_str() would end at the NUL, and SQLite would open a file under the shortened name.
  if (path.find('\0') != std::string::npos) return std::unexpected(Err("path contains a NUL byte"));
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
  Database db;
  db.db_ = raw;  // closed by the destructor on every failure path
  if (rc != SQLITE_OK) return std::unexpected(db_error(raw, db.note(rc)));
  // With this on, a unique violation returns 2067 rather than 19, which matches the extended code
  // db_error compares with and so keeps the detailed message.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

std::expected<Statement, Err> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled; the null tail argument discards where the
  // rest begins. Scripts go through exec().
  const int rc = note(sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr));
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(db_error(db_, rc));
  }
  // SQLite reports success with no statement for text that is blank or only a comment.
  if (stmt == nullptr) return std::unexpected(Err("empty statement"));
  // The statement keeps a raw pointer to the flag, so it must not be stepped once this Database is
  // gone.
  return Statement(stmt, db_, damaged_.get());
}

std::expected<void, Err> Database::exec(const char* sql) {
  char* msg = nullptr;
  const int rc = note(sqlite3_exec(db_, sql, nullptr, nullptr, &msg));
  if (rc == SQLITE_OK) return {};
  std::string text = msg != nullptr ? std::string(msg) : std::string(sqlite3_errstr(rc));
  sqlite3_free(msg);
  return std::unexpected(std::move(text));
}

// The vector is ordered by last use: a hit on A in [A, B, C] leaves [B, C, A]. Statements sit
// behind unique_ptr, so a returned pointer survives rotation and growth, but not eviction. A
// second request for the same text returns the same statement and resets it, so one text cannot
// serve two overlapping reads.
std::expected<Statement*, Err> Database::cached(std::string_view sql) {
  auto it = std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e.first == sql; });
  if (it != cache_.end()) {
    std::rotate(it, it + 1, cache_.end());
    Statement* st = cache_.back().second.get();
    st->reset();
    return st;
  }
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  // Evicts only after prepare() succeeded, so bad SQL costs no entry. At 32 entries the front one
  // is finalized before the new one is added.
  if (cache_.size() >= kCacheCapacity) cache_.erase(cache_.begin());
  cache_.emplace_back(std::string(sql), std::make_unique<Statement>(std::move(*st)));
  return cache_.back().second.get();
}

std::expected<CachedStatement, Err> Database::reuse(std::string_view sql) {
  auto st = cached(sql);
  if (!st) return std::unexpected(st.error());
  return CachedStatement(*st);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// Asks SQLite rather than tracking a flag, since some errors, such as a full disk, can make it
// roll back by itself.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string Database::error_text() const { return sqlite3_errmsg(db_); }

// ---- Transaction -------------------------------------------------------------

namespace {
// BEGIN, COMMIT and ROLLBACK run around every write: kept prepared.
std::expected<void, Err> run_cached(Database& db, std::string_view sql) {
  auto st = db.reuse(sql);
  if (!st) return std::unexpected(st.error());
  return st->run();
}
}  // namespace

// IMMEDIATE takes the write lock here, so contention shows up now and not at the first write. The
// Transaction keeps a pointer to db, which must outlive it and stay in place.
std::expected<Transaction, Err> Transaction::begin_immediate(Database& db) {
  if (auto r = run_cached(db, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(db);
}

std::expected<void, Err> Transaction::commit() {
  // Given up first, so the destructor does nothing afterwards whatever the outcome. Call commit()
  // at most once, as db_ is null from here on.
  Database* db = std::exchange(db_, nullptr);
  if (auto r = run_cached(*db, "COMMIT"); !r) {
    // A COMMIT refused as busy leaves the transaction open, and the next BEGIN would then fail.
    // The caller still gets the COMMIT error; a failure of the rollback is dropped.
    if (db->in_transaction()) (void)run_cached(*db, "ROLLBACK");
    return r;
  }
  return {};
}

Transaction::~Transaction() {
  // db_ is null after commit() or a move. The second test avoids a ROLLBACK when SQLite has
  // already ended the transaction.
  if (db_ != nullptr && db_->in_transaction()) (void)run_cached(*db_, "ROLLBACK");
}

}  // namespace tessellane::state::sql
