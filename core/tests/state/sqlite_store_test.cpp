// SqliteStateStore against real database files: opening and migration,
// transfers and jobs, error history, events, maintenance, reports, the sync
// tables, and failure texts.
#include "state/sqlite_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "log.hpp"
#include "state/fixtures.hpp"
#include "state/records_json.hpp"
#include "state/sqlite_store_impl.hpp"
#include "util/time.hpp"

namespace tessellane::state {

namespace {

using testing::changed_in_every_field;
using ::testing::HasSubstr;
using testing::RawDb;
using testing::sample_job;
using testing::sample_transfer;
using testing::Sandbox;
using ::testing::StartsWith;

using StoreTest = Sandbox;

// Gives the time stamp lying s before the present moment. The maintenance test passes the grace
// period plus five seconds, which puts a job just outside that period without any waiting.
std::string now_minus(std::chrono::seconds s) { return util::format_rfc3339(util::now_utc() - s); }

// ---- Opening and migration -----------------------------------------------------

TEST_F(StoreTest, OpenCreatesDirectoryFileTablesAndIndexes) {
  // Neither "nested" nor "deeper" exists yet, so the opening has to create a chain of folders and
  // not just the last one.
  const auto path = dir() / "nested" / "deeper" / "state.db";
  auto store = SqliteStateStore::open(path);
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE(std::filesystem::exists(path));

  // A second connection reads the schema from the file itself, so the test sees what was committed
  // and not what the store believes. Ordering by rowid gives the order of creation, so the
  // expected text pins that order as well as the names: a new table belongs in it at the place
  // where the migration creates it.
  RawDb raw(path);
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                     "ORDER BY rowid"),
            "transfers\ntransfer_jobs\ntransfer_errors\ntransfer_events\nwatch_targets\nsync_state\nsync_conflicts\n"
            "queue_revision\nqueue_removals");
  // The idx_ pattern leaves out the indexes SQLite builds by itself for the TEXT primary keys. An
  // index on an added column, such as idx_transfers_job_id or the changed_rev ones, can only be
  // created once that column is there, which is why those stand at the end.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY rowid"),
            "idx_transfers_updated_at\nidx_transfer_jobs_updated_at\nidx_transfer_errors_transfer_id\n"
            "idx_transfer_events_transfer_id\nidx_transfer_events_occurred_at\nidx_sync_state_watch_id\n"
            "idx_sync_conflicts_watch\nidx_sync_conflicts_pending\nidx_queue_removals_revision\nidx_transfers_job_id\n"
            "idx_transfers_changed_rev\nidx_transfer_jobs_changed_rev");
  // Migrated columns come last in a new database.
  EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('transfers') WHERE cid >= 17"),
            "attempts\nlast_retry_at\nchanged_rev");
  // Column numbers start at 0. The job table has eight columns of its own, 0 to 7, so the first
  // added one is number 8.
  EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('transfer_jobs') WHERE cid >= 8"), "changed_rev");
  // The thirteen columns id to last_run_at take the numbers 0 to 12, so the added prefix lands on
  // 13 in a new database just as it does in a migrated one.
  EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('watch_targets') WHERE cid = 13"), "remote_prefix");
  // WAL mode is recorded in the database file, unlike the other journal modes, so a fresh
  // connection that never asked for it still reports it.
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
}

// The folder and files hold local paths, names and room ids: private to
// the user whatever the file-creation mask allows.
TEST_F(StoreTest, StateFolderAndFilesArePrivate) {
  // Under this mask new folders would get 0755 and new files 0644, so the 0700 and 0600 expected
  // below can only come from the store's own doing. The mask belongs to the whole process, so the
  // old one is kept to be put back at the end.
  const mode_t old_mask = ::umask(022);
  // The mask 07777 drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky, so a folder compares as 0700 and not as 040700.
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const auto path = dir() / "share" / "link" / "state.db";
  {
    auto store = SqliteStateStore::open(path);
    ASSERT_TRUE(store) << store.error().display();
    // The write makes sure that the log has been used, and the modes are read while the store is
    // still open: SQLite normally deletes the -wal and -shm files when the last connection closes,
    // and stat would then fail.
    ASSERT_TRUE((*store)->save_transfer(sample_transfer("t1")));
    EXPECT_EQ(mode_of(dir() / "share"), 0700u);
    EXPECT_EQ(mode_of(dir() / "share" / "link"), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;
    }
  }
  // A database an older version left readable by others is narrowed, and
  // an existing folder is left as it is.
  const auto old_dir = dir() / "old";
  // The folder's mode is set by chmod and not left to its creation, since chmod is not subject to
  // the mask. This makes the 0755 expected at the end an exact value.
  std::filesystem::create_directory(old_dir);
  ::chmod(old_dir.c_str(), 0755);
  {
    RawDb raw(old_dir / "state.db");
    // The file is put into WAL mode and given a table first, so the store meets a real database
    // with content and not an empty file it could treat as new.
    raw.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (a)");
  }
  ::chmod((old_dir / "state.db").c_str(), 0644);
  {
    auto store = SqliteStateStore::open(old_dir / "state.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->save_transfer(sample_transfer("t1")));
    EXPECT_EQ(mode_of(old_dir / "state.db"), 0600u);
    // SQLite creates the log with the permissions of the database file. If the database were
    // narrowed only after the log was in use, the log would still carry 0644, so this also checks
    // the order of the two steps.
    EXPECT_EQ(mode_of(old_dir / "state.db-wal"), 0600u);
    EXPECT_EQ(mode_of(old_dir), 0755u);
  }
  ::umask(old_mask);
}

// Compares the schema text before and after a second opening. ALTER TABLE rewrites the CREATE
// statement kept in sqlite_master, so a migration step that took effect twice would show up in the
// sql column even when the table and index names stayed the same.
TEST_F(StoreTest, ReopeningChangesNothingAndKeepsData) {
  auto store = open_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->save_transfer(sample_transfer("t1")));
  std::string schema_before;
  {
    RawDb raw(db_path());
    // Sorting by name makes the comparison independent of where SQLite keeps each entry in the
    // schema table.
    schema_before = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  }
  // The first store goes before the second opens, so the second runs its start-up work on a file
  // this test no longer holds open and has to find the transfer on disk.
  store.reset();
  auto again = open_store();
  ASSERT_TRUE(again);
  RawDb raw(db_path());
  EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema_before);
  auto loaded = again->load_transfer("t1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample_transfer("t1"));
}

TEST_F(StoreTest, MigratesADatabaseOfTheFirstSchema) {
  {
    RawDb raw(db_path());
    // The first release: transfers without the later columns, watched
    // folders without a remote prefix, and no other tables yet.
    raw.exec(
        "CREATE TABLE transfers (id TEXT PRIMARY KEY, kind TEXT NOT NULL, remote_id TEXT, room_id TEXT NOT NULL, "
        "file_name TEXT NOT NULL, local_path TEXT NOT NULL, total_bytes INTEGER NOT NULL, "
        "transferred_bytes INTEGER NOT NULL, state TEXT NOT NULL, error TEXT, updated_at TEXT NOT NULL);"
        "CREATE TABLE watch_targets (id TEXT PRIMARY KEY, room_id TEXT NOT NULL, local_path TEXT NOT NULL, "
        "direction TEXT NOT NULL DEFAULT 'push', ignore_patterns TEXT NOT NULL DEFAULT '[]', "
        "conflict_strategy TEXT NOT NULL DEFAULT 'rename', propagate_deletes INTEGER NOT NULL DEFAULT 0, "
        "max_parallelism INTEGER NOT NULL DEFAULT 3, bandwidth_limit_bps INTEGER, "
        "rescan_interval_secs INTEGER NOT NULL DEFAULT 300, stability_ms INTEGER NOT NULL DEFAULT 2000, "
        "enabled INTEGER NOT NULL DEFAULT 1, last_run_at TEXT);"
        "INSERT INTO transfers VALUES ('old', 'download', 'dl-1', 'room', 'a.bin', '/tmp/a.bin', 100, 40, "
        "'failed', 'boom', '2025-01-01T00:00:00+00:00');"
        "INSERT INTO watch_targets (id, room_id, local_path) VALUES ('w1', 'room', '/tmp/w');");
  }
  auto store = open_store();
  ASSERT_TRUE(store);

  // The old row was inserted by position with the eleven values of the first schema, so it can
  // only load if the migration has added the columns that today's SELECT names.
  auto old = store->load_transfer("old");
  ASSERT_TRUE(old && *old) << (old ? "" : old.error().display());
  // A column added by ALTER TABLE gives the rows already there its default. The attempt count
  // therefore reads 0, while the job and media ids, which have no default, read as absent and not
  // as empty text.
  EXPECT_EQ((*old)->attempts, 0u);
  EXPECT_EQ((*old)->job_id, std::nullopt);
  EXPECT_EQ((*old)->media_id, std::nullopt);
  EXPECT_EQ((*old)->transferred_bytes, 40u);
  EXPECT_EQ((*old)->state, PersistedTransferState::Failed);

  auto watch = store->load_watch_target("w1");
  ASSERT_TRUE(watch && *watch);
  EXPECT_EQ((*watch)->remote_prefix, std::nullopt);
  // The insert named only the id, room and path, so this 3 is the default of the old table: the
  // migration leaves values alone that were already stored.
  EXPECT_EQ((*watch)->max_parallelism, 3u);

  // Every table and column now works.
  ASSERT_TRUE(store->save_transfer(sample_transfer("new")));
  auto loaded = store->load_transfer("new");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample_transfer("new"));
  ASSERT_TRUE(store->save_transfer_job(sample_job("j")));
  ASSERT_TRUE(store->record_error(TransferError{0, "old", "", 1, std::nullopt, "network", "x"}));

  RawDb raw(db_path());
  // This index needs the job_id column, which the first schema lacks. Creating it before the
  // column was added would have made the opening fail, so its presence shows the order: columns
  // first, then the indexes on them.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_transfers_job_id'"), "1");
  // Nine tables are the two that the old file had plus seven the opening created, the same total
  // as in a new database.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), "9");

  // A second opening of the migrated file is a no-op.
  store.reset();
  EXPECT_TRUE(open_store());
}

// SQLite compares column names without regard to case, so adding "attempts" to a table that has
// "ATTEMPTS" is refused as a duplicate. The migration does not take the two for the same column,
// tries to add it, and the opening reports SQLite's refusal instead of returning a store.
TEST_F(StoreTest, ColumnDifferingOnlyInCaseFailsTheMigration) {
  {
    RawDb raw(db_path());
    // Apart from ATTEMPTS the table has the shape of the first schema, so the clash of names is
    // the one thing that stands in the way of its migration.
    raw.exec(
        "CREATE TABLE transfers (id TEXT PRIMARY KEY, kind TEXT NOT NULL, room_id TEXT NOT NULL, "
        "file_name TEXT NOT NULL, local_path TEXT NOT NULL, total_bytes INTEGER NOT NULL, "
        "transferred_bytes INTEGER NOT NULL, state TEXT NOT NULL, error TEXT, updated_at TEXT NOT NULL, "
        "ATTEMPTS INTEGER)");
  }
  auto store = SqliteStateStore::open(db_path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), ErrorKind::State);
  EXPECT_THAT(store.error().message(), StartsWith("alter table failed: duplicate column name"));
}

// Each case fails at a different stage, and the prefix of the message tells which: creating the
// folder, opening the file, or the first real access during the migration. Only the folder stage
// reports an Io error, the two SQLite stages report State.
TEST_F(StoreTest, OpenFailures) {
  std::ofstream(dir() / "plain-file") << "x";
  std::filesystem::create_directory(dir() / "a-directory");
  // SQLite does not look at the content when it opens a file, it reads the header at the first
  // statement. A page of 'z' therefore passes the open and fails in the migration, with the
  // migration's prefix.
  std::ofstream(dir() / "not-a-db") << std::string(4096, 'z');
  // The path with a zero byte is built with an explicit length of 11. Without it the string would
  // end at "bad" and the case would open an ordinary new database. SQLite takes paths as C
  // strings, so the store has to refuse such a name itself or it would open the wrong file.
  struct Case {
    std::filesystem::path path;
    ErrorKind kind;
    std::string prefix;
  } cases[] = {
      {dir() / "plain-file" / "state.db", ErrorKind::Io, "create state dir failed: "},
      {dir() / "a-directory", ErrorKind::State, "sqlite open failed: "},
      {dir() / std::string("bad\0name.db", 11), ErrorKind::State, "sqlite open failed: "},
      {dir() / "not-a-db", ErrorKind::State, "sqlite migrate failed: file is not a database"},
  };
  for (const auto& c : cases) {
    auto store = SqliteStateStore::open(c.path);
    ASSERT_FALSE(store) << c.path;
    EXPECT_EQ(store.error().kind(), c.kind) << c.path;
    EXPECT_THAT(store.error().message(), StartsWith(c.prefix)) << c.path;
  }
}

