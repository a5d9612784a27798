// The download pipeline: queueing a batch of room files, one task per file
// with signed-address renewal, and the final handling of a failed download.
//
//   auto pipeline = std::make_shared<download::Pipeline>(
//       download::PipelineOptions(runtime.blocking_executor()));
//   engine.set_download_pipeline(pipeline);
//   auto queued = co_await download::queue_download(engine, {.room_id = room, .media_ids = ids,
//                                                            .destination_dir = folder});
//
// A batch is planned under the engine's planning lock: every target is a
// safe path below the destination that nothing occupies and no active
// download owns (an entry that fails this is left out on its own), the disk
// must hold the batch plus what is still outstanding there, and only then
// are the job, the records, the controls and the tasks created. A batch
// that fails takes back the folders it made while they are still empty.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/types.hpp"
#include "download/files.hpp"
#include "download/host.hpp"
#include "engine/engine.hpp"
#include "engine/pipelines.hpp"
#include "error.hpp"

namespace tessellane::download {

struct PipelineOptions {
  explicit PipelineOptions(boost::asio::thread_pool::executor_type pool) : blocking(pool) {}
  // The run time's blocking pool: folder creation, planning checks, file
  // opening, syncs, hashing and manifest files.
  boost::asio::thread_pool::executor_type blocking;
  DownloadTimings timings;
  // Space available on a destination's file system (statvfs by default).
  FreeSpaceProbe free_space = statvfs_free_space;
  // Sleep before the n-th renewal of one attempt: min(n, 10) × this.
  std::chrono::milliseconds renewal_step{250};
  std::chrono::seconds renewal_timeout{60};
};

class Pipeline final : public engine::DownloadPipeline {
 public:
  explicit Pipeline(PipelineOptions options) : options_(std::move(options)) {}
  const PipelineOptions& options() const { return options_; }

  Result<api::DownloadManifestFile> select_download_manifest_target(const std::vector<api::DownloadManifestFile>& files,
                                                                    const std::optional<std::string>& media_id,
                                                                    std::string_view file_name,
                                                                    std::uint64_t size) const override;
  boost::asio::awaitable<Result<void>> run_download_with_url_renewal(
      engine::TransferEngine engine, api::DownloadManifestFile entry, std::string download_id, std::string media_id,
      std::filesystem::path local_path, std::string transfer_id, std::uint64_t total_bytes) const override;
  // What the caller already knows of a file's record, so that nothing is
  // read back first: the folder its destination is opened from, and the
  // bytes the record holds (a file just queued: its batch's folder, 0).
  struct KnownStart {
    std::filesystem::path root;
    std::uint64_t transferred_bytes = 0;
  };
  boost::asio::awaitable<Result<void>> run_download_with_url_renewal(engine::TransferEngine engine,
                                                                     api::DownloadManifestFile entry,
                                                                     std::string download_id, std::string media_id,
                                                                     std::filesystem::path local_path,
                                                                     std::string transfer_id, std::uint64_t total_bytes,
                                                                     std::optional<KnownStart> known) const;
  void finalize_download_error(const engine::TransferEngine& engine, std::string_view transfer_id,
                               const std::filesystem::path& local_path, const CoreError& error) const override;
  void cleanup_download_part_path(const state::StateStoreHandle& store, std::string_view transfer_id,
                                  const std::filesystem::path& local_path, std::string_view reason) const override;

 private:
  PipelineOptions options_;
};

struct DownloadRequest {
  std::string room_id;
  std::vector<std::string> media_ids;
  std::filesystem::path destination_dir;
  std::optional<std::string> label;
};

// One file of a batch that was left out (a name the disk must not be given
// or cannot hold, a path that is not plainly relative, a second file mapped
// to one name, a target that exists or another transfer owns, a link or a
// file on the way) or planned but could not be started; its record (when it
// was saved) is stored failed with `error`. A batch of which no file was started is not
// answered with failures by queue_download: the call fails and keeps no job
// (queue_download_or_refusals answers them instead).
struct DownloadQueueFailure {
  std::string file_name;
  std::optional<std::string> transfer_id;
  std::string error;
};

struct DownloadQueueResult {
  std::string job_id;
  std::vector<std::string> transfer_ids;  // the files started, in manifest order
  std::vector<DownloadQueueFailure> failures;
};

// {"jobId":"...","transferIds":[...]} and, only when a file could not be
// started, "failures":[{"fileName":...,"transferId":...,"error":...}].
std::string to_json_text(const DownloadQueueResult& r);

// Needs the Pipeline installed on the engine.
[[nodiscard]] boost::asio::awaitable<Result<DownloadQueueResult>> queue_download(engine::TransferEngine engine,
                                                                                 DownloadRequest request);
[[nodiscard]] boost::asio::awaitable<Result<DownloadQueueResult>> queue_download_tagged(
    engine::TransferEngine engine, DownloadRequest request, std::optional<std::uint64_t> bandwidth_limit_bps,
    std::optional<std::string> tag);
// Told how many targets already hold a regular file of their entry's size
// before the batch reads them to tell the room's files from others (a
// folder downloaded again may hold tens of GB of them); not called when
// none does. Called once, on the run time, before the batch is answered.
using CheckingPresent = std::function<void(std::size_t files)>;

// As queue_download_tagged, except for a batch of which every file was
// refused or could not be started: that is answered, not failed, with an
// empty job id, no transfer ids and every file in `failures` with its
// reason; as there, it keeps no job and no record. Failures of the batch as
// a whole (the manifest, the destination, the space, the store) still fail.
[[nodiscard]] boost::asio::awaitable<Result<DownloadQueueResult>> queue_download_or_refusals(
    engine::TransferEngine engine, DownloadRequest request, std::optional<std::uint64_t> bandwidth_limit_bps,
    std::optional<std::string> tag, CheckingPresent on_checking_present = {});

// The renewal window: the smallest non-zero signedForSeconds less 120 s,
// within 15..300 s (15 s when every value is 0).
std::chrono::seconds download_renewal_reuse_window(const std::vector<api::DownloadManifestFile>& files);

// A fresh signed entry of `media_id` from the batch's renewal cache, renewing
// through the backend when the cached manifest is older than its window, or
// always with `fresh` (the cached one may hold a digest the server no longer
// has).
[[nodiscard]] boost::asio::awaitable<Result<api::DownloadManifestFile>> renew_download_target(
    engine::TransferEngine engine, const PipelineOptions& options, std::string transfer_id, std::string download_id,
    std::string media_id, std::uint64_t expected_size, bool fresh = false);

// Starts the task of one queued file on `ex` (it owns its queue slot until
// it ends): until the file holds its download slot it waits as a node in
// the limiter's queue, without a coroutine.
void spawn_download_worker(const boost::asio::any_io_executor& ex, const engine::TransferEngine& engine,
                           std::shared_ptr<const Pipeline> pipeline, std::string transfer_id,
                           std::filesystem::path local_path, api::DownloadManifestFile entry, std::string download_id,
                           std::string media_id, std::uint64_t size, engine::QueueSlot slot,
                           std::optional<Pipeline::KnownStart> known = std::nullopt);

}  // namespace tessellane::download
