// The store's revision and what changed since one (sqlite_changes.cpp):
// every write of a transfer or job stamps the rows it wrote, deletions are
// recorded within their window, changes_since reads them back in list
// order with the row before each, and an old database is migrated.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>

#include "state/fixtures.hpp"
#include "state/recovery.hpp"

namespace tessellane::state {
namespace {

using testing::RawDb;
using testing::sample_job;
using testing::sample_transfer;
using testing::Sandbox;
using S = PersistedTransferState;
using Ids = std::set<std::string>;

class ChangesTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    store_ = open_store();
    ASSERT_TRUE(store_);
  }

  std::uint64_t revision() const {
    auto r = store_->revision();
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r.value_or(0);
  }
  // What changed since `r`, which the store must be able to say.
  QueueChanges since(std::uint64_t r) const {
    auto c = store_->changes_since(r, kQueueRemovalWindow);
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    EXPECT_TRUE(c && *c) << "refused revision " << r;
    return c && *c ? std::move(**c) : QueueChanges{};
  }
  template <typename Rows>
  static Ids ids_of(const Rows& rows) {
    Ids out;
    for (const auto& row : rows) out.insert(row.record.id);
    return out;
  }
  static Ids ids_of(const std::vector<std::string>& ids) { return Ids(ids.begin(), ids.end()); }

  std::shared_ptr<SqliteStateStore> store_;
};