// ---- Transfers -------------------------------------------------------------------

TEST_F(StoreTest, TransferRoundTripKeepsEveryFieldAndFullUnsignedRange) {
  auto store = open_store();
  TransferRecord r = sample_transfer("t1");
  // SQLite integers are signed 64-bit, so the largest unsigned value is stored as -1 and has to be
  // turned back on reading. The next line does the same with another pattern: 2^63 + 5 is stored
  // as -9223372036854775803.
  r.total_bytes = std::numeric_limits<std::uint64_t>::max();
  r.transferred_bytes = (1ull << 63) + 5;
  // A time of -1 is a legitimate value here, one nanosecond before the epoch, and must not be read
  // back as "no time known".
  r.source_modified_ns = -1;
  r.error = "server error 503: busy";
  r.media_id = "m1";
  ASSERT_TRUE(store->save_transfer(r));
  auto loaded = store->load_transfer("t1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, r);
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT total_bytes FROM transfers"), "-1");  // same bits, signed

  auto missing = store->load_transfer("nope");
  // An unknown id is not a failure: the call succeeds with an empty optional, and an error is kept
  // for a database or a row that cannot be read. Callers have to test both levels.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(StoreTest, SecondSaveReplacesEveryColumn) {
  // The helper really changes every member but the id.
  const TransferRecord first = sample_transfer("t1", PersistedTransferState::Running);
  const TransferRecord second = changed_in_every_field(first);
  {
    // Going through JSON lets the loop visit the members without a list of them here. A member
    // added to the record and its JSON form but forgotten in the fixture stops the test at this
    // point, before the comparisons below could pass without having covered it.
    const nlohmann::json a = first, b = second;
    for (const auto& [key, value] : a.items()) {
      if (key == "id") continue;
      EXPECT_NE(value, b.at(key)) << key << " is not changed by the fixture";
    }
  }
  auto store = open_store();
  ASSERT_TRUE(store->save_transfer(first));
  // The id is the same, so this save takes the update path of the statement. A column left out of
  // that path would keep its value from the first save and show up in the comparison.
  ASSERT_TRUE(store->save_transfer(second));
  auto loaded = store->load_transfer("t1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, second);
  auto listed = store->list_transfers();
  ASSERT_TRUE(listed);
  // Still one row: the second save replaced the first and did not add to it.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], second);

  // Back again through the batch save, with a record that has no optionals.
  TransferRecord bare = first;
  // Clearing the optionals checks the opposite direction. A save that kept the stored value
  // whenever the new one is absent would leave the second record's texts behind here.
  bare.job_id.reset();
  bare.remote_id.reset();
  bare.media_id.reset();
  bare.transfer_strategy.reset();
  bare.storage_backend.reset();
  bare.folder_path.reset();
  bare.source_modified_ns.reset();
  bare.error.reset();
  bare.last_retry_at.reset();
  const TransferRecord batch[] = {bare};
  ASSERT_TRUE(store->save_transfers(batch));
  EXPECT_EQ(**store->load_transfer("t1"), bare);
}

TEST_F(StoreTest, StoredTerminalStatesRefuseOtherStates) {
  using S = PersistedTransferState;
  // The stored state is saved first and the incoming one over it. Cancelled and completed refuse a
  // different state but accept their own again, and failed is not final in this sense, because a
  // retry has to lead back to queued.
  struct Case {
    S stored;
    S incoming;
    bool applied;
  } cases[] = {
      {S::Cancelled, S::Running, false},  {S::Completed, S::Failed, false},   {S::Completed, S::Queued, false},
      {S::Cancelled, S::Cancelled, true}, {S::Completed, S::Completed, true}, {S::Failed, S::Queued, true},
      {S::Paused, S::Running, true},      {S::Running, S::Completed, true},
  };
  auto store = open_store();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    TransferRecord first = sample_transfer(id, c.stored, "2026-01-01T00:00:00+00:00");
    ASSERT_TRUE(store->save_transfer(first));
    // Every other field is changed too, so the comparison below shows that a refusal holds for the
    // whole row and not just for the state column, and that an accepted save, such as completed
    // over completed, still brings in all the new values.
    TransferRecord second = changed_in_every_field(first);
    second.state = c.incoming;
    ASSERT_TRUE(store->save_transfer(second));  // refused saves still succeed
    auto loaded = store->load_transfer(id);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, c.applied ? second : first) << to_string(c.stored) << " <- " << to_string(c.incoming);

    // The batch save applies the same guard, record by record.
    const std::string batch_id = "b" + id;
    // The batch half needs a row of its own, since the single save above may already have replaced
    // the first one. The stored record is copied under a prefixed id, for example "bt0" for "t0",
    // and goes through the same pair of states.
    TransferRecord stored = first;
    stored.id = batch_id;
    ASSERT_TRUE(store->save_transfer(stored));
    TransferRecord incoming = second;
    incoming.id = batch_id;
    const TransferRecord batch[] = {incoming};
    ASSERT_TRUE(store->save_transfers(batch));
    auto batch_loaded = store->load_transfer(batch_id);
    ASSERT_TRUE(batch_loaded && *batch_loaded);
    EXPECT_EQ(**batch_loaded, c.applied ? incoming : stored)
        << "batch " << to_string(c.stored) << " <- " << to_string(c.incoming);
  }
}

