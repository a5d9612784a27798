/*
 * Implements the commands' engine interface by forwarding to a transfer engine that the port holds
 * by value. Queue, job, retry and settings calls go straight to the engine, while uploads and
 * downloads go through the pipeline functions, which are handed the same engine. Requests are
 * converted to the engine's types on the way in and results to the port's types on the way out,
 * with errors passed on as they came. The class is local to this source, so callers obtain it
 * through make_engine_port and see just the interface.
 */
#include "commands/engine_adapter.hpp"

#include "download/pipeline.hpp"
#include "upload/pipeline.hpp"

namespace tessellane::commands {

namespace {

TransferSettingsValue from_engine(const engine::TransferSettings& s) {
  // The fields are filled by position, so this order must match the declaration of
  // TransferSettingsValue. Swapping the two limits, or the two counts, would still compile and
  // silently exchange download and upload.
  return TransferSettingsValue{s.max_concurrent_downloads, s.max_concurrent_uploads, s.download_bandwidth_limit_bps,
                               s.upload_bandwidth_limit_bps};
}

class EnginePort final : public TransferEnginePort {
 public:
  explicit EnginePort(engine::TransferEngine engine) : engine_(std::move(engine)) {}

  Result<QueueStatus> queue_status() const override {
    auto s = engine_.queue_status();
    if (!s) return fail(std::move(s).error());
    return QueueStatus{std::move(s->jobs), std::move(s->transfers)};
  }
  // Replaces the port's default, which first loads the whole queue through queue_status(). Here
  // the engine calls the two callbacks itself.
  Result<void> stream_queue(const QueueStream& out) const override {
    return engine_.stream_queue_status(out.jobs, out.transfer);
  }
  Result<void> pause(const std::string& id) const override { return engine_.pause(id); }
  Result<void> resume(const std::string& id) const override { return engine_.resume(id); }
  // The id is taken by value so that it lives in the coroutine frame; a reference could dangle
  // once the caller's string is gone while this is suspended.
  boost::asio::awaitable<Result<void>> cancel(std::string id) const override {
    co_return co_await engine_.cancel(std::move(id));
  }
  // The job-wide calls override the port's loops, which stop at the first error and leave the
  // transfers before it already changed.
  Result<std::uint64_t> pause_job(const std::string& job_id) const override { return engine_.pause_job(job_id); }
  Result<std::uint64_t> resume_job(const std::string& job_id) const override { return engine_.resume_job(job_id); }
  boost::asio::awaitable<Result<std::uint64_t>> cancel_job(std::string job_id) const override {
    co_return co_await engine_.cancel_job(std::move(job_id));
  }
  boost::asio::awaitable<Result<std::uint64_t>> cancel_all() const override { co_return co_await engine_.cancel_all(); }
  boost::asio::awaitable<Result<bool>> retry_transfer(state::TransferRecord record) const override {
    co_return co_await engine_.retry_transfer(std::move(record));
  }
  boost::asio::awaitable<Result<std::uint64_t>> retry_transfers(
      std::vector<state::TransferRecord> records) const override {
    co_return co_await engine_.retry_records_at_once(std::move(records));
  }
  Result<std::uint64_t> clear_completed() const override { return engine_.clear_completed(); }

  TransferSettingsValue transfer_settings() const override { return from_engine(engine_.transfer_settings()); }
  // The answer is built from what the engine returns, not from the argument, so the caller sees
  // the settings as the engine reports them.
  TransferSettingsValue set_transfer_settings(TransferSettingsValue s) const override {
    engine::TransferSettings in;
    // The port counts in 64 bits and the engine in std::size_t, so a platform with a narrower
    // size_t would cut off large values here.
    in.max_concurrent_downloads = static_cast<std::size_t>(s.max_concurrent_downloads);
    in.max_concurrent_uploads = static_cast<std::size_t>(s.max_concurrent_uploads);
    in.download_bandwidth_limit_bps = s.download_bandwidth_limit_bps;
    in.upload_bandwidth_limit_bps = s.upload_bandwidth_limit_bps;
    return from_engine(engine_.set_transfer_settings(in));
  }
  std::optional<std::uint64_t> global_bandwidth_limit() const override { return engine_.global_bandwidth_limit(); }
  void set_global_bandwidth_limit(std::optional<std::uint64_t> limit) const override {
    (void)engine_.set_global_bandwidth_limit(limit);
  }

