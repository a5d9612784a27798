// The engine's asynchronous operations: the waits for a slot, the network
// and the circuit, the back-off sleep, stream control, retry and cancel.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "api_client/client.hpp"
#include "engine/engine.hpp"
#include "engine/job_controls.hpp"
#include "engine/pending_start.hpp"
#include "log.hpp"
#include "runtime/errors.hpp"
#include "runtime/task.hpp"

namespace tessellane::engine {

namespace asio = boost::asio;
using state::PersistedTransferState;
using state::TransferEventType;
using state::TransferKind;
using state::TransferRecord;

// ---- the slot wait -----------------------------------------------------------------

namespace {
bool pause_requested(const TransferEngine& engine, std::string_view id) {
  auto control = engine.read_control(id);
  return control && control->pause_requested;
}
}  // namespace

namespace internal {
// The starts of paused transfers that were waiting for their slot, by id:
// out of the limiter's queue until resumed or cancelled.
struct ParkedStarts {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<PendingStart>> starts;
};

std::shared_ptr<ParkedStarts> make_parked_starts() { return std::make_shared<ParkedStarts>(); }
}  // namespace internal

asio::awaitable<void> internal::run_holding(TransferTaskLease lease, asio::awaitable<void> task) {
  co_await std::move(task);
  (void)lease;  // released when the frame ends, after the task
}

void TransferEngine::start_with_permit(const asio::any_io_executor& ex, TransferLimiter limiter, std::string id,
                                       PermitStart start) const {
  permit_wait_step(std::unique_ptr<internal::PendingStart>(
      new internal::PendingStart{*this, std::move(limiter), std::move(id), ex, std::move(start)}));
}

void TransferEngine::permit_wait_step(std::unique_ptr<internal::PendingStart> pending) {
  internal::PendingStart& p = *pending;
  // A stopped engine starts nothing: the start is dropped unrun.
  if (p.engine.stopping()) return;
  const std::uint64_t key = wake_key(p.id);
  // The epoch before the check: a cancel landing in between ends the wait
  // at once with a recheck (as in acquire_checked).
  const std::uint64_t epoch = p.limiter.wake_epoch();
  if (auto stop = p.engine.cancel_check(p.id)) {
    // Started through a post like every other end of the wait.
    asio::post(p.ex, [pending = std::move(pending), e = std::move(*stop)]() mutable {
      pending->start(fail(std::move(e)), pending->ex);
    });
    return;
  }
  if (p.woken) {
    p.woken = false;
    internal::unhold_stored_pause(p.engine, p.id);
  }
  if (park_if_paused(pending)) return;
  // A copy: the node may end (and free `pending`) before enqueue returns.
  TransferLimiter limiter = p.limiter;
  asio::any_io_executor ex = p.ex;
  limiter.enqueue_keyed(key, epoch, std::move(ex),
                        [pending = std::move(pending)](TransferLimiter::KeyedWait w) mutable {
                          // A slot granted once the stop has begun goes
                          // back at once, and the start is dropped unrun.
                          if (pending->engine.stopping()) {
                            w.permit.release();
                            return;
                          }
                          switch (w.end) {
                            case TransferLimiter::WaitEnd::Granted:
                              // Paused the moment the slot came: the slot
                              // goes to the next in line, the start aside.
                              if (pause_requested(pending->engine, pending->id)) {
                                w.permit.release();
                                pending->woken = true;
                                permit_wait_step(std::move(pending));
                                return;
                              }
                              pending->start(std::move(w.permit), pending->ex);
                              return;
                            case TransferLimiter::WaitEnd::Recheck:
                              pending->woken = true;
                              permit_wait_step(std::move(pending));
                              return;
                            case TransferLimiter::WaitEnd::Cancelled:
                              pending->start(fail(runtime::cancelled_error()), pending->ex);
                              return;
                          }
                        });
}

bool TransferEngine::park_if_paused(std::unique_ptr<internal::PendingStart>& pending) {
  internal::PendingStart& p = *pending;
  if (!pause_requested(p.engine, p.id)) return false;
  // Stored before the start is held aside, so that the resume that takes it
  // out stores queued after this (written only when a job's pause has not
  // stored it already).
  (void)internal::store_state_once(p.engine, p.id, PersistedTransferState::Paused);
  internal::ParkedStarts& parked = p.engine.parked_starts();
  {
    std::lock_guard lk(parked.mu);
    // Checked again under the lock: a resume clears the flag before it
    // looks here, so it either finds the start or is seen now.
    if (pause_requested(p.engine, p.id)) {
      std::string id = p.id;
      parked.starts.insert_or_assign(std::move(id), std::move(pending));
      return true;
    }
  }
  (void)p.engine.set_state(p.id, PersistedTransferState::Queued, std::nullopt);
  return false;
}

void TransferEngine::drop_parked_starts() const {
  std::unordered_map<std::string, std::unique_ptr<internal::PendingStart>> dropped;  // freed outside the lock
  internal::ParkedStarts& parked = parked_starts();
  std::lock_guard lk(parked.mu);
  dropped.swap(parked.starts);
}

std::unique_ptr<internal::PendingStart> TransferEngine::take_parked_start(std::string_view id) const {
  internal::ParkedStarts& parked = parked_starts();
  std::lock_guard lk(parked.mu);
  auto it = parked.starts.find(std::string(id));
  if (it == parked.starts.end()) return nullptr;
  auto out = std::move(it->second);
  parked.starts.erase(it);
  return out;
}

void TransferEngine::requeue_parked_start(std::string_view id) const {
  if (auto parked = take_parked_start(id)) {
    (void)set_state(id, PersistedTransferState::Queued, std::nullopt);
    permit_wait_step(std::move(parked));
  }
}

std::optional<CoreError> TransferEngine::cancel_check(std::string_view id) const {
  auto ok = ensure_not_cancelled(id);
  if (ok) return std::nullopt;
  return std::move(ok).error();
}

// ---- network and circuit -------------------------------------------------------------

asio::awaitable<Result<void>> TransferEngine::wait_for_online(std::string id) const {
  return wait_for_online_impl(*this, std::move(id));
}

asio::awaitable<Result<void>> TransferEngine::wait_for_online_impl(TransferEngine self, std::string id) {
  auto rx = self.online().subscribe();
  if (rx.get_and_mark_seen() == net::OnlineState::Online) co_return Result<void>{};
  (void)self.set_state(id, PersistedTransferState::Paused, std::string(kOfflineReason));
  for (;;) {
    auto control = self.read_control(id);
    if (!control) co_return fail(std::move(control).error());
    if (control->cancel_requested) co_return fail(CoreError::state(std::string(kCancelledWhileOffline)));
    auto raced = co_await runtime::race(rx.changed(), self.clock().sleep_for(self.timings().online_poll));
    if (raced.index() == 0) {
      if (auto& changed = std::get<0>(raced); !changed) {
        if (runtime::is_channel_closed(changed.error())) co_return fail(CoreError::offline());
        co_return fail(changed.error());
      }
    } else if (auto& slept = std::get<1>(raced); !slept) {
      co_return fail(slept.error());
    }
    // The current value decides, also after a tick: a change that the race
    // consumed on the losing side is not lost this way.
    if (self.online().state() == net::OnlineState::Online) {
      (void)self.set_state(id, PersistedTransferState::Running, std::nullopt);
      co_return Result<void>{};
    }
  }
}

asio::awaitable<Result<void>> TransferEngine::wait_for_circuit(std::string id) const {
  return wait_for_circuit_impl(*this, std::move(id));
}

asio::awaitable<Result<void>> TransferEngine::wait_for_circuit_impl(TransferEngine self, std::string id) {
  const net::CircuitBreaker breaker = self.api().breaker();
  if (breaker.state() != net::CircuitState::Open) co_return Result<void>{};
  auto rx = breaker.subscribe();
  (void)self.set_state(id, PersistedTransferState::Paused, std::string(kCircuitOpenReason));
  for (;;) {
    auto control = self.read_control(id);
    if (!control) co_return fail(std::move(control).error());
    if (control->cancel_requested) co_return fail(CoreError::state(std::string(kCancelledWhileCircuitOpen)));
    auto raced = co_await runtime::race(rx.changed(), self.clock().sleep_for(self.timings().circuit_poll));
    if (raced.index() == 0) {
      if (auto& changed = std::get<0>(raced); !changed) {
        if (runtime::is_channel_closed(changed.error())) co_return fail(CoreError::circuit_open());
        co_return fail(changed.error());
      }
    } else {
      if (auto& slept = std::get<1>(raced); !slept) co_return fail(slept.error());
      // The breaker's own expiry step: past its open period it turns
      // half-open, so a breaker nobody else touches does not stay open. Its
      // refusal while still inside the period is of no interest here.
      (void)co_await breaker.allow();
    }
    if (breaker.state() == net::CircuitState::Open && rx.get() == net::CircuitState::Open) continue;
    (void)self.set_state(id, PersistedTransferState::Running, std::nullopt);
    co_return Result<void>{};
  }
}

asio::awaitable<Result<void>> TransferEngine::backoff_sleep(std::string id, runtime::Duration delay) const {
  return backoff_sleep_impl(*this, std::move(id), delay);
}

asio::awaitable<Result<void>> TransferEngine::backoff_sleep_impl(TransferEngine self, std::string id,
                                                                 runtime::Duration delay) {
  const runtime::TimePoint deadline = self.clock().now() + delay;
  for (;;) {
    // The handle first, then the check: a cancel in between still wakes us.
    auto woken = self.control_notify().notified();
    if (auto ok = self.ensure_not_cancelled(id); !ok) co_return fail(std::move(ok).error());
    if (self.clock().now() >= deadline) co_return Result<void>{};
    auto raced = co_await runtime::race(self.clock().sleep_until(deadline), woken.wait());
    if (raced.index() == 0) {
      if (auto& slept = std::get<0>(raced); !slept) co_return fail(slept.error());
    } else if (auto& w = std::get<1>(raced); !w) {
      co_return fail(w.error());
    }
  }
}

// ---- stream control ------------------------------------------------------------------

asio::awaitable<Result<TransferControl>> TransferEngine::wait_for_transfer_stream_control(std::string id) const {
  return wait_for_transfer_stream_control_impl(*this, std::move(id));
}

asio::awaitable<Result<TransferControl>> TransferEngine::wait_for_transfer_stream_control_impl(TransferEngine self,
                                                                                               std::string id) {
  bool stored_paused = false;
  for (;;) {
    auto control = self.read_control(id);
    if (!control) co_return fail(std::move(control).error());
    if (control->cancel_requested) {
      if (auto r = self.set_state(id, PersistedTransferState::Cancelled, std::nullopt); !r) {
        co_return fail(std::move(r).error());
      }
      co_return fail(transfer_cancelled_error());
    }
    if (control->pause_requested) {
      if (!stored_paused) {
        stored_paused = true;
        if (auto r = self.set_state(id, PersistedTransferState::Paused, std::nullopt); !r) {
          co_return fail(std::move(r).error());
        }
      }
      if (auto slept = co_await self.clock().sleep_for(self.timings().pause_poll); !slept) {
        co_return fail(std::move(slept).error());
      }
      continue;
    }
    if (stored_paused) {
      if (auto r = self.set_state(id, PersistedTransferState::Running, std::nullopt); !r) {
        co_return fail(std::move(r).error());
      }
    }
    co_return std::move(*control);
  }
}

// ---- pacing that watches the transfer -------------------------------------------------

namespace {

// Runs one pacing sleep with the stream counted in `sleepers` meanwhile.
asio::awaitable<ThrottleOutcome> sleep_counted(PacingSleepers sleepers, asio::awaitable<ThrottleOutcome> sleep) {
  struct Counted {
    PacingSleepers& s;
    ~Counted() {
      if (s) s->fetch_sub(1);
    }
  };
  if (sleepers) sleepers->fetch_add(1);
  Counted counted{sleepers};
  co_return co_await std::move(sleep);
}

}  // namespace

ThrottleStop TransferEngine::pacing_stop(std::string id) const {
  return [self = *this, id = std::move(id)] {
    auto control = self.read_control(id);
    return !control || control->pause_requested || control->cancel_requested;
  };
}

asio::awaitable<Result<bool>> TransferEngine::throttle_shared_chunk(TransferKind direction, std::string id,
                                                                    std::uint64_t limit_bps, std::uint64_t bytes,
                                                                    runtime::Duration credit,
                                                                    PacingSleepers sleepers) const {
  return throttle_shared_chunk_impl(*this, direction, std::move(id), limit_bps, bytes, credit, std::move(sleepers));
}

asio::awaitable<Result<bool>> TransferEngine::throttle_shared_chunk_impl(TransferEngine self, TransferKind direction,
                                                                         std::string id, std::uint64_t limit_bps,
                                                                         std::uint64_t bytes, runtime::Duration credit,
                                                                         PacingSleepers sleepers) {
  if (limit_bps == 0 || bytes == 0) co_return false;
  const SharedBandwidthLimiter& limiter =
      direction == TransferKind::Upload ? self.upload_bandwidth_limiter() : self.download_bandwidth_limiter();
  runtime::Duration cost = SharedBandwidthLimiter::booking_cost(limit_bps, bytes);
  bool parked = false;
  for (;;) {
    auto sleep = limiter.throttle_watched(cost, credit, self.timings().pause_poll, self.pacing_stop(id));
    const ThrottleOutcome slept = co_await sleep_counted(sleepers, std::move(sleep));
    if (slept.end == ThrottleEnd::Done) co_return parked;
    if (slept.end == ThrottleEnd::Aborted) co_return fail(runtime::cancelled_error());
    // Paused or cancelled: the booking is given back; park until resumed.
    auto control = co_await self.wait_for_transfer_stream_control(id);
    if (!control) co_return fail(std::move(control).error());
    parked = true;
    // The rest of the chunk at the direction's cap now (the settings may
    // have changed meanwhile); nothing more when it was lifted.
    const std::optional<std::uint64_t> now_limit =
        direction == TransferKind::Upload ? self.upload_bandwidth_limit() : self.download_bandwidth_limit();
    if (!now_limit || *now_limit == 0 || slept.given_back <= runtime::Duration::zero()) co_return parked;
    const double scaled = static_cast<double>(slept.given_back.count()) * static_cast<double>(limit_bps) /
                          static_cast<double>(*now_limit);
    cost = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double, std::nano>(scaled));
    limit_bps = *now_limit;
    credit = runtime::Duration::zero();
  }
}

