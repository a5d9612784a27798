// Pause, resume and cancel of many transfers at once (those of one job, or
// every unfinished one): their controls change together, their states and
// events are stored in one store transaction, and the slot queues are
// walked once, so acting on 10,000 files costs about what acting on one
// costs.
#include "engine/job_controls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <unordered_set>
#include <vector>

#include "api_client/client.hpp"
#include "engine/engine.hpp"
#include "engine/pending_start.hpp"
#include "log.hpp"
#include "runtime/task.hpp"

namespace tessellane::engine {

using state::PersistedTransferState;
using state::TransferEventType;
using state::TransferKind;
using state::TransferRecord;

namespace internal {

Result<void> store_state_once(const TransferEngine& engine, std::string_view id, PersistedTransferState state) {
  // A read first, and no write when there is nothing to change: the record
  // can leave cancelled never, and paused only through a resume, which
  // writes after it has taken the start out of where it waits.
  if (auto loaded = engine.store()->load_transfer(id); loaded && *loaded) {
    const TransferRecord& record = **loaded;
    if (record.state == state && (state == PersistedTransferState::Cancelled || !record.error)) return {};
  }
  return engine.set_state(id, state, std::nullopt);
}

void unhold_stored_pause(const TransferEngine& engine, std::string_view id) {
  if (auto control = engine.read_control(id); !control || control->pause_requested) return;
  auto loaded = engine.store()->load_transfer(id);
  if (!loaded || !*loaded) return;
  if ((*loaded)->state != PersistedTransferState::Paused || (*loaded)->error) return;
  (void)engine.set_state(id, PersistedTransferState::Queued, std::nullopt);
}

}  // namespace internal

namespace {

state::TransferEvent job_event(const TransferRecord& record, TransferEventType type) {
  return state::TransferEvent{.id = 0,
                              .transfer_id = record.id,
                              .direction = record.kind,
                              .event_type = type,
                              .bytes_delta = 0,
                              .occurred_at = {},
                              .duration_ms = std::nullopt};
}

// The job's unfinished transfers, in list order (most recently updated
// first); NotFound when neither the job nor any transfer of it is stored.
Result<std::vector<TransferRecord>> unfinished_of_job(const TransferEngine& engine, std::string_view job_id) {
  auto transfers = engine.store()->list_job_transfers(job_id);
  if (!transfers) return fail(transfers.error());
  if (transfers->empty()) {
    auto job = engine.store()->load_transfer_job(job_id);
    if (!job) return fail(job.error());
    if (!*job) return fail(CoreError::not_found());
  }
  std::erase_if(*transfers, [](const TransferRecord& r) { return state::is_terminal(r.state); });
  return transfers;
}

// Every unfinished transfer of the queue, in list order.
Result<std::vector<TransferRecord>> unfinished_of_all(const TransferEngine& engine) {
  auto transfers = engine.store()->list_transfers();
  if (!transfers) return fail(transfers.error());
  std::erase_if(*transfers, [](const TransferRecord& r) { return state::is_terminal(r.state); });
  return transfers;
}

// Upload sessions of a cancelled job released at once.
constexpr std::size_t kReleasesAtOnce = 8;

// Releases the upload session of a transfer the job's cancel stored
// cancelled; when that fails, the transfer keeps the warning as its error
// text and an error row, as after cancel. A release the engine's stop cut
// off keeps nothing. The failure to store those is the result.
boost::asio::awaitable<Result<void>> release_cancelled_session(TransferEngine self, TransferRecord record) {
  auto released = co_await self.api().upload_cancel(*record.remote_id);
  if (released) co_return Result<void>{};
  const CoreError& e = released.error();
  if (self.ended_by_stop(e)) co_return Result<void>{};
  log::warn(kEngineLogTarget, "local cancellation succeeded but remote upload cleanup failed",
            {{"transfer_id", record.id}, {"upload_id", *record.remote_id}, {"error", e}});
  std::string message =
      fmt::format("Stopped locally. Harborkeep could not confirm remote upload cleanup: {}", e.display());
  (void)self.store()->record_error(state::TransferError{.id = 0,
                                                        .transfer_id = record.id,
                                                        .occurred_at = self.now_rfc3339(),
                                                        .attempt = record.attempts == 0 ? 1 : record.attempts,
                                                        .http_status = e.http_status(),
                                                        .error_kind = "remote_cancel_failed",
                                                        .message = message});
  co_return self.set_state(record.id, PersistedTransferState::Cancelled, std::move(message));
}

// What cancel does after its state write, for each transfer of a job
// cancelled at once: a partial download removed, an upload session released
// (a few at a time); a failure is logged, and a failed release kept on the
// record, which stays cancelled. The releases are helpers the engine's stop
// waits for: the stop aborts this task, whose end aborts them.
boost::asio::awaitable<void> finish_cancelled(TransferEngine self, std::vector<TransferRecord> cancelled) {
  std::vector<const TransferRecord*> sessions;
  for (const TransferRecord& record : cancelled) {
    if (record.kind == TransferKind::Upload && record.remote_id) sessions.push_back(&record);
    if (auto cleaned = self.cleanup_download_part_for_record(record, "cancelled"); !cleaned) {
      log::warn(kEngineLogTarget, "cancelled download kept its partial file",
                {{"transfer_id", record.id}, {"error", cleaned.error()}});
    }
  }
  auto ex = co_await boost::asio::this_coro::executor;
  for (std::size_t at = 0; at < sessions.size(); at += kReleasesAtOnce) {
    runtime::JoinSet<Result<void>> releases;
    for (std::size_t k = at; k < std::min(sessions.size(), at + kReleasesAtOnce); ++k) {
      releases.spawn(ex, self.counted(release_cancelled_session(self, *sessions[k])));
    }
    while (auto done = co_await releases.join_next()) {
      if (!*done && !self.ended_by_stop(done->error())) {
        log::warn(kEngineLogTarget, "cancelled upload kept no warning", {{"error", done->error()}});
      }
    }
  }
}

std::vector<std::string> ids_of(const std::vector<TransferRecord>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const TransferRecord& r : records) ids.push_back(r.id);
  return ids;
}

}  // namespace

