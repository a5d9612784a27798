// The numbers of a download: when a file goes parallel, how it is cut into
// segments, how many connections fetch it, how long a silent body may last,
// and what a range answer must look like.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace tessellane::download {

inline constexpr std::uint64_t kMiB = 1ull << 20;
inline constexpr std::uint64_t kMinSegmentBytes = 8 * kMiB;
inline constexpr std::uint64_t kMaxSegments = 4096;
inline constexpr std::uint64_t kMaxConnectionsPerFile = 24;

// 2 × max(range_chunk_bytes, 8 MiB), saturating: files of at least this size
// whose storage takes ranges are fetched in parallel.
std::uint64_t parallel_download_min_bytes(std::uint64_t range_chunk_bytes);

// The largest of 8 MiB, range_chunk_bytes and ceil(total / 4096) rounded up
// to whole MiB, so no file has more than 4096 segments.
std::uint64_t resumable_download_range_chunk_size(std::uint64_t range_chunk_bytes, std::uint64_t total);

// The working margin kept free beside a download of `bytes` when a batch's
// disk space is checked: 1 %, at least 64 MiB, at most 5 GiB. (Here, among
// the numbers, so what tells a user about a full disk can use it without the
// pipeline.)
std::uint64_t download_space_margin(std::uint64_t bytes);

// connections_per_file, 4 for 0, at most 24.
std::uint64_t download_connections_per_file(std::uint64_t connections_per_file);

// 90 s without a limit; with a limit L bytes/s, max(3 × ceil(1 MiB / L), 60)
// + 30 s.
std::chrono::seconds download_idle_timeout_for_limit(std::optional<std::uint64_t> limit_bps);

// The "content-range" header as the check sees it: none when absent or
// holding a byte other than tab and printable ASCII.
std::optional<std::string_view> usable_content_range(std::optional<std::string_view> header);

// Checks a 2xx answer to a request for bytes start..end (inclusive) of a
// file of `total` bytes planned in `segments` segments: 206 with exactly
// "bytes start-end/total", or 200 for a whole-file request of a
// one-segment plan; a declared length must equal the range's.
[[nodiscard]] Result<void> validate_download_range_response(std::uint16_t status,
                                                            std::optional<std::string_view> content_range,
                                                            std::optional<std::uint64_t> content_length,
                                                            std::uint64_t start, std::uint64_t end, std::uint64_t total,
                                                            std::uint64_t segments);

// The CoreError for a non-2xx storage answer: 401 unauthorized, 403
// forbidden, 404 not_found, else server with the reason phrase or "download
// request failed".
CoreError download_status_error(std::uint16_t status);

}  // namespace tessellane::download
