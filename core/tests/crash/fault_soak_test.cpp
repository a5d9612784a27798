// The fault soak: rounds of uploads and downloads through the real engine
// while the development backend throws a mix of faults at them (5xx, 429
// with Retry-After, connections reset mid-body, stalls, 401 and expired
// addresses from the storage, a disk too small for a batch), and a disk that
// fills while a download is writing to it.
//
// Every transfer must end completed with the right bytes (on disk, or in
// the room for an upload) or failed with an error text; the process's open
// descriptors and resident memory must not grow from the first round to the
// last; and no token, password or address signature the backend handed out
// may appear in the log or in any error text.
//
// TL_SOAK_ROUNDS sets the number of rounds (6 by default; `make soak` runs 40).
// Under AddressSanitizer the leak checker stands in for the memory bound
// (its quarantine holds freed memory, so the resident size grows anyway).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/signed_in.hpp"
#include "download/files.hpp"
#include "download/pipeline.hpp"
#include "engine/engine.hpp"
#include "log.hpp"
#include "net/health.hpp"
#include "state/sqlite_store.hpp"
#include "upload/pipeline.hpp"
#include "support/sanitizer.hpp"

namespace tessellane::crash::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using state::PersistedTransferState;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::uint64_t resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

constexpr const char* kApi = "/api/desktop-transfer/v1";

