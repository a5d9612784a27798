// Internals shared by the SqliteStateStore source files: the guarded
// connection, the locking helper, the transfer columns and the row walk.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/sqlite_db.hpp"
#include "state/sqlite_store.hpp"

namespace tessellane::state {

struct SqliteStateStore::Conn {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  sql::Database db;
  // The store's revision (see StateStore::revision), guarded by mutex:
  // moved on by every operation whose statements changed a row (SQLite's
  // count of changed rows on this connection tells), and by a commit of
  // another connection (the file's data_version tells).
  std::uint64_t revision = 0;
  std::int64_t changes_seen = 0;
  std::optional<std::int64_t> data_version_seen;
};

namespace detail {

// A revision no store of the process has given yet.
std::uint64_t next_revision();

// Moves the connection's revision on when rows changed since it was last
// looked at. Called with the mutex held.
inline void note_changes(SqliteStateStore::Conn& conn) {
  const std::int64_t changes = sqlite3_total_changes64(conn.db.handle());
  if (changes == conn.changes_seen) return;
  conn.changes_seen = changes;
  conn.revision = next_revision();
}

inline constexpr std::string_view kLogTarget = "tessellane_link_core::state::sqlite";
inline constexpr std::string_view kPoisonedText = "state sqlite mutex poisoned";
inline constexpr std::string_view kMaintenancePoisonedText = "sqlite lock poisoned";

inline CoreError state_error(std::string_view what, std::string_view detail) {
  return CoreError::state(fmt::format("{}: {}", what, detail));
}

// Runs `body(db)` with the connection's mutex held for its whole run. An
// exception that escapes the body poisons the store (the connection may be
// left mid-statement or mid-transaction) and is reported as a state error.
template <typename F>
auto locked(SqliteStateStore::Conn& conn, std::string_view poisoned_text, F&& body) -> decltype(body(conn.db)) {
  std::lock_guard<std::mutex> guard(conn.mutex);
  if (conn.poisoned) return fail(CoreError::state(std::string(poisoned_text)));
  // Whatever the body changed moves the revision on before the lock goes,
  // whether it then succeeded or not.
  struct Changes {
    SqliteStateStore::Conn& conn;
    ~Changes() { note_changes(conn); }
  } changes{conn};
  try {
    return body(conn.db);
  } catch (const std::exception& e) {
    conn.poisoned = true;
    return fail(CoreError::state(fmt::format("state store operation aborted: {}", e.what())));
  } catch (...) {
    conn.poisoned = true;
    return fail(CoreError::state("state store operation aborted"));
  }
}

// The current UTC time in the store's form.
std::string now_text();

// Empty or only Unicode white space.
bool is_blank(std::string_view s);

// The caller's time stamp, or the current time when it is empty or only
// white space (Unicode white space included).
std::string stamp_or_now(const std::string& stamp);

// Why a transfer row could not be read.
struct RowError {
  enum class Kind { Decode, Parse } kind;
  std::string column;  // the column that failed to decode (Decode only)
  std::string detail;  // SQLite's/the decoder's text, or the parse message
};

// The transfers columns in read order ("id, kind, job_id, ..."), for
// "SELECT <list> FROM transfers"; a rowid selected after them is column
// kTransferColumnCount. Built from the one column table of the transfers
// (sqlite_store.cpp), like the upsert and the row decoder.
const std::string& transfer_select_list();
inline constexpr int kTransferColumnCount = 19;

// The insert-or-update of one transfer with the terminal-state guard, and
// the binding of one record to it (`updated_at` is the stamped time).
const std::string& transfer_upsert_sql();
std::expected<void, sql::Err> bind_transfer(sql::Statement& st, const TransferRecord& r, std::string_view updated_at);
// The save of an edit of the stored `before`: an update of the columns
// that differ (and the update time), with the same guard.
std::expected<void, sql::Err> save_transfer_changes(sql::Database& db, const TransferRecord& before,
                                                    const TransferRecord& edited, std::string_view updated_at);

// Decodes a row selected with transfer_select_list(). Every column is
// decoded before kind and state are parsed, so a decode failure wins over
// "invalid transfer kind: {}" / "invalid transfer state: {}".
std::expected<TransferRecord, RowError> decode_transfer_row(const sql::Statement& st);

// Steps `st` through all its rows and calls `on_row()` (returning
// Result<void>) for each; a failure of on_row ends the walk with it. A step
// that fails gives "<query_failure>: {}" on the first row (the query could
// not start) and "<iterate_failure>: {}" further on.
template <typename F>
Result<void> for_each_row(sql::Statement& st, std::string_view query_failure, std::string_view iterate_failure,
                          F&& on_row) {
  for (bool first = true;; first = false) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return fail(state_error(first ? query_failure : iterate_failure, st.error_text()));
    if (Result<void> r = on_row(); !r) return r;
  }
}

// Maps a RowError to a CoreError: parse failures carry their own text,
// decode failures `decode_text(column, detail)`.
template <typename F>
CoreError row_error_to_core(const RowError& e, F&& decode_text) {
  if (e.kind == RowError::Kind::Parse) return CoreError::state(e.detail);
  return CoreError::state(decode_text(e.column, e.detail));
}

}  // namespace detail
}  // namespace tessellane::state
