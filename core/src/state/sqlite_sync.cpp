// SqliteStateStore: watched folders, per-file sync state and sync conflicts.
#include <sqlite3.h>

#include "state/sqlite_store_impl.hpp"

namespace tessellane::state {

using detail::locked;
using detail::state_error;

namespace {

// decode_watch_row reads these columns by position, counting from 0: id is 0, enabled is 11,
// remote_prefix is 13. A column put in the middle shifts every index after it, so a new one
// belongs at the end unless the decoder is renumbered too.
constexpr std::string_view kWatchColumns =
    "id, room_id, local_path, direction, ignore_patterns, conflict_strategy, propagate_deletes, max_parallelism, "
    "bandwidth_limit_bps, rescan_interval_secs, stability_ms, enabled, last_run_at, remote_prefix";

// The positions are used as indexes 0 to 7 by the row reader in list_sync_state_for_watch, so the
// order here and there must change together.
constexpr std::string_view kSyncStateColumns =
    "watch_id, relative_path, mtime_millis, size, sha256, server_media_id, last_seen_at, status";

// The order matches indexes 0 to 6 in decode_conflict_row.
constexpr std::string_view kConflictColumns =
    "id, watch_id, relative_path, original_path, renamed_path, detected_at, resolved_at";

// Shared by the single and the bulk save, so both treat a known file alike: the pair of watch_id
// and relative_path is the key, and a second save of that pair overwrites the other six columns in
// place. The conflict clause needs a unique index or primary key on exactly that pair; without one
// SQLite refuses to prepare the statement.
constexpr const char* kUpsertSyncState =
    "INSERT INTO sync_state (watch_id, relative_path, mtime_millis, size, sha256, server_media_id, last_seen_at, "
    "status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(watch_id, relative_path) DO UPDATE SET mtime_millis = excluded.mtime_millis, "
    "size = excluded.size, sha256 = excluded.sha256, server_media_id = excluded.server_media_id, "
    "last_seen_at = excluded.last_seen_at, status = excluded.status";

// The arguments go to ?1 to ?8 of kUpsertSyncState in this order. Several neighbours have the same
// type, so swapping two of them would still compile and store values in the wrong columns.
std::expected<void, sql::Err> bind_sync_state(sql::Statement& st, const SyncStateRecord& r) {
  return st.bind_all(r.watch_id, r.relative_path, r.mtime_millis, r.size, r.sha256, r.server_media_id, r.last_seen_at,
                     r.status);
}

// Decodes a watch_targets row, applying the read-back lower bounds; the
// columns are read in the order that decides which failure is reported.
Result<WatchTargetRecord> decode_watch_row(const sql::Statement& st) {
  // Builds the error for one column, for example "watch bandwidth decode: ..." for index 8. Some
  // labels are shorter than the column names, so search for the label when tracing a message.
  auto bad = [](const char* what, const std::string& d) {
    return fail(CoreError::state(fmt::format("watch {} decode: {}", what, d)));
  };
  WatchTargetRecord w;
  // The number columns come before the text ones. A row in which both enabled (11) and id (0) fail
  // to decode is therefore reported as "watch enabled decode", not as an id failure.
  auto propagate = st.int64(6);
  if (!propagate) return bad("propagate_deletes", propagate.error());
  auto parallelism = st.int64(7);
  if (!parallelism) return bad("max_parallelism", parallelism.error());
  // The limit may be absent, so it is read as an optional; the other number columns of this row
  // must hold a value.
  auto bandwidth = st.opt_int64(8);
  if (!bandwidth) return bad("bandwidth", bandwidth.error());
  auto rescan = st.int64(9);
  if (!rescan) return bad("rescan", rescan.error());
  auto stability = st.int64(10);
  if (!stability) return bad("stability", stability.error());
  auto enabled = st.int64(11);
  if (!enabled) return bad("enabled", enabled.error());
  auto id = st.text(0);
  if (!id) return bad("id", id.error());
  auto room = st.text(1);
  if (!room) return bad("room_id", room.error());
  auto local = st.text(2);
  if (!local) return bad("local_path", local.error());
  auto direction = st.text(3);
  if (!direction) return bad("direction", direction.error());
  auto ignore = st.text(4);
  if (!ignore) return bad("ignore_patterns", ignore.error());
  auto conflict = st.text(5);
  if (!conflict) return bad("conflict_strategy", conflict.error());
  auto last_run = st.opt_text(12);
  if (!last_run) return bad("last_run_at", last_run.error());
  auto prefix = st.opt_text(13);
  if (!prefix) return bad("remote_prefix", prefix.error());

  // The record is filled only after every column has decoded, so a failure never hands out a
  // half-filled one.
  w.id = std::move(*id);
  w.room_id = std::move(*room);
  w.local_path = std::move(*local);
  w.direction = std::move(*direction);
  w.ignore_patterns = std::move(*ignore);
  w.conflict_strategy = std::move(*conflict);
  // Any value other than 0 counts as true; save_watch_target itself writes just 1 or 0.
  w.propagate_deletes = *propagate != 0;
  // The bound is tested on the signed value, before the cast: a stored -1 cast straight to
  // unsigned would become a huge number, whereas here both -1 and 0 read as 1.
  w.max_parallelism = *parallelism < 1 ? 1 : static_cast<std::uint64_t>(*parallelism);
  // Three cases stay distinct: a null column leaves the field untouched, a negative value such as
  // -5 reads as 0, and anything else is taken as it is.
  if (*bandwidth) w.bandwidth_limit_bps = **bandwidth < 0 ? 0 : static_cast<std::uint64_t>(**bandwidth);
  // The floor applies to the value handed out, not to the row: a stored 3 reads as 10 while the
  // table still says 3. The next line does the same with a floor of 100, so 50 reads as 100.
  w.rescan_interval_secs = *rescan < 10 ? 10 : static_cast<std::uint64_t>(*rescan);
  w.stability_ms = *stability < 100 ? 100 : static_cast<std::uint64_t>(*stability);
  w.enabled = *enabled != 0;
  w.last_run_at = std::move(*last_run);
  w.remote_prefix = std::move(*prefix);
  return w;
}

// Reads the columns from left to right, so the leftmost bad one is reported. Only resolved_at is
// read as an optional, since a conflict without it is still pending.
Result<SyncConflictRecord> decode_conflict_row(const sql::Statement& st) {
  auto bad = [](const char* what, const std::string& d) {
    return fail(CoreError::state(fmt::format("conflict {} decode: {}", what, d)));
  };
  auto id = st.text(0);
  if (!id) return bad("id", id.error());
  auto watch = st.text(1);
  if (!watch) return bad("watch_id", watch.error());
  auto relative = st.text(2);
  if (!relative) return bad("relative", relative.error());
  auto original = st.text(3);
  if (!original) return bad("original", original.error());
  auto renamed = st.text(4);
  if (!renamed) return bad("renamed", renamed.error());
  auto detected = st.text(5);
  if (!detected) return bad("detected", detected.error());
  auto resolved = st.opt_text(6);
  if (!resolved) return bad("resolved", resolved.error());
  return SyncConflictRecord{std::move(*id),      std::move(*watch),    std::move(*relative), std::move(*original),
                            std::move(*renamed), std::move(*detected), std::move(*resolved)};
}

// One statement with text parameters and no result rows.
Result<void> run_simple(sql::Database& db, const char* sql, std::string_view failure,
                        std::initializer_list<std::string_view> params) {
  // Prepare, bind and run failures all carry the same `failure` text, so only the detail after the
  // colon tells them apart.
  auto st = db.prepare(sql);
  if (!st) return fail(state_error(failure, st.error()));
  // SQLite numbers parameters from 1, so the first entry of `params` becomes ?1 and the second ?2,
  // wherever they stand in the SQL text.
  int pos = 1;
  for (auto p : params) {
    if (auto b = st->bind(pos++, p); !b) return fail(state_error(failure, b.error()));
  }
  // A statement that matches no row also succeeds, so deleting or updating an unknown id is not an
  // error for the callers.
  if (auto r = st->run(); !r) return fail(state_error(failure, r.error()));
  return {};
}

// SELECT COUNT(*) with text parameters, negative counts read as 0.
Result<std::uint64_t> run_count(sql::Database& db, const char* sql, std::string_view failure,
                                std::initializer_list<std::string_view> params) {
  auto st = db.prepare(sql);
  if (!st) return fail(state_error(failure, st.error()));
  int pos = 1;
  for (auto p : params) {
    if (auto b = st->bind(pos++, p); !b) return fail(state_error(failure, b.error()));
  }
  // A COUNT(*) without GROUP BY gives exactly one row even when nothing matches, so any other step
  // result, SQLITE_DONE included, is treated as a failure.
  if (st->step() != SQLITE_ROW) return fail(state_error(failure, st->error_text()));
  auto n = st->int64(0);
  if (!n) return fail(state_error(failure, n.error()));
  return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
}

}  // namespace

// ---- Watched folders -------------------------------------------------------------

Result<void> SqliteStateStore::save_watch_target(const WatchTargetRecord& w) const {
  // Saving a known id replaces all of its other columns, last_run_at included, so the caller must
  // pass a complete record and not just the fields it changed. Watch rows are neither transfers
  // nor jobs, so this write does not go through StampedWrite.
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    auto st = db.prepare(
        "INSERT INTO watch_targets (id, room_id, local_path, direction, ignore_patterns, conflict_strategy, "
        "propagate_deletes, max_parallelism, bandwidth_limit_bps, rescan_interval_secs, stability_ms, enabled, "
        "last_run_at, remote_prefix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT(id) DO UPDATE SET room_id = excluded.room_id, local_path = excluded.local_path, "
        "direction = excluded.direction, ignore_patterns = excluded.ignore_patterns, "
        "conflict_strategy = excluded.conflict_strategy, propagate_deletes = excluded.propagate_deletes, "
        "max_parallelism = excluded.max_parallelism, bandwidth_limit_bps = excluded.bandwidth_limit_bps, "
        "rescan_interval_secs = excluded.rescan_interval_secs, stability_ms = excluded.stability_ms, "
        "enabled = excluded.enabled, last_run_at = excluded.last_run_at, remote_prefix = excluded.remote_prefix");
    if (!st) return fail(state_error("save watch target failed", st.error()));
    // An empty limit stays empty through the conversion, which keeps "no value" apart from a
    // stored 0.
    std::optional<std::int64_t> bandwidth;
    if (w.bandwidth_limit_bps) bandwidth = static_cast<std::int64_t>(*w.bandwidth_limit_bps);
    // The order follows ?1 to ?14 above. Values are stored without applying the lower bounds of
    // decode_watch_row, so a rescan interval saved as 3 comes back as 10.
    auto b =
        st->run_with(w.id, w.room_id, w.local_path, w.direction, w.ignore_patterns, w.conflict_strategy,
                     std::int64_t{w.propagate_deletes ? 1 : 0}, static_cast<std::int64_t>(w.max_parallelism), bandwidth,
                     static_cast<std::int64_t>(w.rescan_interval_secs), static_cast<std::int64_t>(w.stability_ms),
                     std::int64_t{w.enabled ? 1 : 0}, w.last_run_at, w.remote_prefix);
    if (!b) return fail(state_error("save watch target failed", b.error()));
    return {};
  });
}

