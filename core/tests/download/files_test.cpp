// Disk-space reservation, folder descriptors, the no-replace commit and
// SHA-256 against real files.
#include "download/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "download/plan.hpp"

namespace tessellane::download {
namespace {

// Gives each file test its own empty directory, created in SetUp and deleted with its contents in
// TearDown, so names such as a.bin can be reused between tests. The plain TEST suites below need
// no folder: they pass fixed numbers, strings and stub probes.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/tl-dlf-XXXXXX";
    // mkdtemp replaces the trailing X characters inside the buffer itself, so the string must be
    // writable, and it holds the real path only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A missing file reads as an empty string, so tests that care about absence check fs::exists
  // instead.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST(DownloadSpace, ReservesBytesPlusMargin) {
  std::uint64_t asked = 0;
  // Builds a stub that reports a fixed amount of free space and counts its calls, so no real disk
  // size affects the result.
  auto probe = [&](std::uint64_t free) {
    return [&asked, free](const fs::path&) -> Result<std::uint64_t> {
      ++asked;
      return free;
    };
  };
  // 1 GiB needs a 64 MiB margin: 1,140,850,688 bytes.
  auto refused = ensure_download_space("/x", 1ull << 30, probe(1'100'000'000));
  // 1,100,000,000 bytes would hold the 1,073,741,824 of the file alone; it is the margin on top
  // that causes the refusal.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::DiskFull);
  // The margin is named, and the sum, so the numbers never seem to contradict.
  EXPECT_EQ(refused.error().message(),
            "download needs 1073741824 bytes plus 67108864 bytes of working space (1140850688 bytes in all), but "
            "only 1100000000 bytes are available");
  EXPECT_EQ(refused.error().display().rfind("disk full: download needs ", 0), 0u);
  // Free space exactly equal to the sum is enough: the bound is inclusive.
  EXPECT_TRUE(ensure_download_space("/x", 1ull << 30, probe(1'140'850'688)).has_value());
  // The margin does not grow in proportion: the 1/16 seen for 1 GiB would be 128 GiB for 2 TiB,
  // not 5 GiB.
  EXPECT_EQ(download_space_margin(2ull << 40), 5ull << 30);
  // The counter restarts here because the next call must show that a zero-byte download passes
  // without consulting the probe.
  asked = 0;
  EXPECT_TRUE(ensure_download_space("/x", 0, probe(0)).has_value());
  EXPECT_EQ(asked, 0u);
  auto failing = [](const fs::path&) -> Result<std::uint64_t> { return fail(CoreError::io("read free space")); };
  // An error from the probe keeps its own kind and is not reported as a full disk.
  EXPECT_EQ(ensure_download_space("/x", 1, failing).error().kind(), ErrorKind::Io);
}

TEST_F(FilesTest, CommitNeverReplacesAndKeepsThePartial) {
  std::ofstream(dir_ / "a.bin.T.part") << "payload";
  ASSERT_TRUE(commit_download_part_no_replace(dir_, dir_ / "a.bin.T.part", dir_ / "a.bin").has_value());
  EXPECT_EQ(read(dir_ / "a.bin"), "payload");
  EXPECT_FALSE(fs::exists(dir_ / "a.bin.T.part"));

  std::ofstream(dir_ / "a.bin.U.part") << "second";
  auto clash = commit_download_part_no_replace(dir_, dir_ / "a.bin.U.part", dir_ / "a.bin");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(clash.error().message(), "download destination already exists: " + (dir_ / "a.bin").string());
  EXPECT_EQ(read(dir_ / "a.bin"), "payload");
  EXPECT_EQ(read(dir_ / "a.bin.U.part"), "second");

  // A dangling link at the final name counts as taken, too.
  fs::create_symlink(dir_ / "nowhere", dir_ / "b.bin");
  std::ofstream(dir_ / "b.bin.V.part") << "x";
  EXPECT_FALSE(commit_download_part_no_replace(dir_, dir_ / "b.bin.V.part", dir_ / "b.bin").has_value());
  // Checked on the link itself, since fs::exists follows it and would call the name free.
  EXPECT_TRUE(fs::is_symlink(dir_ / "b.bin"));
}

TEST_F(FilesTest, FolderDescriptorsRefuseALinkSwappedInBelowTheRoot) {
  fs::create_directories(dir_ / "sub");
  // f.bin does not exist yet; only the folder leading to it has to.
  auto ok = open_download_folder(dir_, dir_ / "sub" / "f.bin");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();

  fs::create_directories(dir_ / "elsewhere");
  fs::remove(dir_ / "sub");
  // The link's target lies under the same root, so the refusal is for the link as such and not for
  // leaving the root.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "sub");
  auto refused = open_download_folder(dir_, dir_ / "sub" / "f.bin");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "download destination contains a symbolic link: " + (dir_ / "sub").string());

  // The partial is put where the link leads, so a commit that followed the link would find its
  // source and succeed.
  std::ofstream(dir_ / "elsewhere" / "f.bin.T.part") << "x";
  EXPECT_FALSE(commit_download_part_no_replace(dir_, dir_ / "sub" / "f.bin.T.part", dir_ / "sub" / "f.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "f.bin"));
}

TEST_F(FilesTest, LinkFallbackGivesTheSameNoClobberResult) {
  // Nothing named x is ever created; the call only yields a descriptor for dir_ itself.
  auto folder = open_download_folder(dir_, dir_ / "x");
  ASSERT_TRUE(folder.has_value());
  std::ofstream(dir_ / "p") << "1";
  std::ofstream(dir_ / "taken") << "0";
  // linkat is what the fallback uses; it refuses an existing name.
  EXPECT_NE(::linkat(folder->get(), "p", folder->get(), "taken", 0), 0);
  EXPECT_EQ(errno, EEXIST);
  // The error number is the return value, with 0 for success, so errno need not be read.
  EXPECT_EQ(rename_no_replace_in(*folder, "p", "taken"), EEXIST);
  EXPECT_EQ(rename_no_replace_in(*folder, "p", "free"), 0);
  EXPECT_EQ(read(dir_ / "free"), "1");
}

TEST(DownloadSha256, KnownDigests) {
  Sha256 h;
  EXPECT_EQ(h.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Taking the empty digest must not disturb the hasher: the two pieces that follow still have to
  // give the digest of "abc".
  h.update(std::string_view("ab"));
  h.update(std::string_view("c"));
  EXPECT_EQ(h.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DownloadPlan, SegmentsConnectionsAndIdleLimits) {
  EXPECT_EQ(parallel_download_min_bytes(32 * kMiB), 64 * kMiB);
  EXPECT_EQ(parallel_download_min_bytes(0), 16 * kMiB);
  EXPECT_EQ(resumable_download_range_chunk_size(32 * kMiB, 64 * kMiB), 32 * kMiB);
  // 200 GiB in 32 MiB chunks would be 6,400 segments; at 50 MiB it is exactly 4,096.
  EXPECT_EQ(resumable_download_range_chunk_size(32 * kMiB, 200ull << 30), 50 * kMiB);
  EXPECT_EQ(download_connections_per_file(0), 4u);
  // Out-of-range settings are pulled to a limit: 0 becomes 4 and 100 becomes 24.
  EXPECT_EQ(download_connections_per_file(100), 24u);
  EXPECT_EQ(download_idle_timeout_for_limit(std::nullopt).count(), 90);
  // A low bandwidth limit lengthens the idle timeout, here from 90 to 345; by 52,429 it is back at
  // the unlimited value.
  EXPECT_EQ(download_idle_timeout_for_limit(10'000).count(), 345);
  EXPECT_EQ(download_idle_timeout_for_limit(52'429).count(), 90);
}

TEST(DownloadPlan, RangeAnswersAreCheckedExactly) {
  // Both ends of a range are inclusive, so 100 to 999 is 900 bytes.
  EXPECT_TRUE(validate_download_range_response(206, "bytes 100-999/1000", 900, 100, 999, 1000, 1));
  // This answer agrees with itself, 100 bytes for 100-199, but not with the range that was asked
  // for.
  auto wrong = validate_download_range_response(206, "bytes 100-199/1000", 100, 100, 999, 1000, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid Content-Range: expected bytes 100-999/1000, received bytes 100-199/1000");
  EXPECT_EQ(validate_download_range_response(206, std::nullopt, 900, 100, 999, 1000, 1).error().message(),
            "invalid Content-Range: expected bytes 100-999/1000, received missing");
  // A plain 200 passes when the range is the whole file and the last argument is 1; the same
  // answer with 2 is refused.
  EXPECT_TRUE(validate_download_range_response(200, std::nullopt, 1000, 0, 999, 1000, 1));
  EXPECT_EQ(validate_download_range_response(200, std::nullopt, 1000, 0, 999, 1000, 2).error().message(),
            "server ignored a partial Range request");
  // The header matches here, so the body length is checked separately from it.
  EXPECT_EQ(validate_download_range_response(206, "bytes 0-9/10", 11, 0, 9, 10, 1).error().message(),
            "invalid range length: expected 10, received 11");
  EXPECT_EQ(validate_download_range_response(204, std::nullopt, 0, 0, 9, 10, 1).error().server_status(), 204);
  EXPECT_EQ(download_status_error(403).kind(), ErrorKind::Forbidden);
  EXPECT_EQ(download_status_error(503).message(), "Service Unavailable");
}

}  // namespace
}  // namespace tessellane::download