asio::awaitable<Result<bool>> TransferEngine::throttle_capped_chunk(std::string id, std::uint64_t limit_bps,
                                                                    std::uint64_t bytes, runtime::Duration elapsed,
                                                                    PacingSleepers sleepers) const {
  return throttle_capped_chunk_impl(*this, std::move(id), limit_bps, bytes, elapsed, std::move(sleepers));
}

asio::awaitable<Result<bool>> TransferEngine::throttle_capped_chunk_impl(TransferEngine self, std::string id,
                                                                         std::uint64_t limit_bps, std::uint64_t bytes,
                                                                         runtime::Duration elapsed,
                                                                         PacingSleepers sleepers) {
  runtime::Duration delay = bandwidth_throttle_delay(limit_bps, bytes, elapsed);
  bool parked = false;
  // The cap `limit_bps` was taken from (it may be a worker's share of it).
  std::optional<std::uint64_t> cap;
  if (delay > runtime::Duration::zero()) {
    if (auto control = self.read_control(id)) cap = control->bandwidth_limit_bps;
  }
  while (delay > runtime::Duration::zero()) {
    auto sleep = sleep_watched(self.clock(), delay, self.timings().pause_poll, self.pacing_stop(id));
    const ThrottleOutcome slept = co_await sleep_counted(sleepers, std::move(sleep));
    if (slept.end == ThrottleEnd::Done) break;
    if (slept.end == ThrottleEnd::Aborted) co_return fail(runtime::cancelled_error());
    auto control = co_await self.wait_for_transfer_stream_control(id);
    if (!control) co_return fail(std::move(control).error());
    parked = true;
    // The rest of the chunk at the transfer's cap of this moment: none
    // when it was lifted meanwhile, scaled when it changed.
    const std::optional<std::uint64_t> now_cap = control->bandwidth_limit_bps;
    if (!now_cap || *now_cap == 0) break;
    delay = slept.given_back;
    if (cap && *cap != 0 && *cap != *now_cap) {
      const double scaled =
          static_cast<double>(delay.count()) * static_cast<double>(*cap) / static_cast<double>(*now_cap);
      delay = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double, std::nano>(scaled));
    }
    cap = now_cap;
  }
  co_return parked;
}

