// SqliteStateStore: opening and migration, transfers and jobs, error
// history, event log and maintenance. Reports and the sync tables live in
// sqlite_reports.cpp and sqlite_sync.cpp.
#include "state/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <unordered_set>

#include "log.hpp"
#include "state/sqlite_store_impl.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace tessellane::state {

using detail::locked;
using detail::state_error;

namespace detail {

std::string now_text() { return util::now_rfc3339(); }

// True when the text is empty or only white space. Malformed UTF-8 is
// never white space.
bool is_blank(std::string_view s) { return util::trim_white_space(s).empty(); }

std::string stamp_or_now(const std::string& stamp) { return is_blank(stamp) ? now_text() : stamp; }

// ---- The transfers columns -------------------------------------------------------

namespace {

using Bound = std::expected<void, sql::Err>;

// Per-row decoding state: the first kind/state text that did not parse,
// reported only once every column has decoded.
struct RowDecode {
  std::optional<std::string> parse_error;
};

// How one column's field is bound (`updated` is the stamped update time)
// and read back.
struct TransferColumn {
  std::string_view name;
  Bound (*bind)(sql::Statement& st, int pos, const TransferRecord& r, std::string_view updated);
  std::expected<void, sql::Err> (*read)(const sql::Statement& st, int col, TransferRecord& r, RowDecode& d);
  // Whether two records hold the same value here.
  bool (*same)(const TransferRecord& a, const TransferRecord& b);
};

// Storage forms: byte counts as the signed 64-bit integer with the same
// bits, enumerations as their texts, absent optionals as NULL.
Bound bind_value(sql::Statement& st, int pos, const std::string& v) { return st.bind(pos, v); }
Bound bind_value(sql::Statement& st, int pos, const std::optional<std::string>& v) { return st.bind(pos, v); }
Bound bind_value(sql::Statement& st, int pos, const std::optional<std::int64_t>& v) { return st.bind(pos, v); }
Bound bind_value(sql::Statement& st, int pos, std::uint64_t v) { return st.bind(pos, static_cast<std::int64_t>(v)); }
Bound bind_value(sql::Statement& st, int pos, std::uint32_t v) { return st.bind(pos, static_cast<std::int64_t>(v)); }
Bound bind_value(sql::Statement& st, int pos, TransferKind v) { return st.bind(pos, to_string(v)); }
Bound bind_value(sql::Statement& st, int pos, PersistedTransferState v) { return st.bind(pos, to_string(v)); }

template <typename T>
std::expected<void, sql::Err> assign(std::expected<T, sql::Err> v, T& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

std::expected<void, sql::Err> read_value(const sql::Statement& st, int col, std::string& out, RowDecode&) {
  return assign(st.text(col), out);
}
std::expected<void, sql::Err> read_value(const sql::Statement& st, int col, std::optional<std::string>& out,
                                         RowDecode&) {
  return assign(st.opt_text(col), out);
}
std::expected<void, sql::Err> read_value(const sql::Statement& st, int col, std::optional<std::int64_t>& out,
                                         RowDecode&) {
  return assign(st.opt_int64(col), out);
}
std::expected<void, sql::Err> read_value(const sql::Statement& st, int col, std::uint64_t& out, RowDecode&) {
  auto v = st.int64(col);
  if (!v) return std::unexpected(v.error());
  out = static_cast<std::uint64_t>(*v);  // same bits both ways
  return {};
}
// The attempt counter: NULL reads as 0, the value is cut to its low 32 bits.
std::expected<void, sql::Err> read_value(const sql::Statement& st, int col, std::uint32_t& out, RowDecode&) {
  auto v = st.opt_int64(col);
  if (!v) return std::unexpected(v.error());
  out = static_cast<std::uint32_t>(v->value_or(0));
  return {};
}
std::expected<void, sql::Err> read_value(const sql::Statement& st, int col, TransferKind& out, RowDecode& d) {
  auto text = st.text(col);
  if (!text) return std::unexpected(text.error());
  if (auto kind = transfer_kind_from_str(*text)) {
    out = *kind;
  } else if (!d.parse_error) {
    d.parse_error = "invalid transfer kind: " + *text;
  }
  return {};
}
std::expected<void, sql::Err> read_value(const sql::Statement& st, int col, PersistedTransferState& out, RowDecode& d) {
  auto text = st.text(col);
  if (!text) return std::unexpected(text.error());
  if (auto state = persisted_state_from_str(*text)) {
    out = *state;
  } else if (!d.parse_error) {
    d.parse_error = "invalid transfer state: " + *text;
  }
  return {};
}

template <auto Member>
Bound bind_member(sql::Statement& st, int pos, const TransferRecord& r, std::string_view) {
  return bind_value(st, pos, r.*Member);
}
Bound bind_updated(sql::Statement& st, int pos, const TransferRecord&, std::string_view updated) {
  return st.bind(pos, updated);
}
template <auto Member>
std::expected<void, sql::Err> read_member(const sql::Statement& st, int col, TransferRecord& r, RowDecode& d) {
  return read_value(st, col, r.*Member, d);
}

template <auto Member>
bool same_member(const TransferRecord& a, const TransferRecord& b) {
  return a.*Member == b.*Member;
}
// The update time is stamped at each write.
bool never_same(const TransferRecord&, const TransferRecord&) { return false; }

// Every field of TransferRecord lives in the column of its own name.
template <auto Member>
constexpr TransferColumn column_of(std::string_view name) {
  return {name, &bind_member<Member>, &read_member<Member>, &same_member<Member>};
}
#define TL_TRANSFER_COLUMN(field) column_of<&TransferRecord::field>(#field)

// The one list of the transfers columns, in the order reads select them.
// Binding, the upsert's column, value and update lists, the update of the
// changed columns, the select list and the decoder all follow it.
constexpr TransferColumn kTransferTable[] = {
    TL_TRANSFER_COLUMN(id),
    TL_TRANSFER_COLUMN(kind),
    TL_TRANSFER_COLUMN(job_id),
    TL_TRANSFER_COLUMN(remote_id),
    TL_TRANSFER_COLUMN(room_id),
    TL_TRANSFER_COLUMN(file_name),
    TL_TRANSFER_COLUMN(local_path),
    TL_TRANSFER_COLUMN(total_bytes),
    TL_TRANSFER_COLUMN(transferred_bytes),
    TL_TRANSFER_COLUMN(state),
    TL_TRANSFER_COLUMN(error),
    TransferColumn{"updated_at", &bind_updated, &read_member<&TransferRecord::updated_at>, &never_same},
    TL_TRANSFER_COLUMN(attempts),
    TL_TRANSFER_COLUMN(last_retry_at),
    TL_TRANSFER_COLUMN(transfer_strategy),
    TL_TRANSFER_COLUMN(storage_backend),
    TL_TRANSFER_COLUMN(media_id),
    TL_TRANSFER_COLUMN(source_modified_ns),
    TL_TRANSFER_COLUMN(folder_path),
};
#undef TL_TRANSFER_COLUMN

static_assert(std::size(kTransferTable) == static_cast<std::size_t>(kTransferColumnCount));
static_assert(kTransferTable[0].name == "id", "the upsert's conflict target and row names need id first");

}  // namespace

const std::string& transfer_select_list() {
  static const std::string list = [] {
    std::string out;
    for (const auto& c : kTransferTable) {
      if (!out.empty()) out += ", ";
      out += c.name;
    }
    return out;
  }();
  return list;
}

const std::string& transfer_upsert_sql() {
  // A stored completed or cancelled transfer takes only a save in the same
  // state; the guard sits in the statement so a late write from a task that
  // is winding down can never resurrect it.
  static const std::string sql = [] {
    // The record's columns, then its changed revision.
    std::string values, updates;
    for (std::size_t i = 0; i < std::size(kTransferTable); ++i) {
      if (i > 0) values += ", ";
      values += fmt::format("?{}", i + 1);
      if (i == 0) continue;  // the id is the conflict target
      if (!updates.empty()) updates += ", ";
      updates += fmt::format("{0} = excluded.{0}", kTransferTable[i].name);
    }
    return fmt::format(
        "INSERT INTO transfers ({}, changed_rev) VALUES ({}, ?{}) ON CONFLICT(id) DO UPDATE SET {}, "
        "changed_rev = excluded.changed_rev "
        "WHERE transfers.state NOT IN ('cancelled', 'completed') OR transfers.state = excluded.state",
        transfer_select_list(), values, std::size(kTransferTable) + 1, updates);
  }();
  return sql;
}

std::expected<void, sql::Err> bind_transfer(sql::Statement& st, const TransferRecord& r, std::string_view updated_at,
                                            std::int64_t revision) {
  for (std::size_t i = 0; i < std::size(kTransferTable); ++i) {
    if (auto b = kTransferTable[i].bind(st, static_cast<int>(i) + 1, r, updated_at); !b) return b;
  }
  return st.bind(static_cast<int>(std::size(kTransferTable)) + 1, revision);
}

std::expected<void, sql::Err> save_transfer_changes(sql::Database& db, const TransferRecord& before,
                                                    const TransferRecord& edited, std::string_view updated_at,
                                                    std::int64_t revision) {
  if (edited.id != before.id) {
    auto st = db.reuse(transfer_upsert_sql());
    if (!st) return std::unexpected(st.error());
    if (auto b = bind_transfer(*st, edited, updated_at, revision); !b) return b;
    return st->run();
  }
  // "UPDATE transfers SET <changed> = ?3, ..., changed_rev = ?2 WHERE id =
  // ?1 AND <guard>": one statement text per set of changed columns, each
  // kept prepared.
  std::size_t changed[std::size(kTransferTable)];
  std::size_t n = 0;
  std::string sql = "UPDATE transfers SET ";
  for (std::size_t i = 1; i < std::size(kTransferTable); ++i) {
    if (kTransferTable[i].same(before, edited)) continue;
    changed[n++] = i;
    sql += fmt::format("{} = ?{}, ", kTransferTable[i].name, n + 2);
  }
  sql +=
      fmt::format("changed_rev = ?2 WHERE id = ?1 AND (state NOT IN ('cancelled', 'completed') OR state = ?{})", n + 3);
  auto st = db.reuse(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(std::string_view(edited.id), revision); !b) return b;
  for (std::size_t k = 0; k < n; ++k) {
    if (auto b = kTransferTable[changed[k]].bind(*st, static_cast<int>(k) + 3, edited, updated_at); !b) return b;
  }
  if (auto b = st->bind(static_cast<int>(n) + 3, to_string(edited.state)); !b) return b;
  return st->run();
}

std::expected<TransferRecord, RowError> decode_transfer_row(const sql::Statement& st) {
  TransferRecord r;
  RowDecode d;
  for (std::size_t i = 0; i < std::size(kTransferTable); ++i) {
    const auto& c = kTransferTable[i];
    if (auto v = c.read(st, static_cast<int>(i), r, d); !v) {
      return std::unexpected(RowError{RowError::Kind::Decode, std::string(c.name), std::move(v.error())});
    }
  }
  if (d.parse_error) return std::unexpected(RowError{RowError::Kind::Parse, {}, std::move(*d.parse_error)});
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
CREATE TABLE IF NOT EXISTS queue_revision (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  value INTEGER NOT NULL,
  removals_from INTEGER NOT NULL
);
INSERT OR IGNORE INTO queue_revision (id, value, removals_from) VALUES (0, 0, 0);
CREATE TABLE IF NOT EXISTS queue_removals (
  seq INTEGER PRIMARY KEY,
  revision INTEGER NOT NULL,
  job INTEGER NOT NULL,
  id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_queue_removals_revision ON queue_removals(revision);
)sql";

struct ColumnMigration {
  const char* table;
  const char* column;
  const char* declaration;
  // Run in the same transaction right after the column is added, if given.
  const char* on_add = nullptr;
};

// The revision columns: the rows of a database that had none count as
// written at a new revision, and the record of deletions starts there
// (what was deleted before is not known).
#define TL_STAMP_EVERY_ROW(table)                                                                      \
  "UPDATE queue_revision SET value = value + 1, removals_from = value + 1 WHERE id = 0; UPDATE " table \
  " SET changed_rev = (SELECT value FROM queue_revision WHERE id = 0);"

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
    {"transfers", "changed_rev", "INTEGER NOT NULL DEFAULT 0", TL_STAMP_EVERY_ROW("transfers")},
    {"transfer_jobs", "changed_rev", "INTEGER NOT NULL DEFAULT 0", TL_STAMP_EVERY_ROW("transfer_jobs")},
};
#undef TL_STAMP_EVERY_ROW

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
    if (m.on_add != nullptr) {
      if (auto r = db.exec(m.on_add); !r) return fail(state_error("sqlite migrate failed", r.error()));
    }
  }
  if (auto r = tx->commit(); !r) return fail(state_error("sqlite migrate failed", r.error()));
  return {};
}

