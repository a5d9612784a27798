// Part lengths, completed-part lists, CRC-32 combination and sign batches.
#include "upload/parts.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace tessellane::transfer {
namespace {

// Checks the arithmetic around multipart uploads: how long a part is, which completed parts count,
// how part checksums merge into one for the file, and how part numbers are grouped for URL
// signing. Expected checksums come from zlib, from fixed values, or from crc_of over the same
// bytes in one go. The random buffers use fixed seeds, so a failure repeats with the same data.
// Refusals are compared by exact message text.
constexpr std::uint64_t MiB = 1024 * 1024;

std::uint32_t crc_of(std::string_view s) {
  Crc32 c;
  c.update(s);
  return c.value();
}

// The checksum the storage compares against is zlib's; pieces of every
// length and alignment, fed in any split, must give exactly that.
TEST(UploadParts, Crc32MatchesZlibForAnySplit) {
  std::mt19937_64 rng(5);
  std::string data(3 * MiB + 77, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto zlib_of = [](std::string_view s) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  EXPECT_EQ(crc_of(""), 0u);
  EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);  // the standard check value
  // The lengths sit on and beside 16 and 64, where block-wise code changes path. The starts below
  // shift the address, and 13 + 100000 still lies inside the buffer.
  for (std::size_t len : {1u, 7u, 15u, 16u, 63u, 64u, 65u, 255u, 4096u, 100000u}) {
    for (std::size_t start : {0u, 1u, 3u, 13u}) {
      const std::string_view piece(data.data() + start, len);
      EXPECT_EQ(crc_of(piece), zlib_of(piece)) << len << "@" << start;
    }
  }
  Crc32 split;
  for (std::size_t at = 0; at < data.size();) {
    // rng() % 300000 can be 0, so an empty update must leave the checksum unchanged.
    const std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 300000);
    split.update(std::string_view(data.data() + at, n));
    at += n;
  }
  EXPECT_EQ(split.value(), zlib_of(data));
}

TEST(UploadParts, PartLengths) {
  EXPECT_EQ(direct_upload_part_len(10 * MiB, 4 * MiB, 3, 1).value(), 4 * MiB);
  EXPECT_EQ(direct_upload_part_len(10 * MiB, 4 * MiB, 3, 2).value(), 4 * MiB);
  // Two full parts cover 8 of the 10 MiB, so the last one is 2 MiB.
  EXPECT_EQ(direct_upload_part_len(10 * MiB, 4 * MiB, 3, 3).value(), 2 * MiB);
  EXPECT_EQ(direct_upload_part_len(10 * MiB, 4 * MiB, 3, 0).error().message(), "invalid direct upload part number 0");
  EXPECT_EQ(direct_upload_part_len(10 * MiB, 4 * MiB, 3, 4).error().message(), "invalid direct upload part number 4");
  // Two parts already hold all 8 MiB. A third would be empty, which is a layout error and not a
  // length of 0.
  EXPECT_EQ(direct_upload_part_len(8 * MiB, 4 * MiB, 3, 3).error().message(), "invalid direct upload part layout");
  // Two parts of UINT64_MAX bytes before part 3 exceed 64 bits, so a wrapped product must not pass
  // as an offset.
  EXPECT_EQ(direct_upload_part_len(10, UINT64_MAX, 3, 3).error().message(), "invalid direct upload part layout");
}

TEST(UploadParts, NormalizeCompletedParts) {
  // With 4 parts allowed, 0 and 5 are out of range, the blank text of part 2 drops it, and the
  // first entry for part 3 wins over "B".
  std::vector<api::CompletedUploadPart> in = {{3, "A"}, {1, "X"}, {3, "B"}, {0, "C"}, {5, "D"}, {2, " "}};
  auto out = normalize_completed_parts(in, 4);
  EXPECT_EQ(out, (std::vector<api::CompletedUploadPart>{{1, "X"}, {3, "A"}}));
}

