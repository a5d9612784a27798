// The small records that carry what the user asks of the transfer engine.
//
// TransferTuning    fixed numbers handed to the engine when it is built.
// TransferControl   the live requests for one transfer: pause, cancel, a
//                   bandwidth cap of its own and a free-text tag.
// TransferSettings  the four user knobs for all transfers: how many downloads
//                   and uploads run at once and the cap of each direction.
//
// Settings arrive as a command argument and leave as its result:
//
//   api::JsonReader r(R"({"maxConcurrentDownloads":4,"maxConcurrentUploads":1})");
//   TransferSettings s;
//   if (!read_transfer_settings(r, s) || !r.finish()) return r.error().text();
//   s = normalize_transfer_settings(s, default_download_concurrency(tuning));
//   to_json_text(s)  // {"maxConcurrentDownloads":4,"maxConcurrentUploads":1,
//                    //  "downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":null}
//
// Reading accepts an object (both counts required, the two limits optional or
// null, unknown keys ignored, a repeated key refused) or an array of the four
// values in order; counts are non-negative integers ("usize" in the error
// texts), limits too ("u64").
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/json_reader.hpp"

namespace tessellane::engine {

// Largest download concurrency the engine runs.
inline constexpr std::size_t kMaxConcurrentDownloads = 64;
// Uploads never run more than this many at once.
inline constexpr std::size_t kMaxConcurrentUploads = 3;
// Range connections of one download file, part workers of one upload.
inline constexpr std::size_t kMaxConnectionsPerFile = 24;

struct TransferTuning {
  // Default download concurrency; brought into 1..64.
  std::uint64_t max_concurrent_downloads = 5;
  // Range connections per download file and part workers per multipart
  // upload; 0 means 4, at most kMaxConnectionsPerFile (see connections_per_file()).
  std::uint64_t connections_per_file = 24;
  // Segment size of parallel range downloads.
  std::uint64_t range_chunk_bytes = 32ull << 20;

  friend bool operator==(const TransferTuning&, const TransferTuning&) = default;
};

// The tuning the desktop program runs with: {5, 24, 32 MiB}.
inline constexpr TransferTuning kShellTuning{5, 24, 32ull << 20};

// max_concurrent_downloads brought into 1..64 (0 gives 1).
std::size_t default_download_concurrency(const TransferTuning& tuning);
// connections_per_file with 0 read as 4 and at most 24.
std::size_t connections_per_file(const TransferTuning& tuning);

struct TransferControl {
  // Per-transfer cap in bytes per second; replaces the direction's shared
  // limiter for this transfer's streams.
  std::optional<std::uint64_t> bandwidth_limit_bps;
  // Free text attached by the tagged queue operations; the engine never reads it.
  std::optional<std::string> tag;
  bool pause_requested = false;
  bool cancel_requested = false;

  friend bool operator==(const TransferControl&, const TransferControl&) = default;
};

struct TransferSettings {
  std::size_t max_concurrent_downloads = 0;                   // "maxConcurrentDownloads"
  std::size_t max_concurrent_uploads = 0;                     // "maxConcurrentUploads"
  std::optional<std::uint64_t> download_bandwidth_limit_bps;  // "downloadBandwidthLimitBps"
  std::optional<std::uint64_t> upload_bandwidth_limit_bps;    // "uploadBandwidthLimitBps"

  friend bool operator==(const TransferSettings&, const TransferSettings&) = default;
};

// {default download concurrency, 3, none, none}.
TransferSettings default_transfer_settings(const TransferTuning& tuning);

// Each field on its own: downloads 0 -> `default_downloads`, else at most 64;
// uploads 0 -> 3, else at most 3; a limit of 0 -> none.
TransferSettings normalize_transfer_settings(TransferSettings settings, std::size_t default_downloads);

// Reads one settings value at the reader's position (object or array form).
// On failure the reader holds the error ("missing field `maxConcurrentUploads`",
// "invalid length 3, expected struct TransferSettings with 4 elements", ...).
bool read_transfer_settings(api::JsonReader& reader, TransferSettings& out);
// A whole document holding one settings value.
[[nodiscard]] api::JsonResult<TransferSettings> read_transfer_settings(std::string_view text);

// Compact JSON, the four keys in declared order, absent limits as null.
std::string to_json_text(const TransferSettings& settings);
// The same as a value tree (whose object keeps its keys sorted).
nlohmann::json to_json_value(const TransferSettings& settings);

}  // namespace tessellane::engine