Result<void> migrate(sql::Database& db) {
  // Durability: synchronous=FULL syncs the write-ahead log at every commit
  // (the progress writes of a running transfer are the exception, see
  // unsynced_commit).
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
  if (auto r = db.exec("CREATE INDEX IF NOT EXISTS idx_transfers_changed_rev ON transfers(changed_rev);"
                       "CREATE INDEX IF NOT EXISTS idx_transfer_jobs_changed_rev ON transfer_jobs(changed_rev)");
      !r) {
    return fail(state_error("create revision index failed", r.error()));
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

}  // namespace

std::expected<TransferJobRecord, std::string> detail::decode_job_row(const sql::Statement& st,
                                                                     std::string* failed_column) {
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

namespace {

const std::string kLoadJobSql = fmt::format("SELECT {} FROM transfer_jobs WHERE id = ?1", detail::kJobSelectList);
const std::string kListJobsSql =
    fmt::format("SELECT {}, rowid FROM transfer_jobs {}", detail::kJobSelectList, detail::kListOrder);

// Puts a failed or circuit-paused transfer back to queued (?1 id, ?2 time,
// ?3 revision).
constexpr const char* kClaimRetrySql =
    "UPDATE transfers SET state = 'queued', error = NULL, attempts = 0, last_retry_at = NULL, "
    "updated_at = ?2, changed_rev = ?3 WHERE id = ?1 AND (state = 'failed' OR "
    "(state = 'paused' AND lower(COALESCE(error, '')) = 'circuit open'))";

constexpr const char* kInsertEventSql =
    "INSERT INTO transfer_events (transfer_id, direction, event_type, bytes_delta, occurred_at, duration_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

const std::string& load_transfer_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM transfers WHERE id = ?1", detail::transfer_select_list());
  return sql;
}
const std::string& list_transfers_sql() {
  static const std::string sql =
      fmt::format("SELECT {}, rowid FROM transfers {}", detail::transfer_select_list(), detail::kListOrder);
  return sql;
}

}  // namespace

// ---- Opening -----------------------------------------------------------------

namespace {

// Creates every missing folder of `dir` with mode 0700 (reduced by the
// file-creation mask); folders that exist are left as they are.
Result<void> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    const int why = err == EEXIST ? ENOTDIR : err;
    return fail(CoreError::io(fmt::format("create state dir failed: {}", std::generic_category().message(why))));
  }
  return {};
}