Result<std::uint64_t> TransferEngine::pause_job(std::string_view job_id) const {
  auto targets = unfinished_of_job(*this, job_id);
  if (!targets) return fail(targets.error());
  return pause_records(*targets);
}

Result<std::uint64_t> TransferEngine::pause_all() const {
  auto targets = unfinished_of_all(*this);
  if (!targets) return fail(targets.error());
  return pause_records(*targets);
}

Result<std::uint64_t> TransferEngine::pause_records(const std::vector<TransferRecord>& targets) const {
  std::unordered_set<std::uint64_t> keys;
  for (const TransferRecord& r : targets) {
    auto control = read_control(r.id);
    if (!control) return fail(control.error());
    control->pause_requested = true;
    if (auto u = upsert_control(r.id, std::move(*control)); !u) return fail(u.error());
    keys.insert(wake_key(r.id));
  }
  // The transfers waiting for their slot read paused from this commit on;
  // each start then holds itself aside without a write of its own
  // (store_state_once). A transfer whose pause was lifted meanwhile is
  // left as it is, and a start that a resume reaches before it is held
  // aside stores queued again (unhold_stored_pause).
  const std::string now = now_rfc3339();
  auto edit = [&](TransferRecord& record, std::vector<state::TransferEvent>& events) {
    events.push_back(job_event(record, TransferEventType::Paused));
    if (record.state != PersistedTransferState::Queued) return false;
    if (auto control = read_control(record.id); !control || !control->pause_requested) return false;
    record.state = PersistedTransferState::Paused;
    record.error.reset();
    record.updated_at = now;
    return true;
  };
  const std::vector<std::string> ids = ids_of(targets);
  auto stored = store()->update_transfers(ids, edit);
  // Woken whatever the store said: the pause holds in memory already.
  upload_limiter().wake_all(keys);
  download_limiter().wake_all(keys);
  if (!stored) return fail(stored.error());
  return static_cast<std::uint64_t>(ids.size());
}

Result<std::uint64_t> TransferEngine::resume_job(std::string_view job_id) const {
  auto targets = unfinished_of_job(*this, job_id);
  if (!targets) return fail(targets.error());
  return resume_records(*targets);
}

Result<std::uint64_t> TransferEngine::resume_all() const {
  auto targets = unfinished_of_all(*this);
  if (!targets) return fail(targets.error());
  return resume_records(*targets);
}

Result<std::uint64_t> TransferEngine::resume_records(const std::vector<TransferRecord>& targets) const {
  for (const TransferRecord& r : targets) {
    auto control = read_control(r.id);
    if (!control) return fail(control.error());
    control->pause_requested = false;
    if (auto u = upsert_control(r.id, std::move(*control)); !u) return fail(u.error());
  }
  // The starts held aside join the slot queue again, oldest first (the
  // list is newest first), as the per-transfer resume puts each back; a
  // paused record without a live task (nothing waits for it) reads queued
  // again as it did before the pause.
  std::vector<std::unique_ptr<internal::PendingStart>> taken;
  std::unordered_set<std::string> requeued;
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    if (auto parked = take_parked_start(it->id)) {
      taken.push_back(std::move(parked));
      requeued.insert(it->id);
    } else if (it->state == PersistedTransferState::Paused && !it->error && !task_alive(it->id)) {
      requeued.insert(it->id);
    }
  }
  const std::string now = now_rfc3339();
  auto edit = [&](TransferRecord& record, std::vector<state::TransferEvent>& events) {
    events.push_back(job_event(record, TransferEventType::Resumed));
    if (!requeued.contains(record.id) || record.state != PersistedTransferState::Paused || record.error) return false;
    record.state = PersistedTransferState::Queued;
    record.updated_at = now;
    return true;
  };
  const std::vector<std::string> ids = ids_of(targets);
  // Stored before the starts are back in the queue, so that a start given
  // its slot at once stores running after this.
  auto stored = store()->update_transfers(ids, edit);
  for (auto& start : taken) permit_wait_step(std::move(start));
  if (!stored) return fail(stored.error());
  return static_cast<std::uint64_t>(ids.size());
}

