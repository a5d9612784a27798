// SqliteStateStore: opening and migration, transfers and jobs, error
// history, event log and maintenance. Reports and the sync tables live in
// sqlite_reports.cpp and sqlite_sync.cpp.
#include "state/sqlite_store.hpp"

#include <sqlite3.h>

#include <cstring>
#include <system_error>

#include "log.hpp"
#include "state/sqlite_store_impl.hpp"
#include "util/time.hpp"

namespace tessellane::state {

using detail::locked;
using detail::state_error;

namespace detail {

std::string now_text() { return util::now_rfc3339(); }

namespace {

// Unicode White_Space, as code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// True when the text is empty or only white space. Malformed UTF-8 is
// never white space.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else {
      return false;  // 4-byte sequences hold no white space; anything else is malformed
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800)) return false;  // overlong
    if (!is_unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

std::string stamp_or_now(const std::string& stamp) { return is_blank(stamp) ? now_text() : stamp; }

std::expected<TransferRecord, RowError> decode_transfer_row(const sql::Statement& st) {
  TransferRecord r;
  auto decode_err = [](std::string_view column, const std::string& detail) {
    return std::unexpected(RowError{RowError::Kind::Decode, std::string(column), detail});
  };
  auto id = st.text(0);
  if (!id) return decode_err("id", id.error());
  auto kind = st.text(1);
  if (!kind) return decode_err("kind", kind.error());
  auto job_id = st.opt_text(2);
  if (!job_id) return decode_err("job_id", job_id.error());
  auto remote_id = st.opt_text(3);
  if (!remote_id) return decode_err("remote_id", remote_id.error());
  auto room_id = st.text(4);
  if (!room_id) return decode_err("room_id", room_id.error());
  auto file_name = st.text(5);
  if (!file_name) return decode_err("file_name", file_name.error());
  auto local_path = st.text(6);
  if (!local_path) return decode_err("local_path", local_path.error());
  auto total = st.int64(7);
  if (!total) return decode_err("total_bytes", total.error());
  auto transferred = st.int64(8);
  if (!transferred) return decode_err("transferred_bytes", transferred.error());
  auto state = st.text(9);
  if (!state) return decode_err("state", state.error());
  auto error = st.opt_text(10);
  if (!error) return decode_err("error", error.error());
  auto updated_at = st.text(11);
  if (!updated_at) return decode_err("updated_at", updated_at.error());
  auto attempts = st.opt_int64(12);
  if (!attempts) return decode_err("attempts", attempts.error());
  auto last_retry_at = st.opt_text(13);
  if (!last_retry_at) return decode_err("last_retry_at", last_retry_at.error());
  auto strategy = st.opt_text(14);
  if (!strategy) return decode_err("transfer_strategy", strategy.error());
  auto backend = st.opt_text(15);
  if (!backend) return decode_err("storage_backend", backend.error());
  auto media_id = st.opt_text(16);
  if (!media_id) return decode_err("media_id", media_id.error());
  auto modified = st.opt_int64(17);
  if (!modified) return decode_err("source_modified_ns", modified.error());
  auto folder = st.opt_text(18);
  if (!folder) return decode_err("folder_path", folder.error());

  auto parsed_kind = transfer_kind_from_str(*kind);
  if (!parsed_kind) return std::unexpected(RowError{RowError::Kind::Parse, {}, "invalid transfer kind: " + *kind});
  auto parsed_state = persisted_state_from_str(*state);
  if (!parsed_state) {
    return std::unexpected(RowError{RowError::Kind::Parse, {}, "invalid transfer state: " + *state});
  }

  r.id = std::move(*id);
  r.kind = *parsed_kind;
  r.job_id = std::move(*job_id);
  r.remote_id = std::move(*remote_id);
  r.media_id = std::move(*media_id);
  r.transfer_strategy = std::move(*strategy);
  r.storage_backend = std::move(*backend);
  r.room_id = std::move(*room_id);
  r.file_name = std::move(*file_name);
  r.local_path = std::move(*local_path);
  r.folder_path = std::move(*folder);
  r.total_bytes = static_cast<std::uint64_t>(*total);  // same bits both ways
  r.source_modified_ns = *modified;
  r.transferred_bytes = static_cast<std::uint64_t>(*transferred);
  r.state = *parsed_state;
  r.error = std::move(*error);
  r.updated_at = std::move(*updated_at);
  r.attempts = static_cast<std::uint32_t>(attempts->value_or(0));  // low 32 bits
  r.last_retry_at = std::move(*last_retry_at);
  return r;
}

}  // namespace detail

namespace {

// ---- Schema --------------------------------------------------------------

// Brings a database of any earlier version up to date; harmless to repeat.
// Columns that later versions added are not here but in kMigrations, so an
// old table gains them and a new one gets them at its end.
constexpr const char* kSchemaScript = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS transfers (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  job_id TEXT,
  remote_id TEXT,
  media_id TEXT,
  transfer_strategy TEXT,
  storage_backend TEXT,
  room_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  local_path TEXT NOT NULL,
  folder_path TEXT,
  total_bytes INTEGER NOT NULL,
  source_modified_ns INTEGER,
  transferred_bytes INTEGER NOT NULL,
  state TEXT NOT NULL,
  error TEXT,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_transfers_updated_at ON transfers(updated_at);
CREATE TABLE IF NOT EXISTS transfer_jobs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  room_id TEXT NOT NULL,
  label TEXT NOT NULL,
  destination_path TEXT,
  folder_path TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_transfer_jobs_updated_at ON transfer_jobs(updated_at);
CREATE TABLE IF NOT EXISTS transfer_errors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  transfer_id TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  http_status INTEGER,
  error_kind TEXT NOT NULL,
  message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_transfer_errors_transfer_id ON transfer_errors(transfer_id, occurred_at);
CREATE TABLE IF NOT EXISTS transfer_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  transfer_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  event_type TEXT NOT NULL,
  bytes_delta INTEGER NOT NULL,
  occurred_at TEXT NOT NULL,
  duration_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_transfer_events_transfer_id ON transfer_events(transfer_id);
CREATE INDEX IF NOT EXISTS idx_transfer_events_occurred_at ON transfer_events(occurred_at);
CREATE TABLE IF NOT EXISTS watch_targets (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  local_path TEXT NOT NULL,
  direction TEXT NOT NULL DEFAULT 'push',
  ignore_patterns TEXT NOT NULL DEFAULT '[]',
  conflict_strategy TEXT NOT NULL DEFAULT 'rename',
  propagate_deletes INTEGER NOT NULL DEFAULT 0,
  max_parallelism INTEGER NOT NULL DEFAULT 3,
  bandwidth_limit_bps INTEGER,
  rescan_interval_secs INTEGER NOT NULL DEFAULT 300,
  stability_ms INTEGER NOT NULL DEFAULT 2000,
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_at TEXT
);
CREATE TABLE IF NOT EXISTS sync_state (
  watch_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  mtime_millis INTEGER,
  size INTEGER,
  sha256 TEXT,
  server_media_id TEXT,
  last_seen_at TEXT NOT NULL,
  status TEXT NOT NULL,
  PRIMARY KEY (watch_id, relative_path)
);
CREATE INDEX IF NOT EXISTS idx_sync_state_watch_id ON sync_state(watch_id);
CREATE TABLE IF NOT EXISTS sync_conflicts (
  id TEXT PRIMARY KEY,
  watch_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  original_path TEXT NOT NULL,
  renamed_path TEXT NOT NULL,
  detected_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_watch ON sync_conflicts(watch_id);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_pending ON sync_conflicts(watch_id, resolved_at);
)sql";

struct ColumnMigration {
  const char* table;
  const char* column;
  const char* declaration;
};

// Columns added after the first release, in the order they were added.
// Table and column names are constants of this file, never outside input.
constexpr ColumnMigration kMigrations[] = {
    {"transfers", "attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"transfers", "last_retry_at", "TEXT"},
    {"transfers", "job_id", "TEXT"},
    {"transfers", "media_id", "TEXT"},
    {"transfers", "source_modified_ns", "INTEGER"},
    {"transfers", "transfer_strategy", "TEXT"},
    {"transfers", "storage_backend", "TEXT"},
    {"transfers", "folder_path", "TEXT"},
    {"watch_targets", "remote_prefix", "TEXT"},
};

// Adds the column unless the table already has one of exactly that name.
// The check and the ALTER run in one write transaction, so two processes
// opening the same old file at once cannot both add it.
Result<void> ensure_column(sql::Database& db, const ColumnMigration& m) {
  auto tx = sql::Transaction::begin_immediate(db);
  if (!tx) return fail(state_error("sqlite migrate failed", tx.error()));
  auto st = db.prepare(fmt::format("PRAGMA table_info({})", m.table));
  if (!st) return fail(state_error("pragma prepare failed", st.error()));
  bool present = false;
  for (bool first = true;; first = false) {
    const int rc = st->step();
    if (rc == SQLITE_ROW) {
      auto name = st->text(1);  // a name that is not text is skipped
      if (name && *name == m.column) present = true;
      continue;
    }
    // The first step starts the statement: failing there is the query
    // failing. A failure further on ends the collection quietly.
    if (rc != SQLITE_DONE && first) return fail(state_error("pragma query failed", st->error_text()));
    break;
  }
  st = sql::Statement();  // finalise before altering the table
  if (!present) {
    if (auto r = db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, m.column, m.declaration).c_str());
        !r) {
      return fail(state_error("alter table failed", r.error()));
    }
  }
  if (auto r = tx->commit(); !r) return fail(state_error("sqlite migrate failed", r.error()));
  return {};
}

Result<void> migrate(sql::Database& db) {
  // Durability: synchronous=FULL syncs the write-ahead log at every commit.
  // With WAL, NORMAL already survives a killed process, but a power loss or
  // OS crash may roll back the last commits; that would turn a transfer we
  // reported completed (its file already renamed into place) back into a
  // running one that start-up recovery then marks interrupted, so the user
  // retries a download that is in fact on disk. Our commits are few (state
  // changes, a progress save per second per transfer, one event per
  // chunk), so one log sync each is cheap next to the data they describe.
  if (auto r = db.exec("PRAGMA synchronous = FULL"); !r) return fail(state_error("sqlite migrate failed", r.error()));

  if (auto r = db.exec(kSchemaScript); !r) return fail(state_error("sqlite migrate failed", r.error()));
  for (const auto& m : kMigrations) {
    if (auto r = ensure_column(db, m); !r) return r;
  }
  if (auto r = db.exec("CREATE INDEX IF NOT EXISTS idx_transfers_job_id ON transfers(job_id)"); !r) {
    return fail(state_error("create transfer job index failed", r.error()));
  }
  return {};
}

// How a skipped row is named in the log: its id, or its rowid when the id
// itself is unreadable.
std::string row_name(const sql::Statement& st, int rowid_col) {
  if (auto id = st.text(0)) return *id;
  auto rowid = st.int64(rowid_col);
  return rowid ? fmt::format("rowid {}", *rowid) : std::string("unknown row");
}

std::expected<TransferJobRecord, std::string> decode_job_row(const sql::Statement& st, std::string* failed_column) {
  auto fail_col = [&](const char* column, const std::string& detail) {
    if (failed_column != nullptr) *failed_column = column;
    return std::unexpected(detail);
  };
  auto id = st.text(0);
  if (!id) return fail_col("id", id.error());
  auto kind = st.text(1);
  if (!kind) return fail_col("kind", kind.error());
  auto room = st.text(2);
  if (!room) return fail_col("room", room.error());
  auto label = st.text(3);
  if (!label) return fail_col("label", label.error());
  auto destination = st.opt_text(4);
  if (!destination) return fail_col("destination", destination.error());
  auto folder = st.opt_text(5);
  if (!folder) return fail_col("folder", folder.error());
  auto created = st.text(6);
  if (!created) return fail_col("created", created.error());
  auto updated = st.text(7);
  if (!updated) return fail_col("updated", updated.error());
  auto parsed = transfer_kind_from_str(*kind);
  if (!parsed) {
    if (failed_column != nullptr) failed_column->clear();
    return std::unexpected("invalid transfer kind: " + *kind);
  }
  return TransferJobRecord{std::move(*id),          *parsed,
                           std::move(*room),        std::move(*label),
                           std::move(*destination), std::move(*folder),
                           std::move(*created),     std::move(*updated)};
}

constexpr std::string_view kJobColumns =
    "id, kind, room_id, label, destination_path, folder_path, created_at, updated_at";

}  // namespace

// ---- Opening -----------------------------------------------------------------

Result<std::shared_ptr<SqliteStateStore>> SqliteStateStore::open(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(CoreError::io(fmt::format("create state dir failed: {}", ec.message())));
  }