// The database and the -wal and -shm files beside it at mode 0600. A new
// database file is created here, empty, so that SQLite (which gives the
// -wal and -shm files the mode of the database) never makes one readable
// by others; an existing one with wider bits is narrowed.
void keep_private(const std::string& db_path) {
  if (db_path.starts_with("file:")) return;  // a URI name: SQLite resolves it
  const int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string p = db_path + suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) {
      (void)::chmod(p.c_str(), st.st_mode & 0700);
    }
  }
}

}  // namespace

Result<std::shared_ptr<SqliteStateStore>> SqliteStateStore::open(const std::filesystem::path& path,
                                                                 const OpenOptions& options) {
  if (options.damaged != nullptr) *options.damaged = false;
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = create_private_dirs(parent); !made) return fail(made.error());
  }
  const std::string name = path.string();
  if (name.find('\0') != std::string::npos) return fail(state_error("sqlite open failed", "path contains a NUL byte"));
  keep_private(name);

  auto db = sql::Database::open(name, options.vfs);
  auto failed = [&](CoreError e, sql::Database* d) -> Result<std::shared_ptr<SqliteStateStore>> {
    const bool damaged = d != nullptr && d->saw_damage();
    if (options.damaged != nullptr) *options.damaged = damaged;
    if (damaged && options.damaged_connection != nullptr) {
      *options.damaged_connection = std::make_shared<sql::Database>(std::move(*d));
    }
    return fail(std::move(e));
  };
  if (!db) return failed(state_error("sqlite open failed", db.error()), nullptr);
  if (sqlite3_busy_timeout(db->handle(), 5000) != SQLITE_OK) {
    return failed(state_error("sqlite open failed", db->error_text()), &*db);
  }
  if (auto r = migrate(*db); !r) return failed(r.error(), &*db);
  keep_private(name);  // a -wal or -shm left by an older version

  auto conn = std::make_shared<Conn>();
  conn->db = std::move(*db);
  return std::shared_ptr<SqliteStateStore>(new SqliteStateStore(std::move(conn)));
}

bool SqliteStateStore::damaged() const {
  std::lock_guard<std::mutex> guard(conn_->mutex);
  return conn_->db.saw_damage();
}

// ---- Jobs --------------------------------------------------------------------

Result<void> SqliteStateStore::save_transfer_job(const TransferJobRecord& job) const {
  const std::string updated = detail::stamp_or_now(job.updated_at);
  const std::string created = detail::is_blank(job.created_at) ? updated : job.created_at;
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    constexpr const char* kFailure = "save transfer job failed";
    auto tx = detail::StampedWrite::begin(db);
    if (!tx) return fail(state_error(kFailure, tx.error()));
    {
      auto st = db.reuse(
          "INSERT INTO transfer_jobs (id, kind, room_id, label, destination_path, folder_path, created_at, "
          "updated_at, changed_rev) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
          "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, room_id = excluded.room_id, label = excluded.label, "
          "destination_path = excluded.destination_path, folder_path = excluded.folder_path, "
          "updated_at = excluded.updated_at, changed_rev = excluded.changed_rev");
      if (!st) return fail(state_error(kFailure, st.error()));
      auto b = st->run_with(job.id, to_string(job.kind), job.room_id, job.label, job.destination_path, job.folder_path,
                            created, updated, tx->revision());
      if (!b) return fail(state_error(kFailure, b.error()));
    }
    if (auto c = tx->commit(); !c) return fail(state_error(kFailure, c.error()));
    return {};
  });
}

Result<std::optional<TransferJobRecord>> SqliteStateStore::load_transfer_job(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::optional<TransferJobRecord>> {
    auto st = db.reuse(kLoadJobSql);
    if (!st) return fail(state_error("prepare load transfer job failed", st.error()));
    if (auto b = st->bind(1, id); !b) return fail(state_error("query load transfer job failed", b.error()));
    const int rc = st->step();
    if (rc == SQLITE_DONE) return std::optional<TransferJobRecord>();
    if (rc != SQLITE_ROW) return fail(state_error("query load transfer job failed", st->error_text()));
    std::string column;
    auto job = detail::decode_job_row(*st, &column);
    if (!job) {
      if (column.empty()) return fail(CoreError::state(job.error()));
      return fail(state_error("query load transfer job failed", job.error()));
    }
    return std::optional<TransferJobRecord>(std::move(*job));
  });
}

