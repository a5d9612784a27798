// What a file download needs of the transfer engine, as one narrow seam.
//
// The single-stream and parallel range downloads run inside a transfer's
// task and talk to the engine only through this interface, bound to one
// transfer: its live control, its stored state and events, progress, the
// cancellable storage request, pacing, and the run time. The engine's
// adapter (download/engine_host.hpp) implements it over TransferEngine;
// tests may implement it over a real store without the rest of the engine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "http/client.hpp"
#include "runtime/clock.hpp"
#include "state/progress.hpp"
#include "state/records.hpp"
#include "state/store.hpp"

namespace tessellane::download {

// The parts of a transfer's control a download reads.
struct StreamControl {
  std::optional<std::uint64_t> bandwidth_limit_bps;
  bool pause_requested = false;
  bool cancel_requested = false;
};

// Timings of a download, with the product's values as defaults.
struct DownloadTimings {
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds held_chunk_poll{250};
  std::chrono::seconds header_timeout{90};
  // Replaces the idle limit worked out from the bandwidth limit (tests).
  std::optional<std::chrono::milliseconds> idle_timeout_override;
  std::chrono::milliseconds persist_period{1000};
  std::chrono::milliseconds emit_period{120};
};

class DownloadHost {
 public:
  virtual ~DownloadHost() = default;

  virtual const std::string& transfer_id() const = 0;

  // The transfer's control; State "transfer controls lock poisoned" when it
  // cannot be read.
  [[nodiscard]] virtual Result<StreamControl> read_control() = 0;
  // State "transfer cancelled" (after storing cancelled) on a cancel request.
  [[nodiscard]] virtual Result<void> ensure_not_cancelled() = 0;
  // Stores the state unless the transfer is completed or cancelled.
  [[nodiscard]] virtual Result<void> set_state(state::PersistedTransferState s, std::optional<std::string> error) = 0;
  virtual void record_event(state::TransferEventType type, std::int64_t bytes,
                            std::optional<std::int64_t> duration_ms) = 0;
  virtual void emit_progress(state::ProgressEvent event) = 0;
  // The stream began at `started_at` (RFC 3339): running (error text
  // cleared) unless `event_only`, and a started event stamped then. The
  // engine's host stores both in one write; this default calls set_state
  // and record_event (stamped now).
  [[nodiscard]] virtual Result<void> begin_stream(const std::string& started_at, bool event_only = false);
  // The bytes in the partial so far as the record's byte count, after a
  // chunk_completed event of `unsaved` bytes when that is not zero. A
  // missing record is skipped. One store write in the engine's host.
  [[nodiscard]] virtual Result<void> save_progress(std::uint64_t bytes, std::uint64_t unsaved);
  // Once the verified file is committed under its name: the started event
  // of a stream that did not store its beginning yet (`started_at` given),
  // a chunk_completed event of `unsaved` bytes when not zero, the byte count
  // `total`, the state completed and, when that was stored, the completed
  // event (`streamed` bytes, `duration_ms`). True when the record is
  // completed; false when it kept a cancelled state stored meanwhile, or is
  // gone. One synced store write in the engine's host.
  [[nodiscard]] virtual Result<bool> finish_completed(std::uint64_t total, std::uint64_t unsaved, std::int64_t streamed,
                                                      std::optional<std::int64_t> duration_ms,
                                                      std::optional<std::string> started_at = std::nullopt);
  // Parks while paused (storing paused, then running), fails on a cancel.
  [[nodiscard]] virtual boost::asio::awaitable<Result<StreamControl>> wait_for_stream_control() = 0;

  // A GET of a signed storage address (the request as built by the caller)
  // through the shared connection pool, abandoned within a tick of a cancel
  // request, and limited to `timings().header_timeout` for the reply head:
  // Network "download response headers timed out" after it.
  [[nodiscard]] virtual boost::asio::awaitable<Result<http::BodyStream>> send(http::Request request) = 0;
  // send, calling `while_waiting` about every tick while the reply head is
  // awaited (the engine's host; this default never calls it).
  [[nodiscard]] virtual boost::asio::awaitable<Result<http::BodyStream>> send_watched(
      http::Request request, std::function<void()> while_waiting);

  // The download limit of the transfer settings, none when unlimited.
  virtual std::optional<std::uint64_t> download_bandwidth_limit() = 0;
  // Books `bytes` on the shared download clock; `credit` is the time the
  // chunk already took.
  virtual boost::asio::awaitable<void> throttle_shared(std::uint64_t limit, std::uint64_t bytes,
                                                       runtime::Duration credit) = 0;
  // Sleeps what the transfer's own cap `limit` asks for a chunk of `bytes`
  // that took `elapsed` already. The engine's host watches pause and cancel
  // meanwhile (a pause parks the stream within a tick and then sleeps the
  // rest); this default only sleeps.
  virtual boost::asio::awaitable<void> throttle_capped(std::uint64_t limit, std::uint64_t bytes,
                                                       runtime::Duration elapsed);

  // A token held by a helper task the download starts beside itself (a
  // range request, the progress saver, the digest) until the helper's frame
  // ends. The engine's host counts each as a task of the engine, which a
  // stop of the engine waits for; this default counts nothing.
  virtual std::shared_ptr<void> hold_helper() { return nullptr; }

  virtual const state::StateStoreHandle& store() = 0;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual boost::asio::thread_pool::executor_type blocking_executor() = 0;
  virtual const runtime::Clock& clock() = 0;
  virtual const DownloadTimings& timings() = 0;
  virtual std::uint64_t connections_per_file() = 0;
  virtual std::uint64_t range_chunk_bytes() = 0;
};

// What one call of the file download is given.
struct FileDownload {
  std::filesystem::path destination;
  // The chosen destination folder; folders below it are opened without
  // following links. Empty: only the destination's own folder is checked.
  std::filesystem::path root;
  std::string url;
  std::uint64_t total = 0;
  std::optional<std::string> expected_sha256;
  bool range_supported = false;
  // The first run of a transfer just queued: its id is new, so no partial,
  // manifest or validator of it can exist, and its destination was free
  // when the batch was planned. Its request then goes out without a first
  // look at the disk (a destination taken meanwhile is still noticed).
  bool fresh = false;
};

}  // namespace tessellane::download
