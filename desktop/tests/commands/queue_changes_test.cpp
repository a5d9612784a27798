// queue_status answering what changed since the page's revision, through
// the dispatcher over the real engine and a real state file; and the
// recorded answers of a sequence of queue changes that the UI's agreement
// test replays (ui/tests/unit/queueAgreement.test.ts).
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "commands/engine_adapter.hpp"
#include "engine/pipelines.hpp"
#include "fixture.hpp"

namespace tessellane::commands::test {
namespace {

using S = state::PersistedTransferState;

// The engine restarts nothing: the slot is released at once.
class IdleUploads final : public engine::UploadPipeline {
 public:
  void spawn_upload_worker(const boost::asio::any_io_executor&, const engine::TransferEngine&, state::TransferRecord,
                           std::optional<std::string>, engine::QueueSlot) const override {}
};

class QueueChanges : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    engine_ = std::make_unique<engine::TransferEngine>(
        engine::TransferEngine::new_with_probe(state_->api, store_, engine::kShellTuning, state_->online));
    engine_->set_upload_pipeline(std::make_shared<IdleUploads>());
    state_->engine = make_engine_port(*engine_);
  }
  void TearDown() override {
    // Every task of the engine ends before the loop and the store go away.
    if (engine_) io_.run(engine_->stop());
    state_->engine.reset();
    engine_.reset();
    CommandsFixture::TearDown();
  }

  void job(const std::string& id, const std::string& label) {
    state::TransferJobRecord j;
    j.id = id;
    j.kind = state::TransferKind::Upload;
    j.room_id = "room-aurora";
    j.label = label;
    ASSERT_TRUE(store_->save_transfer_job(j));
  }
  void put(const std::string& id, const std::string& job_id, S st, std::uint64_t done = 0) {
    state::TransferRecord r;
    r.id = id;
    r.kind = state::TransferKind::Upload;
    r.job_id = job_id;
    r.room_id = "room-aurora";
    r.file_name = id + ".mov";
    r.local_path = (dir_ / (id + ".mov")).string();
    r.total_bytes = 100;
    r.transferred_bytes = done;
    r.state = st;
    ASSERT_TRUE(store_->save_transfer(r));
  }
  // Stamped now, as the engine's edits are, unless `keep_time`.
  void edit(const std::string& id, const std::function<void(state::TransferRecord&)>& change, bool keep_time = false) {
    auto loaded = store_->load_transfer(id);
    ASSERT_TRUE(loaded && *loaded) << id;
    state::TransferRecord r = **loaded;
    change(r);
    if (!keep_time) r.updated_at.clear();
    ASSERT_TRUE(store_->save_transfer(r));
  }

  // A page that merges changes: what it sends and every slice it gets.
  struct Page {
    std::optional<std::uint64_t> revision;
    json replies = json::array();
  };
  // One poll of `page` with `limit` rows a reply; the whole reply, slices
  // joined (for the checks here).
  json poll(Page& page, std::uint64_t limit) {
    page.replies = json::array();
    json args = {{"limit", limit}};
    if (page.revision) args["since"] = *page.revision;
    Reply r = call("queue_status", args);
    EXPECT_TRUE(r.ok) << r.text;
    json first = r.value();
    page.replies.push_back({{"args", args}, {"answer", first}});
    json joined = first;
    while (joined.contains("more")) {
      const json more = {{"more", joined["more"]}, {"limit", limit}};
      Reply next = call("queue_status", more);
      EXPECT_TRUE(next.ok) << next.text;
      if (!next.ok) break;
      const json slice = next.value();
      EXPECT_LE(slice["jobs"].size() + slice["transfers"].size(), limit);
      page.replies.push_back({{"args", more}, {"answer", slice}});
      for (const auto& j : slice["jobs"]) joined["jobs"].push_back(j);
      for (const auto& t : slice["transfers"]) joined["transfers"].push_back(t);
      if (slice.contains("more")) {
        joined["more"] = slice["more"];
      } else {
        joined.erase("more");
      }
    }
    if (joined.contains("revision")) page.revision = joined["revision"].get<std::uint64_t>();
    return joined;
  }
  static std::set<std::string> ids_of(const json& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.is_string() ? r.get<std::string>() : r["id"].get<std::string>());
    return out;
  }

  std::unique_ptr<engine::TransferEngine> engine_;
};