Result<std::vector<TransferJobRecord>> SqliteStateStore::list_transfer_jobs() const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferJobRecord>> {
    auto st = db.reuse(kListJobsSql);
    if (!st) return fail(state_error("prepare list transfer jobs failed", st.error()));
    std::vector<TransferJobRecord> out;
    auto on_row = [&]() -> Result<void> {
      std::string column;
      auto job = detail::decode_job_row(*st, &column);
      if (!job) {
        // One damaged row must not hide every job from the queue snapshot.
        const std::string why =
            column.empty() ? job.error() : fmt::format("job {} decode failed: {}", column, job.error());
        log::warn(detail::kLogTarget, "skipped unreadable transfer job row",
                  {{"id", row_name(*st, detail::kJobColumnCount)}, {"error", why}});
        return {};
      }
      out.push_back(std::move(*job));
      return {};
    };
    auto walked =
        detail::for_each_row(*st, "query list transfer jobs failed", "iterate list transfer jobs failed", on_row);
    if (!walked) return fail(walked.error());
    return out;
  });
}

Result<void> SqliteStateStore::delete_transfer_job(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    constexpr const char* kFailure = "delete transfer job failed";
    auto tx = detail::StampedWrite::begin(db);
    if (!tx) return fail(state_error(kFailure, tx.error()));
    {
      auto st = db.reuse("DELETE FROM transfer_jobs WHERE id = ?1 RETURNING id");
      if (!st) return fail(state_error(kFailure, st.error()));
      if (auto b = st->bind(1, id); !b) return fail(state_error(kFailure, b.error()));
      if (auto d = tx->delete_recorded(*st, true); !d) return fail(state_error(kFailure, d.error()));
    }
    if (auto c = tx->commit(); !c) return fail(state_error(kFailure, c.error()));
    return {};
  });
}

// ---- Durability of progress writes ---------------------------------------------

namespace {

// Whether a write only records how far a transfer has got: its running or
// paused state and byte count, or a started, chunk, pause or resume event.
bool is_progress_state(PersistedTransferState s) {
  return s == PersistedTransferState::Running || s == PersistedTransferState::Paused;
}
bool is_progress_event(TransferEventType t) {
  return t == TransferEventType::Started || t == TransferEventType::ChunkCompleted || t == TransferEventType::Paused ||
         t == TransferEventType::Resumed;
}

// Runs `body` (one commit) with the log left unsynced at its commit.
//
// The connection syncs the write-ahead log at every commit
// (synchronous=FULL, see migrate()). A transfer makes several progress
// writes of its own (running, started, bytes so far, a chunk event), and
// syncing each was most of the cost of a small file. Those commit with
// synchronous=NORMAL: the commit is in the log, in the OS's cache, when it
// returns, so a killed process keeps it; a power cut can lose it, and what
// it loses is progress that start-up recovery treats as interrupted anyway.
// The next synced commit (a final state, an error, a queued batch) syncs
// the log and with it every progress commit before it, so nothing the
// program has reported as done or queued is ever behind an unsynced one.
template <typename F>
Result<void> unsynced_commit(sql::Database& db, std::string_view failure, F&& body) {
  // The level in force (FULL unless something lowered it for the whole
  // connection); it comes back after the commit.
  std::int64_t level = 0;
  {
    auto read = db.reuse("PRAGMA synchronous");
    if (!read) return fail(state_error(failure, read.error()));
    if (read->step() != SQLITE_ROW) return fail(state_error(failure, read->error_text()));
    level = read->int64(0).value_or(0);
  }
  if (level <= 1) return body();  // NORMAL or OFF already
  // Kept prepared, like the read: these run around every progress write.
  auto set_level = [&](std::string_view sql) -> Result<void> {
    auto st = db.reuse(sql);
    if (!st) return fail(state_error(failure, st.error()));
    if (auto r = st->run(); !r) return fail(state_error(failure, r.error()));
    return {};
  };
  if (auto r = set_level("PRAGMA synchronous = NORMAL"); !r) return r;
  Result<void> result = body();
  // Back to syncing before anything else can commit.
  if (auto r = set_level(level == 3 ? "PRAGMA synchronous = EXTRA" : "PRAGMA synchronous = FULL"); !r) return r;
  return result;
}

}  // namespace

// ---- Transfers -----------------------------------------------------------------

Result<void> SqliteStateStore::save_transfer(const TransferRecord& r) const {
  const std::string updated = detail::stamp_or_now(r.updated_at);
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    auto save = [&]() -> Result<void> {
      constexpr const char* kFailure = "save transfer failed";
      auto tx = detail::StampedWrite::begin(db);
      if (!tx) return fail(state_error(kFailure, tx.error()));
      {
        auto st = db.reuse(detail::transfer_upsert_sql());
        if (!st) return fail(state_error(kFailure, st.error()));
        auto b = detail::bind_transfer(*st, r, updated, tx->revision());
        if (b) b = st->run();
        if (!b) return fail(state_error(kFailure, b.error()));
      }
      if (auto c = tx->commit(); !c) return fail(state_error(kFailure, c.error()));
      return {};
    };
    if (is_progress_state(r.state)) return unsynced_commit(db, "save transfer failed", save);
    return save();
  });
}

Result<void> SqliteStateStore::save_transfers(std::span<const TransferRecord> records) const {
  if (records.empty()) return {};
  // Blank stamps are taken before the lock, like a single save's.
  std::vector<std::string> stamps;
  stamps.reserve(records.size());
  for (const auto& r : records) stamps.push_back(detail::stamp_or_now(r.updated_at));
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    // One write transaction and so one log sync for the whole batch; the
    // guard is the single save's statement, so it holds row by row.
    auto tx = detail::StampedWrite::begin(db);
    if (!tx) return fail(state_error("save transfers failed", tx.error()));
    auto st = db.reuse(detail::transfer_upsert_sql());
    if (!st) return fail(state_error("save transfers failed", st.error()));
    for (std::size_t i = 0; i < records.size(); ++i) {
      st->reset();
      auto b = detail::bind_transfer(*st, records[i], stamps[i], tx->revision());
      if (b) b = st->run();
      if (!b) return fail(state_error("save transfers failed", b.error()));  // the transaction rolls back
    }
    st->release();  // reset before the commit
    if (auto c = tx->commit(); !c) return fail(state_error("save transfers failed", c.error()));
    return {};
  });
}

