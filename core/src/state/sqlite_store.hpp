// SqliteStateStore: the StateStore on one SQLite database file.
//
// One connection behind one mutex; every operation holds the mutex for its
// whole run, so operations of the process never interleave. The file is in
// write-ahead-log mode with synchronous=FULL (see open()) except for the
// progress writes of a running transfer, which commit unsynced (they
// survive a killed process; see unsynced_commit), a 5000 ms busy
// timeout for other processes' locks, statements kept prepared between
// calls, and a schema that every opening brings
// up to date (idempotent script plus column migrations), so an old database
// is upgraded in place and a new one created.
//
// Every write of transfers or jobs is one transaction that moves the
// file's revision counter on and stamps the rows it writes with it, and
// records the rows it deletes (sqlite_store_impl.hpp, StampedWrite), so
// changes_since reads what changed after a revision through indexes alone.
//
//   auto opened = SqliteStateStore::open(state_dir / "state.db");
//   if (!opened) return fail(opened.error());   // Io or State
//   StateStoreHandle store = std::move(*opened);
//
// At start-up, open_store_at_startup (state/recovery.hpp) opens it, runs the
// recovery of interrupted transfers and sets a damaged file aside.
//
// An exception escaping an operation while the mutex is held (it should not
// happen; it means memory ran out or a bug) poisons the store: from then on
// every operation fails with "state sqlite mutex poisoned" ("sqlite lock
// poisoned" for maintenance) until the process restarts, because the
// connection may be left mid-transaction.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "state/store.hpp"

namespace tessellane::state {

// Jobs that no transfer names are removed by maintenance only once their
// last update is this old: a batch's job is saved before its first
// transfer, and a sweep falling in between must not delete it.
inline constexpr std::chrono::seconds kOrphanJobGracePeriod{std::chrono::hours(1)};

struct SqliteOpenOptions {
  // The SQLite VFS to open the file with, by name; the default one when
  // null (tests put shims in between).
  const char* vfs = nullptr;
  // When given, set to whether a failed opening met a damaged file
  // (SQLITE_CORRUPT or SQLITE_NOTADB).
  bool* damaged = nullptr;
  // When given and the file is damaged, the failed connection is handed
  // over here instead of being closed: SQLite removes the -wal and -shm
  // files when it closes, so a caller that keeps a copy moves them first.
  std::shared_ptr<void>* damaged_connection = nullptr;
};

class SqliteStateStore final : public StateStore {
 public:
  using OpenOptions = SqliteOpenOptions;

  // Creates the missing folders of the path with mode 0700 (Io "create
  // state dir failed: {}"), opens or creates the database ("sqlite open
  // failed: {}") and migrates it ("sqlite migrate failed: {}", "alter table
  // failed: {}", ...). The database and its -wal and -shm files are kept at
  // mode 0600: they hold local paths, file names and room ids.
  [[nodiscard]] static Result<std::shared_ptr<SqliteStateStore>> open(const std::filesystem::path& path,
                                                                      const OpenOptions& options = {});

  // True once an operation has met SQLITE_CORRUPT or SQLITE_NOTADB: the
  // file is damaged (see open_store_at_startup in state/recovery.hpp).
  bool damaged() const;

  Result<void> save_transfer_job(const TransferJobRecord& job) const override;
  Result<std::optional<TransferJobRecord>> load_transfer_job(std::string_view id) const override;
  Result<std::vector<TransferJobRecord>> list_transfer_jobs() const override;
  Result<void> delete_transfer_job(std::string_view id) const override;
  Result<void> save_transfer(const TransferRecord& record) const override;
  Result<void> save_transfers(std::span<const TransferRecord> records) const override;
  Result<void> save_transfers_with_history(std::span<const TransferRecord> records,
                                           std::span<const TransferError> errors,
                                           std::span<const TransferEvent> events) const override;
  Result<bool> claim_transfer_retry(std::string_view id) const override;
  Result<std::vector<bool>> claim_transfer_retries(std::span<const TransferRecord> requeued) const override;
  Result<std::optional<TransferRecord>> load_transfer(std::string_view id) const override;
  Result<std::optional<TransferRecord>> update_transfer(std::string_view id, TransferEdit edit,
                                                        CommitSync expect = CommitSync::Synced) const override;
  Result<std::vector<TransferRecord>> list_transfers() const override;
  Result<std::uint64_t> update_transfers(std::span<const std::string> ids, TransferEdit edit) const override;
  Result<std::vector<TransferRecord>> list_job_transfers(std::string_view job_id) const override;
  Result<void> for_each_transfer(const std::function<void(const TransferRecord&)>& each) const override;
  Result<std::uint64_t> count_transfers() const override;
  Result<void> delete_transfer(std::string_view id) const override;
  Result<std::uint64_t> delete_transfers(std::span<const std::string> ids) const override;
  Result<std::vector<TransferRecord>> hold_finished_transfers(
      const std::function<bool(const TransferRecord&)>& select) const override;
  void release_transfer_holds(std::span<const std::string> ids) const override;
  Result<std::vector<std::string>> delete_finished_transfers(std::span<const std::string> ids) const override;
  Result<std::uint64_t> revision() const override;
  Result<std::optional<QueueChanges>> changes_since(std::uint64_t since, std::size_t max_removals) const override;
  Result<void> record_error(const TransferError& error) const override;
  Result<std::vector<TransferError>> errors_for_transfer(std::string_view id) const override;
  Result<void> record_transfer_event(std::string_view transfer_id, TransferKind direction, TransferEventType type,
                                     std::int64_t bytes_delta, std::optional<std::int64_t> duration_ms) const override;
  Result<std::vector<TransferRecord>> transfers_in_range(util::UtcTime from, util::UtcTime to) const override;
  Result<std::vector<TransferEvent>> events_for_transfer(std::string_view id) const override;
  Result<std::vector<DailyBandwidth>> daily_bandwidth(std::uint32_t days) const override;
  Result<void> save_watch_target(const WatchTargetRecord& target) const override;
  Result<std::optional<WatchTargetRecord>> load_watch_target(std::string_view id) const override;
  Result<std::vector<WatchTargetRecord>> list_watch_targets() const override;
  Result<void> delete_watch_target(std::string_view id) const override;
  Result<void> upsert_sync_state(const SyncStateRecord& record) const override;
  Result<void> bulk_upsert_sync_state(const std::vector<SyncStateRecord>& records) const override;
  Result<std::vector<SyncStateRecord>> list_sync_state_for_watch(std::string_view watch_id) const override;
  Result<void> delete_sync_state(std::string_view watch_id, std::string_view relative_path) const override;
  Result<void> delete_sync_state_for_watch(std::string_view watch_id) const override;
  Result<std::uint64_t> count_sync_state(std::string_view watch_id) const override;
  Result<void> maintenance() const override;
  Result<void> insert_sync_conflict(const SyncConflictRecord& conflict) const override;
  Result<std::vector<SyncConflictRecord>> list_sync_conflicts(std::optional<std::string_view> watch_id) const override;
  Result<void> mark_conflict_resolved(std::string_view id) const override;
  Result<void> delete_sync_conflicts_for_watch(std::string_view watch_id) const override;
  Result<std::uint64_t> count_pending_conflicts(std::string_view watch_id) const override;

  struct Conn;  // the connection and its mutex (sqlite_store_impl.hpp)

 private:
  explicit SqliteStateStore(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  friend struct SqliteStateStoreTestPeer;

  std::shared_ptr<Conn> conn_;
};

}  // namespace tessellane::state