  auto db = sql::Database::open(path.string());
  if (!db) return fail(state_error("sqlite open failed", db.error()));
  if (sqlite3_busy_timeout(db->handle(), 5000) != SQLITE_OK) {
    return fail(state_error("sqlite open failed", db->error_text()));
  }
  if (auto r = migrate(*db); !r) return fail(r.error());

  auto conn = std::make_shared<Conn>();
  conn->db = std::move(*db);
  return std::shared_ptr<SqliteStateStore>(new SqliteStateStore(std::move(conn)));
}

// ---- Jobs --------------------------------------------------------------------

Result<void> SqliteStateStore::save_transfer_job(const TransferJobRecord& job) const {
  const std::string updated = detail::stamp_or_now(job.updated_at);
  const std::string created = detail::is_blank(job.created_at) ? updated : job.created_at;
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    auto st = db.prepare(
        "INSERT INTO transfer_jobs (id, kind, room_id, label, destination_path, folder_path, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, room_id = excluded.room_id, label = excluded.label, "
        "destination_path = excluded.destination_path, folder_path = excluded.folder_path, "
        "updated_at = excluded.updated_at");
    if (!st) return fail(state_error("save transfer job failed", st.error()));
    auto b = st->run_with(job.id, to_string(job.kind), job.room_id, job.label, job.destination_path, job.folder_path,
                          created, updated);
    if (!b) return fail(state_error("save transfer job failed", b.error()));
    return {};
  });
}

