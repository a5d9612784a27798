// Start-up recovery of transfers that an earlier run left unfinished.
//
// Whatever was queued, running or paused when the previous process ended
// (closed, killed or crashed) has no task any more. At start-up, before any
// transfer task runs, each such transfer is turned into a failed one with
// the interruption marker, so it shows as retryable and the session restore
// can requeue it. Its transferred bytes stay, so a retry can resume.
//
//   auto opened = open_store_at_startup(state_dir / "state.db");   // open + recovery
//   if (!opened) return fail(opened.error());
// or, on a store opened otherwise:
//   auto marked = mark_interrupted_transfers(*store);
//   if (!marked) return fail(marked.error());   // start-up ends
//   if (*marked > 0) log::warn(kTarget, "marked interrupted transfers as retryable after restart",
//                              {{"interrupted", *marked}});
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "state/sqlite_store.hpp"
#include "state/store.hpp"

namespace tessellane::state {

// The error text of a transfer marked at start-up; the session restore finds
// these transfers by state failed plus exactly this text.
inline constexpr std::string_view kInterruptedTransferError =
    "The app closed before this transfer finished. Retry to resume it.";
// The error kind of the history entry recorded for each marked transfer.
inline constexpr std::string_view kInterruptedErrorKind = "interrupted";

// Marks every queued, running or paused transfer failed with the marker
// (one update time for all), records an "interrupted" error entry (attempt =
// the record's attempts, or 1 when 0) and a "failed" event for each, all in
// one write transaction (save_transfers_with_history), and returns how many
// it marked. A failure to list or to save ends it with that error and marks
// nothing; error entries or events that cannot be written are skipped. Logs
// nothing: the caller reports the count.
[[nodiscard]] Result<std::size_t> mark_interrupted_transfers(const StateStore& store);

// The store as start-up gets it.
struct StartupStore {
  std::shared_ptr<SqliteStateStore> store;
  std::size_t interrupted = 0;                        // transfers marked by mark_interrupted_transfers
  std::optional<std::filesystem::path> damaged_copy;  // where a damaged database was moved, if one was
};

// Opens the store at `db_path` (SqliteStateStore::open) and runs
// mark_interrupted_transfers on it. A damaged database must not stop every
// start: when the opening, the migration or the recovery meets
// SQLITE_CORRUPT or SQLITE_NOTADB, the file and its -wal and -shm files are
// moved aside as "<name>.damaged-YYYYMMDDTHHMMSSZ" (plus "-wal"/"-shm", so
// the copy still opens as a whole; "-2", "-3", ... when taken), a WARN
// "state database damaged; kept a copy and started with a fresh store"
// names the copy ("kept") and the error, and both steps run again on a new
// file. Other failures are returned as they are; Io "move damaged state
// database aside failed: {}" when the move fails.
[[nodiscard]] Result<StartupStore> open_store_at_startup(const std::filesystem::path& db_path,
                                                         const SqliteOpenOptions& options = {});

}  // namespace tessellane::state