// Each kind of change, and what a page holding the revision before it is
// sent: the rows that changed (with the row before each), the ids removed,
// or "unchanged" while nothing did.
TEST_F(QueueChanges, APageIsSentTheRowsChangedAndTheIdsRemovedSinceItsRevision) {
  job("j1", "Shoot");
  put("a", "j1", S::Queued);
  put("b", "j1", S::Queued);
  put("c", "j1", S::Completed, 100);
  Page page;
  const json first = poll(page, 1000);
  EXPECT_EQ(first["whole"], true) << first.dump();
  EXPECT_EQ(first["transfers"].size(), 3u);
  EXPECT_EQ(poll(page, 1000), json::parse(fmt::format(R"({{"revision":{},"unchanged":true}})", *page.revision)));

  struct Case {
    const char* what;
    std::function<void()> make;
    std::set<std::string> changed;
    std::set<std::string> removed;
    std::set<std::string> jobs_changed;
  };
  const Case cases[] = {
      {"progress", [&] { edit("a", [](auto& r) { r.transferred_bytes = 40; }); }, {"a"}, {}, {}},
      {"a new job and transfer",
       [&] {
         job("j2", "More");
         put("d", "j2", S::Queued);
       },
       {"d"},
       {},
       {"j2"}},
      {"a pause and a completion",
       [&] {
         edit("a", [](auto& r) { r.state = S::Paused; });
         edit("b", [](auto& r) {
           r.state = S::Completed;
           r.transferred_bytes = 100;
         });
       },
       {"a", "b"},
       {},
       {}},
      {"a removal", [&] { ASSERT_TRUE(store_->delete_transfer("d")); }, {}, {"d"}, {}},
      {"clear finished", [&] { ASSERT_EQ(call("clear_completed_transfers").text, "2"); }, {}, {"b", "c"}, {}},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = *page.revision;
    c.make();
    const json answer = poll(page, 1000);
    ASSERT_EQ(answer["changes"], true) << c.what << ": " << answer.dump();
    EXPECT_EQ(answer["since"], before) << c.what;
    EXPECT_NE(answer["revision"], before) << c.what;
    EXPECT_EQ(ids_of(answer["transfers"]), c.changed) << c.what << ": " << answer.dump();
    EXPECT_EQ(ids_of(answer["removedTransfers"]), c.removed) << c.what << ": " << answer.dump();
    EXPECT_EQ(ids_of(answer["jobs"]), c.jobs_changed) << c.what << ": " << answer.dump();
    // Every changed row names the row before it in the whole list.
    const json whole = call("queue_status").value();
    for (const auto& row : answer["transfers"]) {
      std::optional<std::string> prior;
      for (const auto& w : whole["transfers"]) {
        if (w["id"] == row["id"]) break;
        prior = w["id"].get<std::string>();
      }
      EXPECT_EQ(row["after"], prior ? json(*prior) : json(nullptr)) << c.what << ": " << row.dump();
    }
  }
  // The job no transfer names any more went with "Clear finished"'s sweep
  // or stays; either way a page holding an older revision is told.
  EXPECT_TRUE(poll(page, 1000).contains("unchanged"));
}