TEST_F(StoreTest, BatchSaveIsOneTransactionAllOrNothing) {
  auto store = open_store();
  // Counts the commits on the store's connection from here on, so the rest of the test can tell
  // one transaction for the batch from one for each record.
  CommitCounter commits(*store);

  ASSERT_TRUE(store->save_transfers({}));  // nothing to do, nothing written
  EXPECT_EQ(commits.commits(), 0);

  std::vector<TransferRecord> batch;
  for (int i = 0; i < 200; ++i) {
    // Even numbers get a blank stamp and odd ones a fixed time, so one batch covers both
    // treatments and a stamp filled in for one record cannot spill over to the next unnoticed.
    batch.push_back(sample_transfer("t" + std::to_string(i), PersistedTransferState::Queued,
                                    i % 2 == 0 ? "" : "2026-01-01T00:00:00+00:00"));
  }
  // Taken before the save and compared as text below. That works because these stamps share one
  // format and one time zone, in which alphabetical order is order in time.
  const std::string before = util::now_rfc3339();
  ASSERT_TRUE(store->save_transfers(batch));
  EXPECT_EQ(commits.commits(), 1);
  auto listed = store->list_transfers();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), batch.size());
  for (const auto& r : batch) {
    auto loaded = store->load_transfer(r.id);
    ASSERT_TRUE(loaded && *loaded) << r.id;
    if (r.updated_at.empty()) {
      EXPECT_GE((*loaded)->updated_at, before) << "a blank stamp becomes the current time";
      // The time the store filled in cannot be known beforehand, so it is copied from the loaded
      // row and all the other fields are still compared exactly.
      TransferRecord want = r;
      want.updated_at = (*loaded)->updated_at;
      EXPECT_EQ(**loaded, want);
    } else {
      EXPECT_EQ(**loaded, r);
    }
  }

  // One refused record leaves every record of its batch as it was.
  {
    // The trigger is created through a second connection. The store's connection notices the
    // changed schema at its next statement and prepares it anew, so the statements it keeps run
    // into the trigger as well.
    RawDb raw(db_path());
    raw.exec(
        "CREATE TRIGGER refuse_bad BEFORE UPDATE ON transfers WHEN NEW.file_name = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  std::vector<TransferRecord> changed;
  for (const auto& r : batch) changed.push_back(changed_in_every_field(r));
  changed.push_back(sample_transfer("new-one"));
  // The refused record sits in the middle, with 150 records before it whose updates have gone
  // through by then. RAISE(ABORT) undoes only the statement that failed and leaves the transaction
  // open, so taking the others back is the store's own job.
  changed[150].file_name = "bad";
  auto refused = store->save_transfers(changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::state("save transfers failed: refused"));
  EXPECT_FALSE(*store->load_transfer("new-one"));
  auto after = store->list_transfers();
  ASSERT_TRUE(after);
  // The whole list is compared with the one read before the attempt, times included, so not even a
  // stamp of the refused batch may have stayed.
  EXPECT_EQ(*after, *listed);
  // A rollback is not a commit: the count is still that of the first batch.
  EXPECT_EQ(commits.commits(), 1);

  // The store is usable afterwards (no transaction left open).
  changed[150].file_name = "fine";
  ASSERT_TRUE(store->save_transfers(changed));
  EXPECT_EQ(commits.commits(), 2);
  EXPECT_EQ(**store->load_transfer("t150"), changed[150]);
}

// Records, error entries and events of a batch commit together; the guard,
// the history limit and the best-effort history rows hold as for the single
// operations.
TEST_F(StoreTest, BatchWithHistoryCommitsOnceAndKeepsTheSingleOperationsRules) {
  auto store = open_store();
  // Together with the two entries that the batch adds for t0 this makes 51, one above the limit of
  // 50, so exactly the oldest one, "old 0", has to go and "old 1" becomes the last.
  for (int i = 0; i < 49; ++i) {
    TransferError old;
    old.transfer_id = "t0";
    old.error_kind = "network";
    old.message = "old " + std::to_string(i);
    ASSERT_TRUE(store->record_error(old));
  }
  ASSERT_TRUE(store->save_transfer(sample_transfer("done", PersistedTransferState::Completed)));
  CommitCounter commits(*store);
  // Three empty lists must not even open a transaction, which the commit count of 0 on the next
  // line shows.
  ASSERT_TRUE(store->save_transfers_with_history({}, {}, {}));
  EXPECT_EQ(commits.commits(), 0);

  std::vector<TransferRecord> records;
  std::vector<TransferError> errors;
  std::vector<TransferEvent> events;
  for (int i = 0; i < 300; ++i) {
    records.push_back(sample_transfer("t" + std::to_string(i), PersistedTransferState::Failed));
    TransferError e;
    e.transfer_id = records.back().id;
    // Only the first record's entries have a blank time, and among the events below only the
    // second has a given one. Both kinds of history are thus checked for filling a blank and for
    // keeping what was given.
    e.occurred_at = i == 0 ? "" : "2026-03-01T10:00:00+00:00";
    e.attempt = 4;
    e.error_kind = "interrupted";
    e.message = "new";
    errors.push_back(e);
    errors.push_back(e);  // two entries each: t0 then holds 51 before the prune
    TransferEvent ev;
    ev.transfer_id = records.back().id;
    ev.event_type = TransferEventType::Failed;
    ev.direction = TransferKind::Upload;
    ev.occurred_at = i == 1 ? "2026-03-01T10:00:01+00:00" : "";
    events.push_back(ev);
  }
  records.push_back(sample_transfer("done", PersistedTransferState::Failed));  // guarded: stays completed
  // History rows of one transfer are refused; the batch still commits.
  {
    RawDb raw(db_path());
    // The trigger hits one transfer out of 300. ABORT takes back just the refused insert, so the
    // batch can go on inside the same transaction and commit the rest.
    raw.exec(
        "CREATE TRIGGER refuse_history BEFORE INSERT ON transfer_errors WHEN NEW.transfer_id = 't7' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  const std::string before = util::now_rfc3339();
  ASSERT_TRUE(store->save_transfers_with_history(records, errors, events));
  EXPECT_EQ(commits.commits(), 1);

  // The batch held a failed version of this transfer, and the guard kept the completed row without
  // failing the batch. The caller therefore cannot conclude from success that each record was
  // stored.
  EXPECT_EQ((**store->load_transfer("done")).state, PersistedTransferState::Completed);
  EXPECT_EQ((**store->load_transfer("t299")).state, PersistedTransferState::Failed);
  auto t0 = store->errors_for_transfer("t0");
  ASSERT_TRUE(t0);
  ASSERT_EQ(t0->size(), 50u);
  EXPECT_EQ(t0->front().message, "new");
  EXPECT_GE(t0->front().occurred_at, before);  // a blank stamp becomes the current time
  EXPECT_EQ(t0->back().message, "old 1");      // the oldest of 51 went
  // Both error entries of t7 were refused, while its event, checked further down, was stored. A
  // history row that fails takes neither its neighbours nor the other kind of history with it.
  EXPECT_TRUE(store->errors_for_transfer("t7")->empty());
  EXPECT_EQ(store->errors_for_transfer("t8")->size(), 2u);
  auto ev1 = store->events_for_transfer("t1");
  ASSERT_EQ(ev1->size(), 1u);
  EXPECT_EQ(ev1->front().occurred_at, "2026-03-01T10:00:01+00:00");
  auto ev7 = store->events_for_transfer("t7");
  ASSERT_EQ(ev7->size(), 1u);
  EXPECT_EQ(ev7->front().event_type, TransferEventType::Failed);
  EXPECT_GE(ev7->front().occurred_at, before);

  // A refused record save takes the whole batch back, history included.
  {
    RawDb raw(db_path());
    raw.exec(
        "CREATE TRIGGER refuse_bad BEFORE UPDATE ON transfers WHEN NEW.file_name = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // This time a record is refused and not a history row, and that is treated as a failure of the
  // whole batch. The records carry the state, the history only explains it.
  records[10].file_name = "bad";
  records[10].state = PersistedTransferState::Queued;
  auto refused = store->save_transfers_with_history(records, errors, events);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::state("save transfers with history failed: refused"));
  EXPECT_EQ((**store->load_transfer("t10")).state, PersistedTransferState::Failed);
  // Had the history of the second attempt survived, there would be four errors and two events for
  // this transfer.
  EXPECT_EQ(store->errors_for_transfer("t8")->size(), 2u);
  EXPECT_EQ(store->events_for_transfer("t8")->size(), 1u);
  EXPECT_EQ(commits.commits(), 1);
}

// A read, change and write of one transfer: the edit sees the stored row,
// its events land with the write, the terminal guard holds whatever the
// edit does, and an unknown id writes nothing.
TEST_F(StoreTest, UpdateTransferChangesTheStoredRowWithItsEventsInOneCommit) {
  auto store = open_store();
  ASSERT_TRUE(store->save_transfer(sample_transfer("t1", PersistedTransferState::Running)));
  CommitCounter commits(*store);
  // Builds an event with id 0 and a blank time, because the store assigns the id and fills in the
  // moment of the write.
  auto chunk = [](const TransferRecord& r, TransferEventType type, std::int64_t bytes) {
    return TransferEvent{0, r.id, r.kind, type, bytes, "", std::nullopt};
  };

  // The callback edits the row in place, appends events and answers whether to save. What comes
  // back is the row as it was before the edit, which lets a caller compare old and new without a
  // load of its own.
  auto before = store->update_transfer("t1", [&](TransferRecord& r, std::vector<TransferEvent>& events) {
    EXPECT_EQ(r.transferred_bytes, 250u);  // the stored row
    r.transferred_bytes = 600;
    r.updated_at = "";  // blank: the time of the call
    // The bytes of the chunk are the difference to the stored row: 600 now less 250 before makes
    // 350.
    events.push_back(chunk(r, TransferEventType::ChunkCompleted, 350));
    events.push_back(chunk(r, TransferEventType::Completed, 600));
    r.state = PersistedTransferState::Completed;
    return true;
  });
  ASSERT_TRUE(before) << before.error().display();
  ASSERT_TRUE(*before);
  // The returned record still has the 250 bytes and the running state, although the row now holds
  // 600 and completed.
  EXPECT_EQ((*before)->transferred_bytes, 250u);
  EXPECT_EQ((*before)->state, PersistedTransferState::Running);
  // The row and its two events share this one commit, so no reader can see the new state without
  // the events that explain it.
  EXPECT_EQ(commits.commits(), 1);
  auto stored = store->load_transfer("t1").value().value();
  EXPECT_EQ(stored.transferred_bytes, 600u);
  EXPECT_EQ(stored.state, PersistedTransferState::Completed);
  EXPECT_NE(stored.updated_at, "2026-03-01T10:00:00+00:00");
  auto events = store->events_for_transfer("t1").value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_type, TransferEventType::ChunkCompleted);
  EXPECT_EQ(events[1].event_type, TransferEventType::Completed);
  EXPECT_FALSE(events[0].occurred_at.empty());

  // A completed row refuses another state even from an edit that ignores
  // the rule; events the edit adds still land.
  ASSERT_TRUE(store->update_transfer("t1", [&](TransferRecord& r, std::vector<TransferEvent>& events) {
    // The edit returns true and so asks for a save. The guard works on the stored row, which is
    // completed, and not on what the edit leaves behind, so neither the state nor the byte count
    // of 1 gets in.
    r.state = PersistedTransferState::Running;
    r.transferred_bytes = 1;
    events.push_back(chunk(r, TransferEventType::Resumed, 0));
    return true;
  }));
  stored = store->load_transfer("t1").value().value();
  EXPECT_EQ(stored.state, PersistedTransferState::Completed);
  EXPECT_EQ(stored.transferred_bytes, 600u);
  // Two events from the first edit and the Resumed one from the refused save. A caller that must
  // not log a refused change has to look at the state itself before it adds an event.
  EXPECT_EQ(store->events_for_transfer("t1")->size(), 3u);

  // No such transfer: the edit is not called and nothing is written.
  commits.reset();
  bool called = false;
  auto none = store->update_transfer("missing", [&](TransferRecord&, std::vector<TransferEvent>&) {
    called = true;
    return true;
  });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(called);
  EXPECT_EQ(commits.commits(), 0);
}

TEST_F(StoreTest, UpdateTransfersEditsManyInOneCommitAndAJobsTransfersAreReadAlone) {
  auto store = open_store();
  // Stores one transfer of a given job at a given time. The four calls below use rising seconds
  // and put b1 between the transfers of job-a, so both the filter and the order have something to
  // get wrong.
  auto put = [&](const std::string& id, PersistedTransferState st, const std::string& job, const std::string& at) {
    TransferRecord r = sample_transfer(id, st, at);
    r.job_id = job;
    ASSERT_TRUE(store->save_transfer(r));
  };
  put("a1", PersistedTransferState::Queued, "job-a", "2026-03-01T10:00:01+00:00");
  put("a2", PersistedTransferState::Completed, "job-a", "2026-03-01T10:00:02+00:00");
  put("b1", PersistedTransferState::Running, "job-b", "2026-03-01T10:00:03+00:00");
  put("a3", PersistedTransferState::Queued, "job-a", "2026-03-01T10:00:04+00:00");
  auto ids_of = [](const std::vector<TransferRecord>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
  };
  // Newest update first, as in the full list: a3 at second 4, a2 at 2, a1 at 1.
  EXPECT_EQ(ids_of(store->list_job_transfers("job-a").value()), (std::vector<std::string>{"a3", "a2", "a1"}));
  EXPECT_EQ(ids_of(store->list_job_transfers("job-b").value()), (std::vector<std::string>{"b1"}));
  EXPECT_TRUE(store->list_job_transfers("job-none").value().empty());

  CommitCounter commits(*store);
  const std::uint64_t revision = store->revision().value();
  std::vector<std::string> seen;
  // The unknown id stands in the middle, so the loop has to go on past it. A stop there would
  // leave a2 and a3 unseen.
  const std::vector<std::string> ids = {"a1", "missing", "a2", "a3"};
  // The callback runs once for each stored id in the order given, and the result counts the rows
  // that were really saved. Here it sees three rows and two are saved, because a2 is completed and
  // refuses to become paused.
  auto saved = store->update_transfers(ids, [&](TransferRecord& r, std::vector<TransferEvent>& events) {
    seen.push_back(r.id);
    events.push_back(TransferEvent{0, r.id, r.kind, TransferEventType::Paused, 0, "", std::nullopt});
    r.state = PersistedTransferState::Paused;
    r.updated_at = "";
    return true;
  });
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, 2u) << "the completed one keeps its state";
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(commits.commits(), 1);
  // The revision moves once per transaction and not once per row: two saved rows still make a
  // single step, and a reader holding the number before it is told about both.
  EXPECT_EQ(store->revision().value(), revision + 1);
  EXPECT_EQ(store->load_transfer("a1").value()->state, PersistedTransferState::Paused);
  EXPECT_EQ(store->load_transfer("a2").value()->state, PersistedTransferState::Completed);
  EXPECT_EQ(store->load_transfer("b1").value()->state, PersistedTransferState::Running);
  EXPECT_EQ(store->events_for_transfer("a2").value().size(), 1u) << "events land whatever the guard kept";

  // An edit that saves nothing and adds nothing commits nothing.
  commits.reset();
  auto none = store->update_transfers(ids, [](TransferRecord&, std::vector<TransferEvent>&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // The revision is still the one left by the first update. An edit that declines every row must
  // not make readers fetch their lists again.
  EXPECT_EQ(store->revision().value(), revision + 1);
  EXPECT_TRUE(store->update_transfers({}, [](TransferRecord&, std::vector<TransferEvent>&) { return true; }));
}

// An edit stores exactly the record it leaves, whichever fields it
// changed: one, several, all of them, or only to and from absent values.
TEST_F(StoreTest, UpdateTransferStoresExactlyTheEditedRecord) {
  auto store = open_store();
  TransferRecord stored = sample_transfer("t1", PersistedTransferState::Running);
  ASSERT_TRUE(store->save_transfer(stored));
  stored = store->load_transfer("t1").value().value();
  struct Case {
    const char* name;
    std::function<void(TransferRecord&)> change;
  };
  // The cases run one after another on the same row, each starting from what the previous one
  // left. The third clears four optional fields and the fourth fills them again, so the last case
  // also covers the way from absent to present.
  const Case cases[] = {
      {"nothing but the time", [](TransferRecord&) {}},
      {"bytes only", [](TransferRecord& r) { r.transferred_bytes += 1; }},
      {"values to absent",
       [](TransferRecord& r) {
         r.job_id.reset();
         r.media_id.reset();
         r.folder_path.reset();
         r.source_modified_ns.reset();
       }},
      {"every field",
       [](TransferRecord& r) {
         // The kind is flipped and not set to a constant, so the edit is a real change whatever
         // the fixture started with.
         r.kind = r.kind == TransferKind::Download ? TransferKind::Upload : TransferKind::Download;
         r.job_id = "job-2";
         r.remote_id = "remote-2";
         r.media_id = "media-2";
         r.transfer_strategy = "strategy-2";
         r.storage_backend = "backend-2";
         r.room_id = "room-2";
         r.file_name = "name-2.mov";
         r.local_path = "/elsewhere/name-2.mov";
         r.folder_path = "Folder 2";
         r.total_bytes += 7;
         r.source_modified_ns = 42;
         r.transferred_bytes += 3;
         // Paused is not a final state, so the guard stays out of the way and the row must match
         // the edit completely.
         r.state = PersistedTransferState::Paused;
         r.error = "error 2";
         r.attempts += 1;
         r.last_retry_at = "2026-03-02T10:00:00+00:00";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRecord edited;
    // Each case gets its own second, 00 to 03, so even the case that changes nothing else has a
    // difference to store.
    const std::string stamp = fmt::format("2026-03-03T10:00:0{}+00:00", n++);
    ASSERT_TRUE(store->update_transfer("t1", [&](TransferRecord& r, std::vector<TransferEvent>&) {
      c.change(r);
      r.updated_at = stamp;
      // Copies the record as the edit leaves it. This copy, and not a list of expected fields, is
      // what the stored row has to equal.
      edited = r;
      return true;
    }));
    EXPECT_EQ(store->load_transfer("t1").value().value(), edited);
  }
}

// Read and write are one step: threads that each add to a record through it
// never lose one another's additions, which a load followed by a save does.
TEST_F(StoreTest, ConcurrentUpdatesOfOneTransferLoseNothing) {
  auto store = open_store();
  TransferRecord r = sample_transfer("t1", PersistedTransferState::Running);
  // Starting from zero makes the final byte count equal to the number of edits that took effect.
  r.transferred_bytes = 0;
  ASSERT_TRUE(store->save_transfer(r));
  constexpr int kThreads = 6, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // The lambda adds to the value it is handed. If the lock were released between the read
        // and the write, two threads could both read 10 and both store 11, and the sum at the end
        // would fall short.
        auto done = store->update_transfer(
            "t1",
            [](TransferRecord& rec, std::vector<TransferEvent>&) {
              rec.transferred_bytes += 1;
              return true;
            },
            StateStore::CommitSync::ProgressOnly);
        // Both levels count as a failure: an error of the store and an empty answer, which would
        // mean that the row was not found. The counter is atomic because six threads share it, and
        // it is checked after they have joined.
        if (!done || !*done) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with fifty additions each make 300.
  EXPECT_EQ(store->load_transfer("t1").value().value().transferred_bytes, static_cast<std::uint64_t>(kThreads * kEach));
}

TEST_F(StoreTest, ClaimRetryOnlyForFailedOrCircuitPaused) {
  using S = PersistedTransferState;
  // A paused transfer can be claimed only when its error says that the circuit is open. Upper and
  // lower case do not matter, but the text has to match as a whole: with a leading space it is
  // refused. Failed transfers need no particular error.
  struct Case {
    S state;
    std::optional<std::string> error;
    bool claimed;
  } cases[] = {
      {S::Failed, "boom", true},           {S::Failed, std::nullopt, true},     {S::Paused, "Circuit Open", true},
      {S::Paused, "circuit open", true},   {S::Paused, " circuit open", false}, {S::Paused, "offline", false},
      {S::Paused, std::nullopt, false},    {S::Queued, std::nullopt, false},    {S::Running, std::nullopt, false},
      {S::Completed, std::nullopt, false}, {S::Cancelled, std::nullopt, false},
  };
  auto store = open_store();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    TransferRecord r = sample_transfer(id, c.state);
    r.error = c.error;
    ASSERT_TRUE(store->save_transfer(r));
    const std::string before = util::now_rfc3339();
    auto claimed = store->claim_transfer_retry(id);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, c.claimed) << id;
    auto loaded = store->load_transfer(id);
    ASSERT_TRUE(loaded && *loaded);
    if (!c.claimed) {
      // A refused claim leaves the row exactly as it was, its time included.
      EXPECT_EQ(**loaded, r) << id;
      continue;
    }
    TransferRecord want = r;
    // What a claim does to the row: it is queued again, the error and the time of the last retry
    // go, and the attempts start over at 0. Everything not reset here has to survive.
    want.state = S::Queued;
    want.error.reset();
    want.attempts = 0;
    want.last_retry_at.reset();
    want.updated_at = (*loaded)->updated_at;
    EXPECT_EQ(**loaded, want) << id;  // transferred bytes kept for resuming
    EXPECT_GE((*loaded)->updated_at, before);
    // The first claim left the row queued, so a second one finds nothing to take. This is what
    // makes a claim count for one caller only.
    auto again = store->claim_transfer_retry(id);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  auto unknown = store->claim_transfer_retry("unknown");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // The batch claim takes the same states, each saving its requeued copy.
  std::vector<TransferRecord> stored;
  // For the batch the caller prepares the requeued versions itself and the store saves them where
  // the stored row still allows a claim. The three lists run in parallel, so position i means the
  // same transfer in each.
  std::vector<TransferRecord> requeued;
  std::vector<bool> want_claimed;
  for (const auto& c : cases) {
    TransferRecord r = sample_transfer("b" + std::to_string(stored.size()), c.state);
    r.error = c.error;
    ASSERT_TRUE(store->save_transfer(r));
    TransferRecord copy = r;
    copy.state = S::Queued;
    copy.error.reset();
    copy.attempts = 0;
    copy.last_retry_at.reset();
    stored.push_back(std::move(r));
    requeued.push_back(std::move(copy));
    want_claimed.push_back(c.claimed);
  }
  auto batch = store->claim_transfer_retries(requeued);
  ASSERT_TRUE(batch) << batch.error().display();
  // One answer for each record in the order given, refused ones included, so a caller can match
  // results to records by index.
  EXPECT_EQ(*batch, want_claimed);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto loaded = store->load_transfer(stored[i].id);
    ASSERT_TRUE(loaded && *loaded);
    TransferRecord want = want_claimed[i] ? requeued[i] : stored[i];
    // The store may write its own time when it claims, so that field is taken from the loaded row.
    // A refused row is compared with its old time.
    if (want_claimed[i]) want.updated_at = (*loaded)->updated_at;
    EXPECT_EQ(**loaded, want) << stored[i].id;
  }
}

// Four threads race for one failed transfer. The check of the state and the change to queued have
// to be one step, otherwise two threads could both see "failed" and both start the same transfer.
// Twenty rounds, each with a fresh row, give the race several chances to show.
TEST_F(StoreTest, ConcurrentClaimsOfOneTransferGiveExactlyOneWinner) {
  auto store = open_store();
  for (int round = 0; round < 20; ++round) {
    const std::string id = "t" + std::to_string(round);
    ASSERT_TRUE(store->save_transfer(sample_transfer(id, PersistedTransferState::Failed)));
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto r = store->claim_transfer_retry(id);
        // An answer of false is the normal outcome for the losers. Errors are not counted as wins
        // either, so a round in which all four fail is caught by the expectation of exactly one.
        if (r && *r) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1) << id;
  }
}

TEST_F(StoreTest, BlankTimeStampsBecomeNowOthersAreKeptVerbatim) {
  auto store = open_store();
  // Blank means nothing but white space, the wide space U+3000 included, which a plain ASCII check
  // would miss. Anything else is stored as given: surrounding spaces are not trimmed and
  // "yesterday" is not rejected, so readers of the column cannot rely on a valid time.
  struct Case {
    std::string stamp;
    bool replaced;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"\t\n", true},
      {"\xE3\x80\x80", true} /* U+3000 */,
      {" 2026-01-01T00:00:00+00:00 ", false},
      {"yesterday", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    const std::string before = util::now_rfc3339();
    ASSERT_TRUE(store->save_transfer(sample_transfer(id, PersistedTransferState::Queued, c.stamp)));
    auto loaded = store->load_transfer(id);
    ASSERT_TRUE(loaded && *loaded);
    if (c.replaced) {
      EXPECT_GE((*loaded)->updated_at, before);
      // The replacement must be a real time stamp and not merely a text that sorts after the one
      // taken before the save.
      EXPECT_TRUE(util::parse_rfc3339((*loaded)->updated_at)) << (*loaded)->updated_at;
    } else {
      EXPECT_EQ((*loaded)->updated_at, c.stamp);
    }
  }
}

TEST_F(StoreTest, ListTransfersNewestUpdateFirst) {
  // The three transfers are saved in the order old, new, mid, which is neither ascending nor
  // descending in time, so a list in storage order would fail.
  auto store = open_store();
  auto empty = store->list_transfers();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(
      store->save_transfer(sample_transfer("old", PersistedTransferState::Queued, "2026-01-01T00:00:00+00:00")));
  ASSERT_TRUE(
      store->save_transfer(sample_transfer("new", PersistedTransferState::Queued, "2026-02-01T00:00:00+00:00")));
  ASSERT_TRUE(
      store->save_transfer(sample_transfer("mid", PersistedTransferState::Queued, "2026-01-15T00:00:00+00:00")));
  auto list = store->list_transfers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "new");
  EXPECT_EQ((*list)[1].id, "mid");
  EXPECT_EQ((*list)[2].id, "old");
  // Read one at a time, the rows come whole and in the same order.
  std::vector<TransferRecord> visited;
  // This way of reading hands over one record at a time, so a caller need not hold the whole table
  // in memory. The comparison with the list ties the two orders together.
  ASSERT_TRUE(store->for_each_transfer([&](const TransferRecord& r) { visited.push_back(r); }));
  EXPECT_EQ(visited, *list);
  EXPECT_EQ(store->count_transfers().value(), 3u);
}

TEST_F(StoreTest, UnreadableRowsAreSkippedAndLoggedNotFatal) {
  auto store = open_store();
  ASSERT_TRUE(store->save_transfer(sample_transfer("good")));
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-good")));
  {
    RawDb raw(db_path());
    // The rows go in through a raw connection, because the store's own save takes typed records
    // and could not write such values.
    const std::string cols =
        "INSERT INTO transfers (id, kind, room_id, file_name, local_path, total_bytes, transferred_bytes, state, "
        "updated_at) VALUES ";
    // The stored words are matched exactly: "Upload" with a capital is not a kind.
    raw.exec(cols + "('bad-kind', 'Upload', 'r', 'f', '/p', 1, 0, 'queued', '2026-01-01T00:00:00+00:00')");
    raw.exec(cols + "('bad-state', 'upload', 'r', 'f', '/p', 1, 0, 'done', '2026-01-01T00:00:00+00:00')");
    // The column is declared INTEGER, but SQLite keeps a text it cannot convert as text, so "lots"
    // is stored and fails only when it is read.
    raw.exec(cols + "('bad-bytes', 'upload', 'r', 'f', '/p', 'lots', 0, 'queued', '2026-01-01T00:00:00+00:00')");
    // SQLite allows NULL in a primary key that is neither INTEGER nor declared NOT NULL. This is
    // the fifth row of the table after "good" and three damaged ones, and having no id it is named
    // in the log by its rowid.
    raw.exec(cols + "(NULL, 'upload', 'r', 'f', '/p', 1, 0, 'queued', '2026-01-01T00:00:00+00:00')");
    raw.exec(
        "INSERT INTO transfer_jobs (id, kind, room_id, label, destination_path, folder_path, created_at, updated_at) "
        "VALUES ('job-bad', 'sideways', 'r', 'l', NULL, NULL, 'c', 'u')");
  }
  // Started after the damaged rows are in and before the lists are read, so the records collected
  // are those of the two list calls.
  log::Capture capture("warn");
  auto list = store->list_transfers();
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "good");
  auto jobs = store->list_transfer_jobs();
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].id, "job-good");

  // Gathers the warnings by id, so the checks below do not depend on the order in which the rows
  // were skipped.
  std::map<std::string, std::string> skipped;  // id -> error
  for (const auto& rec : capture.records()) {
    EXPECT_EQ(rec.level, log::Level::Warn);
    EXPECT_EQ(rec.target, "tessellane_link_core::state::sqlite");
    std::string id, error;
    for (const auto& f : rec.fields) {
      if (f.key == "id") id = f.value;
      if (f.key == "error") error = f.value;
    }
    skipped[id] = error;
  }
  // Four transfers and one job, each reported once.
  ASSERT_EQ(skipped.size(), 5u) << capture.text();
  EXPECT_EQ(skipped["bad-kind"], "invalid transfer kind: Upload");
  EXPECT_EQ(skipped["bad-state"], "invalid transfer state: done");
  EXPECT_THAT(skipped["bad-bytes"], StartsWith("list total_bytes decode failed: "));
  EXPECT_THAT(skipped["rowid 5"], StartsWith("list id decode failed: "));
  EXPECT_EQ(skipped["job-bad"], "invalid transfer kind: sideways");

  // Read one at a time, the same rows are skipped; the count is of rows.
  std::vector<std::string> visited;
  ASSERT_TRUE(store->for_each_transfer([&](const TransferRecord& r) { visited.push_back(r.id); }));
  EXPECT_EQ(visited, std::vector<std::string>{"good"});
  // The count does not decode rows, so it includes the four damaged ones: 5 here against one
  // record in the list. The two must not be used to check each other.
  EXPECT_EQ(store->count_transfers().value(), 5u);

  // A single load still reports what is wrong with the row.
  auto one = store->load_transfer("bad-kind");
  // A list can leave out one row and still be useful, but a load was asked for just this one.
  // Reporting it as absent would be wrong, so the caller gets the error.
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "invalid transfer kind: Upload");
  auto bytes = store->load_transfer("bad-bytes");
  ASSERT_FALSE(bytes);
  EXPECT_THAT(bytes.error().message(), StartsWith("query load transfer failed: "));
}

