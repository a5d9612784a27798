// Downloads against real file calls seen through a preloaded shim
// (io_shim.c): a destination whose every write is slow, and the order of the
// data syncs, folder syncs and renames that make a download durable.
//
// The binary starts itself again with the shim preloaded when it runs
// without it, so it works the same under ctest and by hand.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <tuple>

#include "download/paths.hpp"
#include "download/pipeline.hpp"
#include "engine/engine.hpp"
#include "fixture.hpp"
#include "net/health.hpp"
#include "state/range_resume.hpp"
#include "support/beside.hpp"

namespace tessellane::download::test {
namespace {

using state::PersistedTransferState;

using ConfigureFn = void (*)(const char*, int, const char*);
using RefuseFn = void (*)(int);
using SlowedFn = long (*)();

ConfigureFn shim_configure() { return reinterpret_cast<ConfigureFn>(::dlsym(RTLD_DEFAULT, "tl_io_shim_configure")); }
long shim_slowed() {
  auto f = reinterpret_cast<SlowedFn>(::dlsym(RTLD_DEFAULT, "tl_io_shim_slowed_writes"));
  return f ? f() : 0;
}

void refuse_xattrs(bool refuse) {
  if (auto f = reinterpret_cast<RefuseFn>(::dlsym(RTLD_DEFAULT, "tl_io_shim_refuse_xattrs"))) f(refuse ? 1 : 0);
}

// Renames into the watched folder wait `ms` first (0: not at all).
void hold_renames(int ms) {
  if (auto f = reinterpret_cast<RefuseFn>(::dlsym(RTLD_DEFAULT, "tl_io_shim_hold_renames"))) f(ms);
}
long renames_held() {
  auto f = reinterpret_cast<SlowedFn>(::dlsym(RTLD_DEFAULT, "tl_io_shim_renames_held"));
  return f ? f() : 0;
}

// lstat of exactly `path` fails with `err` (nullptr: no longer).
void fail_lstat(const char* path, int err) {
  using FailFn = void (*)(const char*, int);
  if (auto f = reinterpret_cast<FailFn>(::dlsym(RTLD_DEFAULT, "tl_io_shim_fail_lstat"))) f(path, err);
}

class ShimTest : public DownloadBackendTest {
 protected:
  void SetUp() override {
    ASSERT_NE(shim_configure(), nullptr) << "the file-call shim is not preloaded";
    DownloadBackendTest::SetUp();
    log_ = dir_ / "calls.log";
  }
  void TearDown() override {
    shim_configure()(nullptr, 0, nullptr);
    refuse_xattrs(false);
    hold_renames(0);
    fail_lstat(nullptr, 0);
    // Every task of the engine ends before the loop and the store go away.
    if (engine_) loop_.run(engine_->stop());
    engine_.reset();
    DownloadBackendTest::TearDown();
  }
  // The test's engine with the download pipeline of `options`, stopped at
  // tear-down.
  engine::TransferEngine& start_engine(PipelineOptions options) {
    engine_.emplace(engine::TransferEngine::new_with_probe(*api_, store_, {5, 4, 8 << 20}, net::OnlineProbe()));
    engine_->set_download_pipeline(std::make_shared<Pipeline>(std::move(options)));
    return *engine_;
  }
  // The calls recorded so far on files below the destination.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The recorded calls without the writes.
  std::vector<std::string> syncs_and_renames() {
    auto all = calls();
    std::erase_if(all, [](const std::string& l) { return l.starts_with("pwrite "); });
    return all;
  }
  std::filesystem::path log_;
  std::optional<engine::TransferEngine> engine_;
};

// Position of the first recorded call equal to `line`; -1 when absent.
long position(const std::vector<std::string>& calls, const std::string& line, long from = 0) {
  for (long i = from; i < static_cast<long>(calls.size()); ++i)
    if (calls[static_cast<std::size_t>(i)] == line) return i;
  return -1;
}

// A destination that takes 200 ms for every write (a USB stick or a network
// share under dirty-page throttling) must not hold the run time: the queue
// is still read and a cancel still answered at once while the download's
// writes crawl. The run time here has two threads, as on a two-core machine.
TEST_F(ShimTest, ASlowDestinationLeavesTheRunTimeFreeForStatusAndCancel) {
  engine::TransferEngine& engine = start_engine(PipelineOptions(pool_.get_executor()));
  struct Case {
    std::vector<std::string> media_ids;  // as many single streams as the run time has threads, then ranges
    std::uint64_t size;
  };
  for (const Case& c : {Case{{"med-t-slow-a", "med-t-slow-b"}, 15'000'000}, Case{{"med-t-slow-par"}, 32ull << 20}}) {
    SCOPED_TRACE(c.media_ids[0]);
    for (const auto& m : c.media_ids) add_file(m, c.size, m + ".bin");
    // The single streams arrive a little at a time, so that they are still
    // writing when cancelled.
    backend().fault({{"pathPrefix", "/storage/objects/med-t-slow-"},
                     {"action", "throttle"},
                     {"bytesPerSecond", 2'000'000},
                     {"count", -1}});
    shim_configure()(dest_.c_str(), 200, log_.c_str());
    const long slowed_before = shim_slowed();
    DownloadRequest req{"room-aurora", c.media_ids, dest_, std::nullopt};
    auto q = loop_.run(queue_download(engine, req));
    ASSERT_TRUE(q) << q.error().display();
    const std::string id = q->transfer_ids.at(0);
    // Wait until the download is writing (and so, on the old code, sitting in
    // a write on a run-time thread).
    for (int i = 0; i < 200 && shim_slowed() < slowed_before + 3; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GE(shim_slowed(), slowed_before + 3) << "the download never wrote";

    auto timed = [&](auto op) {
      auto started = std::chrono::steady_clock::now();
      auto f = loop_.start(std::move(op));
      bool ready = f.wait_for(20s) == std::future_status::ready;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      EXPECT_TRUE(ready);
      return std::make_pair(ms, ready ? std::optional(f.get()) : std::nullopt);
    };
    std::chrono::milliseconds worst_status{0};
    for (int i = 0; i < 5; ++i) {
      auto [ms, status] = timed([](engine::TransferEngine e) -> asio::awaitable<Result<engine::TransferQueueStatus>> {
        co_return e.queue_status();
      }(engine));
      ASSERT_TRUE(status && *status);
      worst_status = std::max(worst_status, ms);
      std::this_thread::sleep_for(50ms);
    }
    auto [cancel_ms, cancelled] = timed(engine.cancel(id));
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(*cancelled) << cancelled->error().display();
    std::printf(
        "[ slow destination ] %s: queue_status answered within %lld ms (worst of 5), cancel_transfer in %lld ms\n",
        c.media_ids.size() > 1 ? "two single streams" : "parallel ranges", static_cast<long long>(worst_status.count()),
        static_cast<long long>(cancel_ms.count()));
    std::fflush(stdout);
    // 200 ms is the target; the bound leaves room for a loaded machine.
    EXPECT_LT(worst_status, 1000ms);
    EXPECT_LT(cancel_ms, 1000ms);
    for (const auto& other : q->transfer_ids) (void)loop_.run(engine.cancel(other));
    for (const auto& other : q->transfer_ids) {
      for (int i = 0; i < 300 && !state::is_terminal(record(other).state); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(record(other).state, PersistedTransferState::Cancelled);
    }
    shim_configure()(nullptr, 0, nullptr);
    backend().control("DELETE", "/faults");
    // Writes still queued for the file end before the fixture goes.
    std::this_thread::sleep_for(500ms);
  }
}

// A folder of the batch that lies on a file system with a shorter name limit
// than the destination's (its lstat answers ENAMETOOLONG) leaves out only
// the files below it; the rest of the batch downloads.
TEST_F(ShimTest, AFolderWithAShorterNameLimitLeavesOutOnlyItsOwnFiles) {
  engine::TransferEngine& engine = start_engine(PipelineOptions(pool_.get_executor()));
  // Footage/Day 1/A001_C003.mov and Footage/Day 2/B002_C010.mov land in
  // Day 1 and Day 2 below the destination.
  fail_lstat((dest_ / "Day 2").c_str(), ENAMETOOLONG);
  DownloadRequest req{"room-aurora", {"med-aur-004", "med-aur-005"}, dest_, std::nullopt};
  auto q = loop_.run(queue_download(engine, req));
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_EQ(q->transfer_ids.size(), 1u);
  ASSERT_EQ(q->failures.size(), 1u);
  EXPECT_EQ(q->failures[0].file_name, "B002_C010.mov");
  EXPECT_EQ(q->failures[0].error, "invalid input: " + std::string(kNameTooLong));
  const std::string id = q->transfer_ids[0];
  for (int i = 0; i < 600 && !(state::is_terminal(record(id).state) && !engine.task_alive(id)); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(record(id).state, PersistedTransferState::Completed) << record(id).error.value_or("");
  EXPECT_EQ(std::filesystem::file_size(dest_ / "Day 1" / "A001_C003.mov"), 700'001u);
  fail_lstat(nullptr, 0);
  EXPECT_FALSE(std::filesystem::exists(dest_ / "Day 2"));
}

// A file left out for its folder's name limit is not written, so the name
// it was planned under is free again: its twin in another letter case, in a
// folder of the destination's own file system, downloads.
TEST_F(ShimTest, AFileLeftOutForItsFolderNameLimitLeavesItsNameToItsTwin) {
  engine::TransferEngine& engine = start_engine(PipelineOptions(pool_.get_executor()));
  for (const auto& [media, folder, name] :
       {std::tuple{"med-t-short", "Short", "clip.bin"}, std::tuple{"med-t-twin", "short", "CLIP.bin"}}) {
    backend().control(
        "POST", "/files",
        nlohmann::json{
            {"roomId", "room-aurora"}, {"name", name}, {"size", 1000}, {"folderPath", folder}, {"mediaId", media}});
  }
  fail_lstat((dest_ / "Short").c_str(), ENAMETOOLONG);
  DownloadRequest req{"room-aurora", {"med-t-short", "med-t-twin"}, dest_, std::nullopt};
  auto q = loop_.run(queue_download(engine, req));
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_EQ(q->failures.size(), 1u) << to_json_text(*q);
  EXPECT_EQ(q->failures[0].file_name, "clip.bin");
  EXPECT_EQ(q->failures[0].error, "invalid input: " + std::string(kNameTooLong));
  ASSERT_EQ(q->transfer_ids.size(), 1u);
  const std::string id = q->transfer_ids[0];
  for (int i = 0; i < 600 && !(state::is_terminal(record(id).state) && !engine.task_alive(id)); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(record(id).state, PersistedTransferState::Completed) << record(id).error.value_or("");
  EXPECT_EQ(std::filesystem::file_size(dest_ / "short" / "CLIP.bin"), 1000u);
  fail_lstat(nullptr, 0);
  EXPECT_FALSE(std::filesystem::exists(dest_ / "Short"));
}

// A folder of the batch that cannot be inspected (no permission to search
// it, a read error, a loop of links on the way) says nothing about whether
// its files may be written: the whole batch fails, saving nothing, even
// though the file before it was fine.
TEST_F(ShimTest, AFolderThatCannotBeInspectedFailsTheWholeBatch) {
  engine::TransferEngine& engine = start_engine(PipelineOptions(pool_.get_executor()));
  const std::filesystem::path day2 = dest_ / "Day 2";
  for (int err : {EACCES, EIO, ELOOP}) {
    SCOPED_TRACE(std::strerror(err));
    fail_lstat(day2.c_str(), err);
    // Footage/Day 1/A001_C003.mov first, then Footage/Day 2/B002_C010.mov.
    DownloadRequest req{"room-aurora", {"med-aur-004", "med-aur-005"}, dest_, std::nullopt};
    auto q = loop_.run(queue_download(engine, req));
    ASSERT_FALSE(q) << to_json_text(*q);
    EXPECT_EQ(q.error().kind(), ErrorKind::Io);
    EXPECT_EQ(q.error().message(),
              "inspect download destination failed for '" + day2.string() + "': " + std::strerror(err));
    EXPECT_EQ(store_->list_transfers().value().size(), 0u);
    EXPECT_EQ(store_->list_transfer_jobs().value().size(), 0u);
    EXPECT_EQ(engine.queue_slots().available_permits(), engine::kQueueCapacity);
  }
  fail_lstat(nullptr, 0);
  EXPECT_FALSE(std::filesystem::exists(dest_ / "Day 1"));
}

// A finished file reaches its name durably: the partial's data is synced
// before the no-replace rename, and the folder after it, so a power cut
// never leaves the final name on missing bytes or brings the partial back.
TEST_F(ShimTest, TheCommitSyncsDataBeforeTheRenameAndTheFolderAfterIt) {
  auto e = add_file("med-t-order", 500'000, "order.bin");
  auto path = dest_ / "order.bin";
  auto id = save_record(path, 500'000);
  shim_configure()(dest_.c_str(), 0, log_.c_str());
  auto r = run(host(id), job(e, path));
  ASSERT_TRUE(r) << r.error().display();
  auto log = syncs_and_renames();
  const std::string partial = download_part_path(path, id).string();
  const long rename = position(log, "renameat2 " + partial + " -> " + path.string());
  ASSERT_GE(rename, 1) << "no commit rename recorded";
  EXPECT_EQ(log[static_cast<std::size_t>(rename - 1)], "fdatasync " + partial) << "data not synced before the rename";
  EXPECT_GE(position(log, "fsync " + dest_.string(), rename + 1), rename + 1) << "folder not synced after the rename";
}

// A cancel stored while the file is being committed wins over the commit:
// the file just renamed into place goes again, and the download ends
// cancelled rather than completed.
TEST_F(ShimTest, ACancelDuringTheCommitLeavesNoFileUnderTheFinalName) {
  auto e = add_file("med-t-latecancel", 300'000, "latecancel.bin");
  auto path = dest_ / "latecancel.bin";
  auto id = save_record(path, 300'000);
  shim_configure()(dest_.c_str(), 0, log_.c_str());
  hold_renames(1500);
  const long held_before = renames_held();
  auto h = host(id);
  auto download = std::async(std::launch::async, [&] { return run(h, job(e, path)); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (renames_held() == held_before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GT(renames_held(), held_before) << "the commit never renamed";
  // As the engine's cancel does: the request, and the state stored at once.
  h->set_control(StreamControl{std::nullopt, false, true});
  ASSERT_TRUE(h->set_state(PersistedTransferState::Cancelled, std::nullopt));
  auto r = download.get();
  ASSERT_FALSE(r) << "a download cancelled during its commit reported success";
  EXPECT_EQ(r.error().message(), "transfer cancelled");
  EXPECT_FALSE(std::filesystem::exists(path)) << "the cancelled file stayed under its final name";
  EXPECT_EQ(record(id).state, PersistedTransferState::Cancelled);
}

// A parallel download marks a segment only once its bytes are synced, and
// every manifest save is a synced temporary file renamed into place and
// followed by a sync of the folder it sits in.
TEST_F(ShimTest, ASegmentIsSyncedBeforeItsManifestSaveWhichSyncsItsFolder) {
  constexpr std::uint64_t kSegment = 8ull << 20;
  auto e = add_file("med-t-segorder", 3 * kSegment, "segorder.mov");
  auto path = dest_ / "segorder.mov";
  auto id = save_record(path, 3 * kSegment);
  auto h = host(id);
  h->connections_ = 1;  // segments one after the other
  shim_configure()(dest_.c_str(), 0, log_.c_str());
  auto r = run(h, job(e, path));
  ASSERT_TRUE(r) << r.error().display();
  auto log = syncs_and_renames();
  const std::string partial = download_part_path(path, id).string();
  const std::string manifest = state::range_resume_path(partial).string();
  const std::string save = "renameat " + manifest + ".tmp -> " + manifest;
  std::vector<long> saves;
  for (long at = position(log, save); at >= 0; at = position(log, save, at + 1)) saves.push_back(at);
  ASSERT_EQ(saves.size(), 4u) << "the fresh manifest and one save per segment";
  for (std::size_t k = 0; k < saves.size(); ++k) {
    SCOPED_TRACE(k);
    const auto at = static_cast<std::size_t>(saves[k]);
    EXPECT_EQ(log[at - 1], "fdatasync " + manifest + ".tmp");
    ASSERT_LT(at + 1, log.size());
    EXPECT_EQ(log[at + 1], "fsync " + dest_.string()) << "folder not synced after the manifest rename";
    // Since the save before, the partial's data was synced: the pre-sized
    // file for the fresh manifest, the segment's bytes for the others.
    const long from = k == 0 ? 0 : saves[k - 1] + 1;
    const long synced = position(log, "fdatasync " + partial, from);
    EXPECT_TRUE(synced >= 0 && synced < saves[k]) << "manifest saved before the data it marks was synced";
  }
}

// Where the file system keeps no extended attributes, a partial without a
// SHA-256 still resumes: its validator is kept beside it.
TEST_F(ShimTest, APartialResumesWhereExtendedAttributesAreRefused) {
  auto e = add_file("med-t-noxattr", 2'000'000, "noxattr.mov");
  e.sha256.reset();  // resume relies on the validator alone
  auto path = dest_ / "noxattr.mov";
  auto id = save_record(path, 2'000'000);
  shim_configure()(dest_.c_str(), 0, log_.c_str());
  refuse_xattrs(true);
  backend().fault({{"pathPrefix", "/storage/objects/med-t-noxattr"},
                   {"action", "drop"},
                   {"phase", "body"},
                   {"afterBytes", 700'000}});
  ASSERT_FALSE(run(host(id), job(e, path)));
  auto kept = std::filesystem::file_size(download_part_path(path, id));
  ASSERT_GT(kept, 0u);
  auto second = run(host(id), job(e, path));
  ASSERT_TRUE(second) << second.error().display();
  auto gets = backend().requests("/storage/objects/med-t-noxattr");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1]["headers"].value("range", std::string("<none>")), fmt::format("bytes={}-", kept))
      << "the partial was not resumed";
  EXPECT_TRUE(gets[1]["headers"].contains("if-range"));
  EXPECT_EQ(std::filesystem::file_size(path), 2'000'000u);
  // Nothing of the transfer is left beside the file.
  for (const auto& entry : std::filesystem::directory_iterator(dest_))
    EXPECT_EQ(entry.path().filename().string().find(id), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace tessellane::download::test

// Starts again with the shim preloaded when it is not there yet.
int main(int argc, char** argv) {
  if (tessellane::download::test::shim_configure() == nullptr && std::getenv("TL_IO_SHIM_TRIED") == nullptr) {
    std::string preload = tessellane::test::beside_this_program("tl_io_shim.so");
    if (const char* had = std::getenv("LD_PRELOAD"); had && *had) preload = preload + ":" + had;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("TL_IO_SHIM_TRIED", "1", 1);
    // Sanitizer runtimes want to come first; the shim only passes calls on.
    std::string asan = "verify_asan_link_order=0";
    if (const char* had = std::getenv("ASAN_OPTIONS"); had && *had) asan = std::string(had) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("re-exec with the file-call shim");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