// An unknown id is a success with an empty optional; an error means that the query or the decoding
// failed. One step is enough, because the upsert's conflict clause on id requires ids to be
// unique.
Result<std::optional<WatchTargetRecord>> SqliteStateStore::load_watch_target(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::optional<WatchTargetRecord>> {
    auto st = db.prepare(fmt::format("SELECT {} FROM watch_targets WHERE id = ?1", kWatchColumns));
    if (!st) return fail(state_error("prepare load watch target failed", st.error()));
    if (auto b = st->bind(1, id); !b) return fail(state_error("query load watch target failed", b.error()));
    const int rc = st->step();
    if (rc == SQLITE_DONE) return std::optional<WatchTargetRecord>();
    if (rc != SQLITE_ROW) return fail(state_error("query load watch target failed", st->error_text()));
    auto w = decode_watch_row(*st);
    if (!w) return fail(w.error());
    return std::optional<WatchTargetRecord>(std::move(*w));
  });
}

Result<std::vector<WatchTargetRecord>> SqliteStateStore::list_watch_targets() const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<WatchTargetRecord>> {
    auto st = db.prepare(fmt::format("SELECT {} FROM watch_targets ORDER BY id ASC", kWatchColumns));
    if (!st) return fail(state_error("prepare list watch targets failed", st.error()));
    std::vector<WatchTargetRecord> out;
    // A single row that does not decode ends the walk and fails the whole list; the records
    // gathered before it are dropped rather than returned as a partial result.
    auto on_row = [&]() -> Result<void> {
      auto w = decode_watch_row(*st);
      if (!w) return fail(w.error());
      out.push_back(std::move(*w));
      return {};
    };
    auto walked =
        detail::for_each_row(*st, "query list watch targets failed", "iterate list watch targets failed", on_row);
    if (!walked) return fail(walked.error());
    return out;
  });
}

