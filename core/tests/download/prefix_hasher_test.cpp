// The hash that follows the written prefix of a file written out of order.
#include "download/prefix_hasher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "download/files.hpp"

namespace tessellane::download {
namespace {

namespace fs = std::filesystem;

class PrefixHasherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/tl-phash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(dir_);
  }
  // A sparse file of `size` zero bytes, like the pre-sized partial.
  int sized_file(std::uint64_t size) {
    fd_ = ::open((dir_ / "part").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0);
    return fd_;
  }
  static std::string data(std::uint64_t size) {
    std::string d(size, '\0');
    std::mt19937 rng(7);
    for (auto& c : d) c = static_cast<char>(rng() % 251 + 1);  // never zero, unlike the holes
    return d;
  }
  static std::string sha(const std::string& d) {
    Sha256 h;
    h.update(std::string_view(d));
    return h.hex_digest();
  }
  fs::path dir_;
  int fd_ = -1;
};

TEST_F(PrefixHasherTest, DigestsPiecesWrittenInAnyOrderFromSeveralWriters) {
  // Pieces of 192 KiB against read blocks of 256 KiB, a short last piece,
  // and writes of odd sizes: a read past the written prefix would digest
  // zeros from a hole and give another digest.
  constexpr std::uint64_t kPiece = 192 << 10;
  const std::uint64_t total = 37 * kPiece + 12345;
  const std::uint64_t count = total / kPiece + 1;
  const std::string content = data(total);
  for (std::uint64_t on_disk : {std::uint64_t{0}, std::uint64_t{5}}) {
    SCOPED_TRACE(on_disk);
    int fd = sized_file(total);
    // The first `on_disk` pieces are there from an earlier run.
    ASSERT_EQ(::pwrite(fd, content.data(), on_disk * kPiece, 0), static_cast<ssize_t>(on_disk * kPiece));
    PrefixHasher hasher(total, kPiece);
    hasher.written(0, on_disk * kPiece);

    Result<std::string> digest = fail(CoreError::state("not run"));
    std::thread hash_thread([&] { digest = hasher.run(fd); });

    std::vector<std::uint64_t> order;
    for (std::uint64_t k = on_disk; k < count; ++k) order.push_back(k);
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (std::size_t i = static_cast<std::size_t>(w); i < order.size(); i += 4) {
          const std::uint64_t k = order[i];
          const std::uint64_t start = k * kPiece;
          const std::uint64_t end = std::min(total, start + kPiece);
          for (std::uint64_t at = start; at < end;) {
            const std::uint64_t n = std::min<std::uint64_t>(end - at, 40000 + (at % 7) * 1000);
            ASSERT_EQ(::pwrite(fd, content.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
            at += n;
            hasher.written(at - n, at);
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (auto& t : writers) t.join();
    hash_thread.join();
    ASSERT_TRUE(digest) << digest.error().display();
    EXPECT_EQ(*digest, sha(content));
    ::close(fd_);
    fd_ = -1;
  }
}

TEST_F(PrefixHasherTest, StopEndsAWaitingRunAndAShortFileIsAnError) {
  {
    int fd = sized_file(1 << 20);
    PrefixHasher hasher(1 << 20, 1 << 18);
    hasher.written(0, 1 << 18);  // one grain, then nothing more comes
    Result<std::string> digest;
    std::thread hash_thread([&] { digest = hasher.run(fd); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hasher.stop();
    hash_thread.join();
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message(), "hash stopped");
    ::close(fd_);
    fd_ = -1;
  }
  {
    // Every grain is said to be written, but the file holds half of them.
    int fd = sized_file(1 << 19);
    PrefixHasher hasher(1 << 20, 1 << 18);
    hasher.written(0, 1 << 20);
    auto digest = hasher.run(fd);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().kind(), ErrorKind::Io);
    EXPECT_NE(digest.error().message().find("unexpected end of file"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessellane::download