// Each write call of the store, and the rows a page holding the revision
// before it is told about: the rows it wrote or deleted and no others. A
// call that writes nothing leaves the revision where it was.
TEST_F(ChangesTest, EveryWriteStampsTheRowsItWroteAndOnlyThose) {
  const std::string old = "2026-01-01T00:00:00+00:00";
  auto with_job = [](TransferRecord r, std::string job) {
    r.job_id = std::move(job);
    return r;
  };
  ASSERT_TRUE(store_->save_transfer_job(sample_job("job-1")));
  ASSERT_TRUE(store_->save_transfer_job(sample_job("job-x")));
  ASSERT_TRUE(store_->save_transfer_job(sample_job("job-old", old)));
  const TransferRecord seed[] = {
      sample_transfer("a"),
      sample_transfer("f1", S::Failed),
      sample_transfer("f2", S::Failed),
      sample_transfer("done", S::Completed),
      sample_transfer("run", S::Running),
      with_job(sample_transfer("x", S::Completed), "job-x"),
  };
  ASSERT_TRUE(store_->save_transfers(seed));

  TransferRecord f2_requeued = sample_transfer("f2");
  const TransferRecord batch[] = {sample_transfer("b"), sample_transfer("c")};
  const TransferRecord with_history[] = {sample_transfer("d", S::Running)};
  const TransferError errors[] = {TransferError{0, "d", "", 1, std::nullopt, "network", "reset"}};
  const TransferEvent events[] = {TransferEvent{0, "d", TransferKind::Upload, TransferEventType::Started, 0, "", {}}};
  const std::string doomed[] = {"b", "c", "not-stored"};
  auto bytes_to = [&](const char* id, std::uint64_t n, StateStore::CommitSync sync, S state = S::Running) {
    auto before = store_->update_transfer(
        id,
        [&](TransferRecord& r, std::vector<TransferEvent>&) {
          r.transferred_bytes = n;
          r.state = state;
          return true;
        },
        sync);
    return before && *before;
  };

  struct Case {
    const char* what;
    std::function<bool()> write;
    Ids transfers = {};
    Ids jobs = {};
    Ids removed_transfers = {};
    Ids removed_jobs = {};
  };
  const Case cases[] = {
      {"save job", [&] { return store_->save_transfer_job(sample_job("job-2")).has_value(); }, {}, {"job-2"}, {}, {}},
      {"save transfer", [&] { return store_->save_transfer(sample_transfer("a", S::Paused)).has_value(); }, {"a"}},
      {"save progress (an unsynced commit)",
       [&] { return store_->save_transfer(sample_transfer("a", S::Running)).has_value(); },
       {"a"}},
      {"save batch", [&] { return store_->save_transfers(batch).has_value(); }, {"b", "c"}},
      {"save with history",
       [&] { return store_->save_transfers_with_history(with_history, errors, events).has_value(); },
       {"d"}},
      {"claim retry", [&] { return store_->claim_transfer_retry("f1").value_or(false); }, {"f1"}},
      {"claim retries",
       [&] {
         auto claimed = store_->claim_transfer_retries(std::span(&f2_requeued, 1));
         return claimed && claimed->at(0);
       },
       {"f2"}},
      {"update progress", [&] { return bytes_to("a", 600, StateStore::CommitSync::ProgressOnly); }, {"a"}},
      {"update to a final state, rerun synced",
       [&] { return bytes_to("run", 1000, StateStore::CommitSync::ProgressOnly, S::Completed); },
       {"run"}},
      {"start-up recovery marks",
       [&] { return mark_interrupted_transfers(*store_).value_or(0) == 6; },
       {"a", "b", "c", "d", "f1", "f2"}},
      {"delete a job's last transfer",
       [&] { return store_->delete_transfer("x").has_value(); },
       {},
       {},
       {"x"},
       {"job-x"}},
      {"delete a batch", [&] { return store_->delete_transfers(doomed).value_or(0) == 2; }, {}, {}, {"b", "c"}},
      {"delete job", [&] { return store_->delete_transfer_job("job-2").has_value(); }, {}, {}, {}, {"job-2"}},
      {"maintenance removing an orphan job",
       [&] { return store_->maintenance().has_value(); },
       {},
       {},
       {},
       {"job-old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = revision();
    ASSERT_TRUE(c.write());
    const std::uint64_t after = revision();
    EXPECT_GT(after, before);
    const QueueChanges changes = since(before);
    EXPECT_EQ(changes.revision, after);
    EXPECT_EQ(ids_of(changes.transfers), c.transfers);
    EXPECT_EQ(ids_of(changes.jobs), c.jobs);
    EXPECT_EQ(ids_of(changes.removed_transfers), c.removed_transfers);
    EXPECT_EQ(ids_of(changes.removed_jobs), c.removed_jobs);
    // The rows come as stored.
    for (const auto& row : changes.transfers) {
      auto stored = store_->load_transfer(row.record.id);
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ(row.record, **stored);
    }
  }

  struct Idle {
    const char* what;
    std::function<bool()> write;
  };
  const Idle idle[] = {
      {"claim of a transfer that is not failed", [&] { return !store_->claim_transfer_retry("done").value_or(true); }},
      {"save refused by a completed row",
       [&] { return store_->save_transfer(sample_transfer("done", S::Queued)).has_value(); }},
      {"update that saves nothing",
       [&] {
         auto before = store_->update_transfer("a", [](TransferRecord&, std::vector<TransferEvent>&) { return false; });
         return before && *before;
       }},
      {"delete of ids not stored", [&] { return store_->delete_transfer("never").has_value(); }},
      {"idle maintenance", [&] { return store_->maintenance().has_value(); }},
      {"an error entry", [&] { return store_->record_error(errors[0]).has_value(); }},
  };
  for (const auto& c : idle) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = revision();
    ASSERT_TRUE(c.write());
    EXPECT_EQ(revision(), before);
    const QueueChanges changes = since(before);
    EXPECT_TRUE(changes.transfers.empty() && changes.jobs.empty() && changes.removed_transfers.empty() &&
                changes.removed_jobs.empty());
  }
}

// The changed rows come in list order, each with the row before it in the
// whole list as list_transfers / list_transfer_jobs give it: of rows with
// one update time (a folder admitted at once) the one stored last first,
// an unreadable row skipped, the first row after none.
TEST_F(ChangesTest, ChangedRowsComeInListOrderWithTheRowBeforeEachTiesIncluded) {
  const std::string t1 = "2026-03-01T10:00:00+00:00", t2 = "2026-03-01T10:00:01+00:00",
                    t3 = "2026-03-01T10:00:02+00:00";
  std::vector<TransferRecord> rows;
  for (int i = 0; i < 12; ++i)
    rows.push_back(sample_transfer(fmt::format("t{:02}", i), S::Queued, i % 3 == 1 ? t2 : t1));
  ASSERT_TRUE(store_->save_transfers(rows));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(store_->save_transfer_job(sample_job(fmt::format("j{}", i), i == 2 ? t2 : t1)));
  {
    // A row another program version damaged: skipped by the lists, so no
    // row may name it as the one before.
    RawDb raw(db_path());
    raw.exec(
        "INSERT INTO transfers (id, kind, room_id, file_name, local_path, total_bytes, transferred_bytes, "
        "state, updated_at) VALUES ('bad', 'sideways', 'r', 'f', '/f', 1, 0, 'queued', '" +
        t1 + "')");
  }
  const std::uint64_t before = revision();
  auto touch = [&](const std::string& id, const std::string& at) {
    auto r = store_->load_transfer(id);
    ASSERT_TRUE(r && *r);
    TransferRecord c = **r;
    c.transferred_bytes += 1;
    c.updated_at = at;
    ASSERT_TRUE(store_->save_transfer(c));
  };
  // Before: t10 t07 t04 t01 (t2), then bad t11 t09 t08 t06 t05 t03 t02 t00 (t1).
  touch("t00", t1);  // the last row, in place
  touch("t05", t1);  // in place among its ties
  touch("t11", t1);  // in place, behind the damaged row: the row before that counts
  touch("t04", t2);  // in place among the t2 ties
  touch("t07", t3);  // to the top ...
  touch("t08", t3);  // ... and before it: of equal times, the row stored later first
  ASSERT_TRUE(store_->save_transfer_job(sample_job("j1", t1)));
  ASSERT_TRUE(store_->save_transfer_job(sample_job("j4", t1)));

  auto expected = [](const auto& list, const Ids& changed) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string prior;
    for (const auto& r : list) {
      if (changed.contains(r.id)) out.emplace_back(r.id, prior);
      prior = r.id;
    }
    return out;
  };
  auto got = [](const auto& changed) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : changed) out.emplace_back(c.record.id, c.after);
    return out;
  };
  const QueueChanges changes = since(before);
  auto transfers = store_->list_transfers();
  auto jobs = store_->list_transfer_jobs();
  ASSERT_TRUE(transfers && jobs);
  EXPECT_EQ(got(changes.transfers), expected(*transfers, {"t00", "t05", "t11", "t04", "t07", "t08"}));
  EXPECT_EQ(got(changes.jobs), expected(*jobs, {"j1", "j4"}));
  // Spelled out, so that the walk above cannot agree with a wrong list.
  EXPECT_EQ(got(changes.transfers),
            (std::vector<std::pair<std::string, std::string>>{
                {"t08", ""}, {"t07", "t08"}, {"t04", "t10"}, {"t11", "t01"}, {"t05", "t06"}, {"t00", "t02"}}));
  EXPECT_EQ(got(changes.jobs), (std::vector<std::pair<std::string, std::string>>{{"j4", "j2"}, {"j1", "j3"}}));
}