class FaultSoakTest : public SignedInTest {
 protected:
  void SetUp() override {
    backend().reset();
    make_run_dir("tl-soak");
    if (HasFatalFailure()) return;
    log_path_ = dir_ / "soak.log";
    auto file = std::make_shared<std::ofstream>(log_path_);
    auto mu = std::make_shared<std::mutex>();
    log::install(
        [file, mu](log::Record&& r) {
          std::lock_guard lk(*mu);
          *file << log::format_line(r) << '\n';
        },
        *log::Filter::parse("trace"));
    store_ = state::SqliteStateStore::open(dir_ / "state.db").value();
    sign_in();
    if (HasFatalFailure()) return;
    engine_.emplace(engine::TransferEngine::new_with_probe(*api_, store_, {5, 3, 8 << 20}, net::OnlineProbe()));
    upload::UploadTimings ut;
    ut.finalize_poll = 100ms;
    ut.part_retry = {50, 200, 3};
    engine_->set_upload_pipeline(upload::Pipeline::create(pool_.get_executor(), ut));
    install_download(download::statvfs_free_space);
  }
  void TearDown() override {
    log::install({}, *log::Filter::parse("off"));
    engine_.reset();
    SignedInTest::TearDown();
  }
  void install_download(download::FreeSpaceProbe probe) {
    download::PipelineOptions o(pool_.get_executor());
    o.renewal_step = 20ms;
    o.free_space = std::move(probe);
    o.timings.idle_timeout_override = 3000ms;
    o.timings.header_timeout = 10s;
    engine_->set_download_pipeline(std::make_shared<download::Pipeline>(o));
  }
  // Waits until every stored transfer has ended.
  void wait_all_ended() {
    for (int i = 0; i < 2400; ++i) {
      bool done = true;
      auto all = store_->list_transfers().value();
      for (const auto& r : all) done = done && state::is_terminal(r.state);
      if (done) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "transfers did not end within two minutes";
  }

  asio::thread_pool pool_{2};
  fs::path log_path_;
  std::shared_ptr<state::SqliteStateStore> store_;
  std::optional<engine::TransferEngine> engine_;
};

// A tmpfs of `bytes` mounted at a folder of its own for one test and
// detached again; mounted() is false where the process may not mount.
class SmallDisk {
 public:
  SmallDisk(fs::path at, std::uint64_t bytes) : at_(std::move(at)) {
    fs::create_directories(at_);
    const std::string options = fmt::format("size={}k", bytes / 1024);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& path() const { return at_; }

  std::uint64_t used() const {
    struct statvfs st {};
    if (::statvfs(at_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }

  // Writes `name` until the file system refuses another page: the disk is
  // full for everyone else. Returns the bytes written.
  std::uint64_t fill(const std::string& name) const {
    const int fd = ::open((at_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::string chunk(1 << 20, 'f');
    std::uint64_t written = 0;
    for (std::size_t size = chunk.size(); size >= 4096;) {
      const ssize_t n = ::write(fd, chunk.data(), size);
      if (n > 0) {
        written += static_cast<std::uint64_t>(n);
      } else if (n < 0 && errno == ENOSPC) {
        size /= 2;
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    ::close(fd);
    return written;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The faults of one round, drawn from the round's generator.
std::vector<nlohmann::json> draw_faults(std::mt19937& gen) {
  const std::string api = kApi;
  std::vector<nlohmann::json> all = {
      {{"pathPrefix", "/storage/objects/"}, {"action", "status"}, {"status", 503}, {"body", "unavailable"}},
      {{"pathPrefix", "/storage/objects/"}, {"action", "drop"}, {"phase", "body"}, {"afterBytes", 200'000}},
      {{"pathPrefix", "/storage/objects/"}, {"action", "stall"}, {"stallMs", 1500}},
      {{"pathPrefix", "/storage/uploads/"}, {"action", "status"}, {"status", 500}},
      {{"pathPrefix", "/storage/objects/"}, {"action", "status"}, {"status", 401}, {"body", "expired"}},
      {{"pathPrefix", "/storage/uploads/"}, {"action", "drop"}, {"phase", "request"}, {"afterBytes", 100'000}},
      {{"pathPrefix", api + "/uploads/init"},
       {"action", "status"},
       {"status", 429},
       {"headers", {{"Retry-After", "1"}}},
       {"body", {{"error", "rate_limited"}, {"message", "Too many requests"}}}},
      {{"pathPrefix", api + "/downloads/create"}, {"action", "status"}, {"status", 502}},
      {{"pathPrefix", api + "/uploads/"}, {"method", "POST"}, {"action", "status"}, {"status", 503}},
  };
  std::shuffle(all.begin(), all.end(), gen);
  all.resize(4);
  for (auto& f : all) f["skip"] = static_cast<int>(gen() % 3);
  return all;
}

TEST_F(FaultSoakTest, TransfersUnderFaultsEndCleanlyWithoutGrowthOrLeakedSecrets) {
  const char* env = std::getenv("TL_SOAK_ROUNDS");
  const int rounds = env ? std::max(2, std::atoi(env)) : 6;
  backend().control("POST", "/files",
                    nlohmann::json{{"roomId", "room-aurora"},
                                   {"name", "soak-big.mov"},
                                   {"size", (20ull << 20) + 321},
                                   {"mediaId", "med-soak-big"}});
  std::mt19937 gen(20261215);
  std::size_t fds_base = 0, fds_end = 0;
  std::vector<std::uint64_t> rss;
  int completed = 0, failed = 0, refused = 0, faults_applied = 0;
  std::map<std::string, std::string> uploads;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    backend().control("DELETE", "/faults");
    const fs::path dest = dir_ / fmt::format("dest-{}", round);
    fs::create_directories(dest);

    // One round in four has a disk too small for its batch: refused with a
    // clear error before anything is saved.
    if (round % 4 == 3) {
      install_download([](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{70} << 20; });
      auto before = store_->list_transfers().value().size();
      auto q = loop_.run(download::queue_download(*engine_, {"room-aurora", {"med-soak-big"}, dest, std::nullopt}));
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().kind(), ErrorKind::DiskFull);
      EXPECT_NE(q.error().display().find("disk full: "), std::string::npos) << q.error().display();
      EXPECT_EQ(store_->list_transfers().value().size(), before);
      ++refused;
      install_download(download::statvfs_free_space);
    }

    for (auto& f : draw_faults(gen)) backend().fault(f);
    auto q = loop_.run(download::queue_download(
        *engine_, {"room-aurora", {"med-aur-002", "med-aur-004", "med-aur-006", "med-soak-big"}, dest, std::nullopt}));
    if (!q) {
      // A fault on the batch call itself is an acceptable, clear refusal.
      EXPECT_NE(q.error().display(), "") << q.error().display();
      ++refused;
    }
    for (std::uint64_t size : {300'000ull + static_cast<std::uint64_t>(round), (11ull << 20) + 99}) {
      std::string name = fmt::format("soak-{}-{}-{}.bin", ::getpid(), round, size);
      std::mt19937_64 bytes_gen(size * 31 + static_cast<std::uint64_t>(round));
      std::string bytes(size, '\0');
      for (auto& c : bytes) c = static_cast<char>(bytes_gen());
      std::ofstream(dir_ / name, std::ios::binary) << bytes;
      uploads[name] = sha_hex(bytes);
      auto u = loop_.run(upload::queue_upload(*engine_, {"room-aurora", dir_ / name, std::string("soak")}));
      ASSERT_TRUE(u) << u.error().display();
    }
    // Mid-round every address signed so far expires.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + gen() % 300));
    backend().control("POST", "/expire-urls");
    wait_all_ended();
    if (HasFatalFailure()) return;
    const auto recorded = backend().control("GET", "/requests");
    for (const auto& r : recorded["requests"])
      if (r.contains("fault") && !r["fault"].is_null()) ++faults_applied;
    backend().control("DELETE", "/requests");

    rss.push_back(resident_kib());
    fds_end = open_descriptors();
    if (round == 0) fds_base = fds_end;
    std::printf("  round %d: %zu open descriptors, VmRSS %llu KiB\n", round, fds_end,
                static_cast<unsigned long long>(rss.back()));
  }

  // Every transfer ended completed with the right bytes or failed with a
  // text, and no file under a final name has wrong bytes.
  const auto digests = room_digests();
  const auto records = store_->list_transfers().value();
  Ended ended;
  expect_ended_verified_or_failed(records, digests, uploads, ended);
  expect_final_files_match(dir_, digests, dir_);
  completed = ended.completed;
  failed = ended.failed;

  // The allocator keeps what the first rounds needed; a leak shows as the
  // later half of the run needing more than the earlier half.
  const auto half = rss.begin() + static_cast<std::ptrdiff_t>(rss.size() / 2);
  const std::uint64_t rss_early = *std::max_element(rss.begin(), half);
  const std::uint64_t rss_late = *std::max_element(half, rss.end());
  std::printf("fault soak: %d rounds, %d faults applied, %d completed, %d failed with an error, %d refused\n", rounds,
              faults_applied, completed, failed, refused);
  std::printf(
      "  open descriptors %zu after round 1, %zu after the last; VmRSS peak %llu KiB in the first half, %llu KiB "
      "in the second\n",
      fds_base, fds_end, static_cast<unsigned long long>(rss_early), static_cast<unsigned long long>(rss_late));
  // Pooled connections come and go; a descriptor kept per transfer (six a
  // round) would pass this bound in the second round.
  EXPECT_LE(fds_end, fds_base + 6);
  if (!tessellane::test::on_address_sanitizer()) {
    EXPECT_LE(rss_late, rss_early + 32 * 1024);
  }
  EXPECT_GT(completed, 0);

  // No secret in the log or in any error text.
  const std::string haystack = read_all(log_path_) + error_texts(*store_);
  const auto secrets = expect_no_secret_in(haystack);
  EXPECT_GT(secrets.looked_for, 5u);
  std::printf("  %zu secrets handed out, %zu found in %zu bytes of log and error text\n", secrets.looked_for,
              secrets.found, haystack.size());
}

// The disk fills while a download is writing: another program takes the
// last free space after the transfer was planned (against the real free
// space) and has started writing. The transfer ends failed with the disk-full
// text, nothing stands under its final name, its record is kept; once the
// space is freed a retry completes with verified bytes. Both the one-stream
// path and the parallel range path (whose file is pre-sized, sparse).
TEST_F(FaultSoakTest, ADiskThatFillsDuringTheWriteFailsAsDiskFullAndARetryCompletes) {
  struct Case {
    const char* media;
    const char* name;
    std::uint64_t size;
  };
  constexpr Case kCases[] = {
      {"med-fill-one", "fill-one.bin", (6ull << 20) + 17},
      {"med-fill-par", "fill-par.mov", (24ull << 20) + 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    backend().control(
        "POST", "/files",
        nlohmann::json{{"roomId", "room-aurora"}, {"name", c.name}, {"size", c.size}, {"mediaId", c.media}});
    // Room for the file and the planning margin, and a little more.
    SmallDisk disk(dir_ / fmt::format("disk-{}", c.media),
                   c.size + download::download_space_margin(c.size) + (4 << 20));
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here";
    backend().fault({{"pathPrefix", fmt::format("/storage/objects/{}", c.media)},
                     {"action", "throttle"},
                     {"bytesPerSecond", 2 << 20},
                     {"count", -1}});
    auto q = loop_.run(download::queue_download(*engine_, {"room-aurora", {c.media}, disk.path(), std::nullopt}));
    ASSERT_TRUE(q) << q.error().display();
    ASSERT_EQ(q->transfer_ids.size(), 1u);
    const std::string id = q->transfer_ids[0];

    // Started: its first MiB is on the disk. Then the disk fills up.
    const std::uint64_t before = disk.used();
    for (int i = 0; i < 400 && disk.used() < before + (1 << 20); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_GE(disk.used(), before + (1 << 20)) << "the download never started writing";
    const std::uint64_t filler = disk.fill("filler");
    EXPECT_GT(filler, 1u << 20);
    wait_all_ended();
    if (HasFatalFailure()) return;

    auto record = store_->load_transfer(id).value();
    ASSERT_TRUE(record.has_value()) << "the failed transfer's record was dropped";
    EXPECT_EQ(record->state, PersistedTransferState::Failed);
    const std::string error = record->error.value_or("");
    EXPECT_TRUE(error.starts_with("disk full: write chunk failed: ")) << error;
    EXPECT_FALSE(fs::exists(disk.path() / c.name)) << "a file under the final name after the disk filled";
    for (const auto& e : fs::directory_iterator(disk.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "filler" || name.ends_with(".part") || name.ends_with(".ranges.json")) << name;
    }
    std::printf("  %s: failed after %llu bytes of filler: %s\n", c.name, static_cast<unsigned long long>(filler),
                error.c_str());

    // Space freed, the fault lifted: a retry fetches it to a verified end.
    fs::remove(disk.path() / "filler");
    backend().control("DELETE", "/faults");
    auto retried = loop_.run(engine_->retry_failed_transfers({id}));
    ASSERT_TRUE(retried) << retried.error().display();
    EXPECT_EQ(*retried, 1u);
    wait_all_ended();
    if (HasFatalFailure()) return;
    record = store_->load_transfer(id).value();
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->state, PersistedTransferState::Completed) << record->error.value_or("");
    EXPECT_EQ(sha_hex(read_all(disk.path() / c.name)), room_digests().at(c.name));
  }
}

}  // namespace
}  // namespace tessellane::crash::test
