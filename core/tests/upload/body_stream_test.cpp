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

// Each test gets its own 20 MiB file, with the same bytes kept in data_ to compare against. Bodies
// and fillers are given pool_ as an executor, while the coroutine that pulls them runs on an
// io_context the drain helper makes and drives on the test's thread. What comes out is then
// checked against data_, the counters and the checksum.
class BodyStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time off each other's file; tests
    // within one process reuse the name, one after another.
    path_ = std::filesystem::temp_directory_path() / ("tl-body-" + std::to_string(::getpid()) + ".bin");
    // A fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
    std::mt19937_64 rng(11);
    data_.resize(20 * MiB);
    for (auto& ch : data_) ch = static_cast<char>(rng());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test can open the file.
    std::ofstream(path_, std::ios::binary).write(data_.data(), static_cast<std::streamsize>(data_.size()));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // The fingerprint is read anew at each call, so a test that changes the file must do so before
  // calling this.
  SourceFile open() { return open_upload_source(path_, read_source_fingerprint(path_).value()).value(); }

  // Pulls the body to its end: the chunks, or the error that ended it.
  static asio::awaitable<Result<std::vector<std::string>>> pull_all(http::BodySource body) {
    std::vector<std::string> out;
    for (;;) {
      auto c = co_await body();
      // An error drops the chunks gathered so far; tests of a failing body look at the counters
      // instead.
      if (!c) co_return fail(c.error());
      // A successful result holding no chunk marks the end, so an empty body gives an empty vector
      // rather than an error.
      if (!*c) co_return out;
      out.push_back(std::move(**c));
    }
  }
  // run() returns once the coroutine has finished, so get() finds its value ready, or rethrows
  // what it threw.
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

// The checksum in a single update, to compare with one built up chunk by chunk.
std::uint32_t crc_of(std::string_view s) {
  Crc32 c;
  c.update(s);
  return c.value();
}

TEST_F(BodyStreams, SinglePutSendsTheWholeFileInBoundedChunks) {
  // Cut before open() takes the fingerprint; the expected bytes are then the first 10 MiB of
  // data_. With chunks of at most 4 MiB, that takes at least three.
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
  // The hook runs once for each chunk delivered, and not again for the end of the body.
  EXPECT_EQ(chunks_seen, static_cast<int>(out.size()));
}

TEST_F(BodyStreams, PartBodyReadsOnlyItsRange) {
  // Starting at 100 shows that the body adds to the counter instead of setting it: 100 + 5,242,880
  // gives 5,242,980.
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

  // A part of no length ends without a chunk, and neither counters nor a checksum are required.
  EXPECT_TRUE(drain(make_part_body(open(), 0, 0, {}, pool_.get_executor(), {}, nullptr)).value().empty());
}

TEST_F(BodyStreams, StreamControlFailureEndsTheBodyBeforeTheChunkLeaves) {
  auto uploaded = make_counter(0);
  int calls = 0;
  ChunkHooks hooks;
  hooks.before_chunk = [&]() -> asio::awaitable<Result<std::optional<std::uint64_t>>> {
    // The first call passes its chunk with a limit of 1000, which pace must receive; the second
    // refuses.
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
  // The gate ran twice but pace once: a refused chunk is not paced.
  ASSERT_EQ(paced.size(), 1u);
  EXPECT_EQ(paced[0], std::make_pair(std::uint64_t{4 * MiB}, std::optional<std::uint64_t>(1000)));
}

// Drives a filler the way the HTTP client does: fills a buffer of `room`
// bytes, awaits `wait` whenever it gives 0, stops at `limit` bytes or at
// the filler's end.
struct Filled {
  std::string bytes;
  int waits = 0;
  // True only when the filler reported its end, not when `limit` stopped the loop.
  bool ended = false;
};
Result<Filled> drain_filler(std::shared_ptr<http::BodyFiller> f, std::size_t room, std::uint64_t limit) {
  asio::io_context io;
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame itself
  // keeps the filler alive across each suspension.
  auto run = [](std::shared_ptr<http::BodyFiller> f, std::size_t room,
                std::uint64_t limit) -> asio::awaitable<Result<Filled>> {
    Filled out;
    std::vector<char> buf(room);
    while (out.bytes.size() < limit) {
      // The last request is trimmed to what is left: with 42,883 bytes to go, it asks for those
      // and not for the whole room.
      const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(room, limit - out.bytes.size()));
      auto r = f->fill(buf.data(), ask);
      if (!r) co_return fail(r.error());
      // No value means the end, while a value of 0 means nothing is ready yet and wait() must come
      // first.
      if (!*r) {
        out.ended = true;
        break;
      }
      EXPECT_LE(**r, ask);
      if (**r == 0) {
        ++out.waits;
        if (auto w = co_await f->wait(); !w) co_return fail(w.error());
        continue;
      }
      out.bytes.append(buf.data(), **r);
    }
    co_return out;
  };
  auto fut = asio::co_spawn(io, run(std::move(f), room, limit), asio::use_future);
  io.run();
  return fut.get();
}

