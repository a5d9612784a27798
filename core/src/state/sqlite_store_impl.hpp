// Internals shared by the SqliteStateStore source files: the guarded
// connection, the locking helper and the transfer-row decoder.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "state/sqlite_db.hpp"
#include "state/sqlite_store.hpp"

namespace tessellane::state {

struct SqliteStateStore::Conn {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  sql::Database db;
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

// The 19 transfer columns in read order, for "SELECT <cols> FROM transfers".
inline constexpr std::string_view kTransferColumns =
    "id, kind, job_id, remote_id, room_id, file_name, local_path, total_bytes, transferred_bytes, state, error, "
    "updated_at, attempts, last_retry_at, transfer_strategy, storage_backend, media_id, source_modified_ns, "
    "folder_path";

// Why a transfer row could not be read.
struct RowError {
  enum class Kind { Decode, Parse } kind;
  std::string column;  // the column that failed to decode (Decode only)
  std::string detail;  // SQLite's/the decoder's text, or the parse message
};

// Decodes a row selected with kTransferColumns, then parses kind and state
// ("invalid transfer kind: {}", "invalid transfer state: {}").
std::expected<TransferRecord, RowError> decode_transfer_row(const sql::Statement& st);

// Maps a RowError to a CoreError: parse failures carry their own text,
// decode failures `decode_text(column, detail)`.
template <typename F>
CoreError row_error_to_core(const RowError& e, F&& decode_text) {
  if (e.kind == RowError::Kind::Parse) return CoreError::state(e.detail);
  return CoreError::state(decode_text(e.column, e.detail));
}

}  // namespace detail
}  // namespace tessellane::state