TEST(UploadParts, CombinedCrcEqualsWholeFile) {
  // Each entry is length, part number, CRC. The result is the CRC of "abc".
  EXPECT_EQ(combine_direct_upload_part_crc32({{2, 1, crc_of("ab")}, {1, 2, crc_of("c")}}, 2).value(), "352441c2");
  EXPECT_EQ(crc32_hex(0xABCD), "0000abcd");

  // Random parts of a random buffer, given in any order.
  std::mt19937_64 rng(7);
  std::string data(3 * MiB + 17, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::vector<PartCrc> parts;
  const std::uint64_t part = MiB;
  // Starts run 0, 1, 2 and 3 MiB. The fourth is below 3 MiB + 17, so substr cuts the last piece to
  // 17 bytes.
  for (std::uint32_t n = 1; (n - 1) * part < data.size(); ++n) {
    auto piece = std::string_view(data).substr((n - 1) * part, part);
    parts.push_back({piece.size(), n, crc_of(piece)});
  }
  std::reverse(parts.begin(), parts.end());
  EXPECT_EQ(combine_direct_upload_part_crc32(parts, 4).value(), crc32_hex(crc_of(data)));
}

// A part longer than 4 GiB enters the combination with its whole length: a
// length cut to 32 bits (4 GiB + 3 taken as 3) names other bytes and gives
// another CRC. The long part is zeros, checksummed from one buffer, so
// nothing of that size is held or written.
TEST(UploadParts, CombinedCrcOfAPartLongerThan4GiB) {
  const std::uint64_t long_part = (4ull << 30) + 3;
  const std::string zeros(8 * MiB, '\0');
  Crc32 middle;
  Crc32 whole;
  whole.update("abc");
  // 4 GiB + 3 takes 512 full pieces of 8 MiB and one of 3 bytes.
  for (std::uint64_t left = long_part; left > 0;) {
    const auto piece = std::string_view(zeros).substr(0, std::min<std::uint64_t>(left, zeros.size()));
    middle.update(piece);
    whole.update(piece);
    left -= piece.size();
  }
  whole.update("xyz");
  auto combined = combine_direct_upload_part_crc32(
      {{3, 1, crc_of("abc")}, {long_part, 2, middle.value()}, {3, 3, crc_of("xyz")}}, 3);
  ASSERT_TRUE(combined) << combined.error().display();
  EXPECT_EQ(*combined, crc32_hex(whole.value()));

  const std::uint64_t cut = static_cast<std::uint32_t>(long_part);
  ASSERT_EQ(cut, 3u);
  // Only the length differs from the call above, so equal results would mean the upper 32 bits
  // were ignored.
  EXPECT_NE(
      combine_direct_upload_part_crc32({{3, 1, crc_of("abc")}, {cut, 2, middle.value()}, {3, 3, crc_of("xyz")}}, 3)
          .value(),
      *combined);
}

TEST(UploadParts, CombinedCrcNeedsEveryPartOnce) {
  auto c = [](std::uint32_t n) { return PartCrc{1, n, n}; };
  // The two entries for part 2 are identical and count once, so four entries satisfy three parts.
  EXPECT_TRUE(combine_direct_upload_part_crc32({c(1), c(2), c(2), c(3)}, 3));
  EXPECT_EQ(combine_direct_upload_part_crc32({c(2), c(3)}, 2).error().message(),
            "direct multipart upload CRCs must start at part 1");
  EXPECT_EQ(combine_direct_upload_part_crc32({c(1), c(3)}, 2).error().message(),
            "direct multipart upload missing CRC for part 2");
  EXPECT_EQ(combine_direct_upload_part_crc32({c(1)}, 2).error().message(),
            "direct multipart upload has 1 part CRCs, expected 2");
  EXPECT_EQ(combine_direct_upload_part_crc32({}, 0).error().message(), "direct multipart upload has no part CRCs");
}

TEST(UploadParts, SignBatchesAndWindow) {
  EXPECT_EQ(sign_batch_size(0), 1u);
  EXPECT_EQ(sign_batch_size(500), 100u);
  // Rounded up: 24 workers at 10 URLs a batch need 3 requests, and the result stays at least 1.
  EXPECT_EQ(sign_request_window(24, 10), 3u);
  EXPECT_EQ(sign_request_window(24, 100), 1u);
  EXPECT_EQ(sign_request_window(24, 1), 24u);
  EXPECT_EQ(sign_request_window(4, 8), 1u);
  // 30 workers are capped at 24, and 24 / 8 = 3. Uncapped they would need 4.
  EXPECT_EQ(sign_request_window(multipart_workers(30), 8), 3u);
  EXPECT_EQ(multipart_workers(0), 4u);
  EXPECT_EQ(multipart_workers(100), 24u);

  std::vector<std::uint32_t> numbers(250);
  for (std::uint32_t i = 0; i < 250; ++i) numbers[i] = i + 1;
  auto batches = make_sign_batches(numbers, 100);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[1].front(), 101u);
  EXPECT_EQ(make_sign_batches(numbers, 1).size(), 250u);
  EXPECT_TRUE(make_sign_batches({}, 5).empty());
}

TEST(UploadParts, SignedUrlsInRequestOrder) {
  // The reply is out of order and holds part 9, which nobody asked for.
  std::vector<api::UploadPartUrl> reply = {{3, "u3", 1}, {9, "u9", 1}, {1, "u1", 1}, {2, "u2", 1}};
  auto got = collect_signed_urls({1, 2, 3}, reply).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].url, "u1");
  EXPECT_EQ(got[2].url, "u3");
  // Parts 4 and 5 are both absent; the first in request order is named.
  EXPECT_EQ(collect_signed_urls({1, 4, 5}, reply).error().message(), "missing signed URL for part 4");
}

}  // namespace
}  // namespace tessellane::transfer