// The statement names only watch_targets. The sync state and the conflicts of a watch have their
// own deletes by watch_id further down.
Result<void> SqliteStateStore::delete_watch_target(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) {
    return run_simple(db, "DELETE FROM watch_targets WHERE id = ?1", "delete watch target failed", {id});
  });
}

// ---- Sync state ------------------------------------------------------------------

Result<void> SqliteStateStore::upsert_sync_state(const SyncStateRecord& r) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    auto st = db.prepare(kUpsertSyncState);
    if (!st) return fail(state_error("upsert sync_state failed", st.error()));
    // `b` carries the first failure: the statement runs only if the binding succeeded, and either
    // error ends up in the same message.
    auto b = bind_sync_state(*st, r);
    if (b) b = st->run();
    if (!b) return fail(state_error("upsert sync_state failed", b.error()));
    return {};
  });
}

Result<void> SqliteStateStore::bulk_upsert_sync_state(const std::vector<SyncStateRecord>& records) const {
  // Nothing to write, so neither the mutex nor a transaction is taken.
  if (records.empty()) return {};
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    // All records or none.
    auto tx = sql::Transaction::begin_immediate(db);
    // BEGIN IMMEDIATE asks for SQLite's write lock at once, so a wait for another process happens
    // here, before any record is written.
    if (!tx) return fail(state_error("bulk upsert tx begin failed", tx.error()));
    // The cached statement outlives this call, unlike a prepared local one. It is reset before
    // each binding, because SQLite refuses to bind to a statement that was stepped and not reset,
    // and again on the way out so that the next user does not find it mid-run.
    auto st = db.cached(kUpsertSyncState);
    if (!st) return fail(state_error("bulk upsert prepare failed", st.error()));
    // Records are applied in order, so of two with the same watch and path the later wins: sizes
    // 10 and then 20 leave 20.
    for (const auto& r : records) {
      (*st)->reset();
      auto b = bind_sync_state(**st, r);
      if (b) b = (*st)->run();
      if (!b) {
        // The text is copied first, so the report does not depend on what the reset does to the
        // error state.
        const std::string why = b.error();
        (*st)->reset();
        return fail(state_error("bulk upsert execute failed", why));  // tx rolls back
      }
    }
    (*st)->reset();
    // The reset above comes first, so the statement is no longer active when the transaction ends.
    // Until this commit succeeds, none of the records is saved.
    if (auto c = tx->commit(); !c) return fail(state_error("bulk upsert commit failed", c.error()));
    return {};
  });
}