Result<std::optional<TransferJobRecord>> SqliteStateStore::load_transfer_job(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::optional<TransferJobRecord>> {
    auto st = db.prepare(fmt::format("SELECT {} FROM transfer_jobs WHERE id = ?1", kJobColumns));
    if (!st) return fail(state_error("prepare load transfer job failed", st.error()));
    if (auto b = st->bind(1, id); !b) return fail(state_error("query load transfer job failed", b.error()));
    const int rc = st->step();
    if (rc == SQLITE_DONE) return std::optional<TransferJobRecord>();
    if (rc != SQLITE_ROW) return fail(state_error("query load transfer job failed", st->error_text()));
    std::string column;
    auto job = decode_job_row(*st, &column);
    if (!job) {
      if (column.empty()) return fail(CoreError::state(job.error()));
      return fail(state_error("query load transfer job failed", job.error()));
    }
    return std::optional<TransferJobRecord>(std::move(*job));
  });
}

Result<std::vector<TransferJobRecord>> SqliteStateStore::list_transfer_jobs() const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferJobRecord>> {
    auto st = db.prepare(fmt::format("SELECT {}, rowid FROM transfer_jobs ORDER BY updated_at DESC", kJobColumns));
    if (!st) return fail(state_error("prepare list transfer jobs failed", st.error()));
    std::vector<TransferJobRecord> out;
    bool first = true;
    for (;;) {
      const int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        return fail(state_error(first ? "query list transfer jobs failed" : "iterate list transfer jobs failed",
                                st->error_text()));
      }
      first = false;
      std::string column;
      auto job = decode_job_row(*st, &column);
      if (!job) {
        // One damaged row must not hide every job from the queue snapshot.
        const std::string why =
            column.empty() ? job.error() : fmt::format("job {} decode failed: {}", column, job.error());
        log::warn(detail::kLogTarget, "skipped unreadable transfer job row",
                  {{"id", row_name(*st, 8)}, {"error", why}});
        continue;
      }
      out.push_back(std::move(*job));
    }
    return out;
  });
}

