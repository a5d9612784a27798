// Batch queueing and the per-file tasks with the real engine, store and
// development backend: nested folders, refused names and targets, the disk
// reservation, address renewal after 403, and the final handling of
// failures.
#include "download/pipeline.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "../state/fixtures.hpp"
#include "download/files.hpp"
#include "download/paths.hpp"
#include "engine/engine.hpp"
#include "fixture.hpp"
#include "net/health.hpp"
#include "state/range_resume.hpp"

namespace tessellane::download::test {
namespace {

using state::PersistedTransferState;

class PipelineTest : public DownloadBackendTest {
 protected:
  void SetUp() override {
    DownloadBackendTest::SetUp();
    engine_.emplace(engine::TransferEngine::new_with_probe(*api_, store_, {5, 4, 8 << 20}, net::OnlineProbe()));
    install();
  }
  void TearDown() override {
    // Every task of the engine ends (a transfer cancelled at the end of a
    // test may still be unwinding) before the loop and the store go away.
    if (engine_) loop_.run(engine_->stop());
    engine_.reset();
    DownloadBackendTest::TearDown();
  }
  void install(FreeSpaceProbe probe = statvfs_free_space) {
    PipelineOptions o(pool_.get_executor());
    o.free_space = std::move(probe);
    o.renewal_step = 10ms;
    engine_->set_download_pipeline(std::make_shared<Pipeline>(o));
  }
  Result<DownloadQueueResult> queue(std::vector<std::string> ids, std::filesystem::path dest = {}) {
    DownloadRequest req{"room-aurora", std::move(ids), dest.empty() ? dest_ : dest, std::nullopt};
    return loop_.run(queue_download(*engine_, req));
  }
  // Waits until every transfer is in a terminal state and its task has
  // ended: a task still unwinding when the test ends would be torn down with
  // the engine mid-flight.
  void wait_done(const std::vector<std::string>& ids) {
    for (int i = 0; i < 600; ++i) {
      bool all = true;
      for (const auto& id : ids) all = all && state::is_terminal(record(id).state) && !engine_->task_alive(id);
      if (all) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "transfers did not finish";
  }
  std::optional<engine::TransferEngine> engine_;
};

// A stop while a verified file comes in as parallel ranges ends the
// download's task and every helper it started (range requests, the
// progress saver and emitter, the digest's thread): once the stop has
// ended and the engine's last handle is gone, nothing holds the engine's
// state. The transfer keeps what it stored (running, its partial and range
// manifest on disk) for the next start to recover.
TEST_F(PipelineTest, AStopDuringAParallelDownloadLeavesNoTaskOfItBehind) {
  const auto e = add_file("med-t-stop-par", 24ull << 20, "stop-par.bin");
  ASSERT_TRUE(e.range_supported && e.sha256) << "not a verified parallel download";
  backend().fault({{"pathPrefix", "/storage/objects/med-t-stop-par"},
                   {"action", "throttle"},
                   {"bytesPerSecond", 1'000'000},
                   {"count", -1}});
  auto q = queue({"med-t-stop-par"});
  ASSERT_TRUE(q) << q.error().display();
  const std::string id = q->transfer_ids.at(0);
  // The progress saver has stored bytes: every helper is running.
  for (int i = 0; i < 1000 && record(id).transferred_bytes == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(record(id).transferred_bytes, 0u) << "the download never saved its progress";

  loop_.run(engine_->stop(), 30s);
  EXPECT_EQ(engine_->download_limiter().active(), 0u) << "a slot is still held";
  EXPECT_EQ(record(id).state, PersistedTransferState::Running);
  const auto partial = download_part_path(dest_ / "stop-par.bin", id);
  EXPECT_TRUE(std::filesystem::exists(partial));
  EXPECT_TRUE(std::filesystem::exists(state::range_resume_path(partial)));
  engine_.reset();
  EXPECT_EQ(store_.use_count(), 1) << "a task of the download outlived the engine's stop";
  backend().control("DELETE", "/faults");
}

TEST_F(PipelineTest, ABatchWithNestedFoldersLandsBelowTheDestination) {
  auto q = queue({" med-aur-002", "med-aur-002", "", "med-aur-005", "med-aur-004"}, dest_ / "a" / ".." / "b");
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_EQ(q->transfer_ids.size(), 3u);
  wait_done(q->transfer_ids);
  for (const auto& id : q->transfer_ids) {
    auto r = record(id);
    EXPECT_EQ(r.state, PersistedTransferState::Completed) << r.error.value_or("");
    EXPECT_EQ(r.job_id, q->job_id);
    EXPECT_EQ(r.transfer_strategy, "direct_r2_download");
  }
  EXPECT_TRUE(std::filesystem::exists(dest_ / "b" / "Day 1" / "A001_C001.mov"));
  EXPECT_TRUE(std::filesystem::exists(dest_ / "b" / "Day 2" / "B002_C010.mov"));
  EXPECT_EQ(std::filesystem::file_size(dest_ / "b" / "Day 1" / "A001_C003.mov"), 700'001u);
  auto job = store_->load_transfer_job(q->job_id).value().value();
  EXPECT_EQ(job.destination_path, (dest_ / "b").string());
  EXPECT_EQ(job.label, "3 files");
  EXPECT_EQ(to_json_text(*q).find("failures"), std::string::npos);

  // The same files again: the targets exist now.
  auto again = queue({"med-aur-002", "med-aur-005", "med-aur-004"}, dest_ / "b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "download destination already exists: " + (dest_ / "b" / "Day 1" / "A001_C001.mov").string());
}

TEST_F(PipelineTest, AStoreFaultInTheMiddleOfABatchSavesNoneAndHoldsNoSlot) {
  // The second row of the batch's one transaction fails inside SQLite.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "state.db").c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER fault BEFORE INSERT ON transfers WHEN NEW.media_id = 'med-aur-005' "
                         "BEGIN SELECT RAISE(ABORT, 'disk fault'); END",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  sqlite3_close(db);

  // Nothing of the batch was queued: the call fails and leaves no empty job.
  auto q = queue({"med-aur-002", "med-aur-005", "med-aur-004"});
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().message().find("disk fault"), std::string::npos) << q.error().display();
  EXPECT_EQ(store_->list_transfers().value().size(), 0u);
  EXPECT_EQ(store_->list_transfer_jobs().value().size(), 0u);
  EXPECT_EQ(engine_->queue_slots().available_permits(), engine::kQueueCapacity);
  EXPECT_EQ(engine_->control_count(), 0u);
  EXPECT_EQ(engine_->download_limiter().waiter_count() + engine_->download_limiter().active(), 0u);
}

using state::CommitCounter;

// A small file costs its batch two commits (the job, the records) and then
// one: it goes from queued to completed in a single store write that also
// holds its started, chunk and completed events, in that order. A file the
// storage keeps waiting says running meanwhile, and costs one more.
TEST_F(PipelineTest, ASmallFileGoesFromQueuedToCompletedInOneStoreWrite) {
  struct Case {
    const char* media;
    double header_delay_ms;  // 0: no delay
    int commits;             // the batch's two and the file's own
  };
  // The waiting one first: the quick one slows the engine's ticks down.
  for (const Case& c : {Case{"med-t-late", 1500, 4}, Case{"med-t-one", 0, 3}}) {
    SCOPED_TRACE(c.media);
    add_file(c.media, 200'000, std::string(c.media) + ".bin");
    if (c.header_delay_ms > 0) {
      backend().fault({{"pathPrefix", std::string("/storage/objects/") + c.media},
                       {"action", "delay"},
                       {"delayMs", c.header_delay_ms}});
    } else {
      // Ticks far apart, so that a slow machine cannot make the quick file
      // look like one that kept the stream waiting.
      engine::EngineOptions slow_ticks;
      slow_ticks.timings.request_poll = 30s;
      loop_.run(engine_->stop());
      engine_.emplace(
          engine::TransferEngine::new_with_probe(*api_, store_, {5, 4, 8 << 20}, net::OnlineProbe(), slow_ticks));
      PipelineOptions o(pool_.get_executor());
      o.timings.tick = 30s;
      engine_->set_download_pipeline(std::make_shared<Pipeline>(o));
    }
    CommitCounter counter(store_);
    auto q = queue({c.media});
    ASSERT_TRUE(q) << q.error().display();
    const std::string id = q->transfer_ids.at(0);
    bool seen_running = false;
    for (int i = 0; i < 600 && !state::is_terminal(record(id).state); ++i) {
      seen_running = seen_running || record(id).state == PersistedTransferState::Running;
      std::this_thread::sleep_for(10ms);
    }
    auto r = record(id);
    ASSERT_EQ(r.state, PersistedTransferState::Completed) << r.error.value_or("");
    EXPECT_EQ(r.transferred_bytes, 200'000u);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(counter.commits(), c.commits);
    EXPECT_EQ(seen_running, c.header_delay_ms > 0);
    auto events = store_->events_for_transfer(id).value();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event_type, state::TransferEventType::Started);
    EXPECT_EQ(events[1].event_type, state::TransferEventType::ChunkCompleted);
    EXPECT_EQ(events[1].bytes_delta, 200'000);
    EXPECT_EQ(events[2].event_type, state::TransferEventType::Completed);
    EXPECT_EQ(events[2].bytes_delta, 200'000);
    EXPECT_GE(events[2].duration_ms.value_or(0), 1);
    EXPECT_LE(events[0].occurred_at, events[2].occurred_at);
    for (const auto& e : events) EXPECT_EQ(e.direction, state::TransferKind::Download);
  }
}

// A file just queued sends its request without a first look at the disk;
// a destination taken while that request waits is still never replaced:
// the same bytes complete the transfer as they are, other bytes fail it.
TEST_F(PipelineTest, ADestinationTakenWhileAFreshFileWaitsIsNeverReplaced) {
  add_file("med-t-taken", 150'000, "taken.bin");
  auto ref = queue({"med-t-taken"}, dest_ / "ref");
  ASSERT_TRUE(ref) << ref.error().display();
  wait_done(ref->transfer_ids);
  const std::string right = read_file(dest_ / "ref" / "taken.bin");
  ASSERT_EQ(right.size(), 150'000u);
  struct Case {
    const char* what;
    std::string bytes;
    PersistedTransferState end;
  };
  for (const Case& c : {Case{"other bytes", std::string(150'000, 'x'), PersistedTransferState::Failed},
                        Case{"the same bytes", right, PersistedTransferState::Completed}}) {
    SCOPED_TRACE(c.what);
    const auto folder = dest_ / (c.end == PersistedTransferState::Failed ? "other" : "same");
    backend().fault({{"pathPrefix", "/storage/objects/med-t-taken"}, {"action", "delay"}, {"delayMs", 1500}});
    auto q = queue({"med-t-taken"}, folder);
    ASSERT_TRUE(q) << q.error().display();
    std::this_thread::sleep_for(300ms);  // the request waits for its reply
    {
      std::ofstream out(folder / "taken.bin", std::ios::binary);
      out << c.bytes;
    }
    wait_done(q->transfer_ids);
    auto r = record(q->transfer_ids[0]);
    EXPECT_EQ(r.state, c.end) << r.error.value_or("");
    if (c.end == PersistedTransferState::Failed) {
      EXPECT_EQ(r.error, "invalid input: download destination already exists: " + (folder / "taken.bin").string());
    }
    EXPECT_EQ(read_file(folder / "taken.bin"), c.bytes);
    if (c.end == PersistedTransferState::Completed) {
      // Nothing beside it: the partial of the abandoned request is gone.
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename(), "taken.bin");
      }
    }
  }
}

// A storage that keeps the reply head back past the limit ends the attempt
// with the header time-out, well before the storage answers, and the next
// attempt fetches the file.
TEST_F(PipelineTest, AReplyHeadLaterThanItsLimitEndsTheAttempt) {
  PipelineOptions o(pool_.get_executor());
  o.timings.header_timeout = std::chrono::seconds(1);
  engine_->set_download_pipeline(std::make_shared<Pipeline>(o));
  add_file("med-t-head", 50'000, "head.bin");
  backend().fault({{"pathPrefix", "/storage/objects/med-t-head"}, {"action", "delay"}, {"delayMs", 20'000}});
  const auto start = std::chrono::steady_clock::now();
  auto q = queue({"med-t-head"});
  ASSERT_TRUE(q) << q.error().display();
  wait_done(q->transfer_ids);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the first attempt waited for the storage";
  auto r = record(q->transfer_ids[0]);
  EXPECT_EQ(r.state, PersistedTransferState::Completed) << r.error.value_or("");
  auto errors = store_->errors_for_transfer(r.id).value();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "network error: download response headers timed out");
}

TEST_F(PipelineTest, UnsafeBackendNamesAndLinksAreRefusedBeforeAnythingIsSaved) {
  add_file("med-t-up", 10, "..");
  add_file("med-t-abs", 10, "/etc/passwd");
  for (const char* id : {"med-t-up", "med-t-abs"}) {
    SCOPED_TRACE(id);
    auto q = queue({id});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind(), ErrorKind::InvalidInput);
  }
  add_file("med-t-link", 10, "inside.bin");
  std::filesystem::create_symlink(dir_ / "elsewhere.bin", dest_ / "inside.bin");
  auto linked = queue({"med-t-link"});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "download destination contains a symbolic link: " + (dest_ / "inside.bin").string());
  EXPECT_EQ(store_->list_transfers().value().size(), 0u);
  EXPECT_EQ(store_->list_transfer_jobs().value().size(), 0u);
  auto empty = queue({" ", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "media_ids is required");
}

// Hidden folders and names, control characters and bidirectional formatting
// characters from the backend never reach the disk; the rest of the batch is
// queued, and the answer names each refused file with its reason.
TEST_F(PipelineTest, HiddenAndDeceptiveNamesAreRefusedFileByFile) {
  auto add = [&](const std::string& id, const std::string& name, std::optional<std::string> folder) {
    nlohmann::json body{{"roomId", "room-aurora"}, {"name", name}, {"size", 1000}, {"mediaId", id}};
    if (folder) body["folderPath"] = *folder;
    backend().control("POST", "/files", body);
  };
  add("med-t-okname", "fine.txt", std::nullopt);
  add("med-t-autostart", "evil.desktop", ".config/autostart");
  add("med-t-dotfile", ".bashrc", std::nullopt);
  add("med-t-control", "bell\x07.txt", std::nullopt);
  add("med-t-bidi", "invoice\u202Etxt.exe", std::nullopt);
  add("med-t-isolate", "a\u2066b.txt", std::nullopt);
  add("med-t-zwsp", "x.desktop", "\u200b.config/autostart");
  add("med-t-lsep", "line\u2028two.txt", std::nullopt);
  auto q = queue({"med-t-okname", "med-t-autostart", "med-t-dotfile", "med-t-control", "med-t-bidi", "med-t-isolate",
                  "med-t-zwsp", "med-t-lsep"});
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_EQ(q->transfer_ids.size(), 1u);
  wait_done(q->transfer_ids);
  EXPECT_EQ(record(q->transfer_ids[0]).state, PersistedTransferState::Completed);
  EXPECT_TRUE(std::filesystem::exists(dest_ / "fine.txt"));
  EXPECT_FALSE(std::filesystem::exists(dest_ / ".config"));
  EXPECT_FALSE(std::filesystem::exists(dest_ / ".bashrc"));

  std::map<std::string, std::string> refused;
  for (const auto& f : q->failures) {
    EXPECT_EQ(f.transfer_id, std::nullopt);
    refused[f.file_name] = f.error;
  }
  ASSERT_EQ(refused.size(), 7u) << to_json_text(*q);
  EXPECT_NE(refused["evil.desktop"].find("hidden"), std::string::npos) << refused["evil.desktop"];
  EXPECT_NE(refused["evil.desktop"].find(".config/autostart/evil.desktop"), std::string::npos);
  EXPECT_NE(refused[".bashrc"].find("hidden"), std::string::npos);
  // Names are shown with what they hold spelled out, never reordering the text.
  EXPECT_NE(refused["bell<U+0007>.txt"].find("control character"), std::string::npos);
  EXPECT_NE(refused["invoice<U+202E>txt.exe"].find("bidirectional"), std::string::npos);
  EXPECT_NE(refused["a<U+2066>b.txt"].find("bidirectional"), std::string::npos);
  EXPECT_NE(refused["x.desktop"].find("<U+200B>.config/autostart/x.desktop"), std::string::npos)
      << refused["x.desktop"];
  EXPECT_NE(refused["line<U+2028>two.txt"].find("control character"), std::string::npos);
  std::vector<std::string> on_disk;
  for (const auto& e : std::filesystem::directory_iterator(dest_)) on_disk.push_back(e.path().filename().string());
  EXPECT_EQ(on_disk, std::vector<std::string>{"fine.txt"});
  EXPECT_NE(to_json_text(*q).find("\"failures\""), std::string::npos);

  // A batch with nothing left to queue fails with the reason and keeps no job.
  auto jobs_before = store_->list_transfer_jobs().value().size();
  auto none = queue({"med-t-dotfile"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(none.error().message().find("hidden"), std::string::npos) << none.error().display();
  EXPECT_EQ(store_->list_transfer_jobs().value().size(), jobs_before);
  EXPECT_EQ(engine_->queue_slots().available_permits(), engine::kQueueCapacity);

  // Asked for them, the same batch answers its refusals instead, still
  // without a job, a record or a slot kept.
  const auto records_before = store_->list_transfers().value().size();
  DownloadRequest req{"room-aurora", {"med-t-dotfile", "med-t-bidi"}, dest_, std::nullopt};
  auto answered = loop_.run(queue_download_or_refusals(*engine_, req, std::nullopt, std::nullopt));
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->job_id, "");
  EXPECT_TRUE(answered->transfer_ids.empty());
  ASSERT_EQ(answered->failures.size(), 2u) << to_json_text(*answered);
  EXPECT_EQ(answered->failures[0].file_name, ".bashrc");
  EXPECT_NE(answered->failures[0].error.find("hidden"), std::string::npos) << answered->failures[0].error;
  EXPECT_EQ(answered->failures[1].file_name, "invoice<U+202E>txt.exe");
  EXPECT_EQ(store_->list_transfer_jobs().value().size(), jobs_before);
  EXPECT_EQ(store_->list_transfers().value().size(), records_before);
  EXPECT_EQ(engine_->queue_slots().available_permits(), engine::kQueueCapacity);
}

// Every entry that must not be written is left out on its own, with its
// reason, and the rest of its batch is queued and downloaded: a path that
// climbs out or is absolute, an empty or dot segment, a second file mapped
// to one name in any letter case, a target that exists, a link or a file on
// the way, a path another transfer owns. Names that come close but are fine
// are downloaded under their own names.
TEST_F(PipelineTest, OneRefusedEntryLeavesTheRestOfItsBatchQueued) {
  struct Case {
    const char* media;
    const char* name;
    const char* refused;  // what the reason says; nullptr: downloaded as `name`
  };
  const Case cases[] = {
      {"med-t-up", "../up.txt", "unsafe segment: ../up.txt"},
      {"med-t-up-back", "..\\up-back.txt", "unsafe segment: ..\\up-back.txt"},
      {"med-t-inner-up", "Docs/../inner.txt", "unsafe segment: Docs/../inner.txt"},
      {"med-t-up-bidi", "../\u202Eup.txt", "unsafe segment: ../<U+202E>up.txt"},
      {"med-t-dot", "Docs/./dot.txt", "unsafe segment: Docs/./dot.txt"},
      {"med-t-double", "Docs//double.txt", "unsafe segment: Docs//double.txt"},
      {"med-t-trailing", "Docs/", "unsafe segment: Docs/"},
      {"med-t-abs", "/etc/abs.txt", "must be relative: /etc/abs.txt"},
      {"med-t-drive", "C:drive.txt", "must be relative: C:drive.txt"},
      {"med-t-drive-back", "d:\\drive.txt", "must be relative: d:\\drive.txt"},
      {"med-t-twin", "readme.TXT", "maps more than one file to 'readme.TXT'"},
      {"med-t-exists", "exists.txt", "destination holds a different file: "},
      {"med-t-linked", "Linked/x.txt", "contains a symbolic link: "},
      {"med-t-blocked", "Blocker/x.txt", "is not a directory: "},
      {"med-t-owned", "owned.bin", "another transfer already owns"},
      {"med-t-owned-nfc", "owned-e\u0301.bin", "another transfer already owns"},
      // Close, and fine.
      {"med-t-dots-inside", "a..b.txt", nullptr},
      {"med-t-trailing-dot", "end.", nullptr},
      {"med-t-colon", "1:x.txt", nullptr},
      {"med-t-colon-late", "ab:c.txt", nullptr},
      {"med-t-cousin", "README-2.txt", nullptr},
  };
  // Transfers that stay active own owned.bin and Owned-\u00c9.bin, the
  // latter with its accent composed.
  add_file("med-t-owned", 400'000, "owned.bin");
  add_file("med-t-owner-nfc", 400'000, "Owned-\u00c9.bin");
  for (const char* prefix : {"/storage/objects/med-t-owned", "/storage/objects/med-t-owner-nfc"}) {
    backend().fault({{"pathPrefix", prefix}, {"action", "stall"}, {"count", -1}, {"stallMs", 20000}});
  }
  auto owner = queue({"med-t-owned", "med-t-owner-nfc"});
  ASSERT_TRUE(owner) << owner.error().display();
  ASSERT_EQ(owner->transfer_ids.size(), 2u) << to_json_text(*owner);
  for (const auto& c : cases) {
    if (std::string_view(c.media) == "med-t-owned") continue;
    backend().control(
        "POST", "/files",
        nlohmann::json{{"roomId", "room-aurora"}, {"name", c.name}, {"size", 1000}, {"mediaId", c.media}});
  }
  std::ofstream(dest_ / "exists.txt") << "mine";
  std::filesystem::create_directory(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dest_ / "Linked");
  std::ofstream(dest_ / "Blocker") << "a file";

  std::vector<std::string> ids{"med-aur-001"};  // README.txt, before its twin
  for (const auto& c : cases) ids.push_back(c.media);
  auto q = queue(ids);
  ASSERT_TRUE(q) << q.error().display();
  std::map<std::string, std::string> refused;
  for (const auto& f : q->failures) {
    EXPECT_EQ(f.transfer_id, std::nullopt) << f.file_name;
    EXPECT_TRUE(refused.emplace(f.file_name, f.error).second) << f.file_name;
  }
  std::size_t fine = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refused) {
      ++fine;
      EXPECT_FALSE(refused.contains(c.name)) << refused[c.name];
      continue;
    }
    // Listed under its name with what it holds spelled out.
    const std::string& why = refused[escape_unsafe_name_characters(c.name)];
    ASSERT_FALSE(why.empty()) << to_json_text(*q);
    EXPECT_TRUE(why.starts_with("invalid input: ")) << why;
    EXPECT_NE(why.find(c.refused), std::string::npos) << why;
  }
  EXPECT_EQ(q->failures.size(), std::size(cases) + 1 - fine);
  ASSERT_EQ(q->transfer_ids.size(), fine);
  wait_done(q->transfer_ids);
  for (const auto& id : q->transfer_ids) EXPECT_EQ(record(id).state, PersistedTransferState::Completed) << id;
  EXPECT_EQ(std::filesystem::file_size(dest_ / "README.txt"), 1234u);
  for (const auto& c : cases) {
    if (c.refused) continue;
    EXPECT_EQ(std::filesystem::file_size(dest_ / c.name), 1000u) << c.name;
  }
  // Nothing written for a refused entry, and nothing it named touched.
  EXPECT_EQ(read_file(dest_ / "exists.txt"), "mine");
  EXPECT_EQ(read_file(dest_ / "Blocker"), "a file");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(dest_ / "Docs"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "up.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "up-back.txt"));
  EXPECT_FALSE(std::filesystem::exists(dest_ / "readme.TXT"));

  for (const auto& id : owner->transfer_ids) ASSERT_TRUE(loop_.run(engine_->cancel(id)));
  backend().control("DELETE", "/faults");
  wait_done(owner->transfer_ids);
}

// A folder downloaded again after one of its files was deleted here queues
// only that file; the files still there are left exactly as they are.
TEST_F(PipelineTest, DownloadingAFolderAgainQueuesOnlyTheMissingFile) {
  const std::vector<std::string> day1{"med-aur-002", "med-aur-003", "med-aur-004"};
  auto first = queue(day1);
  ASSERT_TRUE(first) << first.error().display();
  wait_done(first->transfer_ids);
  const std::vector<std::string> names{"A001_C001.mov", "A001_C002.mov", "A001_C003.mov"};
  // An hour back, so that any write or touch would show.
  const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::map<std::string, std::string> bytes;
  for (const auto& n : {names[0], names[2]}) {
    std::filesystem::last_write_time(dest_ / n, stamp);
    bytes[n] = read_file(dest_ / n);
  }
  std::filesystem::remove(dest_ / names[1]);

  auto again = queue(day1);
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_EQ(again->transfer_ids.size(), 1u);
  ASSERT_EQ(again->failures.size(), 2u) << to_json_text(*again);
  EXPECT_EQ(again->failures[0].file_name, names[0]);
  EXPECT_EQ(again->failures[0].error,
            "invalid input: download destination already exists: " + (dest_ / names[0]).string());
  EXPECT_EQ(again->failures[1].file_name, names[2]);
  wait_done(again->transfer_ids);
  EXPECT_EQ(record(again->transfer_ids[0]).state, PersistedTransferState::Completed);
  EXPECT_EQ(record(again->transfer_ids[0]).file_name, names[1]);
  EXPECT_EQ(std::filesystem::file_size(dest_ / names[1]), 12u << 20);
  for (const auto& n : {names[0], names[2]}) {
    EXPECT_EQ(std::filesystem::last_write_time(dest_ / n), stamp) << n;
    EXPECT_EQ(read_file(dest_ / n), bytes[n]) << n;
  }
  std::vector<std::string> on_disk;
  for (const auto& e : std::filesystem::directory_iterator(dest_)) on_disk.push_back(e.path().filename().string());
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(on_disk, names);
}

// A target counts as already there only when it holds the room's file, of
// its size and digest. Another file of the same name, of another size or of
// the same size with other bytes, is in the way: it is told as such, left
// exactly as it is, and nothing of the batch is stored as done. Before it
// reads them the batch tells how many targets hold a file of their entry's
// size: the one of another size is not among them.
TEST_F(PipelineTest, OnlyTheRoomsOwnFileCountsAsAlreadyThere) {
  const std::vector<std::string> day1{"med-aur-002", "med-aur-003", "med-aur-004"};
  const std::vector<std::string> names{"A001_C001.mov", "A001_C002.mov", "A001_C003.mov"};
  auto ref = queue({day1[0], day1[2]}, dest_ / "ref");
  ASSERT_TRUE(ref) << ref.error().display();
  wait_done(ref->transfer_ids);
  const std::string room_c001 = read_file(dest_ / "ref" / names[0]);
  std::string other_c003 = read_file(dest_ / "ref" / names[2]);
  ASSERT_EQ(other_c003.size(), 700'001u);
  other_c003[350'000] = static_cast<char>(other_c003[350'000] ^ 0x01);
  // The room's own C001; 21 KB where the room's C002 is 12 MiB; C003 of the
  // room's size with one byte changed.
  const std::filesystem::path folder = dest_ / "Day 1";
  std::filesystem::create_directories(folder);
  const std::map<std::string, std::string> held{
      {names[0], room_c001}, {names[1], std::string(21'000, 'x')}, {names[2], other_c003}};
  const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& [n, bytes] : held) {
    std::ofstream(folder / n, std::ios::binary) << bytes;
    std::filesystem::last_write_time(folder / n, stamp);
  }

  DownloadRequest req{"room-aurora", day1, folder, std::nullopt};
  std::vector<std::size_t> told;
  auto q = loop_.run(queue_download_or_refusals(*engine_, req, std::nullopt, std::nullopt,
                                                [&told](std::size_t files) { told.push_back(files); }));
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_EQ(told, std::vector<std::size_t>{2}) << "C001 and C003 are of their entry's size";
  EXPECT_TRUE(q->transfer_ids.empty()) << to_json_text(*q);
  EXPECT_TRUE(q->job_id.empty());
  std::map<std::string, std::string> errors;
  for (const auto& f : q->failures) errors[f.file_name] = f.error;
  const std::string in_way = "invalid input: download destination holds a different file: ";
  const std::map<std::string, std::string> expected{
      {names[0], "invalid input: download destination already exists: " + (folder / names[0]).string()},
      {names[1], in_way + (folder / names[1]).string()},
      {names[2], in_way + (folder / names[2]).string()}};
  EXPECT_EQ(errors, expected);
  // Nothing stored beyond the reference download, nothing touched.
  EXPECT_EQ(store_->list_transfers().value().size(), 2u);
  EXPECT_EQ(store_->list_transfer_jobs().value().size(), 1u);
  for (const auto& [n, bytes] : held) {
    EXPECT_EQ(read_file(folder / n), bytes) << n;
    EXPECT_EQ(std::filesystem::last_write_time(folder / n), stamp) << n;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 3);
}

// Where the manifest lists a file without a digest, or with an empty one, a
// file of its size at the target cannot be told from the room's, not even
// the room's own bytes: each is left exactly as it is and told as not
// downloaded for that reason, never as already there. The batch still
// counts them among the files of their entry's size it tells of. The same
// files download to a folder that does not hold them, unchecked.
TEST_F(PipelineTest, WithoutADigestAFileOfTheSameSizeIsNotTakenForTheRoomsFile) {
  const std::string unchecked = "invalid input: download destination holds a file of the same size that could not be checked: ";
  backend().control("POST", "/files",
                    nlohmann::json{{"roomId", "room-aurora"}, {"name", "nodigest.bin"}, {"size", 50'000},
                                   {"mediaId", "med-t-nodigest"}, {"withoutDigest", true}});
  backend().control("POST", "/files",
                    nlohmann::json{{"roomId", "room-aurora"}, {"name", "emptydigest.bin"}, {"size", 50'000},
                                   {"mediaId", "med-t-emptydigest"}, {"sha256", ""}});
  ASSERT_FALSE(entry("med-t-nodigest").sha256.has_value());
  ASSERT_EQ(entry("med-t-emptydigest").sha256, "");
  const std::vector<std::string> ids{"med-t-nodigest", "med-t-emptydigest"};
  auto ref = queue(ids, dest_ / "ref");
  ASSERT_TRUE(ref) << ref.error().display();
  wait_done(ref->transfer_ids);
  for (const auto& id : ref->transfer_ids) {
    EXPECT_EQ(record(id).state, PersistedTransferState::Completed) << record(id).error.value_or("");
  }
  ASSERT_EQ(read_file(dest_ / "ref" / "nodigest.bin").size(), 50'000u);

  // 50,000 zero bytes where the room's file has 50,000 others; the room's
  // own bytes under the other name.
  const std::filesystem::path folder = dest_ / "again";
  std::filesystem::create_directories(folder);
  const std::map<std::string, std::string> held{{"nodigest.bin", std::string(50'000, '\0')},
                                                {"emptydigest.bin", read_file(dest_ / "ref" / "emptydigest.bin")}};
  const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& [n, bytes] : held) {
    std::ofstream(folder / n, std::ios::binary) << bytes;
    std::filesystem::last_write_time(folder / n, stamp);
  }
  DownloadRequest req{"room-aurora", ids, folder, std::nullopt};
  std::vector<std::size_t> told;
  auto q = loop_.run(queue_download_or_refusals(*engine_, req, std::nullopt, std::nullopt,
                                                [&told](std::size_t files) { told.push_back(files); }));
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_EQ(told, std::vector<std::size_t>{2}) << "both are of their entry's size, though neither can be read";
  EXPECT_TRUE(q->transfer_ids.empty()) << to_json_text(*q);
  std::map<std::string, std::string> errors;
  for (const auto& f : q->failures) errors[f.file_name] = f.error;
  const std::map<std::string, std::string> expected{{"nodigest.bin", unchecked + (folder / "nodigest.bin").string()},
                                                    {"emptydigest.bin", unchecked + (folder / "emptydigest.bin").string()}};
  EXPECT_EQ(errors, expected);
  EXPECT_EQ(store_->list_transfers().value().size(), 2u) << "only the reference downloads are stored";
  for (const auto& [n, bytes] : held) {
    EXPECT_EQ(read_file(folder / n), bytes) << n;
    EXPECT_EQ(std::filesystem::last_write_time(folder / n), stamp) << n;
  }
}

// A batch of which every name is refused takes back the destination it made.
TEST_F(PipelineTest, ABatchWhoseEveryNameIsRefusedLeavesNoFolderBehind) {
  add_file("med-t-hidden", 10, ".hidden");
  add_file("med-t-autostart", 10, ".config/autostart/x.desktop");
  DownloadRequest req{"room-aurora", {"med-t-hidden", "med-t-autostart"}, dest_ / "new" / "inner", std::nullopt};
  auto q = loop_.run(queue_download_or_refusals(*engine_, req, std::nullopt, std::nullopt));
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_TRUE(q->transfer_ids.empty());
  ASSERT_EQ(q->failures.size(), 2u) << to_json_text(*q);
  for (const auto& f : q->failures) EXPECT_NE(f.error.find("hidden"), std::string::npos) << f.error;
  EXPECT_FALSE(std::filesystem::exists(dest_ / "new"));
  EXPECT_EQ(store_->list_transfer_jobs().value().size(), 0u);
}

// Names spelled with joiners and variation selectors, as Persian, Indic
// scripts and emoji use them, download under their exact names. A name
// disguised by what it shows (a hidden folder behind a filler or a blank, a
// folder that shows as nothing or as "..") and every other invisible
// character are refused file by file, the rest of the batch going on.
TEST_F(PipelineTest, NamesSpelledWithJoinersDownloadAndDisguisedOnesAreRefusedOneByOne) {
  const std::string invisible = "invalid input: download manifest path contains an invisible character: ";
  const std::string unsafe = "invalid input: download manifest path contains an unsafe segment: ";
  const std::string hidden = "invalid input: download manifest path names a hidden file or folder: ";
  const std::string separator =
      "invalid input: download manifest path contains a segment that shows a path separator: ";
  const std::string twin = "invalid input: download manifest maps more than one file to ";
  struct Named {
    std::string name;
    std::optional<std::string> folder;
    std::string error;  // empty: downloaded
  };
  std::vector<Named> files = {
      {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf", std::nullopt, ""},
      {"\U0001F469\u200d\U0001F4BB notes.txt", std::nullopt, ""},
      {"\u0915\u094d\u0937\u092e\u093e.txt", std::nullopt, ""},
      {"\u0915\u094d\u200d\u0937\u092e\u093e \u0930\u094d\u200d.txt", std::nullopt, ""},
      {"love \u2764\ufe0f.txt", std::nullopt, ""},
      {"\U0001F3F3\ufe0f\u200d\U0001F308 pride.txt", std::nullopt, ""},
      {"v1\uff0e2 final.txt", std::nullopt, ""},
      {"x.desktop", "\u3164.config/autostart", invisible + "<U+3164>.config/autostart/x.desktop"},
      {"x", "Docs/\u2800", unsafe + "Docs/<U+2800>/x"},
      {"x", "Docs/\u00a0.config", hidden + "Docs/\u00a0.config/x"},
      {"\uff0e\uff0e\uff0fx.txt", std::nullopt, hidden + "\uff0e\uff0e\uff0fx.txt"},
      {"\u2025/x.txt", std::nullopt, unsafe + "\u2025/x.txt"},
      {"Docs/ /sub/x", std::nullopt, unsafe + "Docs/ /sub/x"},
      {"\u200dlead.txt", std::nullopt, invisible + "<U+200D>lead.txt"},
      {"\ufe0flead.txt", std::nullopt, invisible + "<U+FE0F>lead.txt"},
      {"a \u200cb.txt", std::nullopt, invisible + "a <U+200C>b.txt"},
      {"a \U000E0100.txt", std::nullopt, invisible + "a <U+E0100>.txt"},
      {"a \U000E01EF.txt", std::nullopt, invisible + "a <U+E01EF>.txt"},
      {"w17.desktop", "\ufff9.config/autostart", invisible + "<U+FFF9>.config/autostart/w17.desktop"},
      {"w17.desktop", "\ufffa.config/autostart", invisible + "<U+FFFA>.config/autostart/w17.desktop"},
      {"w17.desktop", "\ufffb.config/autostart", invisible + "<U+FFFB>.config/autostart/w17.desktop"},
      {"x", "Docs/\u20dd", unsafe + "Docs/<U+20DD>/x"},
      {"x", "Docs/ \u0301", unsafe + "Docs/ <U+0301>/x"},
      {"x", "Docs/\u0301", unsafe + "Docs/<U+0301>/x"},
      {"x", "\u0301.config", hidden + "<U+0301>.config/x"},
      {"x\uff0f\uff0e\uff0e\uff0fy.txt", std::nullopt, separator + "x\uff0f\uff0e\uff0e\uff0fy.txt"},
      {"a\uff3cb.txt", std::nullopt, separator + "a\uff3cb.txt"},
      // An accent on a letter downloads; the same name spelled with the
      // accent composed, or in other letter case, is the same name to a
      // reader and is left out.
      {"nai\u0308ve cafe\u0301.txt", std::nullopt, ""},
      {"na\u00efve caf\u00e9.txt", std::nullopt, twin + "'na\u00efve caf\u00e9.txt'"},
      {"NAI\u0308VE CAF\u00c9.txt", std::nullopt, twin + "'NAI\u0308VE CAF\u00c9.txt'"},
      {"\u0e01\u0e34\u0e19.txt", std::nullopt, ""},
  };
  const std::pair<const char*, const char*> ignorables[] = {
      {"\u034f", "034F"},      {"\u115f", "115F"},      {"\u1160", "1160"},      {"\u17b4", "17B4"},
      {"\u17b5", "17B5"},      {"\u180b", "180B"},      {"\u180c", "180C"},      {"\u180d", "180D"},
      {"\u180e", "180E"},      {"\u180f", "180F"},      {"\u206a", "206A"},      {"\u206b", "206B"},
      {"\u206c", "206C"},      {"\u206d", "206D"},      {"\u206e", "206E"},      {"\u206f", "206F"},
      {"\u2065", "2065"},      {"\u3164", "3164"},      {"\uffa0", "FFA0"},      {"\ufff0", "FFF0"},
      {"\ufff1", "FFF1"},      {"\ufff2", "FFF2"},      {"\ufff3", "FFF3"},      {"\ufff4", "FFF4"},
      {"\ufff5", "FFF5"},      {"\ufff6", "FFF6"},      {"\ufff7", "FFF7"},      {"\ufff8", "FFF8"},
      {"\U0001BCA0", "1BCA0"}, {"\U0001BCA1", "1BCA1"}, {"\U0001BCA2", "1BCA2"}, {"\U0001BCA3", "1BCA3"},
  };
  for (const auto& [ch, code] : ignorables) {
    files.push_back({std::string("a") + ch + "b.txt", std::nullopt, invisible + "a<U+" + code + ">b.txt"});
  }
  std::vector<std::string> ids;
  std::set<std::string> downloaded;
  std::multiset<std::string> expected_refusals;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    ids.push_back("med-t-name" + std::to_string(i));
    nlohmann::json body{{"roomId", "room-aurora"}, {"name", f.name}, {"size", 1000}, {"mediaId", ids.back()}};
    if (f.folder) body["folderPath"] = *f.folder;
    backend().control("POST", "/files", body);
    if (f.error.empty()) {
      downloaded.insert(f.name);
    } else {
      expected_refusals.insert(f.error);
    }
  }
  auto q = queue(ids);
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_EQ(q->transfer_ids.size(), downloaded.size()) << to_json_text(*q);
  wait_done(q->transfer_ids);
  for (const auto& id : q->transfer_ids) {
    auto r = record(id);
    EXPECT_EQ(r.state, PersistedTransferState::Completed) << r.local_path << ": " << r.error.value_or("");
    EXPECT_TRUE(downloaded.contains(std::filesystem::path(r.local_path).filename().string())) << r.local_path;
  }
  std::multiset<std::string> refusals;
  for (const auto& f : q->failures) {
    EXPECT_EQ(f.transfer_id, std::nullopt);
    refusals.insert(f.error);
  }
  EXPECT_EQ(refusals, expected_refusals);
  // Exactly the names the backend gave, byte for byte, and nothing else.
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::directory_iterator(dest_)) {
    on_disk.insert(e.path().filename().string());
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    if (e.is_regular_file()) {
      EXPECT_EQ(e.file_size(), 1000u) << e.path();
    }
  }
  EXPECT_EQ(on_disk, downloaded);
}

// Any name the destination's file system takes downloads: where the names
// of its partial and range manifest would be too long, they take a shortened
// form. One byte more is refused on its own.
TEST_F(PipelineTest, NamesUpToTheFileSystemsLimitDownloadAndOneByteMoreIsRefused) {
  const std::size_t max = file_name_limit(dest_);
  // Three-byte characters after an "a", then ".mov".
  auto name_of = [](std::size_t bytes) {
    std::string s = "a";
    while (s.size() + 3 <= bytes - 4) s += "\u6587";
    s.append(bytes - 4 - s.size(), 'b');
    return s + ".mov";
  };
  std::vector<std::string> ids;
  std::set<std::string> wanted;
  for (const std::size_t bytes : {max - 58, max - 57, max - 1, max, max + 1}) {
    const std::string name = name_of(bytes);
    ASSERT_EQ(name.size(), bytes);
    ids.push_back("med-t-len" + std::to_string(bytes));
    add_file(ids.back(), 200'000, name);
    if (bytes <= max) wanted.insert(name);
  }
  auto q = queue(ids);
  ASSERT_TRUE(q) << q.error().display().substr(0, 300);
  ASSERT_EQ(q->transfer_ids.size(), 4u) << to_json_text(*q).substr(0, 600);
  ASSERT_EQ(q->failures.size(), 1u);
  EXPECT_EQ(q->failures[0].file_name, name_of(max + 1));
  EXPECT_EQ(q->failures[0].error, "invalid input: download manifest path has a name too long for this file system");
  wait_done(q->transfer_ids);
  for (const auto& id : q->transfer_ids) {
    auto r = record(id);
    EXPECT_EQ(r.state, PersistedTransferState::Completed) << r.local_path.size() << ": " << r.error.value_or("");
  }
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::directory_iterator(dest_)) {
    on_disk.insert(e.path().filename().string());
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    if (e.is_regular_file()) {
      EXPECT_EQ(e.file_size(), 200'000u);
    }
  }
  EXPECT_EQ(on_disk, wanted);
}

// A name or a folder path too long for the file system leaves out its own
// file with a short reason; the answer never repeats the path.
TEST_F(PipelineTest, ANameTooLongIsRefusedOnItsOwnWithAShortReason) {
  auto add = [&](const std::string& id, const std::string& name, std::optional<std::string> folder) {
    nlohmann::json body{{"roomId", "room-aurora"}, {"name", name}, {"size", 1000}, {"mediaId", id}};
    if (folder) body["folderPath"] = *folder;
    backend().control("POST", "/files", body);
  };
  std::string deep = "d";
  for (int i = 1; i < 3000; ++i) deep += "/d";
  add("med-t-short", "short.txt", std::nullopt);
  add("med-t-longname", std::string(10000, 'n') + ".txt", std::nullopt);
  add("med-t-deep", "deep.txt", deep);
  add("med-t-longfolder", "x.txt", std::string(300, 'f'));
  auto q = queue({"med-t-short", "med-t-longname", "med-t-deep", "med-t-longfolder"});
  ASSERT_TRUE(q) << q.error().display().substr(0, 300);
  ASSERT_EQ(q->transfer_ids.size(), 1u);
  ASSERT_EQ(q->failures.size(), 3u);
  for (const auto& f : q->failures) {
    SCOPED_TRACE(f.file_name.substr(0, 20));
    EXPECT_EQ(f.transfer_id, std::nullopt);
    EXPECT_EQ(f.error, "invalid input: download manifest path has a name too long for this file system");
  }
  wait_done(q->transfer_ids);
  EXPECT_EQ(record(q->transfer_ids[0]).state, PersistedTransferState::Completed);
  std::vector<std::string> on_disk;
  for (const auto& e : std::filesystem::directory_iterator(dest_)) on_disk.push_back(e.path().filename().string());
  EXPECT_EQ(on_disk, std::vector<std::string>{"short.txt"});

  // Alone, such a file fails its batch with the same short reason.
  auto alone = queue({"med-t-longname"});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().display(), "invalid input: download manifest path has a name too long for this file system");
}

// A batch that fails takes back the folders it made while they are still
// empty: never one that was there before, nor one below which another
// transfer is queued.
TEST_F(PipelineTest, AFailedBatchRemovesTheEmptyFoldersItMade) {
  // Saving the batch's records fails inside SQLite.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "state.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER fault BEFORE INSERT ON transfers WHEN NEW.media_id = 'med-aur-005' "
                         "BEGIN SELECT RAISE(ABORT, 'disk fault'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::vector<std::string> batch{"med-aur-002", "med-aur-005", "med-aur-006"};  // Footage/Day 1, Day 2, Docs

  // A destination the batch made, with everything below it.
  auto fresh = queue(batch, dest_ / "fresh" / "inner");
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error().message().find("disk fault"), std::string::npos) << fresh.error().display();
  EXPECT_FALSE(std::filesystem::exists(dest_ / "fresh"));
  EXPECT_TRUE(std::filesystem::exists(dest_));

  // An existing destination: its empty Docs was there before, and a file of
  // another batch waits in Footage/Day 1; only Footage/Day 2 was the batch's.
  std::filesystem::create_directory(dest_ / "Docs");
  save_record(dest_ / "Footage" / "Day 1" / "other.mov", 10);
  auto existing = queue(batch);
  ASSERT_FALSE(existing);
  EXPECT_TRUE(std::filesystem::is_directory(dest_ / "Docs"));
  EXPECT_TRUE(std::filesystem::is_directory(dest_ / "Footage" / "Day 1"));
  EXPECT_FALSE(std::filesystem::exists(dest_ / "Footage" / "Day 2"));

  // The backend refuses the batch: the destination made for it goes again.
  backend().fault({{"path", "/api/desktop-transfer/v1/downloads/create"}, {"status", 400}});
  auto refused = queue(batch, dest_ / "never");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(dest_ / "never"));
  EXPECT_EQ(engine_->queue_slots().available_permits(), engine::kQueueCapacity);
}

TEST_F(PipelineTest, TheDiskReservationRefusesABatchThatDoesNotFit) {
  std::uint64_t asked_for = 0;
  install([&](const std::filesystem::path&) -> Result<std::uint64_t> {
    asked_for = 1;
    return (64ull << 20) + 3'000'000;  // room for the margin and about 3 MB
  });
  auto q = queue({"med-aur-002", "med-aur-003"});  // 3 MiB + 12 MiB
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind(), ErrorKind::DiskFull);
  EXPECT_EQ(asked_for, 1u);
  EXPECT_EQ(store_->list_transfers().value().size(), 0u);
  auto fits = queue({"med-aur-004"});
  ASSERT_TRUE(fits) << fits.error().display();
  wait_done(fits->transfer_ids);
}

TEST_F(PipelineTest, AnExpiredAddressIsRenewedOnceAndTheDownloadFinishes) {
  add_file("med-t-renew", 2'000'000, "renew.bin");
  // The first stream is cut, so a second request is needed; by then every
  // address signed so far has expired.
  backend().fault(
      {{"pathPrefix", "/storage/objects/med-t-renew"}, {"action", "drop"}, {"phase", "body"}, {"afterBytes", 700'000}});
  auto q = queue({"med-t-renew"});
  ASSERT_TRUE(q) << q.error().display();
  backend().control("POST", "/expire-urls");
  wait_done(q->transfer_ids);
  auto r = record(q->transfer_ids[0]);
  EXPECT_EQ(r.state, PersistedTransferState::Completed) << r.error.value_or("");
  auto renews = backend().requests("/api/desktop-transfer/v1/downloads/");
  std::size_t renew_calls = 0;
  for (auto& req : renews)
    if (req["path"].get<std::string>().ends_with("/renew")) ++renew_calls;
  EXPECT_EQ(renew_calls, 1u);
}

TEST_F(PipelineTest, APauseUnderALowGlobalLimitIsSeenBeforeTheBookedChunkEnds) {
  // At 16 KB/s one booked chunk of a few hundred KiB sleeps for many seconds;
  // the pause must not wait for that sleep to end.
  add_file("med-t-slow", 2'000'000, "slow.bin");
  (void)engine_->set_global_bandwidth_limit(16'000);
  auto q = queue({"med-t-slow"});
  ASSERT_TRUE(q) << q.error().display();
  const auto id = q->transfer_ids[0];
  auto wait_state = [&](PersistedTransferState want, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (record(id).state != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return record(id).state == want;
  };
  ASSERT_TRUE(wait_state(PersistedTransferState::Running, 20s));
  std::this_thread::sleep_for(500ms);  // into the first paced chunk
  ASSERT_TRUE(engine_->pause(id));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_state(PersistedTransferState::Paused, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the pause waited for the paced sleep to end";

  ASSERT_TRUE(engine_->resume(id));
  (void)engine_->set_global_bandwidth_limit(std::nullopt);
  wait_done(q->transfer_ids);
  auto r = record(id);
  EXPECT_EQ(r.state, PersistedTransferState::Completed) << r.error.value_or("");
  EXPECT_EQ(std::filesystem::file_size(dest_ / "slow.bin"), 2'000'000u);
}

// The same under a download's own cap, on the single-stream and on the
// parallel path: the paced sleep watches the transfer, so a pause parks it
// within a tick, and a cancel during a later paced sleep ends the task
// (which then drops its control) without waiting for the sleep either.
TEST_F(PipelineTest, PauseAndCancelUnderItsOwnCapAreSeenBeforeThePacedChunkEnds) {
  struct Case {
    const char* media;
    std::uint64_t size;
    const char* name;
  };
  for (const Case& c : {Case{"med-t-own", 2'000'000, "own.bin"}, Case{"med-t-own-par", 17u << 20, "own-par.bin"}}) {
    add_file(c.media, c.size, c.name);
    DownloadRequest req{"room-aurora", {c.media}, dest_, std::nullopt};
    auto q = loop_.run(queue_download_tagged(*engine_, req, 8'000, std::nullopt));
    ASSERT_TRUE(q) << q.error().display();
    const auto id = q->transfer_ids[0];
    auto wait_until = [&](auto done, std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      return done();
    };
    auto in_state = [&](PersistedTransferState want) { return [&, want] { return record(id).state == want; }; };
    ASSERT_TRUE(wait_until(in_state(PersistedTransferState::Running), 20s)) << c.name;
    std::this_thread::sleep_for(500ms);  // into the first paced chunk
    ASSERT_TRUE(engine_->pause(id));
    EXPECT_TRUE(wait_until(in_state(PersistedTransferState::Paused), 1500ms))
        << c.name << ": the pause waited for the paced sleep";

    ASSERT_TRUE(engine_->resume(id));
    ASSERT_TRUE(wait_until(in_state(PersistedTransferState::Running), 5s)) << c.name;
    std::this_thread::sleep_for(500ms);  // paced again
    ASSERT_TRUE(loop_.run(engine_->cancel(id)));
    EXPECT_TRUE(wait_until([&] { return !engine_->has_control(id); }, 1500ms))
        << c.name << ": the task slept on after the cancel";
    EXPECT_EQ(record(id).state, PersistedTransferState::Cancelled);
    wait_until([&] { return !engine_->has_control(id); }, 60s);
  }
}

// The storage serves other bytes than the digest the backend announced,
// and the renewal after the mismatch tells nothing new: it names the same
// digest, or none at all (never a reason to take the bytes unchecked). The
// download fails for good and its partial is deleted.
TEST_F(PipelineTest, AChecksumMismatchFailsForGoodAndDeletesThePartial) {
  struct Case {
    const char* media_id;
    bool renewal_without_digest;
  };
  for (const Case c : {Case{"med-t-bad", false}, Case{"med-t-bad-unlisted", true}}) {
    SCOPED_TRACE(c.media_id);
    const std::string name = std::string(c.media_id) + ".bin";
    // Posted again, the file keeps its bytes and the manifests after it
    // list it without a digest.
    const auto claim = [&](bool listed) {
      nlohmann::json body{{"roomId", "room-aurora"}, {"name", name}, {"size", 500'000}, {"mediaId", c.media_id}};
      if (listed) {
        body["sha256"] = std::string(64, 'a');
      } else {
        body["withoutDigest"] = true;
      }
      backend().control("POST", "/files", body);
    };
    claim(true);
    // The body waits until the manifests have dropped the digest, so the
    // renewal cannot come before.
    const std::string prefix = std::string("/storage/objects/") + c.media_id;
    backend().fault({{"pathPrefix", prefix}, {"action", "hold"}, {"afterBytes", 100'000}});
    auto q = queue({c.media_id});
    ASSERT_TRUE(q) << q.error().display();
    if (c.renewal_without_digest) claim(false);
    backend().control("DELETE", "/faults");
    wait_done(q->transfer_ids);
    auto r = record(q->transfer_ids[0]);
    EXPECT_EQ(r.state, PersistedTransferState::Failed);
    EXPECT_TRUE(r.error.value_or("").starts_with("checksum mismatch: sha256 mismatch after download"))
        << r.error.value_or("");
    EXPECT_FALSE(std::filesystem::exists(download_part_path(dest_ / name, r.id)));
    EXPECT_FALSE(std::filesystem::exists(dest_ / name));
    auto errors = store_->errors_for_transfer(r.id).value();
    bool cleaned = false;
    for (auto& e : errors)
      cleaned = cleaned || (e.error_kind == "part_cleanup" && e.message.find("invalid_partial") != std::string::npos);
    EXPECT_TRUE(cleaned);
  }
}

// A renewed manifest that names yet another digest is checked, but only
// twice per attempt: a server whose every answer names a new digest the
// bytes never match ends in the checksum failure after two renewals.
TEST_F(PipelineTest, DigestRenewalsStopAfterTwo) {
  backend().control("POST", "/files",
                    nlohmann::json{{"roomId", "room-aurora"},
                                   {"name", "rotating.bin"},
                                   {"size", 300'000},
                                   {"mediaId", "med-t-rotating"},
                                   {"sha256Rotating", true}});
  // Fetches of the batch's manifest (or fresh addresses) after its creation.
  auto renewals = [&] {
    std::size_t n = 0;
    for (auto& r : backend().requests("/api/desktop-transfer/v1/downloads/"))
      if (r["path"] != "/api/desktop-transfer/v1/downloads/create") ++n;
    return n;
  };
  auto q = queue({"med-t-rotating"});
  ASSERT_TRUE(q) << q.error().display();
  wait_done(q->transfer_ids);
  auto r = record(q->transfer_ids[0]);
  EXPECT_EQ(r.state, PersistedTransferState::Failed);
  EXPECT_TRUE(r.error.value_or("").starts_with("checksum mismatch")) << r.error.value_or("");
  EXPECT_EQ(renewals(), 2u);
}

// A path that an active transfer already downloads to is refused for a new
// batch, however its folder is spelled.
TEST_F(PipelineTest, APathOwnedByAnActiveTransferIsRefused) {
  add_file("med-t-owned", 400'000, "owned.bin");
  backend().fault(
      {{"pathPrefix", "/storage/objects/med-t-owned"}, {"action", "stall"}, {"count", -1}, {"stallMs", 20000}});
  auto first = queue({"med-t-owned"});
  ASSERT_TRUE(first) << first.error().display();
  for (const auto& spelled : {dest_, dest_ / ".", dest_.parent_path() / "." / dest_.filename() / ""}) {
    SCOPED_TRACE(spelled.string());
    auto again = queue({"med-t-owned"}, spelled);
    ASSERT_FALSE(again) << "two active transfers to one path";
    EXPECT_NE(again.error().display().find("another transfer already owns"), std::string::npos)
        << again.error().display();
  }
  ASSERT_TRUE(loop_.run(engine_->cancel(first->transfer_ids[0])));
  backend().control("DELETE", "/faults");
  wait_done(first->transfer_ids);
}

// A file replaced on the server while it downloads is not a corrupt
// download: the client restarts it from zero (its bytes are the new
// version's), learns the new digest from a renewed manifest and completes
// with the new version.
TEST_F(PipelineTest, AFileChangedOnTheServerMidDownloadCompletesAsTheNewVersion) {
  struct Case {
    const char* media_id;
    std::uint64_t size;  // single stream, then parallel ranges
  };
  for (const Case c : {Case{"med-t-changing", 3'000'000}, Case{"med-t-changing-par", 24ull << 20}}) {
    SCOPED_TRACE(c.media_id);
    add_file(c.media_id, c.size, std::string(c.media_id) + ".bin");
    const std::string prefix = std::string("/storage/objects/") + c.media_id;
    // The first body is cut; the next request waits long enough for the
    // object to be replaced before it is answered.
    backend().fault({{"pathPrefix", prefix}, {"action", "drop"}, {"phase", "body"}, {"afterBytes", 600'000}});
    backend().fault({{"pathPrefix", prefix}, {"action", "delay"}, {"delayMs", 1500}});
    auto q = queue({c.media_id});
    ASSERT_TRUE(q) << q.error().display();
    for (int i = 0; i < 1000 && backend().requests(prefix).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(backend().requests(prefix).size(), 2u);
    auto changed = backend().control("POST", "/objects/change", nlohmann::json{{"mediaId", c.media_id}});
    wait_done(q->transfer_ids);
    auto r = record(q->transfer_ids[0]);
    EXPECT_EQ(r.state, PersistedTransferState::Completed) << r.error.value_or("");
    Sha256 sha;
    sha.update(std::string_view(read_file(dest_ / (std::string(c.media_id) + ".bin"))));
    EXPECT_EQ(sha.hex_digest(), changed["sha256"].get<std::string>());
    backend().control("DELETE", "/faults");
  }
}

TEST_F(PipelineTest, SelectionOfRetriedEntriesAndTheReuseWindow) {
  Pipeline p{PipelineOptions(pool_.get_executor())};
  api::DownloadManifestFile a, b;
  a.media_id = "m1";
  a.file_name = "x.mov";
  a.size_bytes = "10";
  b = a;
  b.media_id = "m2";
  std::vector<api::DownloadManifestFile> files{a, b};
  EXPECT_EQ(p.select_download_manifest_target(files, std::string(" m2 "), "x.mov", 10)->media_id, "m2");
  EXPECT_EQ(p.select_download_manifest_target(files, std::string("m2"), "x.mov", 11).error().message(),
            "download size changed from 11 to 10 for media id m2");
  EXPECT_EQ(p.select_download_manifest_target(files, std::nullopt, "x.mov", 10).error().message(),
            "legacy download transfer 'x.mov' is ambiguous; queue it again to restore its media identity");
  EXPECT_EQ(p.select_download_manifest_target(files, std::nullopt, "x.mov", 12).error().message(),
            "download manifest entry missing for legacy transfer 'x.mov' (12 bytes)");
  auto window = [](std::vector<std::uint64_t> secs) {
    std::vector<api::DownloadManifestFile> fs;
    for (auto s : secs) {
      api::DownloadManifestFile f;
      f.signed_for_seconds = s;
      fs.push_back(f);
    }
    return download_renewal_reuse_window(fs).count();
  };
  EXPECT_EQ(window({0, 0}), 15);
  EXPECT_EQ(window({100}), 15);
  EXPECT_EQ(window({0, 300}), 180);
  EXPECT_EQ(window({3600}), 300);
}

TEST_F(PipelineTest, FinalHandlingKeepsResumableAndBlockedPartialsAndDeletesTheRest) {
  auto pipeline = std::dynamic_pointer_cast<const Pipeline>(engine_->download_pipeline());
  struct Case {
    CoreError error;
    bool kept;
  };
  const Case cases[] = {
      {CoreError::network("download ended early at 1 of 2 bytes"), true},
      {CoreError::invalid_input("download destination already exists: /x"), true},
      {CoreError::checksum_mismatch("sha256 mismatch after download: expected a, got b"), false},
      {CoreError::disk_full("write chunk failed: No space left on device"), false},
      {CoreError::state("transfer cancelled"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    auto path = dest_ / "final.bin";
    auto id = save_record(path, 10);
    auto partial = download_part_path(path, id);
    std::ofstream(partial) << "0123456789";
    std::ofstream(state::range_resume_path(partial)) << "{}";
    pipeline->finalize_download_error(*engine_, id, path, c.error);
    EXPECT_EQ(std::filesystem::exists(partial), c.kept);
    EXPECT_EQ(std::filesystem::exists(state::range_resume_path(partial)), c.kept);
    auto rec = record(id);
    EXPECT_EQ(rec.state, PersistedTransferState::Failed);
    EXPECT_EQ(rec.error, c.error.display());
    auto errors = store_->errors_for_transfer(id).value();
    if (c.kept) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].error_kind, "part_cleanup");
      EXPECT_EQ(errors[0].attempt, 1u);
      EXPECT_NE(errors[0].message.find(partial.string()), std::string::npos);
    }
  }
}

// A long name's partial is removed with its companions under the
// shortened name, and so is one an earlier version left under the full name.
TEST_F(PipelineTest, FinalHandlingRemovesALongNamesPartialsUnderBothNames) {
  auto pipeline = std::dynamic_pointer_cast<const Pipeline>(engine_->download_pipeline());
  const auto path = dest_ / (std::string(file_name_limit(dest_) - 58, 'c') + ".bin");  // 4 bytes over
  const auto id = save_record(path, 10);
  const auto partial = download_part_path(path, id);
  const auto full = full_download_part_path(path, id);
  ASSERT_NE(partial, full);
  for (const auto& p : {partial, full}) {
    std::ofstream(p) << "0123456789";
    std::ofstream(partial_validator_path(p)) << "\"v1\"";
    ASSERT_TRUE(std::filesystem::exists(partial_validator_path(p)));
  }
  std::ofstream(state::range_resume_path(partial)) << "{}";
  pipeline->finalize_download_error(*engine_, id, path, CoreError::state("transfer cancelled"));
  EXPECT_TRUE(std::filesystem::is_empty(dest_));
  auto errors = store_->errors_for_transfer(id).value();
  std::set<std::string> messages;
  for (const auto& e : errors) messages.insert(e.message);
  EXPECT_EQ(messages, (std::set<std::string>{"removed partial download after cancelled: " + partial.string(),
                                             "removed partial download after cancelled: " + full.string()}));
}

}  // namespace
}  // namespace tessellane::download::test