TEST_F(StoreTest, DeleteTransferTakesItsHistoryButNotItsJob) {
  auto store = open_store();
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-1")));
  ASSERT_TRUE(store->save_transfer(sample_transfer("t1")));
  ASSERT_TRUE(store->save_transfer(sample_transfer("t2")));
  // Both transfers get one error and one event, so the deletion of the first can be seen to spare
  // the history of the second.
  for (const char* id : {"t1", "t2"}) {
    ASSERT_TRUE(store->record_error(TransferError{0, id, "", 1, 500, "server", "x"}));
    ASSERT_TRUE(store->record_transfer_event(id, TransferKind::Upload, TransferEventType::Started, 0, std::nullopt));
  }
  ASSERT_TRUE(store->delete_transfer("t1"));
  EXPECT_FALSE(*store->load_transfer("t1"));
  EXPECT_TRUE(store->errors_for_transfer("t1")->empty());
  EXPECT_TRUE(store->events_for_transfer("t1")->empty());
  EXPECT_EQ(store->errors_for_transfer("t2")->size(), 1u);
  EXPECT_EQ(store->events_for_transfer("t2")->size(), 1u);
  // The job stays because t2 still belongs to it. The rule for a job whose last transfer goes has
  // a test of its own.
  EXPECT_TRUE(*store->load_transfer_job("job-1"));
  // Deleting what is not there succeeds, so a caller may repeat a deletion without checking first.
  EXPECT_TRUE(store->delete_transfer("never-existed"));
}