Result<void> SqliteStateStore::delete_transfer_job(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    auto st = db.prepare("DELETE FROM transfer_jobs WHERE id = ?1");
    if (!st) return fail(state_error("delete transfer job failed", st.error()));
    auto b = st->run_with(id);
    if (!b) return fail(state_error("delete transfer job failed", b.error()));
    return {};
  });
}

// ---- Transfers -----------------------------------------------------------------

Result<void> SqliteStateStore::save_transfer(const TransferRecord& r) const {
  const std::string updated = detail::stamp_or_now(r.updated_at);
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    // A stored completed or cancelled transfer takes only a save in the same
    // state; the guard sits in the statement so a late write from a task
    // that is winding down can never resurrect it.
    auto st = db.prepare(
        "INSERT INTO transfers (id, kind, job_id, remote_id, transfer_strategy, storage_backend, room_id, "
        "file_name, local_path, total_bytes, transferred_bytes, state, error, updated_at, attempts, last_retry_at, "
        "media_id, source_modified_ns, folder_path) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
        "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, job_id = excluded.job_id, "
        "remote_id = excluded.remote_id, media_id = excluded.media_id, "
        "source_modified_ns = excluded.source_modified_ns, transfer_strategy = excluded.transfer_strategy, "
        "storage_backend = excluded.storage_backend, room_id = excluded.room_id, file_name = excluded.file_name, "
        "local_path = excluded.local_path, folder_path = excluded.folder_path, total_bytes = excluded.total_bytes, "
        "transferred_bytes = excluded.transferred_bytes, state = excluded.state, error = excluded.error, "
        "updated_at = excluded.updated_at, attempts = excluded.attempts, last_retry_at = excluded.last_retry_at "
        "WHERE transfers.state NOT IN ('cancelled', 'completed') OR transfers.state = excluded.state");
    if (!st) return fail(state_error("save transfer failed", st.error()));
    auto b = st->run_with(r.id, to_string(r.kind), r.job_id, r.remote_id, r.transfer_strategy, r.storage_backend,
                          r.room_id, r.file_name, r.local_path, static_cast<std::int64_t>(r.total_bytes),
                          static_cast<std::int64_t>(r.transferred_bytes), to_string(r.state), r.error, updated,
                          static_cast<std::int64_t>(r.attempts), r.last_retry_at, r.media_id, r.source_modified_ns,
                          r.folder_path);
    if (!b) return fail(state_error("save transfer failed", b.error()));
    return {};
  });
}

