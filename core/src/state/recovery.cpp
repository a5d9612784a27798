// Start-up recovery of interrupted transfers.
#include "state/recovery.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "log.hpp"
#include "util/time.hpp"

namespace tessellane::state {

Result<std::size_t> mark_interrupted_transfers(const StateStore& store) {
  auto transfers = store.list_transfers();
  if (!transfers) return fail(transfers.error());
  // Every marked transfer, its error entry and its event go to the store in
  // one write transaction: one log sync for the whole queue, where a save
  // per record kept the window's first start waiting for seconds.
  const std::string now = util::now_rfc3339();
  std::vector<TransferRecord> marked;
  std::vector<TransferError> errors;
  std::vector<TransferEvent> events;
  for (TransferRecord& record : *transfers) {
    if (record.state != PersistedTransferState::Queued && record.state != PersistedTransferState::Running &&
        record.state != PersistedTransferState::Paused) {
      continue;
    }
    record.state = PersistedTransferState::Failed;
    record.error = std::string(kInterruptedTransferError);
    record.updated_at = now;

    TransferError entry;
    entry.transfer_id = record.id;
    entry.occurred_at = record.updated_at;
    entry.attempt = record.attempts == 0 ? 1 : record.attempts;
    entry.error_kind = std::string(kInterruptedErrorKind);
    entry.message = std::string(kInterruptedTransferError);
    errors.push_back(std::move(entry));

    TransferEvent event;
    event.transfer_id = record.id;
    event.direction = record.kind;
    event.event_type = TransferEventType::Failed;
    events.push_back(std::move(event));
    marked.push_back(std::move(record));
  }
  if (marked.empty()) return std::size_t{0};
  if (auto saved = store.save_transfers_with_history(marked, errors, events); !saved) return fail(saved.error());
  return marked.size();
}

namespace {

constexpr std::string_view kLogTarget = "tessellane_link_core::state::sqlite";

bool exists_no_follow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Moves the database and its -wal and -shm files to the first free dated
// name; returns the new name of the database.
Result<std::filesystem::path> move_aside(const std::filesystem::path& db_path) {
  const std::string stamp = util::format_rfc3339(util::now_utc());  // "YYYY-MM-DDTHH:MM:SS..."
  const std::string compact = stamp.substr(0, 4) + stamp.substr(5, 2) + stamp.substr(8, 2) + "T" + stamp.substr(11, 2) +
                              stamp.substr(14, 2) + stamp.substr(17, 2) + "Z";
  const std::string base = db_path.string() + ".damaged-" + compact;
  std::string target = base;
  for (int n = 2; exists_no_follow(target) || exists_no_follow(target + "-wal") || exists_no_follow(target + "-shm");
       ++n) {
    target = fmt::format("{}-{}", base, n);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = db_path.string() + suffix;
    if (!exists_no_follow(from)) continue;
    if (std::rename(from.c_str(), (target + suffix).c_str()) != 0) {
      return fail(CoreError::io(
          fmt::format("move damaged state database aside failed: {}", std::generic_category().message(errno))));
    }
  }
  return std::filesystem::path(target);
}

}  // namespace

Result<StartupStore> open_store_at_startup(const std::filesystem::path& db_path, const SqliteOpenOptions& options) {
  std::optional<std::filesystem::path> kept;
  for (int attempt = 0;; ++attempt) {
    bool damaged = false;
    std::shared_ptr<void> held;  // a damaged connection, open until its files are moved
    std::optional<CoreError> error;
    {
      SqliteOpenOptions opts = options;
      opts.damaged = &damaged;
      opts.damaged_connection = &held;
      auto store = SqliteStateStore::open(db_path, opts);
      if (store) {
        auto marked = mark_interrupted_transfers(**store);
        if (marked) return StartupStore{std::move(*store), *marked, std::move(kept)};
        error = marked.error();
        damaged = (*store)->damaged();
        held = std::move(*store);
      } else {
        error = store.error();
      }
    }
    if (!damaged || attempt > 0) return fail(std::move(*error));

    // Moved while the connection is still open: closing it removes the log
    // files by name, which then no longer exist.
    auto moved = move_aside(db_path);
    held.reset();
    if (!moved) return fail(moved.error());
    log::warn(kLogTarget, "state database damaged; kept a copy and started with a fresh store",
              {{"kept", moved->string()}, {"error", error->message()}});
    kept = std::move(*moved);
  }
}

}  // namespace tessellane::state
