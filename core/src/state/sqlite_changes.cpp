// SqliteStateStore's revision: the counter kept in the file, the write
// transactions that stamp their rows with it and record deletions, and
// the changes since an earlier revision (see sqlite_store_impl.hpp).
#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "log.hpp"
#include "state/sqlite_store_impl.hpp"

namespace tessellane::state {

using detail::locked;
using detail::state_error;

namespace detail {

namespace {

std::expected<void, sql::Err> run_cached(sql::Database& db, std::string_view sql) {
  auto st = db.reuse(sql);
  if (!st) return std::unexpected(st.error());
  return st->run();
}

// The newest kQueueRemovalWindow removals stay; the revision of the newest
// one pruned becomes the floor below which the record is incomplete.
std::expected<void, sql::Err> prune_removals(sql::Database& db) {
  const auto window = static_cast<std::int64_t>(kQueueRemovalWindow);
  auto floor = db.reuse(
      "UPDATE queue_revision SET removals_from = max(removals_from, COALESCE((SELECT revision FROM "
      "queue_removals WHERE seq <= (SELECT max(seq) FROM queue_removals) - ?1 ORDER BY seq DESC LIMIT 1), 0)) "
      "WHERE id = 0");
  if (!floor) return std::unexpected(floor.error());
  if (auto r = floor->run_with(window); !r) return r;
  auto del = db.reuse("DELETE FROM queue_removals WHERE seq <= (SELECT max(seq) FROM queue_removals) - ?1");
  if (!del) return std::unexpected(del.error());
  return del->run_with(window);
}

}  // namespace

std::expected<std::int64_t, sql::Err> stored_revision(sql::Database& db) {
  auto st = db.reuse("SELECT value FROM queue_revision WHERE id = 0");
  if (!st) return std::unexpected(st.error());
  const int rc = st->step();
  if (rc == SQLITE_DONE) return std::unexpected(std::string("the revision counter is missing"));
  if (rc != SQLITE_ROW) return std::unexpected(st->error_text());
  return st->int64(0);
}

StampedWrite::StampedWrite(sql::Transaction tx, sql::Database& db, std::int64_t revision)
    : tx_(std::move(tx)), db_(&db), revision_(revision), changes_at_begin_(sqlite3_total_changes64(db.handle())) {}

std::expected<StampedWrite, sql::Err> StampedWrite::begin(sql::Database& db) {
  auto tx = sql::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(tx.error());
  std::int64_t revision = 0;
  {
    // Inside the write lock: no other connection can take the same value.
    auto st = db.reuse("UPDATE queue_revision SET value = value + 1 WHERE id = 0 RETURNING value");
    if (!st) return std::unexpected(st.error());
    const int rc = st->step();
    if (rc == SQLITE_DONE) return std::unexpected(std::string("the revision counter is missing"));
    if (rc != SQLITE_ROW) return std::unexpected(st->error_text());
    auto value = st->int64(0);
    if (!value) return std::unexpected(value.error());
    revision = *value;
  }
  // Counted from here, once the counter's own change is in the total.
  return StampedWrite(std::move(*tx), db, revision);
}

std::expected<std::uint64_t, sql::Err> StampedWrite::delete_recorded(sql::Statement& st, bool job) {
  std::vector<std::string> ids;
  std::uint64_t deleted = 0;
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(st.error_text());
    ++deleted;
    // A row whose id is not text was never listed, so no page holds it.
    if (auto id = st.text(0)) ids.push_back(std::move(*id));
  }
  if (ids.empty()) return deleted;
  auto insert = db_->reuse("INSERT INTO queue_removals (revision, job, id) VALUES (?1, ?2, ?3)");
  if (!insert) return std::unexpected(insert.error());
  for (const std::string& id : ids) {
    insert->reset();
    if (auto r = insert->run_with(revision_, std::int64_t{job ? 1 : 0}, id); !r) return std::unexpected(r.error());
  }
  removed_ = true;
  return deleted;
}

std::expected<void, sql::Err> StampedWrite::commit() {
  if (sqlite3_total_changes64(db_->handle()) == changes_at_begin_) {
    sql::Transaction nothing_written = std::move(tx_);  // rolled back as it goes
    return {};
  }
  if (removed_) {
    if (auto r = prune_removals(*db_); !r) return r;
  }
  return tx_.commit();
}

}  // namespace detail