Result<bool> SqliteStateStore::claim_transfer_retry(std::string_view id) const {
  const std::string now = detail::now_text();
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<bool> {
    auto st = db.prepare(
        "UPDATE transfers SET state = 'queued', error = NULL, attempts = 0, last_retry_at = NULL, "
        "updated_at = ?2 WHERE id = ?1 AND (state = 'failed' OR "
        "(state = 'paused' AND lower(COALESCE(error, '')) = 'circuit open'))");
    if (!st) return fail(state_error("claim transfer retry failed", st.error()));
    auto b = st->run_with(id, now);
    if (!b) return fail(state_error("claim transfer retry failed", b.error()));
    return db.changes() == 1;
  });
}

Result<std::optional<TransferRecord>> SqliteStateStore::load_transfer(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::optional<TransferRecord>> {
    auto st = db.prepare(fmt::format("SELECT {} FROM transfers WHERE id = ?1", detail::kTransferColumns));
    if (!st) return fail(state_error("prepare load transfer failed", st.error()));
    if (auto b = st->bind(1, id); !b) return fail(state_error("query load transfer failed", b.error()));
    const int rc = st->step();
    if (rc == SQLITE_DONE) return std::optional<TransferRecord>();
    if (rc != SQLITE_ROW) return fail(state_error("query load transfer failed", st->error_text()));
    auto rec = detail::decode_transfer_row(*st);
    if (!rec) {
      return fail(detail::row_error_to_core(rec.error(), [](const std::string&, const std::string& d) {
        return fmt::format("query load transfer failed: {}", d);
      }));
    }
    return std::optional<TransferRecord>(std::move(*rec));
  });
}

