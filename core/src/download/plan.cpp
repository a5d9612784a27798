/*
 * Turns sizes, limits and response headers into the values a download runs on, and into errors
 * when an answer does not fit. The functions keep no state and do no I/O, so they need no locking
 * and no order of calls. The sizing functions round up and saturate instead of wrapping. For range
 * answers, a header filtered by usable_content_range can go straight into
 * validate_download_range_response, which treats an absent one as a mismatch on status 206.
 */
#include "download/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "api_client/reason_phrase.hpp"

namespace tessellane::download {

std::uint64_t parallel_download_min_bytes(std::uint64_t range_chunk_bytes) {
  // With range_chunk_bytes at 0 the base is 8 MiB and the threshold 16 MiB. A wrapped doubling
  // would give a tiny threshold.
  std::uint64_t base = std::max(range_chunk_bytes, kMinSegmentBytes);
  return base > UINT64_MAX / 2 ? UINT64_MAX : base * 2;
}

std::uint64_t resumable_download_range_chunk_size(std::uint64_t range_chunk_bytes, std::uint64_t total) {
  // Rounding up through the remainder avoids the overflow that adding 4095 first could cause. 100
  // GiB gives exactly 25 MiB per segment; one byte more gives 26 MiB after the rounding below.
  std::uint64_t per_segment = total / kMaxSegments + (total % kMaxSegments != 0 ? 1 : 0);
  std::uint64_t mib = per_segment / kMiB + (per_segment % kMiB != 0 ? 1 : 0);
  std::uint64_t rounded = mib > UINT64_MAX / kMiB ? UINT64_MAX : mib * kMiB;
  return std::max({kMinSegmentBytes, range_chunk_bytes, rounded});
}

std::uint64_t download_space_margin(std::uint64_t bytes) {
  constexpr std::uint64_t kMin = 64ull << 20;
  constexpr std::uint64_t kMax = 5ull << 30;
  // The 1 % share applies between 6.25 GiB and 500 GiB; outside that the bounds decide.
  std::uint64_t margin = bytes / 100;
  if (margin < kMin) margin = kMin;
  if (margin > kMax) margin = kMax;
  return margin;
}

std::uint64_t download_connections_per_file(std::uint64_t connections_per_file) {
  if (connections_per_file == 0) return 4;
  return std::min(connections_per_file, kMaxConnectionsPerFile);
}

std::chrono::seconds download_idle_timeout_for_limit(std::optional<std::uint64_t> limit_bps) {
  if (!limit_bps) return std::chrono::seconds(90);
  // A limit of 0 counts as 1 byte/s, which keeps the division valid. At 10000 bytes/s, 1 MiB takes
  // 105 s, so the timeout is 345 s.
  std::uint64_t l = std::max<std::uint64_t>(*limit_bps, 1);
  std::uint64_t per_mib = kMiB / l + (kMiB % l != 0 ? 1 : 0);
  std::uint64_t secs = std::max<std::uint64_t>(3 * per_mib, 60) + 30;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::optional<std::string_view> usable_content_range(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  return header;
}

Result<void> validate_download_range_response(std::uint16_t status, std::optional<std::string_view> content_range,
                                              std::optional<std::uint64_t> content_length, std::uint64_t start,
                                              std::uint64_t end, std::uint64_t total, std::uint64_t segments) {
  // The range 0..UINT64_MAX is refused too, since its length would wrap to 0.
  if (end < start || (end - start) == UINT64_MAX) return fail(CoreError::state("invalid download range bounds"));
  std::uint64_t length = end - start + 1;
  if (status == 206) {
    std::string expected = fmt::format("bytes {}-{}/{}", start, end, total);
    if (!content_range || *content_range != expected) {
      return fail(CoreError::server(206, fmt::format("invalid Content-Range: expected {}, received {}", expected,
                                                     content_range ? std::string(*content_range) : "missing")));
    }
  } else if (status == 200) {
    // A 200 body starts at byte 0, so for a later segment its bytes would belong at other offsets.
    if (!(length == total && start == 0 && segments == 1)) {
      return fail(CoreError::server(200, "server ignored a partial Range request"));
    }
  } else {
    return fail(CoreError::server(status, "unexpected status for range download"));
  }
  // An undeclared length passes, so success here does not prove how many bytes will arrive.
  if (content_length && *content_length != length) {
    return fail(CoreError::server(
        status, fmt::format("invalid range length: expected {}, received {}", length, *content_length)));
  }
  return {};
}

CoreError download_status_error(std::uint16_t status) {
  switch (status) {
    case 401: return CoreError::unauthorized();
    case 403: return CoreError::forbidden();
    case 404: return CoreError::not_found();
    default: break;
  }
  std::string_view phrase = api::reason_phrase(status);
  return CoreError::server(status, phrase.empty() ? "download request failed" : std::string(phrase));
}

}  // namespace tessellane::download