// A reply bounded to a few rows comes in slices; a slice asked for once the
// answer is gone is refused, and a page too far behind the log's window of
// removals gets the whole queue.
TEST_F(QueueChanges, LargeAnswersComeInSlicesAndAPageBeyondTheWindowGetsEverything) {
  state_->queue_polls = std::make_shared<QueuePolls>(2);
  job("j1", "Shoot");
  for (int i = 0; i < 7; ++i) put(fmt::format("t{}", i), "j1", S::Completed, 100);
  Page page;
  const json whole = poll(page, 3);
  EXPECT_EQ(page.replies.size(), 3u) << page.replies.dump();  // 1 job + 7 transfers, 3 rows a reply
  EXPECT_EQ(whole["transfers"].size(), 7u);
  EXPECT_EQ(whole["jobs"].size(), 1u);
  // Nothing is held once the last slice is taken: the token of a finished
  // answer, the "no answer" token 0 and one never given are refused alike.
  const std::uint64_t token = page.replies[1]["args"]["more"];
  for (const std::uint64_t stale : {token, std::uint64_t{0}, token + 1000}) {
    EXPECT_EQ(call("queue_status", {{"more", stale}}).text,
              "the rest of that queue answer is no longer held; ask for the queue again")
        << stale;
  }

  Page behind = page;
  ASSERT_TRUE(store_->delete_transfer("t0"));
  const json one = poll(page, 3);
  EXPECT_EQ(ids_of(one["removedTransfers"]), std::set<std::string>{"t0"}) << one.dump();
  ASSERT_TRUE(store_->delete_transfer("t1"));
  ASSERT_TRUE(store_->delete_transfer("t2"));
  (void)poll(page, 3);
  // Three removals since `behind`'s revision, two remembered.
  const json caught_up = poll(behind, 100);
  EXPECT_EQ(caught_up["whole"], true) << caught_up.dump();
  EXPECT_EQ(caught_up["transfers"].size(), 4u);
}

// A page without a revision, or with only the old `revision`, still gets
// the whole answer in its old form.
TEST_F(QueueChanges, CallersWithoutSinceGetTheWholeAnswerAsBefore) {
  put("a", "j1", S::Queued);
  const Reply plain = call("queue_status");
  ASSERT_TRUE(plain.ok);
  EXPECT_TRUE(plain.text.starts_with(R"({"jobs":[],"revision":)")) << plain.text;
  EXPECT_EQ(plain.text.find("whole"), std::string::npos);
  const std::uint64_t revision = plain.value()["revision"];
  edit("a", [](auto& r) { r.transferred_bytes = 7; });
  const Reply old = call("queue_status", {{"revision", revision}});
  EXPECT_EQ(old.value()["transfers"][0]["transferredBytes"], 7);
  EXPECT_FALSE(old.value().contains("changes"));
}

// A page whose lists are current gets "unchanged"; a caller right after it
// that holds nothing (a new page, another caller) gets everything, whatever
// the caller before it sent.
TEST_F(QueueChanges, ACallerHoldingNothingGetsTheWholeQueueAfterOneThatWasUpToDate) {
  put("a", "j1", S::Queued);
  const std::uint64_t revision = call("queue_status").value()["revision"];
  const json current_page[] = {{{"since", revision}, {"limit", 1000}}, {{"revision", revision}}};
  const json holding_nothing[] = {json::object(), {{"limit", 1000}}, {{"limit", 1}}};
  for (const json& up_to_date : current_page) {
    for (const json& fresh : holding_nothing) {
      const Reply same = call("queue_status", up_to_date);
      ASSERT_TRUE(same.ok) << same.text;
      EXPECT_EQ(same.value().value("unchanged", false), true) << up_to_date.dump();
      const Reply all = call("queue_status", fresh);
      ASSERT_TRUE(all.ok) << all.text;
      EXPECT_FALSE(all.value().contains("unchanged"))
          << up_to_date.dump() << " then " << fresh.dump() << ": " << all.text;
      EXPECT_EQ(ids_of(all.value()["transfers"]), std::set<std::string>{"a"}) << fresh.dump();
    }
  }
}