// Deletions since a revision, in the order they happened; a revision the
// record cannot answer for is refused, so the caller reads the lists whole.
TEST_F(ChangesTest, DeletionsAreReportedSinceARevisionAndOneBeyondTheRecordIsRefused) {
  const TransferRecord seed[] = {sample_transfer("a"), sample_transfer("b"), sample_transfer("c")};
  ASSERT_TRUE(store_->save_transfers(seed));
  const std::uint64_t r0 = revision();
  ASSERT_TRUE(store_->delete_transfer("b"));
  const std::uint64_t r1 = revision();
  const std::string two[] = {"c", "a"};
  ASSERT_TRUE(store_->delete_transfers(two));
  EXPECT_EQ(since(r0).removed_transfers, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(since(r1).removed_transfers, (std::vector<std::string>{"c", "a"}));
  // Exactly as many removals as the caller allows is still an answer.
  auto at_the_bound = store_->changes_since(r0, 3);
  ASSERT_TRUE(at_the_bound && *at_the_bound) << "three removals refused under a bound of three";
  EXPECT_EQ((*at_the_bound)->removed_transfers, (std::vector<std::string>{"b", "c", "a"}));

  struct Refused {
    const char* what;
    std::uint64_t since;
    std::size_t max_removals;
  };
  const Refused refused[] = {
      {"more removals since than the caller allows", r0, 2},
      {"a revision the store has not reached", revision() + 1, kQueueRemovalWindow},
      {"before the store's first revision", 0, kQueueRemovalWindow},
  };
  for (const auto& c : refused) {
    auto answer = store_->changes_since(c.since, c.max_removals);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_FALSE(*answer) << c.what;
  }

  // The record keeps the newest kQueueRemovalWindow deletions: one more,
  // and a revision before the oldest kept is refused; after it, answered.
  std::vector<TransferRecord> many;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i <= kQueueRemovalWindow; ++i) {
    ids.push_back(fmt::format("m{}", i));
    many.push_back(sample_transfer(ids.back()));
  }
  ASSERT_TRUE(store_->save_transfers(many));
  const std::uint64_t r2 = revision();
  ASSERT_TRUE(store_->delete_transfers(ids));
  const std::uint64_t r3 = revision();
  auto behind = store_->changes_since(r2, kQueueRemovalWindow);
  ASSERT_TRUE(behind);
  EXPECT_FALSE(*behind);
  ASSERT_TRUE(store_->save_transfer(sample_transfer("z")));
  ASSERT_TRUE(store_->delete_transfer("z"));
  EXPECT_EQ(since(r3).removed_transfers, std::vector<std::string>{"z"});
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM queue_removals"), std::to_string(kQueueRemovalWindow));
}