TEST_F(BodyStreams, FillersWriteTheirRangeWithCountersChecksumAndOneHookPassPerChunk) {
  struct Case {
    std::string label;
    FillerReads reads;
    bool single;
    bool clear;  // clear_now lets every chunk through
  };
  const std::vector<Case> cases = {
      {"part, direct", FillerReads::Direct, false, false},       {"part, pool", FillerReads::Pool, false, false},
      {"part, direct, clear", FillerReads::Direct, false, true}, {"part, pool, clear", FillerReads::Pool, false, true},
      {"single, direct", FillerReads::Direct, true, false},      {"single, pool", FillerReads::Pool, true, true},
  };
  const std::size_t read = part_read_bytes(24);  // 320 KiB, not a multiple of the 100000-byte room
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto uploaded = make_counter(100);
    auto attempt = make_counter(0);
    auto crc = std::make_shared<SharedCrc32>();
    int gates = 0;
    std::vector<std::uint64_t> paced;
    ChunkHooks hooks;
    hooks.before_chunk = [&]() -> asio::awaitable<Result<std::optional<std::uint64_t>>> {
      ++gates;
      co_return std::optional<std::uint64_t>{};
    };
    hooks.pace = [&](std::uint64_t n, std::optional<std::uint64_t>) -> asio::awaitable<void> {
      paced.push_back(n);
      co_return;
    };
    if (c.clear) hooks.clear_now = [] { return true; };
    const std::uint64_t offset = c.single ? 0 : 8 * MiB;
    // 5 MiB is exactly 16 reads of 320 KiB, so the 3 extra bytes force a short 17th chunk.
    const std::uint64_t len = c.single ? data_.size() : 5 * MiB + 3;
    auto filler = c.single ? make_single_put_filler(open(), hooks, pool_.get_executor(), uploaded, crc, read, c.reads)
                           : make_part_filler(open(), offset, len, hooks, pool_.get_executor(), {uploaded, attempt},
                                              crc, read, c.reads);
    // The single PUT reads to the end of the file; the client stops at the
    // declared length, which here leaves room for the end to show.
    auto out = drain_filler(filler, 100000, len + (c.single ? 1 : 0)).value();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(out.bytes == data_.substr(offset, len));
    EXPECT_EQ(out.ended, c.single);
    EXPECT_EQ(crc->value(), crc_of(out.bytes));
    EXPECT_EQ(uploaded->load(), 100 + len);
    if (!c.single) {
      EXPECT_EQ(attempt->load(), len);
    }
    // Rounded up: 17 chunks for the part, and exactly 64 for the 20 MiB file.
    const auto chunks = static_cast<int>((len + read - 1) / read);
    if (c.clear) {
      // When clear_now says yes, the chunk skips both before_chunk and pace.
      EXPECT_EQ(gates, 0);
      EXPECT_TRUE(paced.empty());
      if (c.reads == FillerReads::Direct) {
        EXPECT_EQ(out.waits, 0);  // no hop at all
      }
    } else {
      EXPECT_EQ(gates, chunks);
      ASSERT_EQ(paced.size(), static_cast<std::size_t>(chunks));
      EXPECT_EQ(paced.front(), read);
      if (!c.single) {
        // For the part this is 5,242,883 - 16 * 327,680 = 3.
        EXPECT_EQ(paced.back(), len - (chunks - 1) * read);
      }
    }
  }
}

TEST_F(BodyStreams, FillerStopsAtAFailedGateAndAtTheEndOfTheFile) {
  for (auto reads : {FillerReads::Direct, FillerReads::Pool}) {
    SCOPED_TRACE(reads == FillerReads::Direct ? "direct" : "pool");
    auto uploaded = make_counter(0);
    int calls = 0;
    ChunkHooks hooks;
    hooks.before_chunk = [&]() -> asio::awaitable<Result<std::optional<std::uint64_t>>> {
      if (++calls == 3) co_return fail(CoreError::state("transfer cancelled"));
      co_return std::optional<std::uint64_t>(1000);
    };
    int clears = 0;
    // Chunk 1 takes gate call 1, chunk 2 skips the gate, chunk 3 takes call 2, and chunk 4 meets
    // the refusing call 3. Three chunks of 1 MiB are therefore counted.
    hooks.clear_now = [&] { return ++clears == 2; };  // only the second chunk goes at once
    auto filler = make_part_filler(open(), 0, 10 * MiB, hooks, pool_.get_executor(), {uploaded}, nullptr, MiB, reads);
    auto r = drain_filler(filler, 256 * 1024, 10 * MiB);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "state error: transfer cancelled");
    EXPECT_EQ(uploaded->load(), 3 * MiB);  // no byte of the refused chunk

    // A part reaching past the end of the file ends where the file does.
    auto tail = drain_filler(make_part_filler(open(), data_.size() - 1000, 5000, {}, pool_.get_executor(), {}, nullptr,
                                              MiB, reads),
                             4096, 5000)
                    .value();
    // Only 1000 of the 5000 bytes asked for exist, so the filler's own end stops the loop before
    // the limit does.
    EXPECT_TRUE(tail.ended);
    EXPECT_TRUE(tail.bytes == data_.substr(data_.size() - 1000));
  }
}

// The expected sizes fit 8 MiB divided by the argument, kept between 256 KiB and 4 MiB. For 24 the
// quotient is about 341 KiB and the expected size 320 KiB, the figure the chunk counts above rest
// on.
TEST(BodyStreamSizing, PartReadBytes) {
  EXPECT_EQ(part_read_bytes(1), 4 * MiB);
  EXPECT_EQ(part_read_bytes(2), 4 * MiB);
  EXPECT_EQ(part_read_bytes(4), 2 * MiB);
  EXPECT_EQ(part_read_bytes(24), 320u * 1024);
  EXPECT_EQ(part_read_bytes(1000), 256u * 1024);
}

}  // namespace
}  // namespace tessellane::transfer
