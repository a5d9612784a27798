// The local state store: what the transfer engine must remember across
// restarts (transfers, jobs, error history, event log) and the unused
// folder-synchronisation tables.
//
// Every operation is synchronous, runs on the caller's thread, is safe to call
// from any thread, and returns its value or a CoreError of kind state. The one
// implementation is SqliteStateStore (state/sqlite_store.hpp); callers share it
// as a StateStoreHandle:
//
//   auto store = SqliteStateStore::open(dir / "state.db");
//   if (!store) return fail(store.error());
//   StateStoreHandle handle = *store;
//   auto transfers = handle->list_transfers();   // newest update first
//
// Rules every caller can rely on:
//   - save_transfer and save_transfers never move a stored completed or
//     cancelled transfer to another state (such a save succeeds and changes
//     nothing);
//   - claim_transfer_retry puts back to queued only a failed transfer or one
//     paused with the error "circuit open" (any letter case), atomically,
//     and never one held for removal (hold_finished_transfers);
//   - blank time stamps handed to the save operations become the current time;
//   - an error history keeps the newest 50 entries per transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "state/records.hpp"
#include "util/time.hpp"

namespace tessellane::state {

// A change to one stored transfer, made by update_transfer inside the
// store's write: it edits `record` (the stored row as read in that write)
// and may append events to `events`, and returns whether the edited record
// is to be saved. It runs with the store locked, so it must not call the
// store. A non-owning reference to a callable: build it in the call.
class TransferEdit {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TransferEdit> &&
           std::is_invocable_r_v<bool, F&, TransferRecord&, std::vector<TransferEvent>&>)
      TransferEdit(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, TransferRecord& r, std::vector<TransferEvent>& e) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(o))(r, e);
        }) {}
  bool operator()(TransferRecord& record, std::vector<TransferEvent>& events) const {
    return call_(obj_, record, events);
  }

 private:
  void* obj_;
  bool (*call_)(void*, TransferRecord&, std::vector<TransferEvent>&);
};

// How many deletions of transfers and jobs the store remembers, newest
// first, for changes_since.
inline constexpr std::size_t kQueueRemovalWindow = 20000;

// A row written since a revision, with the id of the row before it in its
// whole list (empty for the first row).
template <typename Record>
struct ChangedRow {
  Record record;
  std::string after;
};

// The answer of StateStore::changes_since.
struct QueueChanges {
  std::uint64_t revision = 0;  // the store's revision the changes run up to
  std::vector<ChangedRow<TransferJobRecord>> jobs;
  std::vector<ChangedRow<TransferRecord>> transfers;
  // In the order they were deleted.
  std::vector<std::string> removed_jobs;
  std::vector<std::string> removed_transfers;
};

class StateStore {
 public:
  virtual ~StateStore() = default;

  // Jobs.
  [[nodiscard]] virtual Result<void> save_transfer_job(const TransferJobRecord& job) const = 0;
  [[nodiscard]] virtual Result<std::optional<TransferJobRecord>> load_transfer_job(std::string_view id) const = 0;
  // Most recently updated first; of rows with the same update time, the
  // one first stored last first (the "list order" of changes_since).
  [[nodiscard]] virtual Result<std::vector<TransferJobRecord>> list_transfer_jobs() const = 0;
  [[nodiscard]] virtual Result<void> delete_transfer_job(std::string_view id) const = 0;

