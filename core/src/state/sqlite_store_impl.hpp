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
#include <unordered_map>

#include "state/sqlite_db.hpp"
#include "state/sqlite_store.hpp"

namespace tessellane::state {

struct SqliteStateStore::Conn {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  sql::Database db;
  // Finished transfers held for removal, with how many holds each has
  // (guarded by mutex): the retry claims refuse them.
  std::unordered_map<std::string, std::uint32_t> held;
};

namespace detail {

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
// the binding of one record to it (`updated_at` is the stamped time,
// `revision` the StampedWrite's, for its changed_rev).
const std::string& transfer_upsert_sql();
std::expected<void, sql::Err> bind_transfer(sql::Statement& st, const TransferRecord& r, std::string_view updated_at,
                                            std::int64_t revision);
// The save of an edit of the stored `before`: an update of the columns
// that differ (and the update time and changed_rev), with the same guard.
std::expected<void, sql::Err> save_transfer_changes(sql::Database& db, const TransferRecord& before,
                                                    const TransferRecord& edited, std::string_view updated_at,
                                                    std::int64_t revision);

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

// ---- The revision (sqlite_changes.cpp) -------------------------------------------
//
// The store's revision is the `value` of the one row of queue_revision.
// A write of transfers or jobs runs as a StampedWrite: its transaction
// first moves the counter on by one, every transfer or job row it writes
// carries that value in its changed_rev column, and every row it deletes
// is recorded in queue_removals at that value. The counter commits with
// the rows or not at all, and BEGIN IMMEDIATE orders the writers of every
// connection, so the revisions of one file form one sequence whoever
// wrote them. queue_removals keeps the newest kQueueRemovalWindow
// deletions; queue_revision.removals_from is the revision below which the
// record may miss some (raised as old ones are pruned; the migration that
// brought the column in sets it, since nothing was recorded before).

// A write transaction of transfers or jobs (see above).
class StampedWrite {
 public:
  [[nodiscard]] static std::expected<StampedWrite, sql::Err> begin(sql::Database& db);
  StampedWrite(StampedWrite&&) = default;
  StampedWrite& operator=(StampedWrite&&) = delete;

  // The revision this write stamps its rows with.
  std::int64_t revision() const { return revision_; }
  // Runs `st`, a DELETE of transfers (`job` false) or jobs ending in
  // "RETURNING id", and records each id it returns as removed. Returns how
  // many rows it deleted.
  [[nodiscard]] std::expected<std::uint64_t, sql::Err> delete_recorded(sql::Statement& st, bool job);
  // Commits when a row was written; otherwise rolls back, counter and
  // all, so a write that changed nothing leaves the revision as it was.
  [[nodiscard]] std::expected<void, sql::Err> commit();

 private:
  StampedWrite(sql::Transaction tx, sql::Database& db, std::int64_t revision);

  sql::Transaction tx_;
  sql::Database* db_;
  std::int64_t revision_;
  std::int64_t changes_at_begin_;
  bool removed_ = false;
};

// The revision counter as stored (read inside the caller's transaction, if any).
[[nodiscard]] std::expected<std::int64_t, sql::Err> stored_revision(sql::Database& db);

// The jobs columns in read order; a rowid selected after them is column
// kJobColumnCount.
inline constexpr const char* kJobSelectList =
    "id, kind, room_id, label, destination_path, folder_path, created_at, updated_at";
inline constexpr int kJobColumnCount = 8;
// Decodes a row selected with kJobSelectList; on a decode failure
// `failed_column` (when given) names the column, and is empty for a kind
// that does not parse.
std::expected<TransferJobRecord, std::string> decode_job_row(const sql::Statement& st, std::string* failed_column);

// The list order of both lists, newest update first and, of equal update
// times, the row stored last first: exactly the order of an index scan of
// idx_*_updated_at backwards, so the lists need no sort.
inline constexpr const char* kListOrder = "ORDER BY updated_at DESC, rowid DESC";

}  // namespace detail
}  // namespace tessellane::state