namespace {

// How the rows of one list are read for changes_since: the changed rows in
// list order, and the row before a given one. The row before (updated_at
// u, rowid r) in the list's order (updated_at DESC, rowid DESC) is the
// nearest after it in ascending (updated_at, rowid): first among the rows
// of the same time stored later, else among the later times. Two queries,
// each an index seek (a row-value comparison would walk every row of the
// same time, and a folder admitted at once shares one).
struct ListQueries {
  std::string changed;
  std::string same_time_after;
  std::string later_time;
  int rowid_column;
};

ListQueries list_queries(std::string_view table, std::string_view columns, int rowid_column) {
  // The changed-revision index, named: with no statistics the planner would
  // rather walk the update-time index for the order and test every row.
  return ListQueries{
      fmt::format("SELECT {1}, rowid FROM {0} INDEXED BY idx_{0}_changed_rev WHERE changed_rev > ?1 {2}", table,
                  columns, detail::kListOrder),
      fmt::format("SELECT {1}, rowid FROM {0} WHERE updated_at = ?1 AND rowid > ?2 ORDER BY rowid", table, columns),
      fmt::format("SELECT {1}, rowid FROM {0} WHERE updated_at > ?1 ORDER BY updated_at, rowid", table, columns),
      rowid_column};
}

const ListQueries& transfer_queries() {
  static const ListQueries q = list_queries("transfers", detail::transfer_select_list(), detail::kTransferColumnCount);
  return q;
}
const ListQueries& job_queries() {
  static const ListQueries q = list_queries("transfer_jobs", detail::kJobSelectList, detail::kJobColumnCount);
  return q;
}

// What the list walks of sqlite_store.cpp do with a row: decode it, or
// skip it (they log it; here it is only left out).
std::optional<TransferRecord> readable_transfer(const sql::Statement& st) {
  auto r = detail::decode_transfer_row(st);
  return r ? std::optional<TransferRecord>(std::move(*r)) : std::nullopt;
}
std::optional<TransferJobRecord> readable_job(const sql::Statement& st) {
  auto r = detail::decode_job_row(st, nullptr);
  return r ? std::optional<TransferJobRecord>(std::move(*r)) : std::nullopt;
}

// The id of the readable row before (updated_at, rowid) in the list; empty
// when it is the first.
template <typename Readable>
Result<std::string> id_before(sql::Database& db, const ListQueries& q, const std::string& updated_at,
                              std::int64_t rowid, Readable&& readable) {
  const std::string* queries[] = {&q.same_time_after, &q.later_time};
  for (const std::string* sql : queries) {
    auto st = db.reuse(*sql);
    if (!st) return fail(state_error("read queue changes failed", st.error()));
    auto b = sql == &q.same_time_after ? st->bind_all(std::string_view(updated_at), rowid)
                                       : st->bind_all(std::string_view(updated_at));
    if (!b) return fail(state_error("read queue changes failed", b.error()));
    // Nearest first; the first readable row is the one (its id is text).
    for (;;) {
      const int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(state_error("read queue changes failed", st->error_text()));
      if (!readable(*st)) continue;
      auto id = st->text(0);
      if (id) return std::move(*id);
    }
  }
  return std::string();
}

// The rows of one list changed after `since`, in list order, each with
// the id of the row before it.
template <typename Record, typename Readable>
Result<std::vector<ChangedRow<Record>>> changed_rows(sql::Database& db, const ListQueries& q, std::int64_t since,
                                                     Readable&& readable) {
  struct Found {
    Record record;
    std::int64_t rowid;
  };
  std::vector<Found> found;
  {
    auto st = db.reuse(q.changed);
    if (!st) return fail(state_error("read queue changes failed", st.error()));
    if (auto b = st->bind(1, since); !b) return fail(state_error("read queue changes failed", b.error()));
    auto on_row = [&]() -> Result<void> {
      auto record = readable(*st);
      auto rowid = st->int64(q.rowid_column);
      if (record && rowid) found.push_back(Found{std::move(*record), *rowid});
      return {};
    };
    auto walked = detail::for_each_row(*st, "read queue changes failed", "iterate queue changes failed", on_row);
    if (!walked) return fail(walked.error());
  }
  std::vector<ChangedRow<Record>> out;
  out.reserve(found.size());
  for (auto& f : found) {
    auto after = id_before(db, q, f.record.updated_at, f.rowid, readable);
    if (!after) return fail(after.error());
    out.push_back(ChangedRow<Record>{std::move(f.record), std::move(*after)});
  }
  return out;
}

}  // namespace

