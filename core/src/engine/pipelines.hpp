// What the engine calls of the upload and download pipelines, which are
// built on the engine and so cannot be included by it.
//
// Each pipeline implements its interface and installs itself on the engine
// once at start-up, before any transfer is queued:
//
//   engine.set_upload_pipeline(std::make_shared<upload::Pipeline>());
//   engine.set_download_pipeline(std::make_shared<download::Pipeline>());
//
// Until a pipeline is installed, the engine operations that need it (retry of
// that direction, clearing and retention of finished downloads, the removal
// of a cancelled download's partial file) fail with a state error naming the
// missing pipeline instead of doing part of the work.
//
// The download half also keeps two pieces of state on the engine: the
// renewal cache of signed addresses per download batch and the lock that
// serialises batch planning. The engine creates them empty and never reads
// them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/types.hpp"
#include "error.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/semaphore.hpp"
#include "state/records.hpp"
#include "state/store.hpp"

namespace tessellane::engine {

class TransferEngine;

// One of the engine's 10,000 queue slots. Frees the slot when destroyed.
using QueueSlot = runtime::Permit;

inline constexpr std::string_view kUploadPipelineMissing = "upload pipeline is not installed";
inline constexpr std::string_view kDownloadPipelineMissing = "download pipeline is not installed";

class UploadPipeline {
 public:
  virtual ~UploadPipeline() = default;

  // Starts the upload task of a saved upload record on `ex` (not awaited,
  // its handle not kept) and returns at once; the task keeps `slot` until it
  // ends. `folder_path` is the remote folder of the upload.
  virtual void spawn_upload_worker(const boost::asio::any_io_executor& ex, const TransferEngine& engine,
                                   state::TransferRecord record, std::optional<std::string> folder_path,
                                   QueueSlot slot) const = 0;
};

class DownloadPipeline {
 public:
  virtual ~DownloadPipeline() = default;

  // The manifest entry of a stored download: the one with the record's media
  // id, or for a record without one the single entry matching its file name
  // and size; a State error otherwise.
  [[nodiscard]] virtual Result<api::DownloadManifestFile> select_download_manifest_target(
      const std::vector<api::DownloadManifestFile>& files, const std::optional<std::string>& media_id,
      std::string_view file_name, std::uint64_t size) const = 0;

  // One attempt of one file download (single stream or ranges), renewing the
  // signed address after 401/403; on success the file is verified, committed
  // under its final name and the record stored completed.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> run_download_with_url_renewal(
      TransferEngine engine, api::DownloadManifestFile entry, std::string download_id, std::string media_id,
      std::filesystem::path local_path, std::string transfer_id, std::uint64_t total_bytes) const = 0;

  // The final failure of a download task: removes or keeps the partial
  // file as the failure requires, then TransferEngine::finalize_error.
  virtual void finalize_download_error(const TransferEngine& engine, std::string_view transfer_id,
                                       const std::filesystem::path& local_path, const CoreError& error) const = 0;

  // Deletes the transfer's partial file and its range-resume manifest and
  // records what happened as an error row; never fails.
  virtual void cleanup_download_part_path(const state::StateStoreHandle& store, std::string_view transfer_id,
                                          const std::filesystem::path& local_path, std::string_view reason) const = 0;
};

// ---- download-side state kept on the engine ----------------------------------

// The renewed manifest of one download batch.
struct CachedDownloadRenewal {
  std::unordered_map<std::string, api::DownloadManifestFile> files_by_media_id;
  runtime::TimePoint fetched_at{};
  runtime::Duration reuse_window{};
};

// One batch's cache slot: hold `lock` while reading or writing `value`.
struct DownloadRenewalSlot {
  runtime::AsyncMutex lock;
  std::optional<CachedDownloadRenewal> value;
};

// Download id -> its slot. A handle: copies share one map. Thread-safe.
class DownloadRenewalCache {
 public:
  DownloadRenewalCache();
  // The slot of `download_id`, created empty on first use.
  std::shared_ptr<DownloadRenewalSlot> slot(std::string_view download_id) const;
  void remove(std::string_view download_id) const;
  // Drops the slots nobody uses whose renewed manifest is past its reuse
  // window at `now` (or that never got one): they could serve no request.
  // Slots in use (held, or locked) stay. Returns how many went.
  std::size_t prune_expired(runtime::TimePoint now) const;
  std::size_t size() const;

 private:
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<DownloadRenewalSlot>> slots;
  };
  std::shared_ptr<State> st_;
};

}  // namespace tessellane::engine
