/*
 * Ties one download to the transfer engine, so that the download code can read its controls, store
 * its progress and send its requests without knowing the engine. EngineDownloadHost keeps an
 * engine handle and one transfer id, and passes both on with each call about the transfer. Where a
 * record and its events change together, it hands them over in a single update. The DownloadHost
 * methods further down are the defaults for other hosts; they reach similar results through
 * several smaller calls, so there the order of the steps matters.
 */
#include "download/engine_host.hpp"

#include "api_client/client.hpp"
#include "download/fetch.hpp"
#include "runtime/select.hpp"

namespace tessellane::download {

namespace asio = boost::asio;

namespace {
// Filled by position, so this line has to follow the order of StreamControl's fields.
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

// Answers at once with the control as it stands; wait_for_stream_control is the form that may
// suspend.
Result<StreamControl> EngineDownloadHost::read_control() {
  auto c = engine_.read_control(id_);
  if (!c) return fail(std::move(c).error());
  return from(*c);
}

Result<void> EngineDownloadHost::ensure_not_cancelled() { return engine_.ensure_not_cancelled(id_); }

Result<void> EngineDownloadHost::set_state(state::PersistedTransferState s, std::optional<std::string> error) {
  return engine_.set_state(id_, s, std::move(error));
}

// The outcome is dropped, so a failed write leaves a gap in the history but does not stop the
// download.
void EngineDownloadHost::record_event(state::TransferEventType type, std::int64_t bytes,
                                      std::optional<std::int64_t> duration_ms) {
  // Straight to the store: this host's transfer is a download, so the
  // record need not be read first for its direction (an event of a
  // transfer deleted meanwhile is removed by maintenance).
  (void)engine_.store()->record_transfer_event(id_, state::TransferKind::Download, type, bytes, duration_ms);
}

void EngineDownloadHost::emit_progress(state::ProgressEvent event) { engine_.emit_progress(std::move(event)); }

// With `event_only` the record keeps its state and only gains a Started event; otherwise the move
// to Running and the event go to the engine as one change.
Result<void> EngineDownloadHost::begin_stream(const std::string& started_at, bool event_only) {
  using engine::TransferEngine;
  // Carries the caller's start time, so the event shows when the stream began and not when it was
  // written.
  const TransferEngine::EventNote started{state::TransferEventType::Started, 0, std::nullopt, started_at};
  if (event_only) {
    auto edit = [&](state::TransferRecord& record, std::vector<state::TransferEvent>& events) {
      events.push_back(state::TransferEvent{.id = 0,
                                            .transfer_id = record.id,
                                            .direction = record.kind,
                                            .event_type = started.type,
                                            .bytes_delta = 0,
                                            .occurred_at = started_at,
                                            .duration_ms = std::nullopt});
      // False because the edit changes nothing in the record itself; it only adds the event.
      return false;
    };
    auto r = engine_.store()->update_transfer(id_, edit, state::StateStore::CommitSync::ProgressOnly);
    if (!r) return fail(std::move(r).error());
    return {};
  }
  TransferEngine::StateChange change;
  change.state = state::PersistedTransferState::Running;
  change.events.push_back(started);
  auto r = engine_.change_state(id_, std::move(change));
  if (!r) return fail(std::move(r).error());
  return {};
}

// `bytes` is the new total and `unsaved` the part of it not yet recorded as an event. With 500
// saved earlier and 800 now, the call gets 800 and 300: the record is set to 800 and a
// ChunkCompleted event of 300 is added.
Result<void> EngineDownloadHost::save_progress(std::uint64_t bytes, std::uint64_t unsaved) {
  const std::string now = engine_.now_rfc3339();
  auto edit = [&](state::TransferRecord& record, std::vector<state::TransferEvent>& events) {
    // With nothing new no event is added, but the count and the update time are still written.
    if (unsaved > 0) {
      events.push_back(state::TransferEvent{.id = 0,
                                            .transfer_id = record.id,
                                            .direction = record.kind,
                                            .event_type = state::TransferEventType::ChunkCompleted,
                                            .bytes_delta = static_cast<std::int64_t>(unsaved),
                                            .occurred_at = {},
                                            .duration_ms = std::nullopt});
    }
    record.transferred_bytes = bytes;
    record.updated_at = now;
    return true;
  };
  // Progress only, unless the record is stored completed or cancelled by
  // now (the store then syncs the commit after all).
  auto r = engine_.store()->update_transfer(id_, edit, state::StateStore::CommitSync::ProgressOnly);
  if (!r) return fail(std::move(r).error());
  return {};
}

// True means the record now stands as completed. False means it does not, and
// complete_after_commit then removes the committed file. `total` goes into the record while
// `streamed` goes into the Completed event, so a file adopted from disk has its full size in the
// one and 0 in the other.
Result<bool> EngineDownloadHost::finish_completed(std::uint64_t total, std::uint64_t unsaved, std::int64_t streamed,
                                                  std::optional<std::int64_t> duration_ms,
                                                  std::optional<std::string> started_at) {
  using engine::TransferEngine;
  TransferEngine::StateChange change;
  change.state = state::PersistedTransferState::Completed;
  change.transferred_bytes = total;
  // Set when the start has not been recorded yet; the Started note then goes in ahead of the
  // others.
  if (started_at) {
    change.events.push_back(TransferEngine::EventNote{state::TransferEventType::Started, 0, std::nullopt, *started_at});
  }
  if (unsaved > 0) {
    change.events.push_back(TransferEngine::EventNote{
        state::TransferEventType::ChunkCompleted, static_cast<std::int64_t>(unsaved), std::nullopt, {}});
  }
  // Kept out of the plain event list, since a completion that was not stored must not show up in
  // the history. The default version guards the same rule by reading the record back first.
  change.events_if_stored.push_back(
      TransferEngine::EventNote{state::TransferEventType::Completed, streamed, duration_ms, {}});
  auto r = engine_.change_state(id_, std::move(change));
  if (!r) {
    // A transfer deleted meanwhile is answered with false and not with an error, so its file is
    // cleaned up like that of a cancelled one.
    if (r.error().kind() == ErrorKind::NotFound) return false;
    return fail(std::move(r).error());
  }
  return *r;
}

asio::awaitable<Result<StreamControl>> EngineDownloadHost::wait_for_stream_control() {
  auto c = co_await engine_.wait_for_transfer_stream_control(id_);
  if (!c) co_return fail(std::move(c).error());
  co_return from(*c);
}

// The default DownloadHost::send_watched calls send, the opposite direction. This class must
// therefore override both, or the two would call each other without end.
asio::awaitable<Result<http::BodyStream>> EngineDownloadHost::send(http::Request request) {
  co_return co_await send_watched(std::move(request), {});
}

asio::awaitable<Result<http::BodyStream>> EngineDownloadHost::send_watched(http::Request request,
                                                                           std::function<void()> while_waiting) {
  // The copy lives in the coroutine frame, so the handle lasts as long as the request that runs on
  // it.
  auto engine = engine_;
  // The wait for the reply head is limited on the request's own cancel
  // ticks, so a download's request needs no timer beside them.
  const runtime::Clock clock = engine.clock();
  // Fixed once, before the request is sent, so ticks do not extend it.
  const runtime::TimePoint deadline = clock.now() + timings_.header_timeout;
  engine::TransferEngine::RequestTick tick = [clock, deadline,
                                              while_waiting = std::move(while_waiting)]() -> std::optional<CoreError> {
    // Noticed only when a tick runs, so the timeout can come slightly after the deadline. It is
    // tested before the callback, which is therefore not run on the tick that gives up.
    if (clock.now() >= deadline) return CoreError::network("download response headers timed out");
    // Empty when the call came through send; calling an empty std::function would throw.
    if (while_waiting) while_waiting();
    return std::nullopt;
  };
  // Named values, not temporaries: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto op = engine.run_cancellable_transfer_request<http::BodyStream>(id_, send_on(engine.api(), std::move(request)),
                                                                      std::move(tick));
  co_return co_await std::move(op);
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

// The state goes first, so a transfer that cannot be set to Running gets no Started event. The
// start time is unused here, because record_event takes none.
Result<void> DownloadHost::begin_stream(const std::string&, bool event_only) {
  if (!event_only) {
    if (auto s = set_state(state::PersistedTransferState::Running, std::nullopt); !s) return s;
  }
  record_event(state::TransferEventType::Started, 0, std::nullopt);
  return {};
}

// record_event returns nothing, so the result tells only whether the record was saved.
Result<void> DownloadHost::save_progress(std::uint64_t bytes, std::uint64_t unsaved) {
  if (unsaved > 0)
    record_event(state::TransferEventType::ChunkCompleted, static_cast<std::int64_t>(unsaved), std::nullopt);
  return persist_transferred(store(), transfer_id(), bytes);
}

// Here only the presence of `started_at` counts: it decides whether a Started event is recorded,
// and its time is not passed on.
Result<bool> DownloadHost::finish_completed(std::uint64_t total, std::uint64_t unsaved, std::int64_t streamed,
                                            std::optional<std::int64_t> duration_ms,
                                            std::optional<std::string> started_at) {
  if (started_at) record_event(state::TransferEventType::Started, 0, std::nullopt);
  // Saved before the state changes, so a record that reads completed already holds the full byte
  // count.
  if (auto p = save_progress(total, unsaved); !p) return fail(std::move(p).error());
  if (auto s = set_state(state::PersistedTransferState::Completed, std::nullopt); !s) {
    if (s.error().kind() == ErrorKind::NotFound) return false;
    return fail(std::move(s).error());
  }
  // A successful set_state is not taken as proof. The record is read back, and if it is gone or in
  // another state, such as cancelled, the answer is false and no Completed event is written.
  auto rec = store()->load_transfer(transfer_id());
  if (!rec) return fail(std::move(rec).error());
  if (!*rec || (*rec)->state != state::PersistedTransferState::Completed) return false;
  record_event(state::TransferEventType::Completed, streamed, duration_ms);
  return true;
}

// The default drops the callback, so a host that wants it run during the wait has to override
// this.
asio::awaitable<Result<http::BodyStream>> DownloadHost::send_watched(http::Request request, std::function<void()>) {
  co_return co_await send(std::move(request));
}

// Paces by the clock alone: no transfer id is passed, so unlike the engine's version this sleep
// does not watch the transfer.
asio::awaitable<void> DownloadHost::throttle_capped(std::uint64_t limit, std::uint64_t bytes,
                                                    runtime::Duration elapsed) {
  co_await engine::apply_bandwidth_throttle(clock(), limit, bytes, elapsed);
}

// The caller sees only an opaque pointer, but make_shared remembers the real type, so the lease is
// destroyed properly when the last copy goes.
std::shared_ptr<void> EngineDownloadHost::hold_helper() {
  return std::make_shared<engine::TransferTaskLease>(engine_.hold_task({}));
}
const state::StateStoreHandle& EngineDownloadHost::store() { return engine_.store(); }
const runtime::Clock& EngineDownloadHost::clock() { return engine_.clock(); }
// Read from the engine's tuning on each call and not cached in this class.
std::uint64_t EngineDownloadHost::connections_per_file() { return engine_.tuning().connections_per_file; }
std::uint64_t EngineDownloadHost::range_chunk_bytes() { return engine_.tuning().range_chunk_bytes; }

}  // namespace tessellane::download