// ---- retry -----------------------------------------------------------------------------

namespace {

// The claimed copy is saved and given a fresh default control; on a failure
// of that step the record goes back as it was, carrying the failure's text.
Result<void> save_requeued(const TransferEngine& engine, TransferRecord& copy) {
  copy.updated_at = engine.now_rfc3339();
  if (auto saved = engine.store()->save_transfer(copy); !saved) return saved;
  return engine.upsert_control(copy.id, TransferControl{});
}

}  // namespace

// Every file of a download batch shares its download id, and one manifest
// answer lists them all: a retry of many of them asks for each id's
// manifest once and takes every file's entry from that answer (a failed
// request is the answer of all of them). Lives in the retrying coroutine's
// frame; entries never move once made.
class internal::ManifestAnswers {
 public:
  using Answer = Result<api::DownloadManifestResponse>;
  // The answer kept for `download_id`; none before it was asked.
  const Answer* find(const std::string& download_id) const {
    auto known = answers_.find(download_id);
    return known == answers_.end() ? nullptr : &known->second;
  }
  const Answer* keep(std::string download_id, Answer answer) {
    return &answers_.insert_or_assign(std::move(download_id), std::move(answer)).first->second;
  }

 private:
  std::unordered_map<std::string, Answer> answers_;
};