  // Transfers.
  [[nodiscard]] virtual Result<void> save_transfer(const TransferRecord& record) const = 0;
  // Saves every record as save_transfer would (same terminal-state guard,
  // same time-stamp rule) in one write transaction: all of them or none.
  // Far cheaper than one save_transfer per record (one log sync in all).
  // An empty list touches nothing.
  [[nodiscard]] virtual Result<void> save_transfers(std::span<const TransferRecord> records) const = 0;
  // Saves `records` as save_transfers does and appends `errors` as
  // record_error and `events` as record_transfer_event would (an event's
  // blank occurred_at becomes the time of the call; ids are assigned), all
  // in one write transaction and so one log sync: the way to change many
  // transfers together with their history. A failed record save rolls the
  // whole batch back and is returned; a failed error, prune or event row is
  // skipped and the rest still commits. Empty spans touch nothing.
  [[nodiscard]] virtual Result<void> save_transfers_with_history(std::span<const TransferRecord> records,
                                                                 std::span<const TransferError> errors,
                                                                 std::span<const TransferEvent> events) const = 0;
  // True when the transfer was put back to queued (error, attempts and
  // last_retry_at cleared, transferred_bytes kept).
  [[nodiscard]] virtual Result<bool> claim_transfer_retry(std::string_view id) const = 0;
  // claim_transfer_retry for each of `requeued` (by id) and, for each one
  // claimed, a save of that record as given (the requeued copy), all in one
  // write transaction: the way to requeue many transfers at once. The
  // answer says per record whether it was claimed; a failed statement rolls
  // the whole batch back and is returned. An empty span touches nothing.
  [[nodiscard]] virtual Result<std::vector<bool>> claim_transfer_retries(
      std::span<const TransferRecord> requeued) const = 0;
  [[nodiscard]] virtual Result<std::optional<TransferRecord>> load_transfer(std::string_view id) const = 0;
  // Read, change and write of one transfer as one store write: reads the
  // record, lets `edit` change a copy of it and add events, then saves the
  // copy when `edit` says so (with save_transfer's terminal-state guard and
  // time-stamp rule) and appends the events (a blank occurred_at becomes the
  // time of the call), all in one transaction. Nothing can come between the
  // read and the write, so no other change of the record is lost to it,
  // and it costs one commit where a load, a save and an event cost three.
  // The commit is synced unless it only records progress (a running or
  // paused record, started, chunk, pause and resume events), like the single
  // operations. SQLite fixes a commit's sync when its transaction begins,
  // before the edit has run: `expect` says which one to begin with, and an
  // edit that turns out otherwise (ProgressOnly, yet it completes the
  // transfer) is rolled back and run again synced, so `edit` may be called
  // twice and must only change what it is given. Returns the record as it
  // was before the edit; none when there is no such transfer, and then
  // `edit` is not called and nothing is written.
  //
  //   auto before = store->update_transfer(id, [&](TransferRecord& r, std::vector<TransferEvent>& events) {
  //     r.transferred_bytes = bytes;
  //     events.push_back({.transfer_id = r.id, .direction = r.kind,
  //                       .event_type = TransferEventType::ChunkCompleted, .bytes_delta = delta});
  //     return true;
  //   }, CommitSync::ProgressOnly);
  enum class CommitSync { Synced, ProgressOnly };
  [[nodiscard]] virtual Result<std::optional<TransferRecord>> update_transfer(
      std::string_view id, TransferEdit edit, CommitSync expect = CommitSync::Synced) const = 0;
  // In list order, as list_transfer_jobs. A row that cannot be read is skipped and
  // logged rather than hiding the whole queue.
  [[nodiscard]] virtual Result<std::vector<TransferRecord>> list_transfers() const = 0;
  // update_transfer for many transfers in one write transaction and so one
  // synced commit: for each of `ids` that is stored, in order, `edit` gets
  // the row as read in this transaction and may add events; the record is
  // saved when it says so (same guard and stamp rule). Ids that are not
  // stored are skipped. Returns how many records were saved. A failed
  // statement rolls the whole batch back and is returned. An empty span
  // touches nothing. The way to act on every transfer of a job at once.
  [[nodiscard]] virtual Result<std::uint64_t> update_transfers(std::span<const std::string> ids,
                                                               TransferEdit edit) const = 0;
  // The transfers of one job, in list order, read through the job index
  // (not the whole list); unreadable rows are skipped and logged.
  [[nodiscard]] virtual Result<std::vector<TransferRecord>> list_job_transfers(std::string_view job_id) const = 0;
  // The same rows handed to `each` one at a time as they are read, none
  // kept: for writing a large queue out without holding all of it. `each`
  // runs under the store's lock and must not call the store.
  [[nodiscard]] virtual Result<void> for_each_transfer(
      const std::function<void(const TransferRecord&)>& each) const = 0;
  // How many transfer rows there are now (readable or not).
  [[nodiscard]] virtual Result<std::uint64_t> count_transfers() const = 0;
  // Deletes the transfer's error rows, event rows and the record, and its
  // job when no other transfer names that job.
  [[nodiscard]] virtual Result<void> delete_transfer(std::string_view id) const = 0;
  // delete_transfer for every id (one that is not stored is no error), all
  // in one write transaction and so one log sync: the way to clear many
  // transfers at once. Returns how many transfers it removed. A failed
  // statement rolls the whole batch back and is returned. An empty span
  // touches nothing.
  [[nodiscard]] virtual Result<std::uint64_t> delete_transfers(std::span<const std::string> ids) const = 0;