// The query has no ORDER BY, so callers must not rely on the order of the files. A watch without
// any state gives an empty vector.
Result<std::vector<SyncStateRecord>> SqliteStateStore::list_sync_state_for_watch(std::string_view watch_id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<SyncStateRecord>> {
    auto st = db.prepare(fmt::format("SELECT {} FROM sync_state WHERE watch_id = ?1", kSyncStateColumns));
    if (!st) return fail(state_error("prepare list sync_state failed", st.error()));
    if (auto b = st->bind(1, watch_id); !b) return fail(state_error("query list sync_state failed", b.error()));
    std::vector<SyncStateRecord> out;
    auto on_row = [&]() -> Result<void> {
      auto bad = [](const char* what, const std::string& d) {
        return fail(CoreError::state(fmt::format("sync_state {} decode: {}", what, d)));
      };
      auto watch = st->text(0);
      if (!watch) return bad("watch_id", watch.error());
      auto relative = st->text(1);
      if (!relative) return bad("relative", relative.error());
      // This column and the next three are read as optionals, so a size that was never recorded
      // stays apart from a size of 0.
      auto mtime = st->opt_int64(2);
      if (!mtime) return bad("mtime", mtime.error());
      auto size = st->opt_int64(3);
      if (!size) return bad("size", size.error());
      auto sha = st->opt_text(4);
      if (!sha) return bad("sha", sha.error());
      auto media = st->opt_text(5);
      if (!media) return bad("media", media.error());
      auto seen = st->text(6);
      if (!seen) return bad("seen", seen.error());
      auto status = st->text(7);
      if (!status) return bad("status", status.error());
      // The values are matched to the fields by position, so this order must follow the
      // declaration of SyncStateRecord.
      out.push_back(SyncStateRecord{std::move(*watch), std::move(*relative), *mtime, *size, std::move(*sha),
                                    std::move(*media), std::move(*seen), std::move(*status)});
      return {};
    };
    auto walked = detail::for_each_row(*st, "query list sync_state failed", "iterate list sync_state failed", on_row);
    if (!walked) return fail(walked.error());
    return out;
  });
}

// Both parts of the key are needed: the same relative path may also exist under another watch, and
// that row must stay.
Result<void> SqliteStateStore::delete_sync_state(std::string_view watch_id, std::string_view relative_path) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) {
    return run_simple(db, "DELETE FROM sync_state WHERE watch_id = ?1 AND relative_path = ?2",
                      "delete sync_state failed", {watch_id, relative_path});
  });
}