boost::asio::awaitable<Result<std::uint64_t>> TransferEngine::cancel_job(std::string job_id) const {
  return cancel_job_impl(*this, std::move(job_id));
}

boost::asio::awaitable<Result<std::uint64_t>> TransferEngine::cancel_job_impl(TransferEngine self, std::string job_id) {
  auto targets = unfinished_of_job(self, job_id);
  if (!targets) co_return fail(targets.error());
  co_return co_await cancel_records(self, std::move(*targets));
}

boost::asio::awaitable<Result<std::uint64_t>> TransferEngine::cancel_all() const { return cancel_all_impl(*this); }

boost::asio::awaitable<Result<std::uint64_t>> TransferEngine::cancel_all_impl(TransferEngine self) {
  auto targets = unfinished_of_all(self);
  if (!targets) co_return fail(targets.error());
  co_return co_await cancel_records(self, std::move(*targets));
}

boost::asio::awaitable<Result<std::uint64_t>> TransferEngine::cancel_records(TransferEngine self,
                                                                             std::vector<TransferRecord> targets) {
  // The store decides first. One transaction stores cancelled each listed
  // transfer that is still unfinished as it reads it there; one that has
  // completed, failed or been cancelled since the listing keeps its state
  // and its text. Only the transfers stored cancelled here are then
  // cancelled in memory, so no task can see this cancel and store it
  // before the transaction has counted it, and a failed write leaves every
  // transfer as it was.
  const std::string now = self.now_rfc3339();
  std::vector<TransferRecord> cancelled;  // as they were before
  auto edit = [&](TransferRecord& record, std::vector<state::TransferEvent>& events) {
    if (state::is_terminal(record.state)) return false;
    cancelled.push_back(record);
    events.push_back(job_event(record, TransferEventType::Cancelled));
    record.state = PersistedTransferState::Cancelled;
    record.error.reset();
    record.updated_at = now;
    return true;
  };
  if (auto stored = self.store()->update_transfers(ids_of(targets), edit); !stored) co_return fail(stored.error());

  // From here each of them reads cancelled in memory too: a running one
  // finds it at its next check, and its own write of the cancel finds it
  // stored already (it can no longer store itself completed or failed).
  // What the store holds is the answer from now on.
  std::unordered_set<std::uint64_t> keys;
  for (const TransferRecord& r : cancelled) {
    TransferControl control = self.read_control(r.id).value_or(TransferControl{});
    control.cancel_requested = true;
    control.pause_requested = false;
    (void)self.upsert_control(r.id, std::move(control));
    keys.insert(wake_key(r.id));
  }
  self.upload_limiter().wake_all(keys);
  self.download_limiter().wake_all(keys);
  self.control_notify().notify_waiters();
  // The starts held aside end as their wait would end them, without
  // looking again at what this commit has stored.
  for (const TransferRecord& r : cancelled) {
    if (auto start = self.take_parked_start(r.id)) {
      auto on = start->ex;  // named first: the lambda below takes `start`
      boost::asio::post(
          on, [start = std::move(start)]() mutable { start->start(fail(transfer_cancelled_error()), start->ex); });
    }
  }

  for (const TransferRecord& record : cancelled) {
    self.emit_progress(state::ProgressEvent{.transfer_id = record.id,
                                            .state = state::TransferState::Cancelled,
                                            .bytes_transferred = record.transferred_bytes,
                                            .total_bytes = record.total_bytes,
                                            .speed_bps = 0,
                                            .eta_seconds = std::nullopt,
                                            .chunks_completed = 0,
                                            .chunks_total = 0});
  }
  // What cancel does after its state write happens after the answer, in a
  // task of its own: the transfers read cancelled already, and a user waits
  // for that, not for the backend to release each session.
  const auto count = static_cast<std::uint64_t>(cancelled.size());
  if (!cancelled.empty()) {
    auto ex = co_await boost::asio::this_coro::executor;
    self.spawn_task(ex, finish_cancelled(self, std::move(cancelled)), "cancelled transfers cleanup");
  }
  co_return count;
}

}  // namespace tessellane::engine
