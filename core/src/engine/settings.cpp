// Settings normalisation and the JSON forms of TransferSettings.
#include "engine/settings.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/record.hpp"
#include "api_client/client.hpp"

namespace tessellane::engine {
namespace {

// Counts read as machine words, named "usize" in the reader's errors.
struct UsizeReader {
  // The size_t maximum is the bound given to the reader, so the narrowing cast after a successful
  // read cannot lose bits; on failure `out` keeps its old value.
  static bool read(api::JsonReader& r, std::size_t& out) {
    std::uint64_t v = 0;
    if (!r.read_unsigned(v, std::numeric_limits<std::size_t>::max(), "usize")) return false;
    out = static_cast<std::size_t>(v);
    return true;
  }
};

}  // namespace
}  // namespace tessellane::engine

namespace tessellane::api {

// This specialisation has to stay above the functions that read and write TransferSettings, since
// it must be declared before its first use.
template <>
struct RecordTraits<engine::TransferSettings> {
  using T = engine::TransferSettings;
  static constexpr std::string_view name = "TransferSettings";
  // The order here is also the order of the array form, so [4,1,null,1000] sets an upload limit of
  // 1000; moving an entry changes what such input means.
  static constexpr auto fields = std::tuple{
      record::Field<T, std::size_t, engine::UsizeReader>{"maxConcurrentDownloads", &T::max_concurrent_downloads,
                                                         record::Presence::Required},
      record::Field<T, std::size_t, engine::UsizeReader>{"maxConcurrentUploads", &T::max_concurrent_uploads,
                                                         record::Presence::Required},
      record::optional("downloadBandwidthLimitBps", &T::download_bandwidth_limit_bps),
      record::optional("uploadBandwidthLimitBps", &T::upload_bandwidth_limit_bps),
  };
};

}  // namespace tessellane::api

namespace tessellane::engine {

std::size_t default_download_concurrency(const TransferTuning& tuning) {
  // Clamped in 64 bits before the cast, so a huge value cannot wrap to a small one first: 0 gives
  // 1, 5 stays 5, 200 gives 64.
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(tuning.max_concurrent_downloads, 1, kMaxConcurrentDownloads));
}

std::size_t connections_per_file(const TransferTuning& tuning) {
  // Zero is handled first because min() would let it through as no connections at all.
  if (tuning.connections_per_file == 0) return 4;
  return static_cast<std::size_t>(std::min<std::uint64_t>(tuning.connections_per_file, kMaxConnectionsPerFile));
}

// The HTTP client's bound of connections to one host never holds the
// transfers to one storage host below their largest settings, the
// control-plane requests beside them.
static_assert((kMaxConcurrentDownloads + kMaxConcurrentUploads) * kMaxConnectionsPerFile + api::kControlRequestsAtOnce <=
              api::kMaxHostConnections);

TransferSettings default_transfer_settings(const TransferTuning& tuning) {
  // Filled by position: the two counts share a type, so swapping them would still compile.
  return TransferSettings{default_download_concurrency(tuning), kMaxConcurrentUploads, std::nullopt, std::nullopt};
}

// `default_downloads` is used as given, without the cap of 64, so callers pass a value already in
// range. With a default of 5, {0, 9, 0, 1000} becomes {5, 3, none, 1000}.
TransferSettings normalize_transfer_settings(TransferSettings s, std::size_t default_downloads) {
  s.max_concurrent_downloads = s.max_concurrent_downloads == 0
                                   ? default_downloads
                                   : std::min(s.max_concurrent_downloads, kMaxConcurrentDownloads);
  s.max_concurrent_uploads =
      s.max_concurrent_uploads == 0 ? kMaxConcurrentUploads : std::min(s.max_concurrent_uploads, kMaxConcurrentUploads);
  // An absent limit compares unequal to 0 and stays absent.
  if (s.download_bandwidth_limit_bps == 0u) s.download_bandwidth_limit_bps.reset();
  if (s.upload_bandwidth_limit_bps == 0u) s.upload_bandwidth_limit_bps.reset();
  return s;
}

bool read_transfer_settings(api::JsonReader& reader, TransferSettings& out) {
  // Counts come out as read, 0 or 500 included, until normalize_transfer_settings() is applied.
  return api::record::ValueReader<TransferSettings>::read(reader, out);
}

api::JsonResult<TransferSettings> read_transfer_settings(std::string_view text) {
  return api::read_record<TransferSettings>(text);
}

std::string to_json_text(const TransferSettings& settings) { return api::to_text(settings); }

// The keys are spelled out here apart from the `fields` table, so a renamed or added setting has
// to be changed in both.
nlohmann::json to_json_value(const TransferSettings& s) {
  nlohmann::json j = nlohmann::json::object();
  j["maxConcurrentDownloads"] = static_cast<std::uint64_t>(s.max_concurrent_downloads);
  j["maxConcurrentUploads"] = static_cast<std::uint64_t>(s.max_concurrent_uploads);
  // Both arms are wrapped as json to give the conditional one type.
  j["downloadBandwidthLimitBps"] =
      s.download_bandwidth_limit_bps ? nlohmann::json(*s.download_bandwidth_limit_bps) : nlohmann::json(nullptr);
  j["uploadBandwidthLimitBps"] =
      s.upload_bandwidth_limit_bps ? nlohmann::json(*s.upload_bandwidth_limit_bps) : nlohmann::json(nullptr);
  return j;
}

}  // namespace tessellane::engine