Result<void> SqliteStateStore::save_transfers_with_history(std::span<const TransferRecord> records,
                                                           std::span<const TransferError> errors,
                                                           std::span<const TransferEvent> events) const {
  if (records.empty() && errors.empty() && events.empty()) return {};
  // Stamps are taken before the lock, as the single operations take theirs.
  std::vector<std::string> record_stamps;
  record_stamps.reserve(records.size());
  for (const auto& r : records) record_stamps.push_back(detail::stamp_or_now(r.updated_at));
  std::vector<std::string> error_stamps;
  error_stamps.reserve(errors.size());
  for (const auto& e : errors) error_stamps.push_back(detail::stamp_or_now(e.occurred_at));
  const std::string now = detail::now_text();
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    constexpr const char* kFailure = "save transfers with history failed";
    auto tx = detail::StampedWrite::begin(db);
    if (!tx) return fail(state_error(kFailure, tx.error()));
    {
      auto st = db.prepare(detail::transfer_upsert_sql());
      if (!st) return fail(state_error(kFailure, st.error()));
      for (std::size_t i = 0; i < records.size(); ++i) {
        st->reset();
        auto b = detail::bind_transfer(*st, records[i], record_stamps[i], tx->revision());
        if (b) b = st->run();
        if (!b) return fail(state_error(kFailure, b.error()));  // the transaction rolls back
      }
    }
    // History rows are best effort, as with the single operations: a row
    // that cannot be written is skipped while the transaction lives on.
    auto still_open = [&]() -> Result<void> {
      if (db.in_transaction()) return {};
      return fail(CoreError::state(fmt::format("{}: the transaction ended early", kFailure)));
    };
    if (!errors.empty()) {
      auto insert = db.prepare(
          "INSERT INTO transfer_errors (transfer_id, occurred_at, attempt, http_status, error_kind, message) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      if (insert) {
        for (std::size_t i = 0; i < errors.size(); ++i) {
          const auto& e = errors[i];
          std::optional<std::int64_t> status;
          if (e.http_status) status = *e.http_status;
          insert->reset();
          (void)insert->run_with(e.transfer_id, error_stamps[i], static_cast<std::int64_t>(e.attempt), status,
                                 e.error_kind, e.message);
          if (auto open = still_open(); !open) return open;
        }
      }
      insert = sql::Statement();
      // The newest 50 per transfer, pruned once per transfer of the batch.
      auto prune = db.prepare(
          "DELETE FROM transfer_errors WHERE transfer_id = ?1 AND id NOT IN "
          "(SELECT id FROM transfer_errors WHERE transfer_id = ?1 ORDER BY id DESC LIMIT 50)");
      if (prune) {
        std::unordered_set<std::string_view> pruned;
        for (const auto& e : errors) {
          if (!pruned.insert(e.transfer_id).second) continue;
          prune->reset();
          (void)prune->run_with(e.transfer_id);
          if (auto open = still_open(); !open) return open;
        }
      }
    }
    if (!events.empty()) {
      auto insert = db.prepare(
          "INSERT INTO transfer_events (transfer_id, direction, event_type, bytes_delta, occurred_at, duration_ms) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      if (insert) {
        for (const auto& ev : events) {
          const std::string& stamp = ev.occurred_at.empty() ? now : ev.occurred_at;
          insert->reset();
          (void)insert->run_with(ev.transfer_id, to_string(ev.direction), to_string(ev.event_type), ev.bytes_delta,
                                 stamp, ev.duration_ms);
          if (auto open = still_open(); !open) return open;
        }
      }
    }
    if (auto c = tx->commit(); !c) return fail(state_error(kFailure, c.error()));
    return {};
  });
}

Result<bool> SqliteStateStore::claim_transfer_retry(std::string_view id) const {
  const std::string now = detail::now_text();
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<bool> {
    constexpr const char* kFailure = "claim transfer retry failed";
    // Held for removal: its partial file may be going already.
    if (conn_->held.contains(std::string(id))) return false;
    auto tx = detail::StampedWrite::begin(db);
    if (!tx) return fail(state_error(kFailure, tx.error()));
    bool claimed = false;
    {
      auto st = db.reuse(kClaimRetrySql);
      if (!st) return fail(state_error(kFailure, st.error()));
      auto b = st->run_with(id, now, tx->revision());
      if (!b) return fail(state_error(kFailure, b.error()));
      claimed = db.changes() == 1;
    }
    if (auto c = tx->commit(); !c) return fail(state_error(kFailure, c.error()));
    return claimed;
  });
}

Result<std::vector<bool>> SqliteStateStore::claim_transfer_retries(std::span<const TransferRecord> requeued) const {
  std::vector<bool> claimed(requeued.size(), false);
  if (requeued.empty()) return claimed;
  const std::string now = detail::now_text();
  std::vector<std::string> stamps;
  stamps.reserve(requeued.size());
  for (const auto& r : requeued) stamps.push_back(detail::stamp_or_now(r.updated_at));
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<bool>> {
    constexpr const char* kFailure = "claim transfer retries failed";
    // One write transaction, so one log sync for the whole batch, where a
    // claim and a save per transfer cost two commits each.
    auto tx = detail::StampedWrite::begin(db);
    if (!tx) return fail(state_error(kFailure, tx.error()));
    auto claim = db.prepare(kClaimRetrySql);
    if (!claim) return fail(state_error(kFailure, claim.error()));
    auto save = db.prepare(detail::transfer_upsert_sql());
    if (!save) return fail(state_error(kFailure, save.error()));
    for (std::size_t i = 0; i < requeued.size(); ++i) {
      if (conn_->held.contains(requeued[i].id)) continue;  // held for removal
      claim->reset();
      if (auto b = claim->run_with(requeued[i].id, now, tx->revision()); !b) {
        return fail(state_error(kFailure, b.error()));
      }
      if (db.changes() != 1) continue;
      save->reset();
      auto b = detail::bind_transfer(*save, requeued[i], stamps[i], tx->revision());
      if (b) b = save->run();
      if (!b) return fail(state_error(kFailure, b.error()));  // the transaction rolls back
      claimed[i] = true;
    }
    if (auto c = tx->commit(); !c) return fail(state_error(kFailure, c.error()));
    return claimed;
  });
}

