// The upload pipeline: queueing a local file and the task that moves it to
// object storage through a backend upload session.
//
//   auto pipeline = upload::Pipeline::create(rt.blocking_executor());
//   engine.set_upload_pipeline(pipeline);                    // once, at start-up
//   auto queued = co_await upload::queue_upload(engine, {"room-aurora", "/home/me/clip.mov", "Footage"});
//   // queued->transfer_id now runs: progress arrives on engine.subscribe_progress()
//
// The road of one upload: the task waits for an upload slot, checks that the
// file is still the one queued (size, modification time), creates the
// backend session (or resumes the one its record names), checks the plan,
// sends the bytes as one presigned PUT or as parts uploaded by up to 24
// part workers (addresses signed in batches, a CRC-32 per part, the
// combined CRC-32 at completion) and follows the backend's finalisation
// until the session is complete. Two attempt loops wrap the work: one
// around creating the session, one around each try at moving the bytes;
// every try after the first reads the session's status and sends only the
// parts the backend does not hold yet.
//
// Source files are opened without following symbolic links and the opened
// file is compared (device, inode, size, modification time) with the file
// that passed the source check, so a file swapped in between is never
// uploaded.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/types.hpp"
#include "engine/engine.hpp"
#include "error.hpp"
#include "retry.hpp"
#include "state/records.hpp"
#include "upload/body_stream.hpp"
#include "upload/parts.hpp"
#include "upload/plan.hpp"

namespace tessellane::upload {

inline constexpr std::string_view kUploadLogTarget = "tessellane_link_core::upload";

// One local file to upload.
struct UploadRequest {
  std::string room_id;
  std::filesystem::path file_path;
  std::optional<std::string> folder_path;  // remote folder; none: the room's top level
};

struct QueuedUpload {
  std::string job_id;
  std::string transfer_id;
};

// The fixed intervals of the pipeline; tests shrink them.
struct UploadTimings {
  runtime::Duration finalize_poll = std::chrono::seconds(2);
  runtime::Duration finalize_deadline = std::chrono::hours(48);
  runtime::Duration progress_interval = std::chrono::milliseconds(120);
  runtime::Duration pause_poll = std::chrono::milliseconds(250);
  retry::BackoffPolicy part_retry{250, 2000, 3};
};

class Pipeline : public engine::UploadPipeline, public std::enable_shared_from_this<Pipeline> {
 public:
  // `blocking` reads the source files.
  static std::shared_ptr<Pipeline> create(boost::asio::thread_pool::executor_type blocking, UploadTimings timings = {});

  void spawn_upload_worker(const boost::asio::any_io_executor& ex, const engine::TransferEngine& engine,
                           state::TransferRecord record, std::optional<std::string> folder_path,
                           engine::QueueSlot slot) const override;

  boost::asio::thread_pool::executor_type blocking() const { return blocking_; }
  const UploadTimings& timings() const { return timings_; }

 private:
  Pipeline(boost::asio::thread_pool::executor_type blocking, UploadTimings timings)
      : blocking_(blocking), timings_(timings) {}

  boost::asio::thread_pool::executor_type blocking_;
  UploadTimings timings_;
};

// ---- queueing ----------------------------------------------------------------
// Each checks the file (a final name, valid UTF-8 path, a regular file and
// not a symbolic link, not empty), stores a queued upload record with the
// file's size and modification time, registers its control and starts its
// task. The pipeline must be installed on the engine.

[[nodiscard]] boost::asio::awaitable<Result<QueuedUpload>> queue_upload(engine::TransferEngine engine,
                                                                        UploadRequest request);
[[nodiscard]] boost::asio::awaitable<Result<QueuedUpload>> queue_upload_tagged(
    engine::TransferEngine engine, UploadRequest request, std::optional<std::uint64_t> bandwidth_limit_bps,
    std::optional<std::string> tag);
// Into an existing job; the transfer id.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> queue_upload_into_job(engine::TransferEngine engine,
                                                                                std::string job_id,
                                                                                UploadRequest request);
[[nodiscard]] boost::asio::awaitable<Result<QueuedUpload>> queue_upload_with_job(
    engine::TransferEngine engine, UploadRequest request, std::optional<std::string> job_id,
    std::optional<std::uint64_t> bandwidth_limit_bps, std::optional<std::string> tag);

// A batch of files into one existing job, with the outcome per file that
// queue_upload_into_job would give one file after the other: in order, each
// file takes a queue slot (a full queue refuses it) and is checked (a refused
// file hands its slot on to the next). The records of all accepted files are
// then saved in one store transaction, all or none: a failed save refuses
// every accepted file with the store's error and keeps no slot. One result
// per request, in request order: the transfer id or why it was not queued.
[[nodiscard]] boost::asio::awaitable<std::vector<Result<std::string>>> queue_uploads_into_job(
    engine::TransferEngine engine, std::string job_id, std::vector<UploadRequest> requests);

// What queueing checks of a local file before anything is stored: a final
// name in valid UTF-8, a UTF-8 path, and the path itself (not a link's
// target) a regular, non-empty file. The name and the file's metadata.
struct CheckedSource {
  std::string name;
  struct stat st {};
};
[[nodiscard]] Result<CheckedSource> check_upload_source(const std::filesystem::path& file_path);

// ---- pieces of the task, for tests and for the engine's neighbours ----------

// The file behind `path` still has the size and modification time stored
// with the transfer (a record without a modification time gets the current
// one); its fingerprint.
[[nodiscard]] boost::asio::awaitable<Result<transfer::SourceFingerprint>> ensure_upload_source_unchanged(
    engine::TransferEngine engine, std::string transfer_id, std::filesystem::path path, std::uint64_t expected_size);

// Polls the session's status until the backend reports it complete (success),
// failed or cancelled, for at most the session deadline.
[[nodiscard]] boost::asio::awaitable<Result<void>> wait_for_upload_finalization(
    engine::TransferEngine engine, UploadTimings timings, std::string transfer_id, std::string upload_id,
    std::string status, std::optional<std::string> error_text, std::uint64_t file_size, std::uint32_t chunks);

// Stores the transfer completed with `bytes`, records and publishes it;
// "transfer cancelled" when it was cancelled meanwhile.
[[nodiscard]] Result<void> mark_upload_completed_from_remote(const engine::TransferEngine& engine,
                                                             std::string_view transfer_id, std::uint64_t bytes,
                                                             std::uint32_t chunks);

// Releases a session the client refused; a failure is only logged.
boost::asio::awaitable<void> cancel_rejected_upload_session(engine::TransferEngine engine, std::string upload_id,
                                                            CoreError reason);

// CRC-32 of `length` bytes at `offset` of the fingerprinted file.
[[nodiscard]] boost::asio::awaitable<Result<std::uint32_t>> crc32_file_range(
    engine::TransferEngine engine, boost::asio::thread_pool::executor_type blocking, std::string transfer_id,
    std::filesystem::path path, transfer::SourceFingerprint fingerprint, std::uint64_t offset, std::uint64_t length);

// The whole direct upload of one file through an existing session.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_direct_upload_file(
    engine::TransferEngine engine, std::shared_ptr<const Pipeline> pipeline, std::string transfer_id,
    std::filesystem::path path, std::uint64_t total_bytes, std::string upload_id, api::DirectUploadInfo plan,
    std::optional<api::UploadStatusResponse> status, transfer::SourceFingerprint fingerprint);

}  // namespace tessellane::upload