Result<std::vector<TransferRecord>> SqliteStateStore::list_transfers() const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferRecord>> {
    auto st =
        db.prepare(fmt::format("SELECT {}, rowid FROM transfers ORDER BY updated_at DESC", detail::kTransferColumns));
    if (!st) return fail(state_error("prepare list transfers failed", st.error()));
    std::vector<TransferRecord> out;
    bool first = true;
    for (;;) {
      const int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        return fail(
            state_error(first ? "query list transfers failed" : "iterate list transfers failed", st->error_text()));
      }
      first = false;
      auto rec = detail::decode_transfer_row(*st);
      if (!rec) {
        // One damaged row (unknown kind or state text, a value of the wrong
        // type) must not hide the whole queue, nor stop start-up recovery:
        // skip it and say which row it was.
        const CoreError why = detail::row_error_to_core(rec.error(), [](const std::string& c, const std::string& d) {
          return fmt::format("list {} decode failed: {}", c, d);
        });
        log::warn(detail::kLogTarget, "skipped unreadable transfer row",
                  {{"id", row_name(*st, 19)}, {"error", why.message()}});
        continue;
      }
      out.push_back(std::move(*rec));
    }
    return out;
  });
}

Result<void> SqliteStateStore::delete_transfer(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    // One transaction: a crash never leaves a transfer without its history
    // but still listed.
    auto tx = sql::Transaction::begin_immediate(db);
    if (!tx) return fail(state_error("delete transfer errors failed", tx.error()));
    struct Step {
      const char* sql;
      const char* failure;
    };
    constexpr Step kSteps[] = {
        {"DELETE FROM transfer_errors WHERE transfer_id = ?1", "delete transfer errors failed"},
        {"DELETE FROM transfer_events WHERE transfer_id = ?1", "delete transfer events failed"},
        {"DELETE FROM transfers WHERE id = ?1", "delete transfer failed"},
    };
    for (const auto& step : kSteps) {
      auto st = db.prepare(step.sql);
      if (!st) return fail(state_error(step.failure, st.error()));
      auto b = st->run_with(id);
      if (!b) return fail(state_error(step.failure, b.error()));
    }
    if (auto c = tx->commit(); !c) return fail(state_error("delete transfer failed", c.error()));
    return {};
  });
}

// ---- Error history and event log -----------------------------------------------