  // The removal of finished transfers whose files go before their records
  // (clearing and retention), so that no retry can come in between:
  //
  //   auto held = store->hold_finished_transfers([](const TransferRecord&) { return true; });
  //   ... remove each held download's partial file ...
  //   auto gone = store->delete_finished_transfers(ids_of(*held));   // the ids removed
  //   store->release_transfer_holds(ids_of(*held));
  //
  // hold_finished_transfers reads the transfers as list_transfers does and,
  // in that same read, holds every one that is finished (completed, failed
  // or cancelled) and that `select` picks; it answers those records in list
  // order. claim_transfer_retry and claim_transfer_retries refuse a held
  // transfer, so it stays finished until it is deleted or released. Holds
  // are counted (two sweeps may hold the same transfer) and live in this
  // store object only: they end with the process, leaving the records as
  // they are. `select` runs under the store's lock and must not call the
  // store.
  [[nodiscard]] virtual Result<std::vector<TransferRecord>> hold_finished_transfers(
      const std::function<bool(const TransferRecord&)>& select) const = 0;
  // Ends one hold of each of `ids`; an id without a hold is no error.
  virtual void release_transfer_holds(std::span<const std::string> ids) const = 0;
  // delete_transfer for each of `ids` whose record is finished when it is
  // deleted (the state is the deletion's own condition), all in one write
  // transaction: the ids it removed, in the order given. A transfer that
  // was retried meanwhile keeps its record, history and job. A failed
  // statement rolls the whole batch back and is returned. An empty span
  // touches nothing.
  [[nodiscard]] virtual Result<std::vector<std::string>> delete_finished_transfers(
      std::span<const std::string> ids) const = 0;

  // Error history and event log.
  [[nodiscard]] virtual Result<void> record_error(const TransferError& error) const = 0;
  // Newest first, at most 50.
  [[nodiscard]] virtual Result<std::vector<TransferError>> errors_for_transfer(std::string_view id) const = 0;
  // Stamped with the time of the call.
  [[nodiscard]] virtual Result<void> record_transfer_event(std::string_view transfer_id, TransferKind direction,
                                                           TransferEventType type, std::int64_t bytes_delta,
                                                           std::optional<std::int64_t> duration_ms) const = 0;

  // The revision of the stored transfers and jobs: a counter kept in the
  // database file. Every write of a transfer or job row, and every
  // deletion of one, moves it on (one step per write transaction) and
  // stamps the rows it wrote with the new value, so a row last written
  // after revision R carries a higher one (changes_since reads them back).
  // Because the counter lives in the file and moves inside the writing
  // transaction, it is one sequence for every connection to the file,
  // every process, and every run of the program: a revision read by one
  // connection means the same state to another, and to the same file
  // opened again. It never moves on reads or on a write that changed no
  // row; "the revision is what it was" means "nothing changed". It says
  // nothing about another file, which counts on its own.
  [[nodiscard]] virtual Result<std::uint64_t> revision() const = 0;