namespace {

// The manifest of `download_id`: asked of the backend the first time, from
// `answers` after that.
asio::awaitable<const Result<api::DownloadManifestResponse>*> manifest_once(api::ApiClient api,
                                                                            internal::ManifestAnswers& answers,
                                                                            std::string download_id) {
  if (const auto* known = answers.find(download_id)) co_return known;
  auto answer = co_await api.download_manifest(download_id);
  co_return answers.keep(std::move(download_id), std::move(answer));
}

}  // namespace

asio::awaitable<Result<bool>> TransferEngine::retry_transfer(TransferRecord record) const {
  return retry_transfer_impl(*this, std::move(record), nullptr);
}

asio::awaitable<Result<bool>> TransferEngine::retry_transfer_impl(TransferEngine self, TransferRecord record,
                                                                  internal::ManifestAnswers* answers) {
  const bool upload = record.kind == TransferKind::Upload;
  auto upload_side = self.upload_pipeline();
  auto download_side = self.download_pipeline();
  // Nothing is claimed or reserved for a direction whose pipeline is missing.
  if (upload && !upload_side) co_return fail(CoreError::state(std::string(kUploadPipelineMissing)));
  if (!upload && !download_side) co_return fail(CoreError::state(std::string(kDownloadPipelineMissing)));
  // A task that is still alive (waiting for the breaker, with its record
  // paused/"circuit open", say) goes on by itself; a second one beside it
  // would race its state writes and hold a second slot.
  if (self.task_alive(record.id)) {
    log::info(kEngineLogTarget, "retry skipped: the transfer's task is still running", {{"transfer_id", record.id}});
    co_return false;
  }

  TransferRecord copy = record;
  copy.state = PersistedTransferState::Queued;
  copy.error.reset();
  copy.attempts = 0;
  copy.last_retry_at.reset();
  copy.updated_at = self.now_rfc3339();
  if (upload && copy.remote_id && !copy.storage_backend) copy.storage_backend = "r2";

  auto slots = self.reserve_queue_slots(1);
  if (!slots) co_return fail(std::move(slots).error());
  QueueSlot slot = std::move(slots->front());
  auto ex = co_await asio::this_coro::executor;

  if (upload) {
    auto claimed = self.store()->claim_transfer_retry(copy.id);
    if (!claimed) co_return fail(std::move(claimed).error());
    if (!*claimed) co_return false;
    if (auto saved = save_requeued(self, copy); !saved) co_return fail(std::move(saved).error());
    std::optional<std::string> folder = copy.folder_path;
    if (!folder && copy.job_id) {
      if (auto job = self.store()->load_transfer_job(*copy.job_id); job && *job) folder = (*job)->folder_path;
    }
    upload_side->spawn_upload_worker(ex, self, std::move(copy), std::move(folder), std::move(slot));
    co_return true;
  }

  if (!copy.remote_id) co_return fail(CoreError::state("cannot retry download without download_id"));
  const std::string download_id = *copy.remote_id;
  internal::ManifestAnswers own;
  const api::ApiClient api = self.api();
  const Result<api::DownloadManifestResponse>* manifest =
      co_await manifest_once(api, answers != nullptr ? *answers : own, download_id);
  if (!*manifest) co_return fail(manifest->error());
  auto entry = download_side->select_download_manifest_target((*manifest)->files, record.media_id, record.file_name,
                                                              record.total_bytes);
  if (!entry) co_return fail(std::move(entry).error());
  if (copy.media_id != entry->media_id) copy.media_id = entry->media_id;
  auto claimed = self.store()->claim_transfer_retry(copy.id);
  if (!claimed) co_return fail(std::move(claimed).error());
  if (!*claimed) co_return false;
  if (auto saved = save_requeued(self, copy); !saved) co_return fail(std::move(saved).error());
  self.spawn_download_retry(ex, std::move(slot), copy.id, std::move(*entry), download_id, *copy.media_id,
                            copy.local_path, copy.total_bytes);
  co_return true;
}