Result<void> SqliteStateStore::record_error(const TransferError& e) const {
  const std::string occurred = detail::stamp_or_now(e.occurred_at);
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    // Insert and prune commit together (one log sync instead of two).
    auto tx = sql::Transaction::begin_immediate(db);
    if (!tx) return fail(state_error("record transfer error failed", tx.error()));
    {
      auto st = db.prepare(
          "INSERT INTO transfer_errors (transfer_id, occurred_at, attempt, http_status, error_kind, message) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      if (!st) return fail(state_error("record transfer error failed", st.error()));
      std::optional<std::int64_t> status;
      if (e.http_status) status = *e.http_status;
      auto b =
          st->run_with(e.transfer_id, occurred, static_cast<std::int64_t>(e.attempt), status, e.error_kind, e.message);
      if (!b) return fail(state_error("record transfer error failed", b.error()));
    }
    // Keep the newest 50 by id (insertion order), whatever time stamps say.
    std::optional<CoreError> prune_error;
    {
      auto st = db.prepare(
          "DELETE FROM transfer_errors WHERE transfer_id = ?1 AND id NOT IN "
          "(SELECT id FROM transfer_errors WHERE transfer_id = ?1 ORDER BY id DESC LIMIT 50)");
      std::expected<void, sql::Err> b;
      if (!st) {
        b = std::unexpected(st.error());
      } else {
        b = st->run_with(e.transfer_id);
      }
      if (!b) prune_error = state_error("prune transfer errors failed", b.error());
    }
    // A failed prune keeps the new entry; the next record prunes again.
    if (auto c = tx->commit(); !c) return fail(state_error("record transfer error failed", c.error()));
    if (prune_error) return fail(*prune_error);
    return {};
  });
}

Result<std::vector<TransferError>> SqliteStateStore::errors_for_transfer(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferError>> {
    auto st = db.prepare(
        "SELECT id, transfer_id, occurred_at, attempt, http_status, error_kind, message FROM transfer_errors "
        "WHERE transfer_id = ?1 ORDER BY id DESC");
    if (!st) return fail(state_error("prepare errors_for_transfer failed", st.error()));
    if (auto b = st->bind(1, id); !b) return fail(state_error("query errors_for_transfer failed", b.error()));
    std::vector<TransferError> out;
    bool first = true;
    for (;;) {
      const int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        return fail(state_error(first ? "query errors_for_transfer failed" : "iterate errors_for_transfer failed",
                                st->error_text()));
      }
      first = false;
      auto bad = [](const char* col, const std::string& d) {
        return fail(CoreError::state(fmt::format("errors {} decode failed: {}", col, d)));
      };
      TransferError e;
      auto rid = st->int64(0);
      if (!rid) return bad("id", rid.error());
      auto tid = st->text(1);
      if (!tid) return bad("transfer_id", tid.error());
      auto occurred = st->text(2);
      if (!occurred) return bad("occurred_at", occurred.error());
      auto attempt = st->int64(3);
      if (!attempt) return bad("attempt", attempt.error());
      auto status = st->opt_int64(4);
      if (!status) return bad("http_status", status.error());
      auto kind = st->text(5);
      if (!kind) return bad("error_kind", kind.error());
      auto message = st->text(6);
      if (!message) return bad("message", message.error());
      e.id = *rid;
      e.transfer_id = std::move(*tid);
      e.occurred_at = std::move(*occurred);
      e.attempt = static_cast<std::uint32_t>(*attempt);
      if (*status) e.http_status = static_cast<std::uint16_t>(**status);
      e.error_kind = std::move(*kind);
      e.message = std::move(*message);
      out.push_back(std::move(e));
    }
    return out;
  });
}

Result<void> SqliteStateStore::record_transfer_event(std::string_view transfer_id, TransferKind direction,
                                                     TransferEventType type, std::int64_t bytes_delta,
                                                     std::optional<std::int64_t> duration_ms) const {
  const std::string now = detail::now_text();  // the time of the call, not of getting the lock
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    auto st = db.prepare(
        "INSERT INTO transfer_events (transfer_id, direction, event_type, bytes_delta, occurred_at, duration_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st) return fail(state_error("record transfer event failed", st.error()));
    auto b = st->run_with(transfer_id, to_string(direction), to_string(type), bytes_delta, now, duration_ms);
    if (!b) return fail(state_error("record transfer event failed", b.error()));
    return {};
  });
}

