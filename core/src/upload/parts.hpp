// Part arithmetic of multipart uploads: part lengths, the server's list of
// completed parts, per-part CRC-32 values and their combination into the
// CRC-32 of the whole file, and the batches in which part addresses are
// signed.
//
//   auto len = transfer::direct_upload_part_len(size, part_size, part_count, 3);
//   auto crc = transfer::combine_direct_upload_part_crc32(part_crcs, part_count);  // "352441c2"
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.hpp"
#include "error.hpp"

namespace tessellane::transfer {

// The standard (zlib) CRC-32 of a byte stream, fed piece by piece.
class Crc32 {
 public:
  void update(std::string_view bytes);
  std::uint32_t value() const { return crc_; }

 private:
  std::uint32_t crc_ = 0;
};

// CRC-32 of A followed by B, from crc(A), crc(B) and len(B), over 64-bit
// lengths (zlib's crc32_combine).
std::uint32_t crc32_combine64(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);

// Eight lower-case hexadecimal digits.
std::string crc32_hex(std::uint32_t crc);

// Length of part `part_number` (1-based): State "invalid direct upload part
// number {}" outside 1..part_count, State "invalid direct upload part
// layout" when the last part would be empty or negative.
[[nodiscard]] Result<std::uint64_t> direct_upload_part_len(std::uint64_t file_size, std::uint64_t part_size,
                                                           std::uint32_t part_count, std::uint32_t part_number);

// Parts numbered 1..part_count with a non-blank ETag, sorted by number, the
// first entry of each number kept.
std::vector<api::CompletedUploadPart> normalize_completed_parts(std::vector<api::CompletedUploadPart> parts,
                                                                std::uint32_t part_count);

struct PartCrc {
  std::uint64_t bytes = 0;
  std::uint32_t part_number = 0;
  std::uint32_t crc32 = 0;
};

// The CRC-32 of the whole file as eight lower-case hexadecimal digits, from
// one entry per part 1..part_count (the first entry of a number counts).
[[nodiscard]] Result<std::string> combine_direct_upload_part_crc32(std::vector<PartCrc> parts,
                                                                   std::uint32_t part_count);

// Part numbers per signing request: the plan's maxPartBatchSize in 1..100.
std::size_t sign_batch_size(std::uint32_t max_part_batch_size);
// Signing requests in flight: ceil(max(workers, 1) / batch), in 1..24.
std::size_t sign_request_window(std::size_t workers, std::size_t batch_size);
// `numbers` in order, cut into batches of `batch_size` (the last shorter).
std::deque<std::vector<std::uint32_t>> make_sign_batches(const std::vector<std::uint32_t>& numbers,
                                                         std::size_t batch_size);
// The signed addresses for `requested`, in request order: for each number
// the first unused reply entry with it; entries nobody asked for are
// dropped. State "missing signed URL for part {}" for the first number the
// reply lacks.
[[nodiscard]] Result<std::vector<api::UploadPartUrl>> collect_signed_urls(const std::vector<std::uint32_t>& requested,
                                                                          std::vector<api::UploadPartUrl> urls);

// Part workers of a multipart upload from the tuning value: 0 gives 4, at
// most 24.
std::size_t multipart_workers(std::size_t connections_per_file);

}  // namespace tessellane::transfer
