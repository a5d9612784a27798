// The DownloadHost of a real transfer: the engine's controls, states,
// events, progress, cancellable requests and pacing for one transfer id.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "download/host.hpp"
#include "engine/engine.hpp"

namespace tessellane::download {

// Binds one transfer id of a TransferEngine to the DownloadHost interface that the file downloads
// are written against. The id, both executors and the timings are taken at construction and
// answered inline from the object; the other calls are overridden out of line, among them each one
// for which DownloadHost already has a default body. transfer_id() and timings() return references
// into the host, so it has to outlive their use.
class EngineDownloadHost final : public DownloadHost {
 public:
  // Leaving out `timings` gives the defaults of DownloadTimings, such as a tick of 100 ms and a
  // header timeout of 90 s.
  EngineDownloadHost(engine::TransferEngine engine, std::string transfer_id, boost::asio::any_io_executor ex,
                     boost::asio::thread_pool::executor_type blocking, DownloadTimings timings = {});

  const std::string& transfer_id() const override { return id_; }
  Result<StreamControl> read_control() override;
  Result<void> ensure_not_cancelled() override;
  Result<void> set_state(state::PersistedTransferState s, std::optional<std::string> error) override;
  void record_event(state::TransferEventType type, std::int64_t bytes,
                    std::optional<std::int64_t> duration_ms) override;
  void emit_progress(state::ProgressEvent event) override;
  // Default arguments follow the static type: through a DownloadHost pointer `event_only` may be
  // left out, through this class it must be passed. The same holds for `started_at` of
  // finish_completed.
  Result<void> begin_stream(const std::string& started_at, bool event_only) override;
  Result<void> save_progress(std::uint64_t bytes, std::uint64_t unsaved) override;
  Result<bool> finish_completed(std::uint64_t total, std::uint64_t unsaved, std::int64_t streamed,
                                std::optional<std::int64_t> duration_ms,
                                std::optional<std::string> started_at) override;
  boost::asio::awaitable<Result<StreamControl>> wait_for_stream_control() override;
  boost::asio::awaitable<Result<http::BodyStream>> send(http::Request request) override;
  boost::asio::awaitable<Result<http::BodyStream>> send_watched(http::Request request,
                                                                std::function<void()> while_waiting) override;
  std::optional<std::uint64_t> download_bandwidth_limit() override;
  boost::asio::awaitable<void> throttle_shared(std::uint64_t limit, std::uint64_t bytes,
                                               runtime::Duration credit) override;
  boost::asio::awaitable<void> throttle_capped(std::uint64_t limit, std::uint64_t bytes,
                                               runtime::Duration elapsed) override;
  std::shared_ptr<void> hold_helper() override;
  const state::StateStoreHandle& store() override;
  boost::asio::any_io_executor executor() override { return ex_; }
  boost::asio::thread_pool::executor_type blocking_executor() override { return blocking_; }
  const runtime::Clock& clock() override;
  const DownloadTimings& timings() override { return timings_; }
  std::uint64_t connections_per_file() override;
  std::uint64_t range_chunk_bytes() override;

 private:
  engine::TransferEngine engine_;
  std::string id_;
  boost::asio::any_io_executor ex_;
  // An executor of a thread_pool is only a handle and does not keep the pool alive, so the pool
  // must outlive this host.
  boost::asio::thread_pool::executor_type blocking_;
  DownloadTimings timings_;
};

}  // namespace tessellane::download