Result<std::optional<TransferRecord>> SqliteStateStore::load_transfer(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::optional<TransferRecord>> {
    auto st = db.reuse(load_transfer_sql());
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

Result<std::optional<TransferRecord>> SqliteStateStore::update_transfer(std::string_view id, TransferEdit edit,
                                                                        CommitSync expect) const {
  const std::string now = detail::now_text();  // blank stamps: the time of the call
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::optional<TransferRecord>> {
    constexpr const char* kFailure = "update transfer failed";
    std::optional<TransferRecord> before;
    // One read-change-write in one write transaction. With `progress_only`
    // the connection is unsynced for it; an edit that writes more than
    // progress then leaves it uncommitted and says so in `needs_sync`.
    bool needs_sync = false;
    auto attempt = [&](bool progress_only) -> Result<void> {
      before.reset();
      auto tx = detail::StampedWrite::begin(db);
      if (!tx) return fail(state_error(kFailure, tx.error()));
      {
        auto st = db.reuse(load_transfer_sql());
        if (!st) return fail(state_error(kFailure, st.error()));
        if (auto b = st->bind(1, id); !b) return fail(state_error(kFailure, b.error()));
        const int rc = st->step();
        if (rc == SQLITE_DONE) return {};  // no such transfer: nothing to write
        if (rc != SQLITE_ROW) return fail(state_error(kFailure, st->error_text()));
        auto rec = detail::decode_transfer_row(*st);
        if (!rec) {
          return fail(detail::row_error_to_core(rec.error(), [&](const std::string&, const std::string& d) {
            return fmt::format("{}: {}", kFailure, d);
          }));
        }
        before = std::move(*rec);
      }
      TransferRecord edited = *before;
      std::vector<TransferEvent> events;
      const bool save = edit(edited, events);
      if (progress_only) {
        bool progress = !save || is_progress_state(edited.state);
        for (const auto& ev : events) progress = progress && is_progress_event(ev.event_type);
        if (!progress) {
          needs_sync = true;
          return {};  // rolled back; run again synced
        }
      }
      if (save) {
        // Only the columns the edit changed are written: the others, and the
        // indexes over them, stay as they are (fewer pages to the log).
        auto b = detail::save_transfer_changes(
            db, *before, edited, detail::is_blank(edited.updated_at) ? now : edited.updated_at, tx->revision());
        if (!b) return fail(state_error(kFailure, b.error()));
      }
      if (!events.empty()) {
        auto st = db.reuse(kInsertEventSql);
        if (!st) return fail(state_error(kFailure, st.error()));
        for (const auto& ev : events) {
          st->reset();
          const std::string& stamp = detail::is_blank(ev.occurred_at) ? now : ev.occurred_at;
          auto b = st->run_with(ev.transfer_id, to_string(ev.direction), to_string(ev.event_type), ev.bytes_delta,
                                stamp, ev.duration_ms);
          if (!b) return fail(state_error(kFailure, b.error()));
        }
      }
      if (auto c = tx->commit(); !c) return fail(state_error(kFailure, c.error()));
      return {};
    };
    if (expect == CommitSync::ProgressOnly) {
      if (auto r = unsynced_commit(db, kFailure, [&] { return attempt(true); }); !r) return fail(r.error());
      if (!needs_sync) return before;
    }
    if (auto r = attempt(false); !r) return fail(r.error());
    return before;
  });
}

namespace {

// Every transfer row, most recently updated first, to `on_record` (given
// the decoded record to keep or drop); a row that cannot be read is
// skipped and logged.
const std::string& list_job_transfers_sql() {
  static const std::string sql = fmt::format("SELECT {}, rowid FROM transfers WHERE job_id = ?1 {}",
                                             detail::transfer_select_list(), detail::kListOrder);
  return sql;
}

// (Only the rows of job `job_id` when one is given.)
template <typename F>
Result<void> walk_transfers(sql::Database& db, F&& on_record, std::optional<std::string_view> job_id = std::nullopt) {
  auto st = db.reuse(job_id ? list_job_transfers_sql() : list_transfers_sql());
  if (!st) return fail(state_error("prepare list transfers failed", st.error()));
  if (job_id) {
    if (auto b = st->bind(1, *job_id); !b) return fail(state_error("query list transfers failed", b.error()));
  }
  auto on_row = [&]() -> Result<void> {
    auto rec = detail::decode_transfer_row(*st);
    if (!rec) {
      // One damaged row (unknown kind or state text, a value of the wrong
      // type) must not hide the whole queue, nor stop start-up recovery:
      // skip it and say which row it was.
      const CoreError why = detail::row_error_to_core(rec.error(), [](const std::string& c, const std::string& d) {
        return fmt::format("list {} decode failed: {}", c, d);
      });
      log::warn(detail::kLogTarget, "skipped unreadable transfer row",
                {{"id", row_name(*st, detail::kTransferColumnCount)}, {"error", why.message()}});
      return {};
    }
    on_record(std::move(*rec));
    return {};
  };
  return detail::for_each_row(*st, "query list transfers failed", "iterate list transfers failed", on_row);
}

Result<std::uint64_t> count_rows(sql::Database& db) {
  auto st = db.reuse("SELECT count(*) FROM transfers");
  if (!st) return fail(state_error("prepare count transfers failed", st.error()));
  if (st->step() != SQLITE_ROW) return fail(state_error("count transfers failed", st->error_text()));
  auto n = st->int64(0);
  if (!n) return fail(state_error("count transfers failed", n.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *n));
}

}  // namespace

Result<std::vector<TransferRecord>> SqliteStateStore::list_transfers() const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferRecord>> {
    std::vector<TransferRecord> out;
    // Room for every row up front: a large queue would otherwise be moved,
    // and its memory touched anew, on each of the vector's growth steps.
    if (auto n = count_rows(db)) out.reserve(static_cast<std::size_t>(*n));
    auto walked = walk_transfers(db, [&](TransferRecord&& r) { out.push_back(std::move(r)); });
    if (!walked) return fail(walked.error());
    return out;
  });
}

Result<std::vector<TransferRecord>> SqliteStateStore::list_job_transfers(std::string_view job_id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferRecord>> {
    std::vector<TransferRecord> out;
    auto walked = walk_transfers(
        db, [&](TransferRecord&& r) { out.push_back(std::move(r)); }, job_id);
    if (!walked) return fail(walked.error());
    return out;
  });
}

Result<std::uint64_t> SqliteStateStore::update_transfers(std::span<const std::string> ids, TransferEdit edit) const {
  if (ids.empty()) return std::uint64_t{0};
  const std::string now = detail::now_text();  // blank stamps: the time of the call
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::uint64_t> {
    constexpr const char* kFailure = "update transfers failed";
    // One write transaction for the whole batch: one log sync, where a
    // read-change-write per transfer costs one each.
    auto tx = detail::StampedWrite::begin(db);
    if (!tx) return fail(state_error(kFailure, tx.error()));
    auto load = db.prepare(load_transfer_sql());
    if (!load) return fail(state_error(kFailure, load.error()));
    auto insert = db.prepare(kInsertEventSql);
    if (!insert) return fail(state_error(kFailure, insert.error()));
    std::uint64_t saved = 0;
    std::vector<TransferEvent> events;
    for (const std::string& id : ids) {
      load->reset();
      if (auto b = load->bind(1, id); !b) return fail(state_error(kFailure, b.error()));
      const int rc = load->step();
      if (rc == SQLITE_DONE) continue;  // not stored: nothing to change
      if (rc != SQLITE_ROW) return fail(state_error(kFailure, load->error_text()));
      auto before = detail::decode_transfer_row(*load);
      if (!before) {
        return fail(detail::row_error_to_core(before.error(), [&](const std::string&, const std::string& d) {
          return fmt::format("{}: {}", kFailure, d);
        }));
      }
      load->reset();  // done with the row before it is written
      TransferRecord edited = *before;
      events.clear();
      if (edit(edited, events)) {
        auto b = detail::save_transfer_changes(
            db, *before, edited, detail::is_blank(edited.updated_at) ? now : edited.updated_at, tx->revision());
        if (!b) return fail(state_error(kFailure, b.error()));
        if (db.changes() == 1) ++saved;  // (not when the terminal-state guard kept the row)
      }
      for (const auto& ev : events) {
        insert->reset();
        const std::string& stamp = detail::is_blank(ev.occurred_at) ? now : ev.occurred_at;
        auto b = insert->run_with(ev.transfer_id, to_string(ev.direction), to_string(ev.event_type), ev.bytes_delta,
                                  stamp, ev.duration_ms);
        if (!b) return fail(state_error(kFailure, b.error()));
      }
    }
    load = sql::Statement();
    insert = sql::Statement();
    if (auto c = tx->commit(); !c) return fail(state_error(kFailure, c.error()));
    return saved;
  });
}