TEST_F(StoreTest, DeletingTheLastTransferOfAJobDeletesTheJob) {
  auto store = open_store();
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-1")));
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-2")));
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-filling")));  // saved, its transfers still to come
  ASSERT_TRUE(store->save_transfer(sample_transfer("t1")));
  ASSERT_TRUE(store->save_transfer(sample_transfer("t2")));
  // This transfer keeps job-2 in use for the whole test, so that job's survival shows that
  // emptying job-1 has no effect on others.
  TransferRecord other = sample_transfer("t3");
  other.job_id = "job-2";
  ASSERT_TRUE(store->save_transfer(other));
  TransferRecord loose = sample_transfer("t-no-job");
  loose.job_id.reset();
  ASSERT_TRUE(store->save_transfer(loose));

  ASSERT_TRUE(store->delete_transfer("t1"));
  EXPECT_TRUE(*store->load_transfer_job("job-1"));  // t2 still names it
  ASSERT_TRUE(store->delete_transfer("t2"));
  EXPECT_FALSE(*store->load_transfer_job("job-1"));
  EXPECT_TRUE(*store->load_transfer_job("job-2"));
  // Neither this transfer nor the unknown id below names a job, so there is none to check for
  // being empty. An absent job id must not be matched with jobs that merely have no transfers, or
  // job-filling would be lost.
  ASSERT_TRUE(store->delete_transfer("t-no-job"));
  ASSERT_TRUE(store->delete_transfer("never-existed"));
  // A job that no transfer has named yet is not touched by deletions.
  EXPECT_TRUE(*store->load_transfer_job("job-filling"));
  EXPECT_TRUE(*store->load_transfer_job("job-2"));
}

// Many deletions at once are what deleting each would do, in one commit,
// and all or nothing.
TEST_F(StoreTest, DeleteTransfersTakesAWholeBatchInOneCommit) {
  auto store = open_store();
  for (const char* job : {"job-1", "job-2", "job-filling"}) ASSERT_TRUE(store->save_transfer_job(sample_job(job)));
  std::vector<TransferRecord> records;
  std::vector<TransferError> errors;
  std::vector<TransferEvent> events;
  std::vector<std::string> doomed;
  for (int i = 0; i < 300; ++i) {
    TransferRecord r = sample_transfer("t" + std::to_string(i));
    // Transfers 0 to 199 belong to job-1 and are all deleted. 200 to 299 belong to job-2, of which
    // number 250 is kept, so one job becomes empty in the batch and the other does not.
    r.job_id = i < 200 ? "job-1" : "job-2";
    errors.push_back(TransferError{0, r.id, "", 1, 500, "server", "x"});
    TransferEvent started;
    started.transfer_id = r.id;
    started.direction = TransferKind::Upload;
    events.push_back(std::move(started));
    if (i != 250) doomed.push_back(r.id);  // job-2 keeps t250
    records.push_back(std::move(r));
  }
  ASSERT_TRUE(store->save_transfers_with_history(records, errors, events));
  // An unknown id in the batch is passed over and not counted: 300 ids are given and 299 deletions
  // reported.
  doomed.push_back("never-existed");

  CommitCounter commits(*store);
  auto removed = store->delete_transfers(doomed);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 299u) << "what was stored";
  EXPECT_EQ(commits.commits(), 1);
  EXPECT_EQ(store->count_transfers().value(), 1u);
  EXPECT_TRUE(*store->load_transfer("t250"));
  EXPECT_EQ(store->errors_for_transfer("t250")->size(), 1u);
  EXPECT_EQ(store->events_for_transfer("t250")->size(), 1u);
  // The first and the last transfer of job-1 and the last of job-2, so an error at either end of
  // the batch would show.
  for (const char* id : {"t0", "t199", "t299"}) {
    EXPECT_TRUE(store->errors_for_transfer(id)->empty()) << id;
    EXPECT_TRUE(store->events_for_transfer(id)->empty()) << id;
  }
  EXPECT_FALSE(*store->load_transfer_job("job-1")) << "its last transfer went";
  EXPECT_TRUE(*store->load_transfer_job("job-2"));
  EXPECT_TRUE(*store->load_transfer_job("job-filling")) << "no transfer named it yet";
  commits.reset();
  EXPECT_EQ(store->delete_transfers({}).value(), 0u);
  EXPECT_EQ(commits.commits(), 0);

  // A deletion refused half-way leaves every record of the batch as it was.
  for (const char* id : {"a1", "a2", "a3"}) {
    // These three come after the large batch and bring one error each, so the refused deletion can
    // be checked for taking back history rows as well as transfers.
    ASSERT_TRUE(store->save_transfer(sample_transfer(id)));
    ASSERT_TRUE(store->record_error(TransferError{0, id, "", 1, 500, "server", "x"}));
  }
  {
    RawDb raw(db_path());
    // The refusal hits the second of three ids. By then a1 has been deleted, and since ABORT
    // undoes only its own statement, a1 returns only if the store rolls the transaction back.
    raw.exec(
        "CREATE TRIGGER refuse_a2 BEFORE DELETE ON transfers WHEN old.id = 'a2' BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
  }
  const std::vector<std::string> refused = {"a1", "a2", "a3"};
  auto r = store->delete_transfers(refused);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("refused"));
  for (const char* id : {"a1", "a2", "a3"}) {
    EXPECT_TRUE(*store->load_transfer(id)) << id;
    EXPECT_EQ(store->errors_for_transfer(id)->size(), 1u) << id;
  }
}

// The finished transfers a sweep holds cannot be claimed for a retry until
// every hold on them has ended; what the sweep does not pick, or what is
// not finished, is never held.
TEST_F(StoreTest, HeldTransfersAreRefusedToRetryClaimsUntilEveryHoldEnds) {
  auto store = open_store();
  using S = PersistedTransferState;
  // A paused transfer with an open circuit can be claimed like a failed one, but it is not
  // finished. It shows that the holds go by the finished states and not by what a claim would
  // accept.
  TransferRecord circuit = sample_transfer("circuit", S::Paused);
  circuit.error = "circuit open";
  const TransferRecord seed[] = {sample_transfer("failed", S::Failed), sample_transfer("done", S::Completed),
                                 sample_transfer("spared", S::Failed), sample_transfer("queued", S::Queued), circuit};
  ASSERT_TRUE(store->save_transfers(seed));
  // The caller's own choice, applied on top of the state check. It accepts "queued" and "circuit"
  // too, so their absence from the result is due to the store's rule.
  auto picked = [](const TransferRecord& r) { return r.id != "spared"; };
  // Returns the records it has put a hold on. From this call until the release a claim on them is
  // refused, which gives the sweep time to work on them without a retry starting underneath.
  auto held = store->hold_finished_transfers(picked);
  ASSERT_TRUE(held) << held.error().display();
  std::set<std::string> ids;
  for (const auto& r : *held) ids.insert(r.id);
  EXPECT_EQ(ids, (std::set<std::string>{"failed", "done"}));
  auto listed = store->list_transfers().value();
  // The full list reduced to the held ids gives the expected order without spelling it out. The
  // transfers share one time stamp, so their order rests on how ties are broken.
  std::vector<std::string> listed_held;
  for (const auto& r : listed)
    if (ids.contains(r.id)) listed_held.push_back(r.id);
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((std::vector<std::string>{(*held)[0].id, (*held)[1].id}), listed_held) << "in list order";

  // A held transfer answers like one that is not in a state to be claimed: success with false and
  // not an error.
  EXPECT_FALSE(store->claim_transfer_retry("failed").value());
  // The batch claim has to respect the holds as well. The requeued copy must not be saved, which
  // the state read below confirms.
  auto batch = store->claim_transfer_retries(std::vector<TransferRecord>{sample_transfer("failed", S::Queued)});
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, std::vector<bool>{false});
  EXPECT_EQ(store->load_transfer("failed").value()->state, S::Failed);
  EXPECT_TRUE(store->claim_transfer_retry("spared").value()) << "not picked, not held";
  EXPECT_TRUE(store->claim_transfer_retry("circuit").value()) << "not finished, not held";

  // A second sweep holds it too: the first one's release is not the end.
  ASSERT_TRUE(store->hold_finished_transfers(picked));
  // Holds are counted for each transfer. Two sweeps make two, the first release leaves one and the
  // claim is still refused, the second ends it and the claim goes through.
  const std::string failed[] = {"failed"};
  store->release_transfer_holds(failed);
  EXPECT_FALSE(store->claim_transfer_retry("failed").value());
  store->release_transfer_holds(failed);
  store->release_transfer_holds(failed);  // one hold too many is no error
  EXPECT_TRUE(store->claim_transfer_retry("failed").value());
}

// The deletion for the sweeps takes a record only while it is finished,
// with everything that goes with it; a record retried meanwhile keeps its
// history, events and job.
TEST_F(StoreTest, DeleteFinishedTransfersTakesOnlyRecordsStillFinished) {
  auto store = open_store();
  using S = PersistedTransferState;
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-1")));
  // The two arrays run in parallel: the id at a position is stored with the state at the same
  // position. The transfer named "retried" starts out as failed, so the sweep picks it at first.
  const char* ids[] = {"failed", "completed", "cancelled", "retried", "running"};
  const S states[] = {S::Failed, S::Completed, S::Cancelled, S::Failed, S::Running};
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    ASSERT_TRUE(store->save_transfer(sample_transfer(ids[i], states[i])));
    ASSERT_TRUE(store->record_error(TransferError{0, ids[i], "", 1, 500, "server", "x"}));
    ASSERT_TRUE(
        store->record_transfer_event(ids[i], TransferKind::Upload, TransferEventType::Started, 0, std::nullopt));
  }
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-2")));  // its only transfer is finished
  TransferRecord lone = sample_transfer("lone", S::Completed);
  lone.job_id = "job-2";
  ASSERT_TRUE(store->save_transfer(lone));
  // Holds every finished transfer, as a sweep does before its deletion. Holds stop claims, but not
  // an ordinary save, and that gap is what the next step uses.
  ASSERT_TRUE(store->hold_finished_transfers([](const TransferRecord&) { return true; }));
  // A change no claim makes, between the sweep's read and its deletion.
  ASSERT_TRUE(store->save_transfer(sample_transfer("retried", S::Queued)));

  // Seven ids, of which four may go. "retried" is queued by now, "running" was never finished and
  // "never" does not exist, so the deletion has to look at each stored state again instead of
  // relying on the caller's list.
  const std::vector<std::string> doomed = {"failed", "completed", "cancelled", "retried", "running", "lone", "never"};
  CommitCounter commits(*store);
  auto removed = store->delete_finished_transfers(doomed);
  ASSERT_TRUE(removed) << removed.error().display();
  // The answer names the ids that were really removed, in the order asked for, so a caller can
  // tell which transfers to clean up after and which to leave alone.
  EXPECT_EQ(*removed, (std::vector<std::string>{"failed", "completed", "cancelled", "lone"}));
  EXPECT_EQ(commits.commits(), 1);
  for (const char* id : {"failed", "completed", "cancelled"}) {
    EXPECT_FALSE(*store->load_transfer(id)) << id;
    EXPECT_TRUE(store->errors_for_transfer(id)->empty()) << id;
    EXPECT_TRUE(store->events_for_transfer(id)->empty()) << id;
  }
  for (const char* id : {"retried", "running"}) {
    EXPECT_TRUE(*store->load_transfer(id)) << id;
    EXPECT_EQ(store->errors_for_transfer(id)->size(), 1u) << id;
    // The history of a spared transfer must stay complete. Deleting events or errors by the list
    // of ids before the state was checked would have emptied it.
    EXPECT_EQ(store->events_for_transfer(id)->size(), 1u) << id;
  }
  EXPECT_TRUE(*store->load_transfer_job("job-1")) << "transfers still name it";
  EXPECT_FALSE(*store->load_transfer_job("job-2")) << "its last transfer went";
  const std::string rest[] = {"retried", "running"};
  // When none of the ids is finished the call succeeds with an empty list. That is an ordinary
  // outcome for a sweep that came too late.
  EXPECT_TRUE(store->delete_finished_transfers(rest).value().empty());
  commits.reset();
  EXPECT_TRUE(store->delete_finished_transfers({}).value().empty());
  EXPECT_EQ(commits.commits(), 0);
}

// ---- Jobs ----------------------------------------------------------------------------