void TransferEngine::spawn_download_retry(const asio::any_io_executor& ex, QueueSlot slot, std::string id,
                                          api::DownloadManifestFile entry, std::string download_id,
                                          std::string media_id, std::string local_path,
                                          std::uint64_t total_bytes) const {
  // Queued like a first start: until its download slot comes the retry holds
  // no coroutine, only what this closure captures, and a cancel takes it out
  // of the queue at once.
  std::string key = id;
  spawn_with_permit(
      ex, download_limiter(), std::move(key),
      [self = *this, slot = std::move(slot), id = std::move(id), entry = std::move(entry),
       download_id = std::move(download_id), media_id = std::move(media_id), local_path = std::move(local_path),
       total_bytes](Result<TransferLimitPermit> permit) mutable {
        return download_retry_task(self, std::move(permit), std::move(slot), std::move(id), std::move(entry),
                                   std::move(download_id), std::move(media_id), std::move(local_path), total_bytes);
      },
      "download retry");
}

asio::awaitable<void> TransferEngine::download_retry_task(TransferEngine self, Result<TransferLimitPermit> permit,
                                                          QueueSlot slot, std::string id,
                                                          api::DownloadManifestFile entry, std::string download_id,
                                                          std::string media_id, std::string local_path,
                                                          std::uint64_t total_bytes) {
  auto pipeline = self.download_pipeline();
  const std::filesystem::path path(local_path);
  if (!permit) {
    self.finalize_error(id, permit.error());
    co_return;
  }
  auto done = co_await self.run_with_retry(id, [&]() {
    return pipeline->run_download_with_url_renewal(self, entry.clone(), download_id, media_id, path, id, total_bytes);
  });
  permit->release();
  if (!done) pipeline->finalize_download_error(self, id, path, done.error());
  slot.release();
}

