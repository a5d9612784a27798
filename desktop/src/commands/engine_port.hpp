// What the commands ask of the transfer engine.
//
// The commands reach the engine only through this interface, so the
// command layer builds and is tested on its own; the program plugs the real
// engine in with the adapter in engine_adapter.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "state/records.hpp"

namespace tessellane::commands {

struct TransferSettingsValue {
  std::uint64_t max_concurrent_downloads = 5;
  std::uint64_t max_concurrent_uploads = 3;
  std::optional<std::uint64_t> download_bandwidth_limit_bps;
  std::optional<std::uint64_t> upload_bandwidth_limit_bps;
};

struct QueueStatus {
  std::vector<state::TransferJobRecord> jobs;
  std::vector<state::TransferRecord> transfers;  // most recently updated first
};

struct QueueStream {
  std::function<void(const std::vector<state::TransferJobRecord>& jobs, std::uint64_t expected_transfers)> jobs;
  std::function<void(const state::TransferRecord&)> transfer;
};

struct UploadRequestValue {
  std::string room_id;
  std::string path;
  std::optional<std::string> folder_path;
};

struct QueuedUploadIds {
  std::string job_id;
  std::string transfer_id;
};

struct DownloadRequestValue {
  std::string room_id;
  std::vector<std::string> media_ids;
  std::string destination_dir;
  std::optional<std::string> label;
  // Told how many files already in the folder the batch reads before it is
  // queued, when there are any (download::DownloadRequest).
  std::function<void(std::size_t files)> on_checking_present;
};

// One planned file that could not be started.
struct DownloadQueueFailureValue {
  std::string file_name;
  std::optional<std::string> transfer_id;
  std::string error;
};

// A batch none of whose files started has no job and no transfer ids, and
// names every file in `failures`.
struct DownloadQueued {
  std::optional<std::string> job_id;
  std::vector<std::string> transfer_ids;
  std::vector<DownloadQueueFailureValue> failures;
};

class TransferEnginePort {
 public:
  virtual ~TransferEnginePort() = default;