Result<void> SqliteStateStore::delete_sync_state_for_watch(std::string_view watch_id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) {
    return run_simple(db, "DELETE FROM sync_state WHERE watch_id = ?1", "delete sync_state for watch failed",
                      {watch_id});
  });
}

Result<std::uint64_t> SqliteStateStore::count_sync_state(std::string_view watch_id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) {
    return run_count(db, "SELECT COUNT(*) FROM sync_state WHERE watch_id = ?1", "count sync_state failed", {watch_id});
  });
}

// ---- Sync conflicts ----------------------------------------------------------------

Result<void> SqliteStateStore::insert_sync_conflict(const SyncConflictRecord& c) const {
  // An id already stored is overwritten, resolved_at included. Saving a resolved conflict again
  // with an empty resolved_at therefore makes it pending once more, and count_pending_conflicts
  // counts it again.
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    auto st = db.prepare(
        "INSERT INTO sync_conflicts (id, watch_id, relative_path, original_path, renamed_path, detected_at, "
        "resolved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT(id) DO UPDATE SET watch_id = excluded.watch_id, relative_path = excluded.relative_path, "
        "original_path = excluded.original_path, renamed_path = excluded.renamed_path, "
        "detected_at = excluded.detected_at, resolved_at = excluded.resolved_at");
    if (!st) return fail(state_error("insert sync_conflict failed", st.error()));
    auto b =
        st->run_with(c.id, c.watch_id, c.relative_path, c.original_path, c.renamed_path, c.detected_at, c.resolved_at);
    if (!b) return fail(state_error("insert sync_conflict failed", b.error()));
    return {};
  });
}

Result<std::vector<SyncConflictRecord>> SqliteStateStore::list_sync_conflicts(
    std::optional<std::string_view> watch_id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<SyncConflictRecord>> {
    // Newest first holds as far as the stored detected_at values sort in time order, since SQLite
    // compares the column values themselves. Conflicts with equal values come in no fixed order.
    const std::string sql =
        watch_id ? fmt::format("SELECT {} FROM sync_conflicts WHERE watch_id = ?1 ORDER BY detected_at DESC",
                               kConflictColumns)
                 : fmt::format("SELECT {} FROM sync_conflicts ORDER BY detected_at DESC", kConflictColumns);
    auto st = db.prepare(sql);
    if (!st) return fail(state_error("prepare list conflicts failed", st.error()));
    // Only the filtered text contains ?1; binding to the other one would fail with an out-of-range
    // error.
    if (watch_id) {
      if (auto b = st->bind(1, *watch_id); !b) return fail(state_error("query list conflicts failed", b.error()));
    }
    std::vector<SyncConflictRecord> out;
    auto on_row = [&]() -> Result<void> {
      auto c = decode_conflict_row(*st);
      if (!c) return fail(c.error());
      out.push_back(std::move(*c));
      return {};
    };
    auto walked = detail::for_each_row(*st, "query list conflicts failed", "iterate conflicts failed", on_row);
    if (!walked) return fail(walked.error());
    return out;
  });
}

Result<void> SqliteStateStore::mark_conflict_resolved(std::string_view id) const {
  // Taken before the mutex, so the stamp is the time of the call and not of the end of a wait. The
  // string must outlive the lambda, which passes it on as a view.
  const std::string now = detail::now_text();
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) {
    // The numbered parameters let the list stay {id, now} although ?2 stands first in the text.
    // Marking a conflict again replaces the earlier time.
    return run_simple(db, "UPDATE sync_conflicts SET resolved_at = ?2 WHERE id = ?1", "mark conflict resolved failed",
                      {id, now});
  });
}

// Removes resolved and pending conflicts of the watch alike.
Result<void> SqliteStateStore::delete_sync_conflicts_for_watch(std::string_view watch_id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) {
    return run_simple(db, "DELETE FROM sync_conflicts WHERE watch_id = ?1", "delete conflicts for watch failed",
                      {watch_id});
  });
}

// Pending means that resolved_at is null: of five conflicts with two marked resolved, this gives
// 3.
Result<std::uint64_t> SqliteStateStore::count_pending_conflicts(std::string_view watch_id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) {
    return run_count(db, "SELECT COUNT(*) FROM sync_conflicts WHERE watch_id = ?1 AND resolved_at IS NULL",
                     "count pending conflicts failed", {watch_id});
  });
}

}  // namespace tessellane::state