// A database of the version before: it opens, its rows count as written at
// the migration (a page holding an earlier revision gets the lists whole),
// and from then on writes and deletions are told as in a new one.
TEST_F(ChangesTest, AnOldDatabaseCountsEveryRowAsChangedAtItsMigration) {
  store_.reset();
  std::filesystem::remove(db_path());
  {
    RawDb raw(db_path());
    raw.exec(
        "CREATE TABLE transfers (id TEXT PRIMARY KEY, kind TEXT NOT NULL, job_id TEXT, remote_id TEXT, "
        "media_id TEXT, transfer_strategy TEXT, storage_backend TEXT, room_id TEXT NOT NULL, "
        "file_name TEXT NOT NULL, local_path TEXT NOT NULL, folder_path TEXT, total_bytes INTEGER NOT NULL, "
        "source_modified_ns INTEGER, transferred_bytes INTEGER NOT NULL, state TEXT NOT NULL, error TEXT, "
        "updated_at TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, last_retry_at TEXT);"
        "CREATE TABLE transfer_jobs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, room_id TEXT NOT NULL, "
        "label TEXT NOT NULL, destination_path TEXT, folder_path TEXT, created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL);"
        "INSERT INTO transfers (id, kind, job_id, room_id, file_name, local_path, total_bytes, transferred_bytes, "
        "state, updated_at) VALUES ('old-1', 'upload', 'old-job', 'r', 'a', '/a', 10, 0, 'queued', "
        "'2026-01-01T00:00:00+00:00'), ('old-2', 'upload', 'old-job', 'r', 'b', '/b', 10, 10, 'completed', "
        "'2026-01-01T00:00:01+00:00');"
        "INSERT INTO transfer_jobs VALUES ('old-job', 'upload', 'r', 'Old', NULL, NULL, "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');");
  }
  store_ = open_store();
  ASSERT_TRUE(store_);
  auto listed = store_->list_transfers();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);

  const std::uint64_t migrated = revision();
  EXPECT_GT(migrated, 0u);
  {
    RawDb raw(db_path());
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM transfers WHERE changed_rev BETWEEN 1 AND " + std::to_string(migrated)),
              "2");
    EXPECT_EQ(
        raw.scalar("SELECT count(*) FROM transfer_jobs WHERE changed_rev BETWEEN 1 AND " + std::to_string(migrated)),
        "1");
  }
  auto earlier = store_->changes_since(migrated - 1, kQueueRemovalWindow);
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(*earlier) << "deletions before the migration are not known";
  const QueueChanges none = since(migrated);
  EXPECT_TRUE(none.transfers.empty() && none.jobs.empty());

  ASSERT_TRUE(store_->save_transfer(sample_transfer("new")));
  ASSERT_TRUE(store_->delete_transfer("old-2"));
  const QueueChanges after = since(migrated);
  EXPECT_EQ(ids_of(after.transfers), Ids{"new"});
  EXPECT_EQ(after.removed_transfers, std::vector<std::string>{"old-2"});

  // Opening the migrated file again changes nothing.
  const std::uint64_t now = revision();
  store_.reset();
  store_ = open_store();
  ASSERT_TRUE(store_);
  EXPECT_EQ(revision(), now);
  EXPECT_TRUE(since(migrated).removed_transfers == std::vector<std::string>{"old-2"});
}

// Two connections to one file (two processes): the writes of each are
// stamped in one sequence and read back by the other.
TEST_F(ChangesTest, WritesOfAnotherConnectionAreToldToo) {
  auto other = open_store();
  ASSERT_TRUE(other);
  const std::uint64_t before = revision();
  ASSERT_TRUE(other->save_transfer(sample_transfer("theirs")));
  ASSERT_TRUE(store_->save_transfer(sample_transfer("ours")));
  ASSERT_TRUE(other->delete_transfer("ours"));
  const QueueChanges changes = since(before);
  EXPECT_EQ(ids_of(changes.transfers), Ids{"theirs"});
  EXPECT_EQ(changes.removed_transfers, std::vector<std::string>{"ours"});
  EXPECT_EQ(changes.revision, other->revision().value_or(0));
}

}  // namespace
}  // namespace tessellane::state