Result<std::uint64_t> SqliteStateStore::revision() const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::uint64_t> {
    auto value = detail::stored_revision(db);
    if (!value) return fail(state_error("read store revision failed", value.error()));
    return static_cast<std::uint64_t>(*value);
  });
}

Result<std::optional<QueueChanges>> SqliteStateStore::changes_since(std::uint64_t since,
                                                                    std::size_t max_removals) const {
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::optional<QueueChanges>> {
    constexpr const char* kFailure = "read queue changes failed";
    // One read transaction: the revision, the rows and the removals all of
    // one state of the file, whatever other connections commit meanwhile.
    if (auto b = detail::run_cached(db, "BEGIN"); !b) return fail(state_error(kFailure, b.error()));
    struct EndRead {
      sql::Database& db;
      ~EndRead() {
        if (db.in_transaction()) (void)detail::run_cached(db, "COMMIT");
      }
    } end_read{db};

    QueueChanges changes;
    std::int64_t floor = 0;
    {
      auto st = db.reuse("SELECT value, removals_from FROM queue_revision WHERE id = 0");
      if (!st) return fail(state_error(kFailure, st.error()));
      if (st->step() != SQLITE_ROW) return fail(state_error(kFailure, st->error_text()));
      auto value = st->int64(0);
      auto from = st->int64(1);
      if (!value || !from) return fail(state_error(kFailure, value ? from.error() : value.error()));
      changes.revision = static_cast<std::uint64_t>(*value);
      floor = *from;
    }
    if (since > changes.revision || static_cast<std::int64_t>(since) < floor) return std::optional<QueueChanges>();
    const auto after = static_cast<std::int64_t>(since);
    {
      auto st = db.reuse("SELECT job, id FROM queue_removals WHERE revision > ?1 ORDER BY revision, seq LIMIT ?2");
      if (!st) return fail(state_error(kFailure, st.error()));
      // The record never holds more than its window: a larger bound says no more.
      const auto bound = static_cast<std::int64_t>(std::min(max_removals, kQueueRemovalWindow));
      if (auto b = st->bind_all(after, bound + 1); !b) {
        return fail(state_error(kFailure, b.error()));
      }
      std::size_t seen = 0;
      auto on_row = [&]() -> Result<void> {
        ++seen;
        auto job = st->int64(0);
        auto id = st->text(1);
        if (!job || !id) return fail(state_error(kFailure, job ? id.error() : job.error()));
        (*job != 0 ? changes.removed_jobs : changes.removed_transfers).push_back(std::move(*id));
        return {};
      };
      auto walked = detail::for_each_row(*st, kFailure, "iterate queue changes failed", on_row);
      if (!walked) return fail(walked.error());
      if (seen > max_removals) return std::optional<QueueChanges>();
    }
    auto jobs = changed_rows<TransferJobRecord>(db, job_queries(), after, readable_job);
    if (!jobs) return fail(jobs.error());
    changes.jobs = std::move(*jobs);
    auto transfers = changed_rows<TransferRecord>(db, transfer_queries(), after, readable_transfer);
    if (!transfers) return fail(transfers.error());
    changes.transfers = std::move(*transfers);
    return std::optional<QueueChanges>(std::move(changes));
  });
}

}  // namespace tessellane::state