Result<std::vector<TransferEvent>> SqliteStateStore::events_for_transfer(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferEvent>> {
    auto st = db.prepare(
        "SELECT id, transfer_id, direction, event_type, bytes_delta, occurred_at, duration_ms FROM transfer_events "
        "WHERE transfer_id = ?1 ORDER BY id ASC");
    if (!st) return fail(state_error("prepare events_for_transfer failed", st.error()));
    if (auto b = st->bind(1, id); !b) return fail(state_error("query events_for_transfer failed", b.error()));
    std::vector<TransferEvent> out;
    bool first = true;
    for (;;) {
      const int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        return fail(state_error(first ? "query events_for_transfer failed" : "iterate events_for_transfer failed",
                                st->error_text()));
      }
      first = false;
      auto bad = [](const char* col, const std::string& d) {
        return fail(CoreError::state(fmt::format("event {} decode failed: {}", col, d)));
      };
      auto rid = st->int64(0);
      if (!rid) return bad("id", rid.error());
      auto tid = st->text(1);
      if (!tid) return bad("transfer_id", tid.error());
      auto direction = st->text(2);
      if (!direction) return bad("direction", direction.error());
      auto type = st->text(3);
      if (!type) return bad("type", type.error());
      auto delta = st->int64(4);
      if (!delta) return bad("bytes_delta", delta.error());
      auto occurred = st->text(5);
      if (!occurred) return bad("occurred_at", occurred.error());
      auto duration = st->opt_int64(6);
      if (!duration) return bad("duration_ms", duration.error());
      auto parsed_type = transfer_event_type_from_str(*type);
      if (!parsed_type) return fail(CoreError::state("invalid event type: " + *type));
      auto parsed_dir = transfer_kind_from_str(*direction);
      if (!parsed_dir) return fail(CoreError::state("invalid transfer kind: " + *direction));
      out.push_back(
          TransferEvent{*rid, std::move(*tid), *parsed_dir, *parsed_type, *delta, std::move(*occurred), *duration});
    }
    return out;
  });
}

// ---- Maintenance ---------------------------------------------------------------

Result<void> SqliteStateStore::maintenance() const {
  const std::string cutoff = util::format_rfc3339(util::now_utc() - kOrphanJobGracePeriod);
  return locked(*conn_, detail::kMaintenancePoisonedText, [&](sql::Database& db) -> Result<void> {
    {
      auto tx = sql::Transaction::begin_immediate(db);
      if (!tx) return fail(state_error("prune orphan transfer events failed", tx.error()));
      if (auto r = db.exec("DELETE FROM transfer_events WHERE transfer_id NOT IN (SELECT id FROM transfers)"); !r) {
        return fail(state_error("prune orphan transfer events failed", r.error()));
      }
      // A job is saved before the first transfer of its batch; a job whose
      // last update is recent may simply not have its transfers yet. Only
      // jobs past the grace period (or with an unreadable time) go.
      auto st = db.prepare(
          "DELETE FROM transfer_jobs WHERE id NOT IN "
          "(SELECT DISTINCT job_id FROM transfers WHERE job_id IS NOT NULL) "
          "AND (julianday(updated_at) IS NULL OR julianday(updated_at) < julianday(?1))");
      if (!st) return fail(state_error("prune orphan transfer jobs failed", st.error()));
      auto b = st->run_with(cutoff);
      if (!b) return fail(state_error("prune orphan transfer jobs failed", b.error()));
      if (auto c = tx->commit(); !c) return fail(state_error("prune orphan transfer jobs failed", c.error()));
    }
    if (auto r = db.exec("PRAGMA wal_checkpoint(PASSIVE);"); !r) {
      return fail(state_error("wal_checkpoint failed", r.error()));
    }
    return {};
  });
}

}  // namespace tessellane::state