asio::awaitable<Result<std::uint64_t>> TransferEngine::retry_records(std::vector<TransferRecord> records) const {
  return retry_records_impl(*this, std::move(records));
}

asio::awaitable<Result<std::uint64_t>> TransferEngine::retry_records_impl(TransferEngine self,
                                                                          std::vector<TransferRecord> records) {
  std::uint64_t requeued = 0;
  std::optional<CoreError> first_error;
  internal::ManifestAnswers manifests;
  for (TransferRecord& record : records) {
    auto r = co_await retry_transfer_impl(self, record, &manifests);
    if (!r) {
      log::warn(kEngineLogTarget, "retry_all: requeue failed", {{"transfer_id", record.id}, {"error", r.error()}});
      if (!first_error) first_error = r.error();
    } else if (*r) {
      ++requeued;
    }
  }
  if (requeued > 0) co_return requeued;
  if (first_error) co_return fail(std::move(*first_error));
  co_return std::uint64_t{0};
}

struct TransferEngine::ClaimedDownload {
  TransferRecord record;
  QueueSlot slot;
};

asio::awaitable<Result<std::uint64_t>> TransferEngine::retry_records_at_once(
    std::vector<TransferRecord> records) const {
  return retry_records_at_once_impl(*this, std::move(records));
}