  boost::asio::awaitable<Result<QueuedUploadIds>> queue_upload(UploadRequestValue request) const override {
    // Positional again: room id, local path, then the optional folder path. The path travels
    // through the port as text and becomes a filesystem path only here.
    upload::UploadRequest req{std::move(request.room_id), std::filesystem::path(std::move(request.path)),
                              std::move(request.folder_path)};
    auto queued = co_await upload::queue_upload(engine_, std::move(req));
    if (!queued) co_return fail(std::move(queued).error());
    co_return QueuedUploadIds{std::move(queued->job_id), std::move(queued->transfer_id)};
  }
  boost::asio::awaitable<Result<std::string>> queue_upload_into_job(UploadRequestValue request,
                                                                    std::string job_id) const override {
    upload::UploadRequest req{std::move(request.room_id), std::filesystem::path(std::move(request.path)),
                              std::move(request.folder_path)};
    co_return co_await upload::queue_upload_into_job(engine_, std::move(job_id), std::move(req));
  }
  boost::asio::awaitable<std::vector<Result<std::string>>> queue_uploads_into_job(
      std::vector<UploadRequestValue> requests, std::string job_id) const override {
    std::vector<upload::UploadRequest> reqs;
    reqs.reserve(requests.size());
    // Requests are converted in their given order because the caller matches results to requests
    // by position: result 0 belongs to request 0. The strings are moved out, so the incoming
    // vector holds nothing useful afterwards.
    for (auto& r : requests) {
      reqs.push_back(upload::UploadRequest{std::move(r.room_id), std::filesystem::path(std::move(r.path)),
                                           std::move(r.folder_path)});
    }
    co_return co_await upload::queue_uploads_into_job(engine_, std::move(job_id), std::move(reqs));
  }
  Result<state::TransferJobRecord> create_transfer_job(state::TransferKind kind, std::string room_id, std::string label,
                                                       std::optional<std::string> destination,
                                                       std::optional<std::string> folder_path) const override {
    return engine_.create_transfer_job(kind, std::move(room_id), std::move(label), std::move(destination),
                                       std::move(folder_path));
  }
  // Fails only when the pipeline call itself fails. Files that could not be started are reported
  // inside a successful result, so callers must look at failures as well as at the error.
  boost::asio::awaitable<Result<DownloadQueued>> queue_download(DownloadRequestValue request) const override {
    download::DownloadRequest req;
    req.room_id = std::move(request.room_id);
    req.media_ids = std::move(request.media_ids);
    req.destination_dir = std::filesystem::path(std::move(request.destination_dir));
    req.label = std::move(request.label);
    // The callback is handed on with the request because it has to fire before the batch is
    // queued, while this coroutine is still waiting here.
    auto queued = co_await download::queue_download_or_refusals(engine_, std::move(req), std::nullopt, std::nullopt,
                                                                std::move(request.on_checking_present));
    if (!queued) co_return fail(std::move(queued).error());
    DownloadQueued out;
    // The pipeline marks a missing job with an empty id, which the port expresses as no value. A
    // batch of two files that both fail thus gives no job_id, no transfer ids and two failures.
    if (!queued->job_id.empty()) out.job_id = std::move(queued->job_id);
    out.transfer_ids = std::move(queued->transfer_ids);
    for (auto& f : queued->failures) {
      out.failures.push_back(
          DownloadQueueFailureValue{std::move(f.file_name), std::move(f.transfer_id), std::move(f.error)});
    }
    co_return out;
  }

 private:
  engine::TransferEngine engine_;
};

}  // namespace

std::shared_ptr<TransferEnginePort> make_engine_port(engine::TransferEngine engine) {
  return std::make_shared<EnginePort>(std::move(engine));
}

}  // namespace tessellane::commands