Result<void> SqliteStateStore::for_each_transfer(const std::function<void(const TransferRecord&)>& each) const {
  return locked(*conn_, detail::kPoisonedText,
                [&](sql::Database& db) { return walk_transfers(db, [&](TransferRecord&& r) { each(r); }); });
}

Result<std::uint64_t> SqliteStateStore::count_transfers() const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) { return count_rows(db); });
}

Result<void> SqliteStateStore::delete_transfer(std::string_view id) const {
  const std::string one(id);
  auto deleted = delete_transfers(std::span(&one, 1));
  if (!deleted) return fail(deleted.error());
  return {};
}

namespace {

// A finished record, as an SQL condition: comparisons, not an IN list,
// which SQLite would build a table for at every run of the statement.
constexpr const char* kFinished = "(state = 'completed' OR state = 'failed' OR state = 'cancelled')";

// The deletion of delete_transfers and delete_finished_transfers, inside
// the caller's write: each id's error rows, event rows, its job when no
// other transfer names that job, and its record. With `finished_only` an id
// is taken only when its record is finished, which the record's own DELETE
// requires again. Calls `removed(id)` for each record it deleted.
template <typename OnRemoved>
Result<void> delete_transfer_rows(sql::Database& db, detail::StampedWrite& tx, std::span<const std::string> ids,
                                  bool finished_only, OnRemoved&& removed) {
  struct Step {
    const char* sql;
    const char* failure;
    enum { Plain, Job, Transfer } removes;  // which deleted ids are recorded
  };
  // A job whose last transfer goes goes with it, so clearing finished work
  // leaves no empty job behind. Jobs that no transfer has named yet (a
  // batch between saving its job and its first transfer) are not touched:
  // only the deleted transfer's own job is looked at. Taken one transfer
  // after the other, a job shared by several deleted transfers goes with
  // the last of them. ?2 is the job id, where the caller has read it.
  static const std::string kFinishedTransfer =
      fmt::format("DELETE FROM transfers WHERE id = ?1 AND {} RETURNING id", kFinished);
  const Step steps[] = {
      {"DELETE FROM transfer_errors WHERE transfer_id = ?1", "delete transfer errors failed", Step::Plain},
      {"DELETE FROM transfer_events WHERE transfer_id = ?1", "delete transfer events failed", Step::Plain},
      {finished_only ? "DELETE FROM transfer_jobs WHERE id = ?2 "
                       "AND NOT EXISTS (SELECT 1 FROM transfers WHERE job_id = ?2 AND id <> ?1) RETURNING id"
                     : "DELETE FROM transfer_jobs WHERE id = (SELECT job_id FROM transfers WHERE id = ?1) "
                       "AND NOT EXISTS (SELECT 1 FROM transfers WHERE job_id = transfer_jobs.id AND id <> ?1) "
                       "RETURNING id",
       "delete transfer job failed", Step::Job},
      {finished_only ? kFinishedTransfer.c_str() : "DELETE FROM transfers WHERE id = ?1 RETURNING id",
       "delete transfer failed", Step::Transfer},
  };
  static const std::string kFinishedJob = fmt::format("SELECT job_id FROM transfers WHERE id = ?1 AND {}", kFinished);
  for (const std::string& id : ids) {
    std::optional<std::string> job;
    if (finished_only) {
      // Everything the record takes along stays with a record that is not
      // finished (retried meanwhile): its history, its events, its job.
      auto st = db.reuse(kFinishedJob);
      if (!st) return fail(state_error("delete transfer failed", st.error()));
      if (auto b = st->bind(1, id); !b) return fail(state_error("delete transfer failed", b.error()));
      const int rc = st->step();
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return fail(state_error("delete transfer failed", st->error_text()));
      // A job id that is not text names no job this store wrote.
      if (auto named = st->opt_text(0)) job = std::move(*named);
    }
    for (const auto& step : steps) {
      auto st = db.reuse(step.sql);
      if (!st) return fail(state_error(step.failure, st.error()));
      if (step.removes == Step::Plain) {
        auto b = st->run_with(std::string_view(id));
        if (!b) return fail(state_error(step.failure, b.error()));
        continue;
      }
      auto b = st->bind(1, id);
      if (b && finished_only && step.removes == Step::Job) b = st->bind(2, job);
      if (!b) return fail(state_error(step.failure, b.error()));
      auto deleted = tx.delete_recorded(*st, step.removes == Step::Job);
      if (!deleted) return fail(state_error(step.failure, deleted.error()));
      if (step.removes == Step::Transfer && *deleted != 0) removed(id);
    }
  }
  return {};
}

}  // namespace

Result<std::uint64_t> SqliteStateStore::delete_transfers(std::span<const std::string> ids) const {
  if (ids.empty()) return std::uint64_t{0};
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::uint64_t> {
    // One transaction: a crash never leaves a transfer without its history
    // but still listed, and clearing thousands costs one sync, not one each.
    auto tx = detail::StampedWrite::begin(db);
    if (!tx) return fail(state_error("delete transfer errors failed", tx.error()));
    std::uint64_t removed = 0;
    auto deleted = delete_transfer_rows(db, *tx, ids, false, [&](const std::string&) { ++removed; });
    if (!deleted) return fail(deleted.error());
    if (auto c = tx->commit(); !c) return fail(state_error("delete transfer failed", c.error()));
    return removed;
  });
}

Result<std::vector<std::string>> SqliteStateStore::delete_finished_transfers(std::span<const std::string> ids) const {
  std::vector<std::string> removed;
  if (ids.empty()) return removed;
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<std::string>> {
    auto tx = detail::StampedWrite::begin(db);
    if (!tx) return fail(state_error("delete transfer errors failed", tx.error()));
    auto deleted = delete_transfer_rows(db, *tx, ids, true, [&](const std::string& id) { removed.push_back(id); });
    if (!deleted) return fail(deleted.error());
    if (auto c = tx->commit(); !c) return fail(state_error("delete transfer failed", c.error()));
    return std::move(removed);
  });
}