asio::awaitable<Result<std::uint64_t>> TransferEngine::retry_records_at_once_impl(TransferEngine self,
                                                                                  std::vector<TransferRecord> records) {
  auto upload_side = self.upload_pipeline();
  auto download_side = self.download_pipeline();
  std::optional<CoreError> first_error;
  auto skip = [&](const TransferRecord& record, CoreError error) {
    log::warn(kEngineLogTarget, "retry_all: requeue failed", {{"transfer_id", record.id}, {"error", error}});
    if (!first_error) first_error = std::move(error);
  };
  const std::string now = self.now_rfc3339();
  std::vector<TransferRecord> copies;
  copies.reserve(records.size());
  for (TransferRecord& record : records) {
    const bool upload = record.kind == TransferKind::Upload;
    if (upload && !upload_side) {
      skip(record, CoreError::state(std::string(kUploadPipelineMissing)));
      continue;
    }
    if (!upload && !download_side) {
      skip(record, CoreError::state(std::string(kDownloadPipelineMissing)));
      continue;
    }
    if (!upload && !record.remote_id) {
      skip(record, CoreError::state("cannot retry download without download_id"));
      continue;
    }
    if (self.task_alive(record.id)) {
      log::info(kEngineLogTarget, "retry skipped: the transfer's task is still running", {{"transfer_id", record.id}});
      continue;
    }
    TransferRecord copy = std::move(record);
    copy.state = PersistedTransferState::Queued;
    copy.error.reset();
    copy.attempts = 0;
    copy.last_retry_at.reset();
    copy.updated_at = now;
    if (upload && copy.remote_id && !copy.storage_backend) copy.storage_backend = "r2";
    copies.push_back(std::move(copy));
  }
  if (copies.empty()) {
    if (first_error) co_return fail(std::move(*first_error));
    co_return std::uint64_t{0};
  }
  auto slots = self.reserve_queue_slots(copies.size());
  if (!slots) {
    // Not room for all at once: one at a time, as far as the queue goes.
    auto one_by_one = co_await self.retry_records(std::move(copies));
    if (!one_by_one && first_error) co_return fail(std::move(*first_error));
    co_return one_by_one;
  }
  auto claimed = self.store()->claim_transfer_retries(copies);
  if (!claimed) co_return fail(std::move(claimed).error());

  auto ex = co_await asio::this_coro::executor;
  std::uint64_t requeued = 0;
  std::map<std::string, std::optional<std::string>> job_folders;
  std::vector<ClaimedDownload> downloads;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (!(*claimed)[i]) continue;  // retried or cleared meanwhile; its slot goes back
    TransferRecord& copy = copies[i];
    ++requeued;
    (void)self.upsert_control(copy.id, TransferControl{});
    QueueSlot slot = std::move((*slots)[i]);
    if (copy.kind != TransferKind::Upload) {
      downloads.push_back(ClaimedDownload{std::move(copy), std::move(slot)});
      continue;
    }
    std::optional<std::string> folder = copy.folder_path;
    if (!folder && copy.job_id) {
      auto known = job_folders.find(*copy.job_id);
      if (known == job_folders.end()) {
        std::optional<std::string> found;
        if (auto job = self.store()->load_transfer_job(*copy.job_id); job && *job) found = (*job)->folder_path;
        known = job_folders.emplace(*copy.job_id, std::move(found)).first;
      }
      folder = known->second;
    }
    upload_side->spawn_upload_worker(ex, self, std::move(copy), std::move(folder), std::move(slot));
  }
  if (!downloads.empty()) self.spawn_task(ex, start_claimed_downloads(self, std::move(downloads)), "download retries");
  if (requeued == 0 && first_error) co_return fail(std::move(*first_error));
  co_return requeued;
}

asio::awaitable<void> TransferEngine::start_claimed_downloads(TransferEngine self,
                                                              std::vector<ClaimedDownload> downloads) {
  auto download_side = self.download_pipeline();
  auto ex = co_await asio::this_coro::executor;
  internal::ManifestAnswers manifests;
  const api::ApiClient api = self.api();
  // A failure leaves the transfer failed with its error, its partial file
  // kept: as retryable as before the claim.
  auto give_up = [&](ClaimedDownload& claimed, const CoreError& error) {
    self.finalize_error(claimed.record.id, error);
    claimed.slot.release();
  };
  struct Start {
    ClaimedDownload* claimed;
    api::DownloadManifestFile entry;
  };
  std::vector<Start> starts;
  starts.reserve(downloads.size());
  std::vector<TransferRecord> renamed;  // records given their entry's media id
  for (ClaimedDownload& claimed : downloads) {
    TransferRecord& copy = claimed.record;
    // Cancelled while waiting here: the cancel has stored its own state.
    if (auto control = self.read_control(copy.id); control && control->cancel_requested) {
      claimed.slot.release();
      continue;
    }
    const auto* manifest = co_await manifest_once(api, manifests, *copy.remote_id);
    if (!*manifest) {
      give_up(claimed, manifest->error());
      continue;
    }
    auto entry = download_side->select_download_manifest_target((*manifest)->files, copy.media_id, copy.file_name,
                                                                copy.total_bytes);
    if (!entry) {
      give_up(claimed, entry.error());
      continue;
    }
    if (copy.media_id != entry->media_id) {
      copy.media_id = entry->media_id;
      copy.updated_at = self.now_rfc3339();
      renamed.push_back(copy);
    }
    starts.push_back(Start{&claimed, std::move(*entry)});
  }
  // The media ids learnt from the manifest are stored together, before the
  // tasks that read their records start.
  if (auto saved = self.store()->save_transfers(renamed); !saved) {
    std::unordered_set<std::string> unsaved;
    for (const TransferRecord& r : renamed) unsaved.insert(r.id);
    std::erase_if(starts, [&](Start& start) {
      if (!unsaved.contains(start.claimed->record.id)) return false;
      give_up(*start.claimed, saved.error());
      return true;
    });
  }
  for (Start& start : starts) {
    TransferRecord& copy = start.claimed->record;
    self.spawn_download_retry(ex, std::move(start.claimed->slot), copy.id, std::move(start.entry), *copy.remote_id,
                              *copy.media_id, copy.local_path, copy.total_bytes);
  }
}

