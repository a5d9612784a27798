// Upload body streams over real files: chunk bounds, part ranges, counters,
// checksums and the per-chunk hooks.
#include "upload/body_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <random>

namespace tessellane::transfer {
namespace {

namespace asio = boost::asio;
constexpr std::uint64_t MiB = 1024 * 1024;

class BodyStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("tl-body-" + std::to_string(::getpid()) + ".bin");
    std::mt19937_64 rng(11);
    data_.resize(20 * MiB);
    for (auto& ch : data_) ch = static_cast<char>(rng());
    std::ofstream(path_, std::ios::binary).write(data_.data(), static_cast<std::streamsize>(data_.size()));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  SourceFile open() { return open_upload_source(path_, read_source_fingerprint(path_).value()).value(); }

  // Pulls the body to its end: the chunks, or the error that ended it.
  static asio::awaitable<Result<std::vector<std::string>>> pull_all(http::BodySource body) {
    std::vector<std::string> out;
    for (;;) {
      auto c = co_await body();
      if (!c) co_return fail(c.error());
      if (!*c) co_return out;
      out.push_back(std::move(**c));
    }
  }
  Result<std::vector<std::string>> drain(http::BodySource body) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, pull_all(std::move(body)), asio::use_future);
    io.run();
    return fut.get();
  }

  std::filesystem::path path_;
  std::string data_;
  asio::thread_pool pool_{2};
};

std::uint32_t crc_of(std::string_view s) {
  Crc32 c;
  c.update(s);
  return c.value();
}

TEST_F(BodyStreams, SinglePutSendsTheWholeFileInBoundedChunks) {
  std::filesystem::resize_file(path_, 10 * MiB);
  auto uploaded = make_counter(0);
  auto crc = std::make_shared<SharedCrc32>();
  int chunks_seen = 0;
  ChunkHooks hooks;
  hooks.before_chunk = [&]() -> asio::awaitable<Result<std::optional<std::uint64_t>>> {
    ++chunks_seen;
    co_return std::optional<std::uint64_t>{};
  };
  auto out = drain(make_single_put_body(open(), hooks, pool_.get_executor(), uploaded, crc)).value();
  std::string joined;
  for (auto& c : out) {
    EXPECT_LE(c.size(), 4 * MiB);
    joined += c;
  }
  EXPECT_EQ(joined, data_.substr(0, 10 * MiB));
  EXPECT_EQ(uploaded->load(), 10 * MiB);
  EXPECT_EQ(crc->value(), crc_of(joined));
  EXPECT_EQ(chunks_seen, static_cast<int>(out.size()));
}

TEST_F(BodyStreams, PartBodyReadsOnlyItsRange) {
  auto uploaded = make_counter(100);
  auto attempt = make_counter(0);
  auto crc = std::make_shared<SharedCrc32>();
  auto out = drain(make_part_body(open(), 8 * MiB, 5 * MiB, {}, pool_.get_executor(), {uploaded, attempt}, crc,
                                  part_read_bytes(24)))
                 .value();
  std::string joined;
  for (auto& c : out) {
    EXPECT_LE(c.size(), part_read_bytes(24));
    joined += c;
  }
  EXPECT_EQ(joined, data_.substr(8 * MiB, 5 * MiB));
  EXPECT_EQ(attempt->load(), 5 * MiB);
  EXPECT_EQ(uploaded->load(), 100 + 5 * MiB);
  EXPECT_EQ(crc->value(), crc_of(joined));

  EXPECT_TRUE(drain(make_part_body(open(), 0, 0, {}, pool_.get_executor(), {}, nullptr)).value().empty());
}

TEST_F(BodyStreams, StreamControlFailureEndsTheBodyBeforeTheChunkLeaves) {
  auto uploaded = make_counter(0);
  int calls = 0;
  ChunkHooks hooks;
  hooks.before_chunk = [&]() -> asio::awaitable<Result<std::optional<std::uint64_t>>> {
    if (++calls == 2) co_return fail(CoreError::state("transfer cancelled"));
    co_return std::optional<std::uint64_t>(1000);
  };
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> paced;
  hooks.pace = [&](std::uint64_t n, std::optional<std::uint64_t> limit) -> asio::awaitable<void> {
    paced.emplace_back(n, limit);
    co_return;
  };
  auto r = drain(make_single_put_body(open(), hooks, pool_.get_executor(), uploaded, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "state error: transfer cancelled");
  EXPECT_EQ(uploaded->load(), 4 * MiB);  // only the first chunk was counted
  ASSERT_EQ(paced.size(), 1u);
  EXPECT_EQ(paced[0], std::make_pair(std::uint64_t{4 * MiB}, std::optional<std::uint64_t>(1000)));
}

TEST(BodyStreamSizing, PartReadBytes) {
  EXPECT_EQ(part_read_bytes(1), 4 * MiB);
  EXPECT_EQ(part_read_bytes(2), 4 * MiB);
  EXPECT_EQ(part_read_bytes(4), 2 * MiB);
  EXPECT_EQ(part_read_bytes(24), 320u * 1024);
  EXPECT_EQ(part_read_bytes(1000), 256u * 1024);
}

}  // namespace
}  // namespace tessellane::transfer