Result<std::vector<TransferRecord>> SqliteStateStore::hold_finished_transfers(
    const std::function<bool(const TransferRecord&)>& select) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferRecord>> {
    std::vector<TransferRecord> out;
    auto walked = walk_transfers(db, [&](TransferRecord&& r) {
      if (is_terminal(r.state) && select(r)) out.push_back(std::move(r));
    });
    if (!walked) return fail(walked.error());
    // Taken only once the whole read succeeded: a failed read holds nothing.
    conn_->held.reserve(conn_->held.size() + out.size());
    for (const TransferRecord& r : out) ++conn_->held[r.id];
    return out;
  });
}

void SqliteStateStore::release_transfer_holds(std::span<const std::string> ids) const {
  // Not through locked(): a poisoned store still lets its holds go.
  std::lock_guard<std::mutex> guard(conn_->mutex);
  for (const std::string& id : ids) {
    auto it = conn_->held.find(id);
    if (it != conn_->held.end() && --it->second == 0) conn_->held.erase(it);
  }
}

// ---- Error history and event log -----------------------------------------------

Result<void> SqliteStateStore::record_error(const TransferError& e) const {
  const std::string occurred = detail::stamp_or_now(e.occurred_at);
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    // Insert and prune commit together (one log sync instead of two).
    auto tx = sql::Transaction::begin_immediate(db);
    if (!tx) return fail(state_error("record transfer error failed", tx.error()));
    {
      auto st = db.reuse(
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
      auto st = db.reuse(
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
    // A failed prune keeps the new entry; the next record prunes again. Some
    // failures (a full disk, an I/O error, an interrupt) make SQLite roll the
    // whole transaction back on its own: the entry is gone with it, and the
    // prune's error is the one to report, not the commit's "no transaction".
    if (prune_error && !db.in_transaction()) return fail(*prune_error);
    if (auto c = tx->commit(); !c) return fail(state_error("record transfer error failed", c.error()));
    if (prune_error) return fail(*prune_error);
    return {};
  });
}

Result<std::vector<TransferError>> SqliteStateStore::errors_for_transfer(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferError>> {
    auto st = db.reuse(
        "SELECT id, transfer_id, occurred_at, attempt, http_status, error_kind, message FROM transfer_errors "
        "WHERE transfer_id = ?1 ORDER BY id DESC");
    if (!st) return fail(state_error("prepare errors_for_transfer failed", st.error()));
    if (auto b = st->bind(1, id); !b) return fail(state_error("query errors_for_transfer failed", b.error()));
    std::vector<TransferError> out;
    auto on_row = [&]() -> Result<void> {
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
      return {};
    };
    auto walked =
        detail::for_each_row(*st, "query errors_for_transfer failed", "iterate errors_for_transfer failed", on_row);
    if (!walked) return fail(walked.error());
    return out;
  });
}

Result<void> SqliteStateStore::record_transfer_event(std::string_view transfer_id, TransferKind direction,
                                                     TransferEventType type, std::int64_t bytes_delta,
                                                     std::optional<std::int64_t> duration_ms) const {
  const std::string now = detail::now_text();  // the time of the call, not of getting the lock
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<void> {
    auto record = [&]() -> Result<void> {
      auto st = db.reuse(kInsertEventSql);
      if (!st) return fail(state_error("record transfer event failed", st.error()));
      auto b = st->run_with(transfer_id, to_string(direction), to_string(type), bytes_delta, now, duration_ms);
      if (!b) return fail(state_error("record transfer event failed", b.error()));
      return {};
    };
    if (is_progress_event(type)) return unsynced_commit(db, "record transfer event failed", record);
    return record();
  });
}

Result<std::vector<TransferEvent>> SqliteStateStore::events_for_transfer(std::string_view id) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferEvent>> {
    auto st = db.reuse(
        "SELECT id, transfer_id, direction, event_type, bytes_delta, occurred_at, duration_ms FROM transfer_events "
        "WHERE transfer_id = ?1 ORDER BY id ASC");
    if (!st) return fail(state_error("prepare events_for_transfer failed", st.error()));
    if (auto b = st->bind(1, id); !b) return fail(state_error("query events_for_transfer failed", b.error()));
    std::vector<TransferEvent> out;
    auto on_row = [&]() -> Result<void> {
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
      return {};
    };
    auto walked =
        detail::for_each_row(*st, "query events_for_transfer failed", "iterate events_for_transfer failed", on_row);
    if (!walked) return fail(walked.error());
    return out;
  });
}

// ---- Maintenance ---------------------------------------------------------------

Result<void> SqliteStateStore::maintenance() const {
  const std::string cutoff = util::format_rfc3339(util::now_utc() - kOrphanJobGracePeriod);
  return locked(*conn_, detail::kMaintenancePoisonedText, [&](sql::Database& db) -> Result<void> {
    {
      auto tx = detail::StampedWrite::begin(db);
      if (!tx) return fail(state_error("prune orphan transfer events failed", tx.error()));
      if (auto r = db.exec("DELETE FROM transfer_events WHERE transfer_id NOT IN (SELECT id FROM transfers)"); !r) {
        return fail(state_error("prune orphan transfer events failed", r.error()));
      }
      // A job is saved before the first transfer of its batch; a job whose
      // last update is recent may simply not have its transfers yet. Only
      // jobs past the grace period (or with an unreadable time) go.
      auto st = db.reuse(
          "DELETE FROM transfer_jobs WHERE id NOT IN "
          "(SELECT DISTINCT job_id FROM transfers WHERE job_id IS NOT NULL) "
          "AND (julianday(updated_at) IS NULL OR julianday(updated_at) < julianday(?1)) RETURNING id");
      if (!st) return fail(state_error("prune orphan transfer jobs failed", st.error()));
      if (auto b = st->bind(1, cutoff); !b) return fail(state_error("prune orphan transfer jobs failed", b.error()));
      if (auto d = tx->delete_recorded(*st, true); !d) {
        return fail(state_error("prune orphan transfer jobs failed", d.error()));
      }
      st->release();
      if (auto c = tx->commit(); !c) return fail(state_error("prune orphan transfer jobs failed", c.error()));
    }
    if (auto r = db.exec("PRAGMA wal_checkpoint(PASSIVE);"); !r) {
      return fail(state_error("wal_checkpoint failed", r.error()));
    }
    return {};
  });
}

}  // namespace tessellane::state