TEST_F(StoreTest, JobCreationTimeIsWrittenOnce) {
  auto store = open_store();
  TransferJobRecord job = sample_job("j1");
  // With a blank creation time the job takes its update time and not the present moment, so a job
  // saved with an old time stamp does not look newly created.
  job.created_at = "  ";
  job.updated_at = "2026-01-05T00:00:00+00:00";
  ASSERT_TRUE(store->save_transfer_job(job));
  auto first = store->load_transfer_job("j1");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->created_at, "2026-01-05T00:00:00+00:00");

  // The later creation time is ignored, while all the other fields of this second save are taken
  // over, including a destination that becomes absent.
  job.created_at = "2030-01-01T00:00:00+00:00";
  job.updated_at = "2026-01-06T00:00:00+00:00";
  job.label = "renamed";
  job.destination_path.reset();
  job.folder_path = "Remote";
  ASSERT_TRUE(store->save_transfer_job(job));
  auto second = store->load_transfer_job("j1");
  ASSERT_TRUE(second && *second);
  TransferJobRecord want = job;
  // The expected record is the second one with the creation time of the first.
  want.created_at = "2026-01-05T00:00:00+00:00";
  EXPECT_EQ(**second, want);

  ASSERT_TRUE(store->save_transfer_job(sample_job("j0", "2026-01-01T00:00:00+00:00")));
  auto list = store->list_transfer_jobs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // j1 was last updated on the 6th and j0 on the 1st, so j1 comes first although j0 was saved
  // after it.
  EXPECT_EQ((*list)[0].id, "j1");
  ASSERT_TRUE(store->delete_transfer_job("j1"));
  EXPECT_FALSE(*store->load_transfer_job("j1"));
  EXPECT_TRUE(store->delete_transfer_job("j1"));
}

// The prune of record_error interrupted: SQLite rolls the transaction back
// by itself, and the caller must hear why, not "cannot commit".
TEST_F(StoreTest, RecordErrorReportsAPruneThatRolledBackItsTransaction) {
  auto store = open_store();
  ASSERT_TRUE(store->record_error(TransferError{0, "t1", "", 1, std::nullopt, "network", "kept"}));
  // The test needs the store's own connection, because a progress handler acts only on the
  // connection it is set on.
  sqlite3* db = SqliteStateStoreTestPeer::handle(*store);
  // Shared by the two callbacks below: the first notes whether the prune is the statement now
  // running, the second interrupts while it is and counts how often it did.
  struct Arm {
    bool in_prune = false;
    int interrupts = 0;
  } arm;
  // SQLite reports each statement as it starts to run. The flag is set when that is the DELETE on
  // the error table and cleared when any other statement starts, so the insert before the prune
  // gets through and so does whatever follows it.
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        static_cast<Arm*>(ctx)->in_prune =
            sql != nullptr && std::string_view(sql).starts_with("DELETE FROM transfer_errors");
        return 0;
      },
      &arm);
  // Called after every single step of SQLite's virtual machine. A result other than 0 makes the
  // running statement stop as interrupted.
  sqlite3_progress_handler(
      db, 1,
      [](void* ctx) {
        auto* a = static_cast<Arm*>(ctx);
        if (!a->in_prune) return 0;
        ++a->interrupts;
        return 1;
      },
      &arm);

  // The insert succeeds and the prune after it is interrupted. Inside an explicit transaction
  // SQLite then rolls back everything by itself, so a later COMMIT or ROLLBACK would find no
  // transaction. The store has to keep the first error and not replace it with that one.
  auto r = store->record_error(TransferError{0, "t1", "", 2, std::nullopt, "network", "lost"});
  ASSERT_FALSE(r);
  // Shows that the prune was really reached and stopped. Without it the test could fail to notice
  // that the DELETE no longer starts with the text it looks for.
  EXPECT_GE(arm.interrupts, 1);
  EXPECT_EQ(r.error().kind(), ErrorKind::State);
  EXPECT_EQ(r.error().message(), "prune transfer errors failed: interrupted");

  // Both callbacks point to a local variable and would interrupt the next prune again, so they are
  // removed before the store is used further.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  // The insert went with the rollback; the store works on.
  auto errors = store->errors_for_transfer("t1");
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].message, "kept");
  ASSERT_TRUE(store->record_error(TransferError{0, "t1", "", 3, std::nullopt, "network", "next"}));
  // "kept" and "next": the entry of the interrupted call is not among them, and the two calls
  // around it are.
  EXPECT_EQ(store->errors_for_transfer("t1")->size(), 2u);
}

// ---- Error history and events ------------------------------------------------------------

TEST_F(StoreTest, ErrorHistoryKeepsNewestFiftyPerTransfer) {
  auto store = open_store();
  for (int i = 1; i <= 51; ++i) {
    // All 51 entries carry the same time, so the order and the choice of the oldest have to come
    // from the ids. The 7 given as id is ignored.
    TransferError e{7,
                    "t1",
                    "2026-01-01T00:00:00+00:00",
                    static_cast<std::uint32_t>(i),
                    std::nullopt,
                    "network",
                    "attempt " + std::to_string(i)};
    ASSERT_TRUE(store->record_error(e));
    // Entries of the second transfer are written in between, so the ids of the two interleave. A
    // prune that kept the newest fifty of the whole table would leave each with about half.
    ASSERT_TRUE(store->record_error(TransferError{0, "t2", "", 1, 404, "not_found", "other " + std::to_string(i)}));
  }
  ASSERT_TRUE(store->record_error(TransferError{0, "t3", "", 1, std::nullopt, "io", "only"}));

  auto errors = store->errors_for_transfer("t1");
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 50u);
  EXPECT_EQ(errors->front().message, "attempt 51");
  // Of 51 attempts the first one went, so the list runs from 51 down to 2.
  EXPECT_EQ(errors->back().message, "attempt 2");
  EXPECT_EQ(errors->front().http_status, std::nullopt);
  EXPECT_NE(errors->front().id, 7);  // the store assigns ids
  // Strictly falling ids prove newest first and also rule out that an entry is listed twice.
  for (std::size_t i = 1; i < errors->size(); ++i) EXPECT_GT((*errors)[i - 1].id, (*errors)[i].id);

  auto other = store->errors_for_transfer("t2");
  ASSERT_EQ(other->size(), 50u);
  EXPECT_EQ(other->front().http_status, std::optional<std::uint16_t>(404));
  EXPECT_TRUE(util::parse_rfc3339(other->front().occurred_at));  // blank became now
  EXPECT_EQ(store->errors_for_transfer("t3")->size(), 1u);
  EXPECT_TRUE(store->errors_for_transfer("unknown")->empty());
}

TEST_F(StoreTest, EventsComeBackInRecordingOrder) {
  auto store = open_store();
  const std::string before = util::now_rfc3339();
  ASSERT_TRUE(store->record_transfer_event("t1", TransferKind::Download, TransferEventType::Started, 0, std::nullopt));
  ASSERT_TRUE(
      store->record_transfer_event("t1", TransferKind::Download, TransferEventType::ChunkCompleted, 33554432, 1200));
  // Another direction and a negative byte count for the same transfer. Both are stored as given:
  // the store does not check that events of one transfer agree.
  ASSERT_TRUE(store->record_transfer_event("t1", TransferKind::Upload, TransferEventType::Completed, -5, std::nullopt));
  auto events = store->events_for_transfer("t1");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].event_type, TransferEventType::Started);
  EXPECT_EQ((*events)[0].duration_ms, std::nullopt);
  EXPECT_EQ((*events)[1].bytes_delta, 33554432);
  EXPECT_EQ((*events)[1].duration_ms, std::optional<std::int64_t>(1200));
  EXPECT_EQ((*events)[2].direction, TransferKind::Upload);
  EXPECT_EQ((*events)[2].bytes_delta, -5);
  EXPECT_GE((*events)[0].occurred_at, before);

  RawDb raw(db_path());
  // The words for events are matched exactly as well. Unlike the list of transfers, this read
  // fails as a whole over one bad row instead of leaving a silent gap in the history.
  raw.exec("UPDATE transfer_events SET event_type = 'Started' WHERE id = 1");
  auto bad = store->events_for_transfer("t1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid event type: Started");
}

// ---- Maintenance -------------------------------------------------------------------

TEST_F(StoreTest, MaintenanceRemovesOrphansButSparesFreshJobs) {
  auto store = open_store();
  // Far enough back to lie outside the grace period for jobs without transfers.
  const std::string old = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-with-transfer", old)));
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-old-empty", old)));
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-just-created", "")));  // its transfers are still coming
  // A time that cannot be read gives no proof that the job is fresh, so this job is treated as old
  // and removed. Otherwise it could never be cleaned up.
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-garbled-time", "whenever")));
  TransferRecord t = sample_transfer("t1");
  t.job_id = "job-with-transfer";
  ASSERT_TRUE(store->save_transfer(t));
  TransferRecord loose = sample_transfer("t-no-job");
  loose.job_id.reset();  // a NULL job id must not make every job look orphaned
  ASSERT_TRUE(store->save_transfer(loose));
  ASSERT_TRUE(store->record_transfer_event("t1", TransferKind::Upload, TransferEventType::Started, 0, std::nullopt));
  // No transfer called "ghost" exists, so this event is an orphan. The error entry on the next
  // line is one too, but the sweep leaves errors alone.
  ASSERT_TRUE(store->record_transfer_event("ghost", TransferKind::Upload, TransferEventType::Started, 0, std::nullopt));
  ASSERT_TRUE(store->record_error(TransferError{0, "ghost", "", 1, std::nullopt, "io", "x"}));

  ASSERT_TRUE(store->maintenance());

  auto jobs = store->list_transfer_jobs();
  ASSERT_TRUE(jobs);
  std::vector<std::string> ids;
  for (const auto& j : *jobs) ids.push_back(j.id);
  // Of four jobs two remain: one has a transfer and the other is still within the grace period.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("job-with-transfer", "job-just-created"));
  EXPECT_EQ(store->events_for_transfer("t1")->size(), 1u);
  EXPECT_TRUE(store->events_for_transfer("ghost")->empty());
  EXPECT_EQ(store->errors_for_transfer("ghost")->size(), 1u);  // errors go only with delete_transfer

  // Once past the grace period, the empty job goes too.
  TransferJobRecord aged = sample_job("job-just-created", now_minus(kOrphanJobGracePeriod + std::chrono::seconds(5)));
  // Saving again moves only the update time, because the creation time is written once. The job
  // going in the next sweep therefore shows that the grace period is measured from the update
  // time.
  ASSERT_TRUE(store->save_transfer_job(aged));
  ASSERT_TRUE(store->maintenance());
  EXPECT_FALSE(*store->load_transfer_job("job-just-created"));
  EXPECT_TRUE(*store->load_transfer_job("job-with-transfer"));

  // Nothing to do is fine too, and the log is checkpointed into the file.
  ASSERT_TRUE(store->maintenance());
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
}

// ---- Revision ------------------------------------------------------------------------