// The sequence the agreement test replays: each step changes the queue,
// then a page that merges changes (in slices of 2 rows), a page that takes
// whole answers and, at the end, a page that fell behind the window poll.
// The answers go to $TL_QUEUE_AGREEMENT_FIXTURE when set.
TEST_F(QueueChanges, RecordsTheAnswersOfASequenceOfChangesForTheAgreementTest) {
  state_->queue_polls = std::make_shared<QueuePolls>(4);
  struct Step {
    const char* what;
    std::function<void()> make;
  };
  int n = 0;
  auto admit = [&](const std::string& job_id, int count) {
    job(job_id, job_id + " batch");
    for (int i = 0; i < count; ++i) put(fmt::format("{}-{}", job_id, n++), job_id, S::Queued);
  };
  auto each = [&](const std::string& prefix, const std::function<void(state::TransferRecord&)>& change) {
    auto all = store_->list_transfers();
    ASSERT_TRUE(all);
    for (const auto& r : *all) {
      if (r.id.starts_with(prefix)) edit(r.id, change);
    }
  };
  const Step steps[] = {
      {"admit a batch of 5", [&] { admit("ja", 5); }},
      {"progress on two",
       [&] {
         edit("ja-0", [](auto& r) {
           r.state = S::Running;
           r.transferred_bytes = 30;
         });
         edit("ja-3", [](auto& r) {
           r.state = S::Running;
           r.transferred_bytes = 60;
         });
       }},
      {"admit a second batch of 3", [&] { admit("jb", 3); }},
      {"nothing changes", [] {}},
      {"a pause", [&] { edit("ja-3", [](auto& r) { r.state = S::Paused; }); }},
      {"completions",
       [&] {
         edit("ja-0", [](auto& r) {
           r.state = S::Completed;
           r.transferred_bytes = 100;
         });
         edit("jb-6", [](auto& r) {
           r.state = S::Completed;
           r.transferred_bytes = 100;
         });
         edit("ja-1", [](auto& r) {
           r.state = S::Failed;
           r.error = "network error: reset";
         });
       }},
      {"a removal", [&] { ASSERT_TRUE(store_->delete_transfer("ja-2")); }},
      // A change that keeps its row's place in the middle of the list.
      {"an edit keeping its time",
       [&] {
         edit(
             "ja-4", [](auto& r) { r.transferred_bytes = 11; }, true);
       }},
      {"every row of the second batch moves", [&] { each("jb-", [](auto& r) { r.transferred_bytes += 5; }); }},
      {"clear finished", [&] { ASSERT_TRUE(call("clear_completed_transfers").ok); }},
      {"a resume and a new batch",
       [&] {
         edit("ja-3", [](auto& r) { r.state = S::Queued; });
         admit("jc", 2);
       }},
      {"cancel all",
       [&] {
         each("", [](auto& r) {
           if (r.state != S::Completed) r.state = S::Cancelled;
         });
       }},
      {"clear finished again", [&] { ASSERT_TRUE(call("clear_completed_transfers").ok); }},
  };
  Page merging, lagging;
  json recorded = json::array();
  (void)poll(lagging, 2);
  recorded.push_back({{"what", "an empty queue"},
                      {"page", "lagging"},
                      {"replies", lagging.replies},
                      {"whole", call("queue_status").value()}});
  for (const auto& step : steps) {
    step.make();
    const json joined = poll(merging, 2);
    const Reply whole = call("queue_status");
    ASSERT_TRUE(whole.ok) << whole.text;
    json entry = {{"what", step.what}, {"page", "merging"}, {"replies", merging.replies}, {"whole", whole.value()}};
    recorded.push_back(entry);
    // A page one step behind is answered with changes, except at the first
    // step (it held nothing) and when one step removed more rows than the
    // window remembers.
    const std::string what = step.what;
    const bool whole_expected = what == "admit a batch of 5" || what == "clear finished again";
    EXPECT_EQ(joined.contains("whole"), whole_expected) << what << ": " << joined.dump();
  }
  // The lagging page polls once more, far behind: more removals than the
  // window holds happened since its revision.
  const json caught_up = poll(lagging, 2);
  EXPECT_EQ(caught_up["whole"], true) << caught_up.dump();
  recorded.push_back({{"what", "a page behind the window"},
                      {"page", "lagging"},
                      {"replies", lagging.replies},
                      {"whole", call("queue_status").value()}});

  const char* out = std::getenv("TL_QUEUE_AGREEMENT_FIXTURE");
  if (out != nullptr && *out != '\0') {
    std::ofstream file(out);
    file << json{{"steps", recorded}}.dump(1) << '\n';
    ASSERT_TRUE(file.good()) << out;
  }
}

}  // namespace
}  // namespace tessellane::commands::test