  // What changed since revision `since` (a revision of this file read
  // earlier), read in one transaction: the jobs and transfers written
  // after it, each in list order (as list_transfer_jobs and
  // list_transfers give them, unreadable rows skipped) with the id of the
  // row before it in that whole list, and the ids deleted after it. None
  // when the store cannot say: `since` is ahead of the store, it is older
  // than the record of deletions reaches (kQueueRemovalWindow deletions),
  // or more than `max_removals` deletions came after it. Then the caller
  // reads the lists whole.
  [[nodiscard]] virtual Result<std::optional<QueueChanges>> changes_since(std::uint64_t since,
                                                                          std::size_t max_removals) const = 0;

  // Reports. Both bounds inclusive; newest first.
  [[nodiscard]] virtual Result<std::vector<TransferRecord>> transfers_in_range(util::UtcTime from,
                                                                               util::UtcTime to) const = 0;
  // Oldest first.
  [[nodiscard]] virtual Result<std::vector<TransferEvent>> events_for_transfer(std::string_view id) const = 0;
  // Per UTC day (ascending) the summed bytes of chunk_completed events of the last `days` days.
  [[nodiscard]] virtual Result<std::vector<DailyBandwidth>> daily_bandwidth(std::uint32_t days) const = 0;

  // Watched folders and sync state.
  [[nodiscard]] virtual Result<void> save_watch_target(const WatchTargetRecord& target) const = 0;
  [[nodiscard]] virtual Result<std::optional<WatchTargetRecord>> load_watch_target(std::string_view id) const = 0;
  // Ascending by id.
  [[nodiscard]] virtual Result<std::vector<WatchTargetRecord>> list_watch_targets() const = 0;
  [[nodiscard]] virtual Result<void> delete_watch_target(std::string_view id) const = 0;
  [[nodiscard]] virtual Result<void> upsert_sync_state(const SyncStateRecord& record) const = 0;
  // All records or none.
  [[nodiscard]] virtual Result<void> bulk_upsert_sync_state(const std::vector<SyncStateRecord>& records) const = 0;
  [[nodiscard]] virtual Result<std::vector<SyncStateRecord>> list_sync_state_for_watch(
      std::string_view watch_id) const = 0;
  [[nodiscard]] virtual Result<void> delete_sync_state(std::string_view watch_id,
                                                       std::string_view relative_path) const = 0;
  [[nodiscard]] virtual Result<void> delete_sync_state_for_watch(std::string_view watch_id) const = 0;
  [[nodiscard]] virtual Result<std::uint64_t> count_sync_state(std::string_view watch_id) const = 0;

  // Removes event rows of missing transfers and jobs that no transfer names
  // (sparing freshly written jobs, see SqliteStateStore), then checkpoints
  // the write-ahead log.
  [[nodiscard]] virtual Result<void> maintenance() const = 0;

  // Sync conflicts.
  [[nodiscard]] virtual Result<void> insert_sync_conflict(const SyncConflictRecord& conflict) const = 0;
  // Newest detected first; all folders when no watch id is given.
  [[nodiscard]] virtual Result<std::vector<SyncConflictRecord>> list_sync_conflicts(
      std::optional<std::string_view> watch_id) const = 0;
  [[nodiscard]] virtual Result<void> mark_conflict_resolved(std::string_view id) const = 0;
  [[nodiscard]] virtual Result<void> delete_sync_conflicts_for_watch(std::string_view watch_id) const = 0;
  [[nodiscard]] virtual Result<std::uint64_t> count_pending_conflicts(std::string_view watch_id) const = 0;
};

using StateStoreHandle = std::shared_ptr<StateStore>;

}  // namespace tessellane::state