// The revision stands for "nothing changed since": every write to the
// transfers or jobs moves it; reads, and a maintenance sweep that finds
// nothing to do (all that happens while the program sits idle), leave it.
TEST_F(StoreTest, RevisionMovesWithEveryWriteAndOnlyThen) {
  auto store = open_store();
  const std::string old = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(store->save_transfer_job(sample_job("job-1", old)));
  ASSERT_TRUE(store->save_transfer(sample_transfer("t1", PersistedTransferState::Failed)));
  ASSERT_TRUE(store->save_transfer(sample_transfer("t2", PersistedTransferState::Completed)));
  // Reads the current number and records a failure if that is not possible. The 0 it then returns
  // keeps the test running without an exception.
  auto revision = [&] {
    auto r = store->revision();
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r.value_or(0);
  };
  // The cases run in order on one store and build on each other: job-2 is saved so that the next
  // sweep has an orphan to remove, and t1 is saved as failed so that the later claim can succeed.
  struct Case {
    const char* what;
    std::function<bool()> op;
    bool moves;
  };
  const TransferRecord batch[] = {sample_transfer("t3")};
  // Written together with the transfer t3. The case shows that a batch with history moves the
  // revision through its records.
  const TransferEvent events[] = {TransferEvent{0, "t3", TransferKind::Upload, TransferEventType::Started, 0, "", {}}};
  const Case cases[] = {
      {"list transfers", [&] { return store->list_transfers().has_value(); }, false},
      {"list jobs", [&] { return store->list_transfer_jobs().has_value(); }, false},
      {"load transfer", [&] { return store->load_transfer("t1").has_value(); }, false},
      {"errors", [&] { return store->errors_for_transfer("t1").has_value(); }, false},
      {"revision", [&] { return store->revision().has_value(); }, false},
      {"idle maintenance", [&] { return store->maintenance().has_value(); }, false},
      {"save job", [&] { return store->save_transfer_job(sample_job("job-2", old)).has_value(); }, true},
      // job-2 is old and no transfer names it.
      {"maintenance removing an orphan job", [&] { return store->maintenance().has_value(); }, true},
      {"idle maintenance again", [&] { return store->maintenance().has_value(); }, false},
      {"save fresh job", [&] { return store->save_transfer_job(sample_job("job-3", "")).has_value(); }, true},
      {"delete job", [&] { return store->delete_transfer_job("job-3").has_value(); }, true},
      {"save transfer",
       [&] { return store->save_transfer(sample_transfer("t1", PersistedTransferState::Failed)).has_value(); }, true},
      {"save batch", [&] { return store->save_transfers(batch).has_value(); }, true},
      {"save with history", [&] { return store->save_transfers_with_history(batch, {}, events).has_value(); }, true},
      {"claim retry", [&] { return store->claim_transfer_retry("t1").value_or(false); }, true},
      {"delete transfer", [&] { return store->delete_transfer("t2").has_value(); }, true},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = revision();
    ASSERT_TRUE(c.op()) << c.what;
    // The comparison asks only whether the number moved. Saving t1 again with the same content
    // counts as a move too, since the store does not compare old and new values.
    EXPECT_EQ(revision() != before, c.moves) << c.what;
  }

  // Another connection to the file (a second instance, say) writes through
  // its own store: the revision is the file's, one sequence for both.
  const std::uint64_t before = revision();
  {
    auto other = open_store();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->save_transfer(sample_transfer("t9")));
    auto theirs = other->revision();
    ASSERT_TRUE(theirs);
    EXPECT_GT(*theirs, before);
    // The first store sees the other's write at once, so the number has to be read from the file
    // each time and cannot be kept in memory.
    EXPECT_EQ(revision(), *theirs);
    ASSERT_TRUE(store->save_transfer(sample_transfer("t10")));
    // The same in the other direction: a write through the first store carries the second one's
    // number forward.
    EXPECT_GT(other->revision().value_or(0), *theirs);
  }

  // The file keeps its revision: opened again it reads the same, and the
  // next write moves past it.
  const std::uint64_t last = revision();
  // With the last connection closed the number can only come from the file. Starting again at a
  // lower value would make a reader with an old number believe that it had missed nothing.
  store.reset();
  auto reopened = open_store();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->revision().value_or(0), last);
  ASSERT_TRUE(reopened->save_transfer(sample_transfer("t11")));
  EXPECT_GT(reopened->revision().value_or(0), last);
}

// ---- Poisoning -----------------------------------------------------------------------

TEST_F(StoreTest, AnEscapedExceptionPoisonsEveryLaterOperation) {
  auto store = open_store();
  ASSERT_TRUE(store->save_transfer(sample_transfer("t1")));
  // Throws from within an operation of the store. The exception does not reach the caller but
  // comes back as an error that contains its text.
  auto thrown = SqliteStateStoreTestPeer::throw_inside(*store);
  ASSERT_FALSE(thrown);
  EXPECT_THAT(thrown.error().message(), HasSubstr("boom"));

  auto list = store->list_transfers();
  ASSERT_FALSE(list);
  // After an exception the state of the connection is unknown, so the store refuses all further
  // work with this fixed error instead of carrying on. Reads are refused as well as writes.
  EXPECT_EQ(list.error(), CoreError::state("state sqlite mutex poisoned"));
  auto save = store->save_transfer(sample_transfer("t2"));
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), CoreError::state("state sqlite mutex poisoned"));
  auto maint = store->maintenance();
  ASSERT_FALSE(maint);
  // Maintenance words the same condition differently, so code that looks for the text has to know
  // both.
  EXPECT_EQ(maint.error(), CoreError::state("sqlite lock poisoned"));
  EXPECT_TRUE(store->bulk_upsert_sync_state({}));  // touches nothing
}

// ---- Failure texts of the operations --------------------------------------------------

