#include "download/engine_host.hpp"

#include "api_client/client.hpp"
#include "runtime/select.hpp"

namespace tessellane::download {

namespace asio = boost::asio;

namespace {
StreamControl from(const engine::TransferControl& c) {
  return StreamControl{c.bandwidth_limit_bps, c.pause_requested, c.cancel_requested};
}

// The request as a free coroutine over a copy of the client, so that nothing
// of the caller's frame is read after it returns.
asio::awaitable<Result<http::BodyStream>> send_on(api::ApiClient api, http::Request request) {
  co_return co_await api.send_transfer_request(std::move(request));
}
}  // namespace

EngineDownloadHost::EngineDownloadHost(engine::TransferEngine engine, std::string transfer_id, asio::any_io_executor ex,
                                       asio::thread_pool::executor_type blocking, DownloadTimings timings)
    : engine_(std::move(engine)),
      id_(std::move(transfer_id)),
      ex_(std::move(ex)),
      blocking_(blocking),
      timings_(timings) {}

Result<StreamControl> EngineDownloadHost::read_control() {
  auto c = engine_.read_control(id_);
  if (!c) return fail(std::move(c).error());
  return from(*c);
}

Result<void> EngineDownloadHost::ensure_not_cancelled() { return engine_.ensure_not_cancelled(id_); }

Result<void> EngineDownloadHost::set_state(state::PersistedTransferState s, std::optional<std::string> error) {
  return engine_.set_state(id_, s, std::move(error));
}

void EngineDownloadHost::record_event(state::TransferEventType type, std::int64_t bytes,
                                      std::optional<std::int64_t> duration_ms) {
  // Straight to the store: this host's transfer is a download, so the
  // record need not be read first for its direction (an event of a
  // transfer deleted meanwhile is removed by maintenance).
  (void)engine_.store()->record_transfer_event(id_, state::TransferKind::Download, type, bytes, duration_ms);
}

void EngineDownloadHost::emit_progress(state::ProgressEvent event) { engine_.emit_progress(std::move(event)); }

asio::awaitable<Result<StreamControl>> EngineDownloadHost::wait_for_stream_control() {
  auto c = co_await engine_.wait_for_transfer_stream_control(id_);
  if (!c) co_return fail(std::move(c).error());
  co_return from(*c);
}

asio::awaitable<Result<http::BodyStream>> EngineDownloadHost::send(http::Request request) {
  auto engine = engine_;
  // Named values, not temporaries: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto op = engine.run_cancellable_transfer_request<http::BodyStream>(id_, send_on(engine.api(), std::move(request)));
  CoreError timed_out = CoreError::network("download response headers timed out");
  runtime::Clock clock = engine.clock();
  co_return co_await runtime::with_timeout(clock, timings_.header_timeout, std::move(op), std::move(timed_out));
}

std::optional<std::uint64_t> EngineDownloadHost::download_bandwidth_limit() {
  return engine_.download_bandwidth_limit();
}

asio::awaitable<void> EngineDownloadHost::throttle_shared(std::uint64_t limit, std::uint64_t bytes,
                                                          runtime::Duration credit) {
  // Watches the transfer while it sleeps: a pause parks it within its tick.
  (void)co_await engine_.throttle_shared_chunk(state::TransferKind::Download, id_, limit, bytes, credit);
}

asio::awaitable<void> EngineDownloadHost::throttle_capped(std::uint64_t limit, std::uint64_t bytes,
                                                          runtime::Duration elapsed) {
  // Watched like the shared clock: a pause parks it within its tick; a
  // cancel ends the sleep and the stream's next check reports it.
  (void)co_await engine_.throttle_capped_chunk(id_, limit, bytes, elapsed);
}

asio::awaitable<void> DownloadHost::throttle_capped(std::uint64_t limit, std::uint64_t bytes,
                                                    runtime::Duration elapsed) {
  co_await engine::apply_bandwidth_throttle(clock(), limit, bytes, elapsed);
}

const state::StateStoreHandle& EngineDownloadHost::store() { return engine_.store(); }
const runtime::Clock& EngineDownloadHost::clock() { return engine_.clock(); }
std::uint64_t EngineDownloadHost::connections_per_file() { return engine_.tuning().connections_per_file; }
std::uint64_t EngineDownloadHost::range_chunk_bytes() { return engine_.tuning().range_chunk_bytes; }

}  // namespace tessellane::download
