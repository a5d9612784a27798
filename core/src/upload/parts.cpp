/*
 * Does the arithmetic of a multipart upload: how long a part is, how part checksums fold into one
 * for the file, and how part numbers are grouped for URL signing. Apart from the running checksum,
 * the functions are stateless and work on copies or read-only inputs. A part's checksum and byte
 * count go into a PartCrc, and the full set is sorted, checked for gaps and folded in part order.
 * Signing runs from a batch size to a list of batches, whose replies are then matched back to the
 * requested numbers.
 */
#include "upload/parts.hpp"

#include <fmt/format.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "upload/plan.hpp"
#include "util/unicode.hpp"

namespace tessellane::transfer {

void Crc32::update(std::string_view bytes) {
  // The same CRC as zlib's crc32 (reflected 0xEDB88320, pre- and
  // post-inverted), about ten times faster: upload bodies are checksummed
  // on the HTTP client's thread as their bytes go out.
  if (bytes.empty()) return;
  // The routine inverts on entry and exit itself, so the stored value is a finished CRC after each
  // call: 0 is the right start and value() needs no last step.
  crc_ = ::crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// zlib's z_off_t is the 64-bit `long` here, so lengths beyond 4 GiB combine
// correctly.
static_assert(sizeof(z_off_t) == 8);

std::uint32_t crc32_combine64(std::uint32_t crc1, std::uint32_t crc2, std::uint64_t len2) {
  return static_cast<std::uint32_t>(::crc32_combine(crc1, crc2, static_cast<z_off_t>(len2)));
}

std::string crc32_hex(std::uint32_t crc) { return fmt::format("{:08x}", crc); }

Result<std::uint64_t> direct_upload_part_len(std::uint64_t file_size, std::uint64_t part_size, std::uint32_t part_count,
                                             std::uint32_t part_number) {
  // Unsigned wraparound covers both ends in one test: part 0 becomes 4294967295, which no
  // part_count exceeds. A part_count of 0 rejects every number, so the subtraction below cannot
  // wrap.
  if (static_cast<std::uint32_t>(part_number - 1u) >= part_count)
    return fail(CoreError::state(fmt::format("invalid direct upload part number {}", part_number)));
  if (part_number < part_count) return part_size;
  const std::uint64_t before = part_count - 1u;
  std::uint64_t used = 0;
  // A product that would overflow is pinned to the maximum, so the layout check below fails
  // instead of seeing a small wrapped value. Testing before first avoids dividing by zero for a
  // single part.
  if (before != 0 && part_size > std::numeric_limits<std::uint64_t>::max() / before)
    used = std::numeric_limits<std::uint64_t>::max();
  else
    used = part_size * before;
  // For 10 bytes in 3 parts of 4, used is 8 and the last part gets 2; with 8 bytes it would be
  // empty and fails. An empty file fails even with one part.
  if (used >= file_size) return fail(CoreError::state("invalid direct upload part layout"));
  return file_size - used;
}

std::vector<api::CompletedUploadPart> normalize_completed_parts(std::vector<api::CompletedUploadPart> parts,
                                                                std::uint32_t part_count) {
  // Filtering comes before deduplication, so a blank entry for part 2 cannot displace a later
  // valid one. Trimming serves the test only; the kept ETag is unchanged.
  std::erase_if(parts, [&](const api::CompletedUploadPart& p) {
    return p.part_number < 1 || p.part_number > part_count || util::trim_white_space(p.etag).empty();
  });
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
  parts.erase(std::unique(parts.begin(), parts.end(),
                          [](const auto& a, const auto& b) { return a.part_number == b.part_number; }),
              parts.end());
  return parts;
}

Result<std::string> combine_direct_upload_part_crc32(std::vector<PartCrc> parts, std::uint32_t part_count) {
  // Stability keeps equal numbers in input order, which is what makes unique retain the first
  // entry given.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
  parts.erase(std::unique(parts.begin(), parts.end(),
                          [](const auto& a, const auto& b) { return a.part_number == b.part_number; }),
              parts.end());
  if (parts.size() != part_count)
    return fail(CoreError::state(
        fmt::format("direct multipart upload has {} part CRCs, expected {}", parts.size(), part_count)));
  if (parts.empty()) return fail(CoreError::state("direct multipart upload has no part CRCs"));
  if (parts.front().part_number != 1)
    return fail(CoreError::state("direct multipart upload CRCs must start at part 1"));
  // Numbers are sorted and distinct here, so the first mismatch is the lowest gap: 1, 2, 4 with a
  // count of 3 reports part 3.
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].part_number != i + 1)
      return fail(CoreError::state(fmt::format("direct multipart upload missing CRC for part {}", i + 1)));
  std::uint32_t crc = parts.front().crc32;
  // Order matters, since each step appends the next part's bytes to the prefix. The length of part
  // 1 is not needed.
  for (std::size_t i = 1; i < parts.size(); ++i) crc = crc32_combine64(crc, parts[i].crc32, parts[i].bytes);
  return crc32_hex(crc);
}

std::size_t sign_batch_size(std::uint32_t max_part_batch_size) {
  return std::clamp<std::size_t>(max_part_batch_size, 1, 100);
}

std::size_t sign_request_window(std::size_t workers, std::size_t batch_size) {
  const std::size_t w = std::max<std::size_t>(workers, 1);
  const std::size_t b = std::max<std::size_t>(batch_size, 1);
  // Rounds up: 8 workers with batches of 3 give 10 / 3 = 3 requests.
  return std::clamp<std::size_t>((w + b - 1) / b, 1, 24);
}

std::deque<std::vector<std::uint32_t>> make_sign_batches(const std::vector<std::uint32_t>& numbers,
                                                         std::size_t batch_size) {
  std::deque<std::vector<std::uint32_t>> out;
  const std::size_t b = std::max<std::size_t>(batch_size, 1);
  // Five numbers in batches of 2 give 2, 2 and 1; the min stops the last range at the end. Empty
  // input yields no batches.
  for (std::size_t i = 0; i < numbers.size(); i += b)
    out.emplace_back(numbers.begin() + static_cast<std::ptrdiff_t>(i),
                     numbers.begin() + static_cast<std::ptrdiff_t>(std::min(numbers.size(), i + b)));
  return out;
}

Result<std::vector<api::UploadPartUrl>> collect_signed_urls(const std::vector<std::uint32_t>& requested,
                                                            std::vector<api::UploadPartUrl> urls) {
  std::vector<api::UploadPartUrl> out;
  out.reserve(requested.size());
  // Marks entries already moved from, so a number requested twice needs two reply entries.
  std::vector<bool> used(urls.size(), false);
  for (auto n : requested) {
    bool found = false;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (!used[i] && urls[i].part_number == n) {
        used[i] = true;
        out.push_back(std::move(urls[i]));
        found = true;
        break;
      }
    }
    if (!found) return fail(CoreError::state(fmt::format("missing signed URL for part {}", n)));
  }
  return out;
}

std::size_t multipart_workers(std::size_t connections_per_file) {
  if (connections_per_file == 0) return 4;
  return std::min<std::size_t>(connections_per_file, 24);
}

}  // namespace tessellane::transfer