  [[nodiscard]] virtual Result<QueueStatus> queue_status() const = 0;
  // The same lists for writing a large queue out without holding it all:
  // `out.jobs` once with the jobs and the number of transfers expected (a
  // hint), then `out.transfer` for each transfer as it is read, most
  // recently updated first. This default reads queue_status().
  [[nodiscard]] virtual Result<void> stream_queue(const QueueStream& out) const {
    auto status = queue_status();
    if (!status) return fail(std::move(status).error());
    out.jobs(status->jobs, status->transfers.size());
    for (const auto& t : status->transfers) out.transfer(t);
    return {};
  }
  [[nodiscard]] virtual Result<void> pause(const std::string& transfer_id) const = 0;
  [[nodiscard]] virtual Result<void> resume(const std::string& transfer_id) const = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> cancel(std::string transfer_id) const = 0;
  // The same action for every unfinished transfer (queued, running or
  // paused) of job `job_id`: the number of transfers reached; NotFound when
  // the queue has neither the job nor a transfer of it. These defaults take
  // the transfers one at a time through the operations above; the engine's
  // own port acts on them all at once (one store transaction).
  [[nodiscard]] virtual Result<std::uint64_t> pause_job(const std::string& job_id) const {
    auto ids = unfinished_of_job(job_id);
    if (!ids) return fail(std::move(ids).error());
    for (const auto& id : *ids) {
      if (auto r = pause(id); !r) return fail(std::move(r).error());
    }
    return static_cast<std::uint64_t>(ids->size());
  }
  [[nodiscard]] virtual Result<std::uint64_t> resume_job(const std::string& job_id) const {
    auto ids = unfinished_of_job(job_id);
    if (!ids) return fail(std::move(ids).error());
    for (const auto& id : *ids) {
      if (auto r = resume(id); !r) return fail(std::move(r).error());
    }
    return static_cast<std::uint64_t>(ids->size());
  }
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::uint64_t>> cancel_job(std::string job_id) const {
    auto ids = unfinished_of_job(job_id);
    if (!ids) co_return fail(std::move(ids).error());
    for (auto& id : *ids) {
      if (auto r = co_await cancel(id); !r) co_return fail(std::move(r).error());
    }
    co_return static_cast<std::uint64_t>(ids->size());
  }
  // Cancel of every unfinished transfer of the queue: how many were stored
  // cancelled. This default cancels them one at a time; the engine's own
  // port stores them all in one transaction.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::uint64_t>> cancel_all() const {
    auto status = queue_status();
    if (!status) co_return fail(std::move(status).error());
    std::uint64_t count = 0;
    for (const auto& t : status->transfers) {
      if (state::is_terminal(t.state)) continue;
      if (auto r = co_await cancel(t.id); !r) co_return fail(std::move(r).error());
      ++count;
    }
    co_return count;
  }
  // True when requeued, false when the store's claim changed nothing.
  [[nodiscard]] virtual boost::asio::awaitable<Result<bool>> retry_transfer(state::TransferRecord record) const = 0;
  // Requeues many at once: the count requeued, else the first error, else
  // 0. This default takes them one at a time through retry_transfer; the
  // engine's own port claims them all in one store transaction.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::uint64_t>> retry_transfers(
      std::vector<state::TransferRecord> records) const {
    std::uint64_t count = 0;
    std::optional<CoreError> first;
    for (auto& r : records) {
      auto retried = co_await retry_transfer(std::move(r));
      if (!retried) {
        if (!first) first = retried.error();
        continue;
      }
      if (*retried) ++count;
    }
    if (count == 0 && first) co_return fail(std::move(*first));
    co_return count;
  }
  [[nodiscard]] virtual Result<std::uint64_t> clear_completed() const = 0;

  virtual TransferSettingsValue transfer_settings() const = 0;
  virtual TransferSettingsValue set_transfer_settings(TransferSettingsValue settings) const = 0;
  virtual std::optional<std::uint64_t> global_bandwidth_limit() const = 0;
  virtual void set_global_bandwidth_limit(std::optional<std::uint64_t> limit) const = 0;

  [[nodiscard]] virtual boost::asio::awaitable<Result<QueuedUploadIds>> queue_upload(
      UploadRequestValue request) const = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::string>> queue_upload_into_job(UploadRequestValue request,
                                                                                          std::string job_id) const = 0;
  // Many files into one job: one result per request, in order, as
  // queue_upload_into_job gives them one after the other. The engine saves
  // the batch in one store transaction; this fallback queues file by file.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<Result<std::string>>> queue_uploads_into_job(
      std::vector<UploadRequestValue> requests, std::string job_id) const {
    std::vector<Result<std::string>> out;
    out.reserve(requests.size());
    for (auto& r : requests) out.push_back(co_await queue_upload_into_job(std::move(r), job_id));
    co_return out;
  }
  [[nodiscard]] virtual Result<state::TransferJobRecord> create_transfer_job(
      state::TransferKind kind, std::string room_id, std::string label, std::optional<std::string> destination,
      std::optional<std::string> folder_path) const = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<DownloadQueued>> queue_download(
      DownloadRequestValue request) const = 0;

 private:
  Result<std::vector<std::string>> unfinished_of_job(const std::string& job_id) const {
    auto status = queue_status();
    if (!status) return fail(std::move(status).error());
    std::vector<std::string> ids;
    bool known = false;
    for (const auto& j : status->jobs) known = known || j.id == job_id;
    for (const auto& t : status->transfers) {
      if (t.job_id != job_id) continue;
      known = true;
      if (!state::is_terminal(t.state)) ids.push_back(t.id);
    }
    if (!known) return fail(CoreError::not_found());
    return ids;
  }
};

// The retry rule: failed, or paused with the error "circuit open" in any
// ASCII case.
bool is_retryable_transfer_record(const state::TransferRecord& record);

}  // namespace tessellane::commands