TEST_F(StoreTest, StatementFailuresNameTheOperationAndSqliteText) {
  using Op = std::function<Result<void>(SqliteStateStore&)>;
  // The operations return results of different types. This drops the value and keeps the error, so
  // they all fit the one function type of the table.
  auto discard = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  // One operation for each dropped table. The last member is a regular expression and not plain
  // text: "(prepare|query)" accepts either stage at which the failure may come up. The same
  // operation can appear with several tables, since each of its statements has its own message.
  struct Case {
    const char* dropped;
    const char* name;
    Op op;
    const char* prefix;
  } cases[] = {
      {"transfers", "save", [](SqliteStateStore& s) { return s.save_transfer(sample_transfer("x")); },
       "save transfer failed: no such table: transfers"},
      {"transfers", "load", [&](SqliteStateStore& s) { return discard(s.load_transfer("x")); },
       "(prepare|query) load transfer failed: no such table: transfers"},
      {"transfers", "list", [&](SqliteStateStore& s) { return discard(s.list_transfers()); },
       "(prepare|query) list transfers failed: no such table"},
      {"transfers", "claim", [&](SqliteStateStore& s) { return discard(s.claim_transfer_retry("x")); },
       "claim transfer retry failed: no such table"},
      {"transfers", "range",
       [&](SqliteStateStore& s) { return discard(s.transfers_in_range(util::now_utc(), util::now_utc())); },
       "(prepare|query) transfers_in_range failed: no such table"},
      {"transfer_errors", "delete", [](SqliteStateStore& s) { return s.delete_transfer("x"); },
       "delete transfer errors failed: no such table"},
      {"transfer_events", "delete", [](SqliteStateStore& s) { return s.delete_transfer("x"); },
       "delete transfer events failed: no such table"},
      {"transfer_jobs", "save job", [](SqliteStateStore& s) { return s.save_transfer_job(sample_job("j")); },
       "save transfer job failed: no such table"},
      {"transfer_jobs", "load job", [&](SqliteStateStore& s) { return discard(s.load_transfer_job("j")); },
       "(prepare|query) load transfer job failed: no such table"},
      {"transfer_jobs", "list jobs", [&](SqliteStateStore& s) { return discard(s.list_transfer_jobs()); },
       "(prepare|query) list transfer jobs failed: no such table"},
      {"transfer_jobs", "delete job", [](SqliteStateStore& s) { return s.delete_transfer_job("j"); },
       "delete transfer job failed: no such table"},
      {"transfer_errors", "record error",
       [](SqliteStateStore& s) {
         return s.record_error(TransferError{0, "x", "", 1, std::nullopt, "io", "m"});
       },
       "record transfer error failed: no such table"},
      {"transfer_errors", "errors", [&](SqliteStateStore& s) { return discard(s.errors_for_transfer("x")); },
       "(prepare|query) errors_for_transfer failed: no such table"},
      {"transfer_events", "event",
       [](SqliteStateStore& s) {
         return s.record_transfer_event("x", TransferKind::Upload, TransferEventType::Paused, 0, std::nullopt);
       },
       "record transfer event failed: no such table"},
      {"transfer_events", "events", [&](SqliteStateStore& s) { return discard(s.events_for_transfer("x")); },
       "(prepare|query) events_for_transfer failed: no such table"},
      {"transfer_events", "daily", [&](SqliteStateStore& s) { return discard(s.daily_bandwidth(1)); },
       "(prepare|query) daily_bandwidth failed: no such table"},
      {"transfer_events", "maintenance", [](SqliteStateStore& s) { return s.maintenance(); },
       "prune orphan transfer events failed: no such table"},
      {"transfer_jobs", "maintenance", [](SqliteStateStore& s) { return s.maintenance(); },
       "prune orphan transfer jobs failed: no such table"},
      {"watch_targets", "save watch", [](SqliteStateStore& s) { return s.save_watch_target({}); },
       "save watch target failed: no such table"},
      {"sync_state", "bulk",
       [](SqliteStateStore& s) {
         // One record is needed here, because an empty list returns before any statement is
         // prepared.
         return s.bulk_upsert_sync_state({SyncStateRecord{"w", "a", {}, {}, {}, {}, "t", "s"}});
       },
       "bulk upsert (prepare|execute) failed: no such table"},
      {"sync_state", "count", [&](SqliteStateStore& s) { return discard(s.count_sync_state("w")); },
       "count sync_state failed: no such table"},
      {"sync_conflicts", "mark", [](SqliteStateStore& s) { return s.mark_conflict_resolved("c"); },
       "mark conflict resolved failed: no such table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dropped) + " / " + c.name);
    // Each case starts from a new database. The log and the shared memory file have to go too:
    // left beside a new file of the same name, they would belong to a database that is gone.
    std::filesystem::remove(db_path());
    std::filesystem::remove(db_path().string() + "-wal");
    std::filesystem::remove(db_path().string() + "-shm");
    auto store = open_store();
    ASSERT_TRUE(store);
    {
      RawDb raw(db_path());
      // The table is dropped through another connection, so the store still holds the old schema
      // and learns of the change only when it next runs a statement.
      raw.exec(std::string("DROP TABLE ") + c.dropped);
    }
    auto r = c.op(*store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::State);
    // A statement prepared against the schema the connection last saw
    // fails at its first step instead of at prepare.
    EXPECT_THAT(r.error().message(), ::testing::ContainsRegex(std::string("^") + c.prefix));
  }
}

// Statements are kept between calls; none may be left mid-result, which
// would hold a read transaction open on the connection (the log could not
// be checkpointed past it, and writes would not commit on their own).
TEST_F(StoreTest, KeptStatementsAreFinishedAfterEveryOperation) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // One job, three transfers and one error and event for each give every read below at least one
  // row to return. A statement without rows would finish by itself and prove nothing.
  ASSERT_TRUE(store->save_transfer_job(sample_job("j1")));
  for (const char* id : {"a", "b", "c"}) {
    TransferRecord r = sample_transfer(id);
    r.job_id = "j1";
    ASSERT_TRUE(store->save_transfer(r));
    ASSERT_TRUE(store->record_error(TransferError{0, id, "", 1, std::nullopt, "network", "x"}));
    ASSERT_TRUE(store->record_transfer_event(id, TransferKind::Upload, TransferEventType::Started, 0, std::nullopt));
  }
  sqlite3* db = SqliteStateStoreTestPeer::handle(*store);
  // Walks through all statements prepared on the connection and counts those that have been
  // stepped but neither run to their end nor reset. Such a statement keeps its read transaction
  // open.
  auto busy_statements = [db] {
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr; st = sqlite3_next_stmt(db, st))
      n += sqlite3_stmt_busy(st) ? 1 : 0;
    return n;
  };
  // Each read stops early at least once (a load takes the first row only).
  for (int round = 0; round < 2; ++round) {
    // A load stops after its first row and never sees the end of the result, so it has to reset
    // its statement itself. The second round runs the same statements again and would show one
    // that was left unusable.
    EXPECT_TRUE(store->load_transfer("a").value());
    EXPECT_TRUE(store->load_transfer_job("j1").value());
    EXPECT_EQ(store->list_transfers().value().size(), 3u);
    EXPECT_EQ(store->list_transfer_jobs().value().size(), 1u);
    EXPECT_EQ(store->errors_for_transfer("b").value().size(), 1u);
    EXPECT_EQ(store->events_for_transfer("c").value().size(), 1u);
    EXPECT_EQ(busy_statements(), 0);
    // SQLite reports 1 when no explicit transaction is open. The check for busy statements alone
    // would not notice a BEGIN without its COMMIT.
    EXPECT_EQ(sqlite3_get_autocommit(db), 1) << "a transaction stayed open";
  }
  // And a second connection can checkpoint the whole log.
  RawDb raw(db_path());
  // The first column of the answer tells whether the checkpoint was blocked. A truncating
  // checkpoint needs the whole log free of readers, so 0 means that the store's connection holds
  // none of it.
  EXPECT_EQ(raw.scalar("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
}

TEST_F(StoreTest, ManyThreadsShareTheOneConnection) {
  auto store = open_store();
  // Eight threads with forty rounds each make 320 transfers. Each id contains the thread and the
  // round, so no two saves meet on one row and the final count has to be exact.
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!store->save_transfer(sample_transfer(id, PersistedTransferState::Running, ""))) ++failures;
        if (!store->record_transfer_event(id, TransferKind::Upload, TransferEventType::ChunkCompleted, 10, 1))
          ++failures;
        // Reads are mixed in with the writes, so one thread steps through a long result while
        // others want the same connection. Without a lock around the whole operation they would
        // disturb each other's statements.
        if (!store->list_transfers()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->list_transfers()->size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- Reports -------------------------------------------------------------------------

TEST_F(StoreTest, DailyBandwidthSumsChunkEventsPerDayAndDirection) {
  auto store = open_store();
  // The first ten characters of the stamp are the date, which is also the key of the report.
  const std::string today = util::now_rfc3339().substr(0, 10);
  // Half an hour inside the window of one day, that is 23.5 hours ago. This is usually yesterday's
  // date, but late in the evening it is today: at 23:45 it gives 00:15 of the same day. The
  // expectations below allow for both.
  const auto yesterday_noonish = util::now_utc() - std::chrono::hours(24) + std::chrono::minutes(30);
  const std::string inside_yesterday = util::format_rfc3339(yesterday_noonish);
  const std::string before_window = util::format_rfc3339(util::now_utc() - std::chrono::hours(25));
  {
    RawDb raw(db_path());
    // Inserted directly, because the store's own call takes no time for an event, and one of these
    // rows has a direction that it could not write.
    auto add = [&](const std::string& dir, const std::string& type, long long bytes, const std::string& at) {
      raw.exec(
          "INSERT INTO transfer_events (transfer_id, direction, event_type, bytes_delta, occurred_at) VALUES "
          "('t', '" +
          dir + "', '" + type + "', " + std::to_string(bytes) + ", '" + at + "')");
    };
    add("upload", "chunk_completed", 100, util::now_rfc3339());
    add("upload", "chunk_completed", 50, util::now_rfc3339());
    add("download", "chunk_completed", 30, util::now_rfc3339());
    // The final event of a transfer repeats bytes that its chunks have already reported. Only
    // chunk events are summed, so the 999 must not appear anywhere.
    add("upload", "completed", 999, util::now_rfc3339());
    add("download", "chunk_completed", 7, inside_yesterday);
    // The only upload of that day is negative. If the day stands alone its sum of -20 is reported
    // as 0, since the result is unsigned and would otherwise turn into a huge number.
    add("upload", "chunk_completed", -20, inside_yesterday);
    // A direction that is neither of the two counts for neither, and it does not make the report
    // fail.
    add("sideways", "chunk_completed", 5, inside_yesterday);
    add("download", "chunk_completed", 1000, before_window);
  }
  // A window of no days is a valid request with an empty answer.
  auto none = store->daily_bandwidth(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto one_day = store->daily_bandwidth(1);
  ASSERT_TRUE(one_day);
  const std::string yday = inside_yesterday.substr(0, 10);
  std::vector<DailyBandwidth> want;
  // Days come in ascending order, so yesterday goes first with 7 bytes down and 0 up. Today has 30
  // down and 100 + 50 = 150 up. If both times fall on one date there is a single entry with 30 + 7
  // = 37 down.
  if (yday != today) want.push_back({yday, 7, 0});
  want.push_back({today, yday == today ? 37u : 30u, 150});
  if (yday == today) want.back().upload_bytes = 130;  // the negative day sum lands on today
  EXPECT_EQ(*one_day, want);

  // The largest window must not overflow the time type.
  auto all = store->daily_bandwidth(std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(all) << all.error().display();
  std::uint64_t downloads = 0;
  for (const auto& d : *all) downloads += d.download_bytes;
  // With the widest window the row from 25 hours ago counts too: 30 + 7 + 1000. Any failure to
  // handle the range would either drop it or give an error.
  EXPECT_EQ(downloads, 1037u);
}

TEST_F(StoreTest, TransfersInRangeIsInclusiveAndStrict) {
  auto store = open_store();
  const auto t0 = *util::parse_rfc3339("2026-01-01T00:00:00+00:00");
  const auto t1 = *util::parse_rfc3339("2026-01-02T00:00:00+00:00");
  ASSERT_TRUE(store->save_transfer(sample_transfer("a", PersistedTransferState::Queued, "2026-01-01T00:00:00+00:00")));
  ASSERT_TRUE(store->save_transfer(sample_transfer("b", PersistedTransferState::Queued, "2026-01-01T12:00:00+00:00")));
  ASSERT_TRUE(store->save_transfer(sample_transfer("c", PersistedTransferState::Queued, "2026-01-03T00:00:00+00:00")));
  // Start and end are the same instant and the transfer of exactly that time is found, so both
  // ends belong to the range.
  auto exact = store->transfers_in_range(t0, t0);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0].id, "a");
  auto window = store->transfers_in_range(t0, t1);
  ASSERT_EQ(window->size(), 2u);
  // The range holds a and b, newest first. The transfer of the 3rd lies after the end and is left
  // out.
  EXPECT_EQ((*window)[0].id, "b");
  // A range whose end lies before its start is empty and not an error.
  EXPECT_TRUE(store->transfers_in_range(t1, t0)->empty());

  RawDb raw(db_path());
  // This read is strict where the plain list is lenient: one damaged row inside the range fails
  // the whole report, so a total over a period cannot be too small without notice.
  raw.exec("UPDATE transfers SET kind = 'sideways' WHERE id = 'b'");
  auto bad = store->transfers_in_range(t0, t1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid transfer kind: sideways");
}

// ---- Watched folders, sync state, conflicts --------------------------------------------

TEST_F(StoreTest, WatchTargetsApplyLowerBoundsOnRead) {
  auto store = open_store();
  WatchTargetRecord w;
  w.id = "w2";
  w.room_id = "room";
  w.local_path = "/data";
  w.direction = "push";
  w.ignore_patterns = "[\"*.tmp\"]";
  w.conflict_strategy = "rename";
  // This and the next two values lie below what the store hands out. Reading raises them to 1, 10
  // and 100, so a caller never gets a parallelism of zero.
  w.max_parallelism = 0;
  w.rescan_interval_secs = 5;
  w.stability_ms = 50;
  w.propagate_deletes = true;
  w.remote_prefix = "Sync";
  ASSERT_TRUE(store->save_watch_target(w));
  WatchTargetRecord big = w;
  big.id = "w1";
  // 2^63 has no positive form in a signed column and is stored as the lowest negative number. It
  // is therefore raised to the lower bound of 1 and does not come back as a very large value.
  big.max_parallelism = 1ull << 63;  // stored negative, reads as 1
  big.bandwidth_limit_bps = 1000;
  ASSERT_TRUE(store->save_watch_target(big));

  auto loaded = store->load_watch_target("w2");
  ASSERT_TRUE(loaded && *loaded);
  WatchTargetRecord want = w;
  want.max_parallelism = 1;
  want.rescan_interval_secs = 10;
  want.stability_ms = 100;
  EXPECT_EQ(**loaded, want);
  RawDb raw(db_path());
  // The table still holds the values as saved. The bounds are applied on reading, so changing them
  // later takes effect on stored folders without a migration.
  EXPECT_EQ(raw.rows("SELECT max_parallelism, bandwidth_limit_bps, rescan_interval_secs, stability_ms "
                     "FROM watch_targets WHERE id = 'w2'"),
            "0|NULL|5|50");

  // A negative limit reads as 0 and not as absent. The distinction matters to callers, for whom an
  // absent limit is a different value.
  raw.exec("UPDATE watch_targets SET bandwidth_limit_bps = -9 WHERE id = 'w1'");
  auto list = store->list_watch_targets();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // w1 was saved after w2 and is listed first.
  EXPECT_EQ((*list)[0].id, "w1");
  EXPECT_EQ((*list)[0].max_parallelism, 1u);
  EXPECT_EQ((*list)[0].bandwidth_limit_bps, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(*store->load_watch_target("none"));

  // SQLite keeps the word as text in the INTEGER column, and reading a flag from it is an error
  // that names the column.
  raw.exec("UPDATE watch_targets SET enabled = 'yes' WHERE id = 'w1'");
  auto bad = store->load_watch_target("w1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("watch enabled decode: "));
  // A row that cannot be read can still be deleted, since the deletion needs only the id.
  ASSERT_TRUE(store->delete_watch_target("w1"));
  EXPECT_EQ(store->list_watch_targets()->size(), 1u);
}

TEST_F(StoreTest, SyncStateUpsertsAndBulkIsAllOrNothing) {
  auto store = open_store();
  SyncStateRecord a{"w", "a.txt", 1, 10, "aa", std::nullopt, "2026-01-01T00:00:00+00:00", "synced"};
  ASSERT_TRUE(store->upsert_sync_state(a));
  // Size and status change while the folder and path stay the same. These two identify the row, so
  // the second call updates it and the count stays at one.
  a.size = 20;
  a.status = "dirty";
  ASSERT_TRUE(store->upsert_sync_state(a));
  auto rows = store->list_sync_state_for_watch("w");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], a);

  {
    RawDb raw(db_path());
    // The third record of the batch below is refused, after two have been inserted in the same
    // transaction.
    raw.exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON sync_state WHEN NEW.relative_path = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  std::vector<SyncStateRecord> batch = {
      {"w", "b.txt", std::nullopt, 1, std::nullopt, "m", "2026-01-01T00:00:00+00:00", "new"},
      {"w", "c.txt", std::nullopt, 2, std::nullopt, std::nullopt, "2026-01-01T00:00:00+00:00", "new"},
      {"w", "bad", std::nullopt, 3, std::nullopt, std::nullopt, "2026-01-01T00:00:00+00:00", "new"},
  };
  auto failed = store->bulk_upsert_sync_state(batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bulk upsert execute failed: refused");
  // Only a.txt from before is left. The two records inserted ahead of the refused one went back
  // with it.
  EXPECT_EQ(*store->count_sync_state("w"), 1u);

  batch.pop_back();
  ASSERT_TRUE(store->bulk_upsert_sync_state(batch));
  ASSERT_TRUE(store->bulk_upsert_sync_state(batch));  // the cached statement is reusable
  // a.txt plus b.txt and c.txt. The batch ran twice, and the second run updated its rows and added
  // none.
  EXPECT_EQ(*store->count_sync_state("w"), 3u);
  ASSERT_TRUE(store->delete_sync_state("w", "b.txt"));
  EXPECT_EQ(*store->count_sync_state("w"), 2u);
  ASSERT_TRUE(store->delete_sync_state_for_watch("w"));
  EXPECT_EQ(*store->count_sync_state("w"), 0u);
}

TEST_F(StoreTest, ConflictsPendingResolvedAndReopened) {
  auto store = open_store();
  // The conflicts are dated the 1st, 3rd and 2nd, so the order of the list, newest first, differs
  // from the order in which they are inserted.
  ASSERT_TRUE(store->insert_sync_conflict({"c1", "w1", "a", "/a", "/a (1)", "2026-01-01T00:00:00+00:00", {}}));
  ASSERT_TRUE(store->insert_sync_conflict({"c2", "w1", "b", "/b", "/b (1)", "2026-01-03T00:00:00+00:00", {}}));
  ASSERT_TRUE(store->insert_sync_conflict({"c3", "w2", "c", "/c", "/c (1)", "2026-01-02T00:00:00+00:00", {}}));

  auto all = store->list_sync_conflicts(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "c2");
  EXPECT_EQ((*all)[1].id, "c3");
  auto w1 = store->list_sync_conflicts("w1");
  ASSERT_EQ(w1->size(), 2u);
  // The filter for one folder keeps the order: c2 of the 3rd, then c1 of the 1st. The c3 between
  // them belongs to another folder.
  EXPECT_EQ((*w1)[0].id, "c2");

  EXPECT_EQ(*store->count_pending_conflicts("w1"), 2u);
  ASSERT_TRUE(store->mark_conflict_resolved("c1"));
  // Resolving an unknown conflict succeeds and changes nothing, as deleting an unknown transfer
  // does.
  ASSERT_TRUE(store->mark_conflict_resolved("nobody"));
  EXPECT_EQ(*store->count_pending_conflicts("w1"), 1u);
  auto resolved = store->list_sync_conflicts("w1");
  // Resolving keeps the row and writes the time into it, so a resolved conflict is still listed
  // and only leaves the pending count. Position 1 is c1.
  EXPECT_TRUE(util::parse_rfc3339((*resolved)[1].resolved_at.value_or("")));

  // Saving it again without a resolution makes it pending again.
  ASSERT_TRUE(store->insert_sync_conflict({"c1", "w1", "a", "/a", "/a (2)", "2026-01-01T00:00:00+00:00", {}}));
  // The save replaced the whole row, and with it the time of the resolution, so c1 counts as
  // pending again beside c2.
  EXPECT_EQ(*store->count_pending_conflicts("w1"), 2u);
  ASSERT_TRUE(store->delete_sync_conflicts_for_watch("w1"));
  // Both conflicts of w1 went, whether resolved or not, and c3 of the other folder remains.
  EXPECT_EQ(store->list_sync_conflicts(std::nullopt)->size(), 1u);
}

}  // namespace
}  // namespace tessellane::state