asio::awaitable<Result<std::uint64_t>> TransferEngine::retry_failed_transfers(
    std::unordered_set<std::string> ids) const {
  return retry_failed_transfers_impl(*this, std::move(ids));
}

asio::awaitable<Result<std::uint64_t>> TransferEngine::retry_failed_transfers_impl(
    TransferEngine self, std::unordered_set<std::string> ids) {
  auto transfers = self.store()->list_transfers();
  if (!transfers) co_return fail(std::move(transfers).error());
  std::vector<TransferRecord> taken;
  for (TransferRecord& record : *transfers) {
    if (ids.contains(record.id) && is_retryable_transfer_record(record)) taken.push_back(std::move(record));
  }
  co_return co_await self.retry_records(std::move(taken));
}

// ---- cancel ----------------------------------------------------------------------------

asio::awaitable<Result<void>> TransferEngine::cancel(std::string id) const { return cancel_impl(*this, std::move(id)); }

asio::awaitable<Result<void>> TransferEngine::cancel_impl(TransferEngine self, std::string id) {
  auto before = self.store()->load_transfer(id);
  if (!before) co_return fail(std::move(before).error());
  if (*before && ((*before)->state == PersistedTransferState::Completed ||
                  (*before)->state == PersistedTransferState::Cancelled)) {
    co_return Result<void>{};
  }
  auto control = self.read_control(id);
  if (!control) co_return fail(std::move(control).error());
  control->cancel_requested = true;
  control->pause_requested = false;
  if (auto r = self.upsert_control(id, std::move(*control)); !r) co_return fail(std::move(r).error());

  // Wake the transfer wherever it waits: its slot wait (only that waiter
  // leaves the queue) and its back-off sleep.
  const std::uint64_t key = wake_key(id);
  self.upload_limiter().wake(key);
  self.download_limiter().wake(key);
  self.control_notify().notify_waiters();
  // A start held aside while paused ends now, with the cancel.
  if (auto parked = self.take_parked_start(id)) permit_wait_step(std::move(parked));

  if (auto r = self.set_state(id, PersistedTransferState::Cancelled, std::nullopt); !r) {
    // An id the store does not know keeps no control behind.
    if (!*before && r.error().kind() == ErrorKind::NotFound) self.remove_control(id);
    co_return fail(std::move(r).error());
  }
  auto after = self.store()->load_transfer(id);
  if (!after) co_return fail(std::move(after).error());
  if (!*after || (*after)->state != PersistedTransferState::Cancelled) co_return Result<void>{};

  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  if (*before) {
    const TransferRecord& record = **before;
    bytes = record.transferred_bytes;
    total = record.total_bytes;
    std::optional<std::string> remote_failure;
    if (record.kind == TransferKind::Upload && record.remote_id) {
      auto released = co_await self.api().upload_cancel(*record.remote_id);
      if (!released) {
        const CoreError& e = released.error();
        log::warn(kEngineLogTarget, "local cancellation succeeded but remote upload cleanup failed",
                  {{"transfer_id", id}, {"upload_id", *record.remote_id}, {"error", e}});
        remote_failure =
            fmt::format("Stopped locally. Harborkeep could not confirm remote upload cleanup: {}", e.display());
        (void)self.store()->record_error(state::TransferError{.id = 0,
                                                              .transfer_id = id,
                                                              .occurred_at = self.now_rfc3339(),
                                                              .attempt = record.attempts == 0 ? 1 : record.attempts,
                                                              .http_status = e.http_status(),
                                                              .error_kind = "remote_cancel_failed",
                                                              .message = *remote_failure});
      }
    }
    if (auto cleaned = self.cleanup_download_part_for_record(record, "cancelled"); !cleaned) {
      co_return fail(std::move(cleaned).error());
    }
    if (remote_failure) {
      if (auto r = self.set_state(id, PersistedTransferState::Cancelled, std::move(remote_failure)); !r) {
        co_return fail(std::move(r).error());
      }
    }
  }
  self.record_event(id, TransferEventType::Cancelled, 0, std::nullopt);
  self.emit_progress(state::ProgressEvent{.transfer_id = id,
                                          .state = state::TransferState::Cancelled,
                                          .bytes_transferred = bytes,
                                          .total_bytes = total,
                                          .speed_bps = 0,
                                          .eta_seconds = std::nullopt,
                                          .chunks_completed = 0,
                                          .chunks_total = 0});
  co_return Result<void>{};
}

}  // namespace tessellane::engine
