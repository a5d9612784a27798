// File downloads against the development backend over loopback: the single
// stream with its resume rules, the parallel ranges, verification and the
// no-replace commit, with real files and a real store.
#include <openssl/sha.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "download/paths.hpp"
#include "fixture.hpp"
#include "state/range_resume.hpp"
#include "support/beside.hpp"
#include "util/ascii.hpp"

namespace tessellane::download::test {
namespace {

using state::PersistedTransferState;

std::string sha_hex(const std::string& data) {
  Sha256 h;
  h.update(std::string_view(data));
  return h.hex_digest();
}

TEST_F(DownloadBackendTest, SingleStreamDownloadsVerifiesAndCommits) {
  auto e = add_file("med-t-single", 700'001, "single.mov");
  auto path = dest_ / "single.mov";
  auto id = save_record(path, 700'001);
  auto h = host(id);
  auto r = run(h, job(e, path));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
  EXPECT_FALSE(std::filesystem::exists(download_part_path(path, id)));
  auto rec = record(id);
  EXPECT_EQ(rec.state, PersistedTransferState::Completed);
  EXPECT_EQ(rec.transferred_bytes, 700'001u);
  auto events = h->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().state, state::TransferState::Completed);
  EXPECT_EQ(events.back().bytes_transferred, 700'001u);
}

TEST_F(DownloadBackendTest, SingleStreamResumesAfterACutWithRangeAndIfRange) {
  auto e = add_file("med-t-cut", 3'000'000, "cut.mov");
  auto path = dest_ / "cut.mov";
  auto id = save_record(path, 3'000'000);
  backend().fault(
      {{"pathPrefix", "/storage/objects/med-t-cut"}, {"action", "drop"}, {"phase", "body"}, {"afterBytes", 1'000'000}});
  auto first = run(host(id), job(e, path));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::Network);
  auto kept = std::filesystem::file_size(download_part_path(path, id));
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 1'000'000u);

  auto second = run(host(id), job(e, path));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
  auto gets = backend().requests("/storage/objects/med-t-cut");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1]["headers"]["range"], fmt::format("bytes={}-", kept));
  EXPECT_TRUE(gets[1]["headers"].contains("if-range"));
}

// The names created in a folder while `body` runs.
template <typename F>
std::vector<std::string> names_created_in(const std::filesystem::path& folder, F&& body) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  body();
  std::vector<std::string> names;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->len > 0) names.emplace_back(ev->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
  return names;
}

// A small file's bytes can all be in before its body's end (here the end
// comes 300 ms behind the last byte). They then wait for the end, so that
// they, the check and the commit go to the file together: no validator is
// ever written beside a small file's partial. A body that fails there
// instead still leaves every byte in the partial, with its validator, and
// the next attempt commits it without fetching it again.
TEST_F(DownloadBackendTest, TheLastBytesWaitForTheBodysEndAndAreKeptWhenItFails) {
  auto e = add_file("med-t-late-end", 200'000, "late.mov");
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the connection cut where the end should be" : "the end late");
    const auto path = dest_ / (cut ? "late-cut.mov" : "late.mov");
    const auto id = save_record(path, 200'000);
    const auto partial = download_part_path(path, id);
    backend().control("DELETE", "/requests");
    backend().fault(
        {{"pathPrefix", "/storage/objects/med-t-late-end"}, {"action", "lateend"}, {"delayMs", 300}, {"endCut", cut}});
    Result<void> r;
    const auto created = names_created_in(dest_, [&] { r = run(host(id), job(e, path)); });
    const std::string validator_name = partial_validator_name(partial.filename().string());
    if (!cut) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
      EXPECT_EQ(std::count(created.begin(), created.end(), validator_name), 0);
      EXPECT_EQ(std::count(created.begin(), created.end(), partial.filename().string()), 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Network);
    EXPECT_EQ(std::filesystem::file_size(partial), 200'000u);
    EXPECT_TRUE(std::filesystem::exists(partial_validator_path(partial)));
    auto again = run(host(id), job(e, path));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
    EXPECT_EQ(storage_gets("med-t-late-end"), 1u);
    EXPECT_EQ(record(id).state, PersistedTransferState::Completed);
  }
}

// A slow stream does not hold its first bytes back for long: at 64 KiB/s
// the first 256 KiB take four seconds, and the bytes still show within
// about one.
TEST_F(DownloadBackendTest, ASlowStreamShowsItsFirstBytesSoon) {
  auto e = add_file("med-t-slow-start", 400'000, "slow.mov");
  const auto path = dest_ / "slow.mov";
  const auto id = save_record(path, 400'000);
  backend().fault(
      {{"pathPrefix", "/storage/objects/med-t-slow-start"}, {"action", "throttle"}, {"bytesPerSecond", 65'536}});
  auto h = host(id);
  const auto started = std::chrono::steady_clock::now();
  auto pending = loop_.start(run_download_file(h, job(e, path)));
  auto shown = [&] {
    auto ev = h->events();
    return !ev.empty() && ev.back().bytes_transferred > 0;
  };
  while (!shown() && std::chrono::steady_clock::now() - started < 3s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(shown()) << "no bytes shown after 3 s";
  EXPECT_GT(std::filesystem::file_size(download_part_path(path, id)), 0u);
  h->set_control(StreamControl{std::nullopt, false, true});
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  backend().control("DELETE", "/faults");
}

// Under a bandwidth limit a stream whose bytes the connection has long
// since buffered still writes, shows and stores them at the limit's pace:
// the store's count moves before the file is done.
TEST_F(DownloadBackendTest, APacedStreamStoresItsBytesAsTheLimitLetsThemThrough) {
  constexpr std::uint64_t kSize = 3'000'000;  // all of it within the connection's read-ahead
  auto e = add_file("med-t-paced", kSize, "paced.mov");
  const auto path = dest_ / "paced.mov";
  const auto id = save_record(path, kSize);
  auto h = host(id);
  h->shared_limit_ = 1 << 20;  // about 3 s for the file
  const auto started = std::chrono::steady_clock::now();
  auto pending = loop_.start(run_download_file(h, job(e, path)));
  std::uint64_t seen_between = 0;
  while (pending.wait_for(20ms) != std::future_status::ready) {
    const std::uint64_t stored = record(id).transferred_bytes;
    if (stored > 0 && stored < kSize) seen_between = stored;
  }
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2000ms) << "the limit was not kept";
  EXPECT_GT(seen_between, 0u) << "the store showed no bytes until the file was done";
  EXPECT_EQ(record(id).transferred_bytes, kSize);
  EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
}

// A single stream commits into its folder as found along the path at the
// commit, never into the folder it first opened: a folder moved away after
// the first write, with an empty folder or a link put in its place, gets no
// file under the final name, neither where it went nor where it was.
TEST_F(DownloadBackendTest, ASingleStreamIsNotCommittedIntoAFolderMovedSinceItsFirstWrite) {
  auto outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "replaced by a link" : "replaced by an empty folder");
    const std::string media = link ? "med-t-movedlink" : "med-t-moved";
    auto e = add_file(media, 300'000, "moved.mov");
    std::filesystem::create_directories(dest_ / "sub");
    const auto path = dest_ / "sub" / "moved.mov";
    const auto id = save_record(path, 300'000);
    backend().fault({{"pathPrefix", "/storage/objects/" + media}, {"action", "throttle"}, {"bytesPerSecond", 100'000}});
    auto pending = loop_.start(run_download_file(host(id), job(e, path)));
    const auto partial = download_part_path(path, id);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    while ((!std::filesystem::exists(partial) || std::filesystem::file_size(partial, ec) == 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(std::filesystem::file_size(partial, ec), 0u) << "no first write";
    const auto moved = dest_ / (link ? "moved-link" : "moved-empty");
    std::filesystem::rename(dest_ / "sub", moved);
    if (link)
      std::filesystem::create_directory_symlink(outside, dest_ / "sub");
    else
      std::filesystem::create_directory(dest_ / "sub");
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto r = pending.get();
    EXPECT_FALSE(r) << "committed after its folder was moved away";
    EXPECT_FALSE(std::filesystem::exists(moved / "moved.mov")) << "committed into the moved folder";
    EXPECT_FALSE(std::filesystem::exists(dest_ / "sub" / "moved.mov"));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    std::filesystem::remove(dest_ / "sub");
    backend().control("DELETE", "/faults");
  }
}

// The validator is kept beside the partial; a partial left by an earlier
// version carries it as an extended attribute, and resumes all the same. A
// partial with neither a validator nor a SHA-256 to check it against starts
// over, since nothing could tell a changed object from the one its bytes came from.
TEST_F(DownloadBackendTest, APartialResumesOnlyWithAValidatorOrADigest) {
  auto e = add_file("med-t-legacy", 2'000'000, "legacy.mov");
  e.sha256.reset();
  auto path = dest_ / "legacy.mov";
  auto id = save_record(path, 2'000'000);
  const auto partial = download_part_path(path, id);
  const auto sidecar = partial_validator_path(partial);
  struct Case {
    const char* name;
    bool as_attribute;  // else: no validator at all
    bool resumed;
  };
  for (const Case c : {Case{"attribute of an earlier version", true, true}, Case{"no validator", false, false}}) {
    SCOPED_TRACE(c.name);
    backend().control("DELETE", "/requests");
    backend().fault({{"pathPrefix", "/storage/objects/med-t-legacy"},
                     {"action", "drop"},
                     {"phase", "body"},
                     {"afterBytes", 600'000}});
    ASSERT_FALSE(run(host(id), job(e, path)));
    const std::string validator = read_file(sidecar);
    ASSERT_FALSE(validator.empty());
    std::filesystem::remove(sidecar);
    if (c.as_attribute &&
        ::setxattr(partial.c_str(), "user.tessellane.validator", validator.data(), validator.size(), 0) != 0) {
      GTEST_SKIP() << "this file system keeps no user attributes";
    }
    auto kept = std::filesystem::file_size(partial);
    ASSERT_TRUE(run(host(id), job(e, path)));
    auto gets = backend().requests("/storage/objects/med-t-legacy");
    ASSERT_EQ(gets.size(), 2u);
    if (c.resumed) {
      EXPECT_EQ(gets[1]["headers"].value("range", std::string()), fmt::format("bytes={}-", kept));
      EXPECT_EQ(gets[1]["headers"].value("if-range", std::string()), validator);
    } else {
      EXPECT_FALSE(gets[1]["headers"].contains("range"));
    }
    EXPECT_EQ(std::filesystem::file_size(path), 2'000'000u);
    std::filesystem::remove(path);
  }
}

TEST_F(DownloadBackendTest, AnObjectChangedBetweenAttemptsIsNeverSpliced) {
  auto e = add_file("med-t-change", 2'000'000, "change.mov");
  e.sha256.reset();  // resume relies on the validator alone
  auto path = dest_ / "change.mov";
  auto id = save_record(path, 2'000'000);
  backend().fault({{"pathPrefix", "/storage/objects/med-t-change"},
                   {"action", "drop"},
                   {"phase", "body"},
                   {"afterBytes", 500'000}});
  ASSERT_FALSE(run(host(id), job(e, path)));
  auto changed = backend().control("POST", "/objects/change", nlohmann::json{{"mediaId", "med-t-change"}});

  auto second = run(host(id), job(e, path));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(sha_hex(read_file(path)), changed["sha256"].get<std::string>());
  auto errors = store_->errors_for_transfer(id).value();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front().error_kind, "stale_resume");
  EXPECT_EQ(errors.front().message, kStaleResumeMessage);
}

TEST_F(DownloadBackendTest, StalePartialsAreResetLocallyOrAfter416) {
  auto e = add_file("med-t-stale", 400'000, "stale.bin");
  auto path = dest_ / "stale.bin";
  {
    // Longer than the file: reset without asking the server for a 416.
    auto id = save_record(path, 400'000);
    std::ofstream(download_part_path(path, id)) << std::string(400'010, 'x');
    ASSERT_TRUE(run(host(id), job(e, path)));
    EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
    auto gets = backend().requests("/storage/objects/med-t-stale");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_FALSE(gets[0]["headers"].contains("range"));
  }
  std::filesystem::remove(path);
  backend().control("DELETE", "/requests");
  {
    // Full length with a range manifest beside it: a pre-sized parallel
    // partial. The request past the end gets 416 and the file restarts.
    auto id = save_record(path, 400'000);
    auto partial = download_part_path(path, id);
    std::ofstream(partial) << std::string(400'000, '\0');
    std::ofstream(state::range_resume_path(partial)) << "{}";
    ASSERT_TRUE(run(host(id), job(e, path)));
    EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
    EXPECT_FALSE(std::filesystem::exists(state::range_resume_path(partial)));
    auto errors = store_->errors_for_transfer(id).value();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].http_status, 416);
    EXPECT_EQ(errors[0].error_kind, "stale_resume");
  }
}

TEST_F(DownloadBackendTest, ChecksumMismatchAndBadRangeAnswersFail) {
  auto e = add_file("med-t-sum", 300'000, "sum.bin");
  auto path = dest_ / "sum.bin";
  auto id = save_record(path, 300'000);
  auto wrong = e;
  wrong.sha256 = std::string(64, 'A');
  auto r = run(host(id), job(wrong, path));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ChecksumMismatch);
  EXPECT_EQ(r.error().message(),
            fmt::format("sha256 mismatch after download: expected {}, got {}", std::string(64, 'A'), *e.sha256));
  EXPECT_FALSE(std::filesystem::exists(path));

  // An upper-case expected digest matches; a wrong Content-Range on resume is refused.
  std::filesystem::resize_file(download_part_path(path, id), 100'000);
  backend().fault({{"pathPrefix", "/storage/objects/med-t-sum"}, {"action", "badrange"}});
  auto bad = run(host(id), job(e, path));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Server);
  EXPECT_NE(bad.error().message().find("invalid Content-Range: expected bytes 100000-299999/300000"),
            std::string::npos);
  auto upper = e;
  upper.sha256 = util::ascii_lowered(*e.sha256);
  for (char& c : *upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(run(host(id), job(upper, path)));
}

TEST_F(DownloadBackendTest, AnExistingDestinationIsNeverReplacedAndTheCompletePartialWaits) {
  auto e = add_file("med-t-exists", 250'000, "exists.bin");
  auto path = dest_ / "exists.bin";
  auto id = save_record(path, 250'000);
  std::ofstream(path) << "the user's own file";
  auto r = run(host(id), job(e, path));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download destination already exists: " + path.string());
  EXPECT_EQ(read_file(path), "the user's own file");
  EXPECT_EQ(std::filesystem::file_size(download_part_path(path, id)), 250'000u);

  // Moving the blocking file away lets the complete partial commit without a new request.
  std::filesystem::rename(path, dest_ / "moved.bin");
  auto gets_before = storage_gets("med-t-exists");
  ASSERT_TRUE(run(host(id), job(e, path)));
  EXPECT_EQ(storage_gets("med-t-exists"), gets_before);
  EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
}

TEST_F(DownloadBackendTest, ZeroByteFilesCommitLikeAnyOther) {
  auto e = add_file("med-t-empty", 0, "empty.txt");
  auto path = dest_ / "empty.txt";
  auto id = save_record(path, 0);
  auto r = run(host(id), job(e, path));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(record(id).state, PersistedTransferState::Completed);
}

TEST_F(DownloadBackendTest, ALargeFileBeginsWithSmallPiecesThatGrowAndCoverItOnce) {
  // Four rounds of full 8 MiB pieces for two connections: large enough for
  // the small first pieces.
  constexpr std::uint64_t kMiB = 1ull << 20;
  constexpr std::uint64_t kSize = 64 * kMiB;
  auto e = add_file("med-t-ramp", kSize, "ramp.mov");
  auto path = dest_ / "ramp.mov";
  auto id = save_record(path, kSize);
  auto h = host(id);
  h->connections_ = 2;
  auto r = run(h, job(e, path));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (auto& g : backend().requests("/storage/objects/med-t-ramp")) {
    std::uint64_t a = 0, b = 0;
    ASSERT_EQ(std::sscanf(g["headers"]["range"].get<std::string>().c_str(), "bytes=%lu-%lu", &a, &b), 2);
    ranges.emplace_back(a, b);
  }
  std::sort(ranges.begin(), ranges.end());
  ASSERT_FALSE(ranges.empty());
  std::uint64_t next = 0;
  std::uint64_t largest = 0;
  for (auto [a, b] : ranges) {
    EXPECT_EQ(a, next) << "ranges must cover the file once, in whole pieces";
    EXPECT_EQ((b + 1 - a) % kMiB, 0u);
    EXPECT_EQ(a / (8 * kMiB), b / (8 * kMiB)) << "a piece stays inside its segment";
    largest = std::max(largest, b + 1 - a);
    next = b + 1;
  }
  EXPECT_EQ(next, kSize);
  EXPECT_EQ(ranges.front(), std::make_pair(std::uint64_t{0}, kMiB - 1));
  EXPECT_EQ(largest, 8 * kMiB);
  EXPECT_GT(ranges.size(), 8u);
  EXPECT_EQ(h->events().back().chunks_completed, 8u);
}

TEST_F(DownloadBackendTest, ParallelRangesFetchEverySegmentOnceAndVerifyInAnyCase) {
  constexpr std::uint64_t kSize = 40ull << 20;  // five 8 MiB segments
  auto e = add_file("med-t-par", kSize, "par.mov");
  ASSERT_TRUE(e.range_supported);
  auto path = dest_ / "par.mov";
  auto id = save_record(path, kSize);
  auto h = host(id);
  // The expected digest is compared without regard to case.
  auto upper = job(e, path);
  for (char& c : *upper.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = run(h, upper);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
  auto partial = download_part_path(path, id);
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(state::range_resume_path(partial)));
  auto gets = backend().requests("/storage/objects/med-t-par");
  std::set<std::string> ranges;
  for (auto& g : gets) ranges.insert(g["headers"]["range"].get<std::string>());
  EXPECT_EQ(gets.size(), 5u);
  EXPECT_EQ(ranges.size(), 5u);
  EXPECT_TRUE(ranges.contains(fmt::format("bytes={}-{}", 32ull << 20, kSize - 1)));
  auto events = h->events();
  EXPECT_EQ(events.back().state, state::TransferState::Completed);
  EXPECT_EQ(events.back().chunks_completed, 5u);
  EXPECT_EQ(record(id).transferred_bytes, kSize);
}

TEST_F(DownloadBackendTest, VerifiedParallelDownloadsAtOnceOutnumberingTheBlockingPoolAllFinish) {
  // Each verified parallel download digests its file for as long as it
  // runs, and each still needs the blocking pool to sync its segments; the
  // fixture's pool has two threads, as on a two-core machine.
  constexpr std::uint64_t kSize = 24ull << 20;
  std::vector<std::future<Result<void>>> running;
  std::vector<std::pair<std::filesystem::path, std::string>> expected;
  for (int i = 0; i < 3; ++i) {
    auto name = fmt::format("together-{}.mov", i);
    auto e = add_file(fmt::format("med-t-together-{}", i), kSize, name);
    ASSERT_TRUE(e.range_supported && e.sha256);
    auto path = dest_ / name;
    auto h = host(save_record(path, kSize));
    h->connections_ = 1;  // three segments, one at a time: each waits for its sync
    running.push_back(loop_.start(run_download_file(h, job(e, path))));
    expected.emplace_back(path, *e.sha256);
  }
  for (auto& f : running) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the downloads did not finish within 30 s";
      std::abort();
    }
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().display();
  }
  for (auto& [path, sha] : expected) EXPECT_EQ(sha_hex(read_file(path)), sha) << path;
}

// A pause shows the bytes already fetched at once, not what was last stored
// by the once-a-second persister (0 early on): a page polling the queue would
// otherwise draw the bar back to zero.
TEST_F(DownloadBackendTest, APausedDownloadReportsItsBytesAtOnce) {
  struct Case {
    const char* media_id;
    std::uint64_t size;  // parallel ranges, then a single stream
  };
  for (const Case c : {Case{"med-t-pausepar", 24ull << 20}, Case{"med-t-pausesingle", 6'000'000}}) {
    SCOPED_TRACE(c.media_id);
    auto e = add_file(c.media_id, c.size, std::string(c.media_id) + ".mov");
    auto path = dest_ / (std::string(c.media_id) + ".mov");
    auto id = save_record(path, c.size);
    // Storage sends the first MiB of each request and holds the rest until
    // the faults are cleared: however late the pause lands, the download is
    // still running.
    backend().fault({{"pathPrefix", std::string("/storage/objects/") + c.media_id},
                     {"action", "hold"},
                     {"afterBytes", 1 << 20},
                     {"count", -1}});
    auto h = host(id);
    h->timings_.persist_period = 10s;  // only the pause itself may store the count
    auto pending = loop_.start(run_download_file(h, job(e, path)));
    auto progressed = [&] {
      auto ev = h->events();
      return !ev.empty() && ev.back().bytes_transferred > 0;
    };
    for (int i = 0; i < 3000 && !progressed(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(progressed());
    h->set_control(StreamControl{std::nullopt, true, false});
    for (int i = 0; i < 3000 && record(id).state != PersistedTransferState::Paused; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(record(id).state, PersistedTransferState::Paused);
    EXPECT_GT(record(id).transferred_bytes, 0u) << "paused with 0 bytes shown";
    backend().control("DELETE", "/faults");
    h->set_control(StreamControl{});
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
  }
}

TEST_F(DownloadBackendTest, ParallelRefusesAWholeBodyAndKeepsMarkedSegments) {
  constexpr std::uint64_t kSize = 24ull << 20;
  auto e = add_file("med-t-par200", kSize, "par200.mov");
  auto path = dest_ / "par200.mov";
  auto id = save_record(path, kSize);
  backend().fault({{"pathPrefix", "/storage/objects/med-t-par200"}, {"action", "fullbody"}});
  auto h = host(id);
  h->connections_ = 1;
  auto r = run(h, job(e, path));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server ignored a partial Range request");
  auto m = state::load_range_resume_manifest(state::range_resume_path(download_part_path(path, id))).value();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->completed.size(), 0u);
  // The next attempt fetches only what is missing and finishes.
  ASSERT_TRUE(run(host(id), job(e, path)));
  EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
}

TEST_F(DownloadBackendTest, ADiskThatRunsFullEndsAsDiskFull) {
  auto small = dir_ / "small";
  std::filesystem::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  auto e = add_file("med-t-full", 1'000'000, "full.bin");
  auto path = small / "full.bin";
  auto id = save_record(path, 1'000'000);
  auto j = job(e, path);
  j.root = small;
  auto r = run(host(id), j);
  ::umount2(small.c_str(), MNT_DETACH);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DiskFull);
  EXPECT_TRUE(r.error().message().starts_with("write chunk failed: ")) << r.error().message();
}

TEST_F(DownloadBackendTest, CancelDuringTheStreamStoresCancelled) {
  auto e = add_file("med-t-cancel", 3'000'000, "cancel.bin");
  auto path = dest_ / "cancel.bin";
  auto id = save_record(path, 3'000'000);
  backend().fault(
      {{"pathPrefix", "/storage/objects/med-t-cancel"}, {"action", "throttle"}, {"bytesPerSecond", 500'000}});
  auto h = host(id);
  auto pending = loop_.start(run_download_file(h, job(e, path)));
  std::this_thread::sleep_for(400ms);
  h->set_control(StreamControl{std::nullopt, false, true});
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transfer cancelled");
  EXPECT_EQ(record(id).state, PersistedTransferState::Cancelled);
}

}  // namespace
}  // namespace tessellane::download::test

namespace tessellane::download::test {
namespace {

// A parallel range download killed with SIGKILL in a child process resumes
// from its manifest: the marked segments are never fetched again and the
// file ends with the right SHA-256.
TEST_F(DownloadBackendTest, ParallelDownloadResumesFromItsManifestAfterSigkill) {
  constexpr std::uint64_t kSegment = 8ull << 20;
  constexpr std::uint64_t kSize = 6 * kSegment;
  auto e = add_file("med-t-kill", kSize, "kill.mov");
  auto path = dest_ / "kill.mov";
  auto id = save_record(path, kSize);
  backend().fault({{"pathPrefix", "/storage/objects/med-t-kill"},
                   {"action", "throttle"},
                   {"bytesPerSecond", 12 << 20},
                   {"count", -1}});
  const std::string program = tessellane::test::beside_this_program("download_child");
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), "download_child", backend().origin().c_str(), (dir_ / "state.db").c_str(), dest_.c_str(),
            path.c_str(), e.url.c_str(), std::to_string(kSize).c_str(), e.sha256->c_str(), id.c_str(), "2",
            std::to_string(kSegment).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  auto manifest_path = state::range_resume_path(download_part_path(path, id));
  bool enough = false;
  for (int i = 0; i < 400 && !enough; ++i) {
    std::this_thread::sleep_for(25ms);
    auto m = state::load_range_resume_manifest(manifest_path);
    enough = m && *m && (*m)->completed.size() >= 2;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(enough) << "the child never finished two segments";
  ASSERT_TRUE(WIFSIGNALED(status));
  auto marked = state::load_range_resume_manifest(manifest_path).value().value().completed;
  ASSERT_LT(marked.size(), 6u) << "the child finished before it was killed";

  backend().control("DELETE", "/faults");
  backend().control("DELETE", "/requests");
  auto h = host(id);
  h->connections_ = 2;
  auto r = run(h, job(e, path));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
  std::set<std::string> fetched;
  for (auto& g : backend().requests("/storage/objects/med-t-kill")) fetched.insert(g["headers"]["range"]);
  std::set<std::string> expected;
  for (std::uint32_t i = 0; i < 6; ++i) {
    if (marked.contains(i)) continue;
    expected.insert(fmt::format("bytes={}-{}", i * kSegment, (i + 1) * kSegment - 1));
  }
  EXPECT_EQ(fetched, expected);
  EXPECT_EQ(backend().requests("/storage/objects/med-t-kill").size(), expected.size());
  // The resumed run starts its progress at the bytes already marked.
  EXPECT_EQ(h->events().front().bytes_transferred, marked.size() * kSegment);
}

}  // namespace
}  // namespace tessellane::download::test

namespace tessellane::download::test {
namespace {

constexpr std::uint64_t kSeg = 8ull << 20;

std::string zeros_manifest(std::uint64_t total, std::initializer_list<std::uint32_t> done,
                           std::optional<std::string> validator) {
  auto m = *state::RangeResumeManifest::create(total, kSeg);
  for (auto i : done) (void)m.mark_completed(i);
  m.validator = std::move(validator);
  return state::encode_range_resume_manifest(m);
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A parallel download resumed after its object changed restarts from zero
// (the ranges carry If-Range with the validator kept in the manifest), so
// the file is the new object, never segments of both.
TEST_F(DownloadBackendTest, ParallelResumeOfAChangedObjectRestartsFromZero) {
  constexpr std::uint64_t kSize = 3 * kSeg;
  auto e = add_file("med-t-parchg", kSize, "parchg.mov");
  e.sha256.reset();  // resume relies on the validator alone
  auto path = dest_ / "parchg.mov";
  auto id = save_record(path, kSize);
  backend().fault({{"pathPrefix", "/storage/objects/med-t-parchg"},
                   {"action", "drop"},
                   {"phase", "body"},
                   {"afterBytes", 1'000'000},
                   {"skip", 1}});
  auto h = host(id);
  h->connections_ = 1;
  ASSERT_FALSE(run(h, job(e, path)));
  auto manifest = state::load_range_resume_manifest(state::range_resume_path(download_part_path(path, id))).value();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->completed, (std::set<std::uint32_t>{0}));
  ASSERT_TRUE(manifest->validator);
  auto first_gets = backend().requests("/storage/objects/med-t-parchg");
  ASSERT_EQ(first_gets.size(), 2u);
  EXPECT_EQ(first_gets[1]["headers"]["if-range"], *manifest->validator);

  auto changed = backend().control("POST", "/objects/change", nlohmann::json{{"mediaId", "med-t-parchg"}});
  backend().control("DELETE", "/requests");
  h = host(id);
  h->connections_ = 1;
  auto second = run(h, job(e, path));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(sha_hex(read_file(path)), changed["sha256"].get<std::string>());
  std::set<std::string> fetched;
  for (auto& g : backend().requests("/storage/objects/med-t-parchg")) fetched.insert(g["headers"]["range"]);
  EXPECT_TRUE(fetched.contains(fmt::format("bytes=0-{}", kSeg - 1))) << "segment 0 of the new object was not fetched";
  auto errors = store_->errors_for_transfer(id).value();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().error_kind, "stale_resume");
}

// A manifest of the older format (no validator) with marked segments cannot
// prove the object is unchanged: without a SHA-256 to check them, the marked
// segments are fetched again.
TEST_F(DownloadBackendTest, ParallelOldManifestWithoutValidatorIsNotTrustedWithoutSha) {
  constexpr std::uint64_t kSize = 3 * kSeg;
  auto e = add_file("med-t-parold", kSize, "parold.mov");
  auto want = *e.sha256;
  e.sha256.reset();
  auto path = dest_ / "parold.mov";
  auto id = save_record(path, kSize);
  auto partial = download_part_path(path, id);
  write_text(partial, std::string(kSize, '\0'));
  write_text(state::range_resume_path(partial), zeros_manifest(kSize, {0, 1}, std::nullopt));
  ASSERT_TRUE(run(host(id), job(e, path)));
  EXPECT_EQ(sha_hex(read_file(path)), want);
  EXPECT_EQ(storage_gets("med-t-parold"), 3u);
}

// The manifest is read and written through the descriptor of the folder the
// download opened: a folder swapped for a link while the download runs is
// never written through, and a link planted at the manifest's name is never
// read.
TEST_F(DownloadBackendTest, ParallelManifestNeverGoesThroughALinkSwappedIn) {
  constexpr std::uint64_t kSize = 3 * kSeg;
  auto outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(dest_ / "sub");

  {  // a forged manifest planted as a link: all segments done, over zeros
    auto e = add_file("med-t-parlink", kSize, "link.mov");
    auto want = *e.sha256;
    e.sha256.reset();
    auto path = dest_ / "sub" / "link.mov";
    auto id = save_record(path, kSize);
    auto partial = download_part_path(path, id);
    write_text(partial, std::string(kSize, '\0'));
    write_text(outside / "forged.json", zeros_manifest(kSize, {0, 1, 2}, "\"x\""));
    std::filesystem::create_symlink(outside / "forged.json", state::range_resume_path(partial));
    auto r = run(host(id), job(e, path));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(sha_hex(read_file(path)), want);
    EXPECT_EQ(read_file(outside / "forged.json"), zeros_manifest(kSize, {0, 1, 2}, "\"x\""));
    std::filesystem::remove(outside / "forged.json");
  }
  {  // the folder swapped for a link once the download has opened it
    auto e = add_file("med-t-parswap", kSize, "swap.mov");
    auto path = dest_ / "sub" / "swap.mov";
    auto id = save_record(path, kSize);
    backend().fault({{"pathPrefix", "/storage/objects/med-t-parswap"},
                     {"action", "throttle"},
                     {"bytesPerSecond", 40 << 20},
                     {"count", -1}});
    auto h = host(id);
    h->connections_ = 1;
    auto pending = loop_.start(run_download_file(h, job(e, path)));
    auto partial = download_part_path(path, id);
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      seen = std::filesystem::exists(partial);
      if (!seen) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(seen);
    std::filesystem::rename(dest_ / "sub", dest_ / "moved");
    std::filesystem::create_directory_symlink(outside, dest_ / "sub");
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << r.error().display();
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "written through the swapped-in link";
    // The segments and their manifest went on landing in the opened folder.
    auto m = state::load_range_resume_manifest(
                 state::range_resume_path(dest_ / "moved" / download_part_path(path, id).filename()))
                 .value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->completed.size(), 3u);
  }
}

}  // namespace
}  // namespace tessellane::download::test

namespace tessellane::download::test {
namespace {

// Segments larger than a piece are fetched as several requests; a segment is
// marked only once all its pieces are written and synced, and a resume
// fetches the pieces of the unmarked segments only.
TEST_F(DownloadBackendTest, ParallelPiecesMarkTheirSegmentOnlyWhenAllAreWritten) {
  constexpr std::uint64_t kPiece = 8ull << 20;
  constexpr std::uint64_t kSize = 5 * kPiece;  // segments of 16, 16 and 8 MiB
  auto e = add_file("med-t-pieces", kSize, "pieces.mov");
  auto path = dest_ / "pieces.mov";
  auto id = save_record(path, kSize);
  backend().fault({{"pathPrefix", "/storage/objects/med-t-pieces"},
                   {"action", "drop"},
                   {"phase", "body"},
                   {"afterBytes", 1'000'000},
                   {"skip", 2}});
  auto h = host(id);
  h->connections_ = 1;
  h->range_chunk_ = 2 * kPiece;
  ASSERT_FALSE(run(h, job(e, path)));
  auto m = state::load_range_resume_manifest(state::range_resume_path(download_part_path(path, id))).value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->chunk_size, 2 * kPiece);
  EXPECT_EQ(m->completed, (std::set<std::uint32_t>{0}));

  backend().control("DELETE", "/requests");
  h = host(id);
  h->connections_ = 3;
  h->range_chunk_ = 2 * kPiece;
  auto r = run(h, job(e, path));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
  std::multiset<std::string> fetched;
  for (auto& g : backend().requests("/storage/objects/med-t-pieces")) fetched.insert(g["headers"]["range"]);
  std::multiset<std::string> expected;
  for (std::uint64_t i = 2; i < 5; ++i) expected.insert(fmt::format("bytes={}-{}", i * kPiece, (i + 1) * kPiece - 1));
  EXPECT_EQ(fetched, expected);
  EXPECT_EQ(h->events().back().chunks_completed, 3u);
}

// A name `bytes` long: three-byte characters after an "a", so that a cut
// by bytes would fall inside one, then ".mov".
std::string long_name(std::size_t bytes) {
  std::string s = "a";
  while (s.size() + 3 <= bytes - 4) s += "\u6587";
  s.append(bytes - 4 - s.size(), 'b');
  return s + ".mov";
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A name as long as the file system takes leaves its partial, validator and
// range manifest under the shortened name, and the next attempt resumes
// from them: the single stream with Range and If-Range from the kept bytes,
// the parallel download with the segments its manifest marks.
TEST_F(DownloadBackendTest, ANameAtTheFileSystemsLimitResumesFromItsShortenedPartial) {
  const std::size_t max = file_name_limit(dest_);
  const std::string name = long_name(max);
  ASSERT_EQ(name.size(), max);
  auto path = dest_ / name;

  {
    SCOPED_TRACE("single stream");
    auto e = add_file("med-t-long1", 3'000'000, name);
    auto id = save_record(path, 3'000'000);
    const auto partial = download_part_path(path, id);
    EXPECT_NE(partial, full_download_part_path(path, id));
    EXPECT_LE(partial.filename().native().size() + kLongestCompanionSuffix.size(), max);
    backend().fault({{"pathPrefix", "/storage/objects/med-t-long1"},
                     {"action", "drop"},
                     {"phase", "body"},
                     {"afterBytes", 1'000'000}});
    auto first = run(host(id), job(e, path));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ErrorKind::Network) << first.error().display();
    EXPECT_EQ(names_in(dest_), (std::vector<std::string>{partial.filename().string(),
                                                         partial_validator_path(partial).filename().string()}));
    const auto kept = std::filesystem::file_size(partial);
    EXPECT_GT(kept, 0u);
    auto second = run(host(id), job(e, path));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
    auto gets = backend().requests("/storage/objects/med-t-long1");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1]["headers"].value("range", std::string()), fmt::format("bytes={}-", kept));
    EXPECT_TRUE(gets[1]["headers"].contains("if-range"));
    EXPECT_EQ(names_in(dest_), std::vector<std::string>{name});
    std::filesystem::remove(path);
  }
  {
    SCOPED_TRACE("parallel ranges");
    constexpr std::uint64_t kSize = 3 * kSeg;
    auto e = add_file("med-t-long2", kSize, name);
    ASSERT_TRUE(e.range_supported);
    auto id = save_record(path, kSize);
    const auto partial = download_part_path(path, id);
    backend().fault({{"pathPrefix", "/storage/objects/med-t-long2"},
                     {"action", "drop"},
                     {"phase", "body"},
                     {"afterBytes", 1'000'000},
                     {"skip", 1}});
    auto h = host(id);
    h->connections_ = 1;
    ASSERT_FALSE(run(h, job(e, path)));
    auto manifest = state::load_range_resume_manifest(state::range_resume_path(partial)).value();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->completed, (std::set<std::uint32_t>{0}));
    backend().control("DELETE", "/requests");
    h = host(id);
    h->connections_ = 1;
    auto second = run(h, job(e, path));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
    for (auto& g : backend().requests("/storage/objects/med-t-long2")) {
      EXPECT_NE(g["headers"]["range"], fmt::format("bytes=0-{}", kSeg - 1)) << "a marked segment was fetched again";
    }
    EXPECT_EQ(names_in(dest_), std::vector<std::string>{name});
  }
}

// Partials are found under the names earlier versions gave them. Where
// every companion fits, the name is the same as ever; where only the
// shortened form fits them all, a partial an earlier version left under the
// full name takes the shortened name, with its validator, and is resumed.
TEST_F(DownloadBackendTest, APartialUnderTheNameOfAnEarlierVersionIsResumed) {
  const std::size_t max = file_name_limit(dest_);
  auto e = add_file("med-t-older", 3'000'000, "older.mov");
  for (const std::size_t length : {max - 58, max - 54}) {
    SCOPED_TRACE(length);
    backend().control("DELETE", "/requests");
    const std::string name = long_name(length);
    auto path = dest_ / name;
    auto id = save_record(path, 3'000'000);
    const auto full = full_download_part_path(path, id);
    backend().fault({{"pathPrefix", "/storage/objects/med-t-older"},
                     {"action", "drop"},
                     {"phase", "body"},
                     {"afterBytes", 1'000'000}});
    ASSERT_FALSE(run(host(id), job(e, path)));
    const auto partial = download_part_path(path, id);
    EXPECT_EQ(partial == full, length <= max - 58);
    if (partial != full) {
      // As an earlier version left it.
      std::filesystem::rename(partial, full);
      std::filesystem::rename(partial_validator_path(partial), partial_validator_path(full));
    }
    const auto kept = std::filesystem::file_size(full);
    auto second = run(host(id), job(e, path));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(sha_hex(read_file(path)), *e.sha256);
    auto gets = backend().requests("/storage/objects/med-t-older");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1]["headers"].value("range", std::string()), fmt::format("bytes={}-", kept));
    EXPECT_TRUE(gets[1]["headers"].contains("if-range"));
    EXPECT_EQ(names_in(dest_), std::vector<std::string>{name});
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace tessellane::download::test
