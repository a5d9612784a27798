// The engine's shared state, its construction, controls, state changes,
// attempt bookkeeping, settings, jobs, queue slots and sweeps.
#include "engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_map>

#include "api_client/client.hpp"
#include "engine/job_controls.hpp"
#include "log.hpp"
#include "runtime/errors.hpp"
#include "state/records_json.hpp"
#include "state/sqlite_store.hpp"
#include "util/ascii.hpp"
#include "util/uuid.hpp"

namespace tessellane::engine {

namespace asio = boost::asio;
using state::PersistedTransferState;
using state::TransferEventType;
using state::TransferKind;
using state::TransferRecord;

namespace internal {

// The tasks of the engine. A lease counts from its making (a queued start
// holds one) to the end of its task's frame; stop() waits until none is
// left. A task spawned by spawn_task keeps its abort switch here under its
// lease's key until its frame ends.
struct TaskRegistry {
  std::mutex mu;
  std::unordered_map<std::string, std::uint32_t> live;  // transfer id -> tasks alive
  std::size_t leases = 0;
  std::uint64_t next_key = 1;
  std::unordered_map<std::uint64_t, std::optional<runtime::JoinHandle<void>>> switches;
  bool stopping = false;
  runtime::Notify idle;  // every waiter woken when the last lease goes
};

struct EngineState {
  EngineState(api::ApiClient a, state::StateStoreHandle s, TransferTuning t, net::OnlineProbe o, EngineOptions opts,
              runtime::BroadcastSender<state::ProgressEvent> tx, std::size_t downloads)
      : api(std::move(a)),
        store(std::move(s)),
        progress_tx(std::move(tx)),
        upload_limiter(kInitialUploadLimit),
        download_limiter(downloads),
        online(std::move(o)),
        settings{downloads, kMaxConcurrentUploads, std::nullopt, std::nullopt},
        upload_bandwidth_limiter(opts.clock),
        download_bandwidth_limiter(opts.clock),
        queue_slots(kQueueCapacity),
        tuning(t),
        retry_policy(kTransferRetryPolicy),
        default_downloads(downloads),
        options(std::move(opts)) {}

  api::ApiClient api;
  state::StateStoreHandle store;
  runtime::BroadcastSender<state::ProgressEvent> progress_tx;
  mutable std::mutex controls_mu;
  std::unordered_map<std::string, TransferControl> controls;
  TransferLimiter upload_limiter;
  TransferLimiter download_limiter;
  net::OnlineProbe online;
  mutable std::mutex settings_mu;
  TransferSettings settings;
  SharedBandwidthLimiter upload_bandwidth_limiter;
  SharedBandwidthLimiter download_bandwidth_limiter;
  DownloadRenewalCache download_renewal_cache;
  runtime::AsyncMutex download_planning_lock;
  runtime::Semaphore queue_slots;
  runtime::Notify control_notify;
  TransferTuning tuning;
  retry::BackoffPolicy retry_policy;
  std::size_t default_downloads;
  EngineOptions options;
  mutable std::mutex pipelines_mu;
  std::shared_ptr<const UploadPipeline> upload_pipeline;
  std::shared_ptr<const DownloadPipeline> download_pipeline;
  std::shared_ptr<TaskRegistry> tasks = std::make_shared<TaskRegistry>();
  std::shared_ptr<ParkedStarts> parked = make_parked_starts();
};

}  // namespace internal

std::string queue_full_message() {
  return fmt::format(
      "the transfer queue is full ({} active files); wait for work to finish or clear stopped transfers before adding "
      "more",
      kQueueCapacity);
}

std::string to_json_text(const TransferQueueStatus& status) {
  std::string out = "{\"jobs\":[";
  for (std::size_t i = 0; i < status.jobs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += state::to_json_text(status.jobs[i]);
  }
  out += "],\"transfers\":[";
  for (std::size_t i = 0; i < status.transfers.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += state::to_json_text(status.transfers[i]);
  }
  out += "]}";
  return out;
}

nlohmann::json to_json_value(const TransferQueueStatus& status) {
  nlohmann::json j = nlohmann::json::object();
  j["jobs"] = status.jobs;
  j["transfers"] = status.transfers;
  return j;
}

bool is_retryable_transfer_record(const TransferRecord& record) {
  if (record.state == PersistedTransferState::Failed) return true;
  if (record.state != PersistedTransferState::Paused || !record.error) return false;
  return util::ascii_iequals(*record.error, kCircuitOpenReason);
}

std::uint64_t upload_stall_limit_secs(std::optional<std::uint64_t> limit_bps, std::size_t workers) {
  constexpr std::uint64_t kChunk = 4ull << 20;
  if (!limit_bps) return 300;
  const std::uint64_t w = workers == 0 ? 1 : workers;
  const std::uint64_t per_worker = std::max<std::uint64_t>(*limit_bps / w, 1);
  const std::uint64_t chunk_secs = per_worker > kChunk ? 1 : (kChunk + per_worker - 1) / per_worker;
  return std::max<std::uint64_t>(3 * chunk_secs, 270) + 30;
}

namespace {
// How long a paused upload's request may stand still, with none of its
// streams parked, before it is cut to let the pause take hold.
constexpr runtime::Duration kPausedStallCut = std::chrono::seconds(2);
}  // namespace

// ---- construction and shared parts -------------------------------------------

TransferEngine TransferEngine::new_with_probe(api::ApiClient api, state::StateStoreHandle store, TransferTuning tuning,
                                              net::OnlineProbe online, EngineOptions options) {
  // The channel's first receiver is dropped at once: until somebody
  // subscribes, events have nowhere to go.
  auto [tx, rx] = runtime::broadcast_channel<state::ProgressEvent>(kProgressCapacity);
  { auto drop = std::move(rx); }
  const std::size_t downloads = engine::default_download_concurrency(tuning);
  return TransferEngine(std::make_shared<internal::EngineState>(
      std::move(api), std::move(store), tuning, std::move(online), std::move(options), std::move(tx), downloads));
}

const api::ApiClient& TransferEngine::api() const { return st_->api; }
const state::StateStoreHandle& TransferEngine::store() const { return st_->store; }
const net::OnlineProbe& TransferEngine::online() const { return st_->online; }
internal::ParkedStarts& TransferEngine::parked_starts() const { return *st_->parked; }
const TransferLimiter& TransferEngine::upload_limiter() const { return st_->upload_limiter; }
const TransferLimiter& TransferEngine::download_limiter() const { return st_->download_limiter; }
const SharedBandwidthLimiter& TransferEngine::upload_bandwidth_limiter() const { return st_->upload_bandwidth_limiter; }
const SharedBandwidthLimiter& TransferEngine::download_bandwidth_limiter() const {
  return st_->download_bandwidth_limiter;
}
const DownloadRenewalCache& TransferEngine::download_renewal_cache() const { return st_->download_renewal_cache; }
const runtime::AsyncMutex& TransferEngine::download_planning_lock() const { return st_->download_planning_lock; }
const runtime::Semaphore& TransferEngine::queue_slots() const { return st_->queue_slots; }
const runtime::Notify& TransferEngine::control_notify() const { return st_->control_notify; }
const TransferTuning& TransferEngine::tuning() const { return st_->tuning; }
const retry::BackoffPolicy& TransferEngine::retry_policy() const { return st_->retry_policy; }
const runtime::Clock& TransferEngine::clock() const { return st_->options.clock; }
const EngineTimings& TransferEngine::timings() const { return st_->options.timings; }
std::size_t TransferEngine::default_download_concurrency() const { return st_->default_downloads; }

util::UtcTime TransferEngine::utc_now() const {
  return st_->options.utc_now ? st_->options.utc_now() : util::now_utc();
}
std::string TransferEngine::now_rfc3339() const { return util::format_rfc3339(utc_now()); }

void TransferEngine::set_upload_pipeline(std::shared_ptr<const UploadPipeline> pipeline) const {
  std::lock_guard lk(st_->pipelines_mu);
  st_->upload_pipeline = std::move(pipeline);
}
void TransferEngine::set_download_pipeline(std::shared_ptr<const DownloadPipeline> pipeline) const {
  std::lock_guard lk(st_->pipelines_mu);
  st_->download_pipeline = std::move(pipeline);
}
std::shared_ptr<const UploadPipeline> TransferEngine::upload_pipeline() const {
  std::lock_guard lk(st_->pipelines_mu);
  return st_->upload_pipeline;
}
std::shared_ptr<const DownloadPipeline> TransferEngine::download_pipeline() const {
  std::lock_guard lk(st_->pipelines_mu);
  return st_->download_pipeline;
}

// ---- live tasks --------------------------------------------------------------------

TransferTaskLease::TransferTaskLease(std::shared_ptr<internal::TaskRegistry> registry, std::string id)
    : registry_(std::move(registry)), id_(std::move(id)) {
  std::lock_guard lk(registry_->mu);
  if (!id_.empty()) ++registry_->live[id_];
  ++registry_->leases;
  key_ = registry_->next_key++;
}

TransferTaskLease& TransferTaskLease::operator=(TransferTaskLease&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    id_ = std::move(other.id_);
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

void TransferTaskLease::release() {
  if (!registry_) return;
  bool last = false;
  std::optional<runtime::JoinHandle<void>> handle;  // dropped outside the lock
  {
    std::lock_guard lk(registry_->mu);
    if (!id_.empty()) {
      auto it = registry_->live.find(id_);
      if (it != registry_->live.end() && --it->second == 0) registry_->live.erase(it);
    }
    if (auto it = registry_->switches.find(key_); it != registry_->switches.end()) {
      handle = std::move(it->second);
      registry_->switches.erase(it);
    }
    last = --registry_->leases == 0;
  }
  if (last) registry_->idle.notify_waiters();
  registry_.reset();
}

TransferTaskLease TransferEngine::hold_task(std::string_view id) const {
  return TransferTaskLease(st_->tasks, std::string(id));
}

namespace {
// A detached task's body, logged as runtime::spawn logs one; the lease
// goes with the frame, whichever way it ends.
asio::awaitable<void> run_engine_task(TransferTaskLease lease, asio::awaitable<void> task, std::string name) {
  try {
    co_await std::move(task);
    (void)lease;  // released when the frame ends, after the task
  } catch (...) {
    runtime::internal::log_task_exception(name, std::current_exception(), false);
    throw;
  }
}
}  // namespace

void TransferEngine::spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name,
                                TransferTaskLease lease) const {
  if (!lease.registry_) lease = hold_task({});
  const std::uint64_t key = lease.key_;
  {
    // Its place first: the task may end before its switch is stored.
    std::lock_guard lk(st_->tasks->mu);
    st_->tasks->switches.emplace(key, std::nullopt);
  }
  // Started from a post, as runtime::spawn starts a task: a caller that
  // starts thousands is not held up running each to its first wait.
  asio::post(ex, [ex, reg = st_->tasks, key,
                  op = run_engine_task(std::move(lease), std::move(task), std::move(name))]() mutable {
    auto handle = runtime::spawn_joinable(ex, std::move(op));
    bool abort_now = false;
    {
      std::lock_guard lk(reg->mu);
      if (auto it = reg->switches.find(key); it != reg->switches.end()) {
        // A stop that began before this saw no switch to pull: pulled here.
        abort_now = reg->stopping;
        if (!abort_now) it->second = handle;
      }
    }
    if (abort_now) handle.abort();
  });
}

bool TransferEngine::stopping() const {
  std::lock_guard lk(st_->tasks->mu);
  return st_->tasks->stopping;
}

bool TransferEngine::ended_by_stop(const CoreError& error) const { return runtime::is_cancelled(error) && stopping(); }

namespace {
asio::awaitable<void> wait_for_no_task(std::shared_ptr<internal::TaskRegistry> reg) {
  for (;;) {
    auto woken = reg->idle.notified();
    {
      std::lock_guard lk(reg->mu);
      if (reg->leases == 0) co_return;
    }
    if (auto w = co_await woken.wait(); !w) co_return;
  }
}
}  // namespace

asio::awaitable<void> TransferEngine::stop() const {
  auto& reg = *st_->tasks;
  std::vector<runtime::JoinHandle<void>> running;
  {
    std::lock_guard lk(reg.mu);
    reg.stopping = true;
    for (auto& [key, handle] : reg.switches) {
      if (handle) running.push_back(*handle);
    }
  }
  // The starts waiting for a slot end: a queued one at its recheck, one
  // held aside while paused here.
  upload_limiter().recheck_all();
  download_limiter().recheck_all();
  drop_parked_starts();
  for (const auto& task : running) task.abort();
  return wait_for_no_task(st_->tasks);
}

bool TransferEngine::task_alive(std::string_view id) const {
  std::lock_guard lk(st_->tasks->mu);
  return st_->tasks->live.contains(std::string(id));
}

std::uint64_t TransferEngine::wake_key(std::string_view id) {
  const std::uint64_t h = std::hash<std::string_view>{}(id);
  return h == 0 ? 1 : h;  // 0 is the key of waits nobody can wake
}

// ---- progress ------------------------------------------------------------------

runtime::BroadcastReceiver<state::ProgressEvent> TransferEngine::subscribe_progress() const {
  return st_->progress_tx.subscribe();
}

// A report of a transfer waiting or moving says nothing true once its
// control holds it: a cancelled one is not reported at all (its cancel
// publishes the end), a paused one is reported paused, without speed or
// time left. The control is read and the report sent under the controls
// lock, so a pause or cancel stored after the check publishes its own event
// after this one.
void TransferEngine::emit_progress(state::ProgressEvent event) const {
  using state::TransferState;
  if (event.state != TransferState::Queued && event.state != TransferState::Running) {
    (void)st_->progress_tx.send(std::move(event));
    return;
  }
  std::lock_guard lk(st_->controls_mu);
  if (auto it = st_->controls.find(event.transfer_id); it != st_->controls.end()) {
    if (it->second.cancel_requested) return;
    if (it->second.pause_requested) {
      event.state = TransferState::Paused;
      event.speed_bps = 0;
      event.eta_seconds = std::nullopt;
    }
  }
  (void)st_->progress_tx.send(std::move(event));
}

void TransferEngine::emit_finalizing_progress(std::string_view id, std::uint64_t bytes_transferred,
                                              std::uint64_t total_bytes, std::uint32_t chunks) const {
  emit_progress(state::ProgressEvent{.transfer_id = std::string(id),
                                     .state = state::TransferState::Finalizing,
                                     .bytes_transferred = bytes_transferred,
                                     .total_bytes = total_bytes,
                                     .speed_bps = 0,
                                     .eta_seconds = std::nullopt,
                                     .chunks_completed = chunks,
                                     .chunks_total = chunks});
}

// ---- controls ------------------------------------------------------------------

Result<TransferControl> TransferEngine::read_control(std::string_view id) const {
  std::lock_guard lk(st_->controls_mu);
  auto it = st_->controls.find(std::string(id));
  if (it == st_->controls.end()) return TransferControl{};
  return it->second;
}

Result<void> TransferEngine::upsert_control(std::string_view id, TransferControl control) const {
  std::lock_guard lk(st_->controls_mu);
  st_->controls.insert_or_assign(std::string(id), std::move(control));
  return {};
}

void TransferEngine::remove_control(std::string_view id) const {
  std::lock_guard lk(st_->controls_mu);
  st_->controls.erase(std::string(id));
}

bool TransferEngine::has_control(std::string_view id) const {
  std::lock_guard lk(st_->controls_mu);
  return st_->controls.contains(std::string(id));
}

std::size_t TransferEngine::control_count() const {
  std::lock_guard lk(st_->controls_mu);
  return st_->controls.size();
}

Result<void> TransferEngine::pause(std::string_view id) const {
  auto control = read_control(id);
  if (!control) return fail(control.error());
  control->pause_requested = true;
  if (auto r = upsert_control(id, std::move(*control)); !r) return r;
  record_event(id, TransferEventType::Paused, 0, std::nullopt);
  // A transfer still waiting for its slot leaves the queue now (its wait
  // sees the pause and holds the start aside); a running one parks at its
  // next check.
  const std::uint64_t key = wake_key(id);
  upload_limiter().wake(key);
  download_limiter().wake(key);
  return {};
}

Result<void> TransferEngine::resume(std::string_view id) const {
  auto control = read_control(id);
  if (!control) return fail(control.error());
  control->pause_requested = false;
  if (auto r = upsert_control(id, std::move(*control)); !r) return r;
  record_event(id, TransferEventType::Resumed, 0, std::nullopt);
  requeue_parked_start(id);
  return {};
}

Result<void> TransferEngine::ensure_not_cancelled(std::string_view id) const {
  auto control = read_control(id);
  if (!control) return fail(control.error());
  if (!control->cancel_requested) return {};
  // Written once: a check that finds the record cancelled already (by the
  // cancel itself, or a job's cancel for all its transfers) writes nothing.
  if (auto r = internal::store_state_once(*this, id, PersistedTransferState::Cancelled); !r) return r;
  return fail(transfer_cancelled_error());
}

// ---- state changes and bookkeeping -------------------------------------------------

namespace {

using state::StateStore;

bool is_progress_event(TransferEventType t) {
  return t == TransferEventType::Started || t == TransferEventType::ChunkCompleted || t == TransferEventType::Paused ||
         t == TransferEventType::Resumed;
}

state::TransferEvent event_of(const TransferRecord& record, const TransferEngine::EventNote& note) {
  return state::TransferEvent{.id = 0,
                              .transfer_id = record.id,
                              .direction = record.kind,
                              .event_type = note.type,
                              .bytes_delta = note.bytes_delta,
                              .occurred_at = note.occurred_at,
                              .duration_ms = note.duration_ms};
}

// The state rule of set_state, on a record read in the same store write:
// false when the record keeps its state (completed or cancelled, and a
// different state asked for).
bool apply_state(TransferRecord& record, PersistedTransferState new_state, const std::optional<std::string>& error,
                 const std::string& now) {
  const PersistedTransferState before = record.state;
  if ((before == PersistedTransferState::Cancelled && new_state != PersistedTransferState::Cancelled) ||
      (before == PersistedTransferState::Completed && new_state != PersistedTransferState::Completed)) {
    return false;
  }
  record.state = new_state;
  // A write in the cancelled state without a text of its own (the task
  // noticing the cancel at one of its checks) keeps what the cancel stored,
  // such as the warning that the remote release failed.
  if (error || !(before == PersistedTransferState::Cancelled && new_state == PersistedTransferState::Cancelled)) {
    record.error = error;
  }
  record.updated_at = now;
  return true;
}

}  // namespace

Result<bool> TransferEngine::change_state(std::string_view id, StateChange change) const {
  const std::string now = now_rfc3339();
  bool stored = false;
  TransferRecord after;
  auto edit = [&](TransferRecord& record, std::vector<state::TransferEvent>& events) {
    for (const auto& note : change.events) events.push_back(event_of(record, note));
    stored = apply_state(record, change.state, change.error, now);
    if (!stored) return false;
    if (change.transferred_bytes) record.transferred_bytes = *change.transferred_bytes;
    for (const auto& note : change.events_if_stored) events.push_back(event_of(record, note));
    after = record;
    return true;
  };
  // Running and paused writes with progress events only commit unsynced
  // (see the store); everything else is synced.
  bool progress = change.state == PersistedTransferState::Running || change.state == PersistedTransferState::Paused;
  for (const auto* list : {&change.events, &change.events_if_stored}) {
    for (const auto& note : *list) progress = progress && is_progress_event(note.type);
  }
  auto before = st_->store->update_transfer(
      id, edit, progress ? StateStore::CommitSync::ProgressOnly : StateStore::CommitSync::Synced);
  if (!before) return fail(before.error());
  if (!*before) return fail(CoreError::not_found());
  if (!stored) return false;
  const PersistedTransferState new_state = change.state;
  if (new_state == PersistedTransferState::Completed || new_state == PersistedTransferState::Failed) {
    remove_control(id);
  }
  // Completions and cancellations publish their own end with their own
  // figures; a failure is published here, once, whoever stored it, so that
  // every end of a transfer reaches the progress stream.
  if (new_state == PersistedTransferState::Failed && (*before)->state != PersistedTransferState::Failed) {
    emit_progress(state::ProgressEvent{.transfer_id = std::string(id),
                                       .state = state::TransferState::Failed,
                                       .bytes_transferred = after.transferred_bytes,
                                       .total_bytes = after.total_bytes,
                                       .speed_bps = 0,
                                       .eta_seconds = std::nullopt,
                                       .chunks_completed = 0,
                                       .chunks_total = 0});
  }
  return true;
}

Result<void> TransferEngine::set_state(std::string_view id, PersistedTransferState new_state,
                                       std::optional<std::string> error) const {
  StateChange change;
  change.state = new_state;
  change.error = std::move(error);
  auto r = change_state(id, std::move(change));
  if (!r) return fail(r.error());
  return {};
}

Result<void> TransferEngine::save_transferred_bytes(std::string_view id, std::uint64_t bytes) const {
  const std::string now = now_rfc3339();
  auto edit = [&](TransferRecord& record, std::vector<state::TransferEvent>&) {
    record.transferred_bytes = bytes;
    record.updated_at = now;
    return true;
  };
  auto saved = st_->store->update_transfer(id, edit);
  if (!saved) return fail(saved.error());
  return {};
}

void TransferEngine::record_event(std::string_view id, TransferEventType type, std::int64_t bytes_delta,
                                  std::optional<std::int64_t> duration_ms) const {
  // The record is read in the event's own write, for its direction; no
  // record, no event.
  auto edit = [&](TransferRecord& record, std::vector<state::TransferEvent>& events) {
    events.push_back(event_of(record, EventNote{type, bytes_delta, duration_ms, {}}));
    return false;
  };
  (void)st_->store->update_transfer(
      id, edit, is_progress_event(type) ? StateStore::CommitSync::ProgressOnly : StateStore::CommitSync::Synced);
}

void TransferEngine::finalize_error(std::string_view id, const CoreError& error) const {
  if (ended_by_stop(error)) {
    log::info(kEngineLogTarget, "transfer cut off by the engine's stop; its stored state stays",
              {{"transfer_id", id}});
    return;
  }
  // One store write decides: nothing for a completed record, the control's
  // removal for a cancelled one, failed with the text otherwise.
  StateChange change;
  change.state = PersistedTransferState::Failed;
  change.error = error.display();
  auto r = change_state(id, std::move(change));
  if (r && !*r) {
    if (auto loaded = st_->store->load_transfer(id); loaded && *loaded) {
      if ((*loaded)->state == PersistedTransferState::Cancelled) remove_control(id);
    }
  }
}

Result<void> TransferEngine::record_attempt_failure(std::string_view id, std::uint32_t attempt,
                                                    const CoreError& error) const {
  const std::string now = now_rfc3339();
  auto edit = [&](TransferRecord& record, std::vector<state::TransferEvent>&) {
    record.attempts = attempt;
    record.last_retry_at = now;
    record.updated_at = now;
    record.error = error.display();
    return true;
  };
  if (auto saved = st_->store->update_transfer(id, edit); !saved) return fail(saved.error());
  return st_->store->record_error(state::TransferError{.id = 0,
                                                       .transfer_id = std::string(id),
                                                       .occurred_at = now_rfc3339(),
                                                       .attempt = attempt,
                                                       .http_status = error.http_status(),
                                                       .error_kind = std::string(error.error_kind()),
                                                       .message = error.display()});
}

bool TransferEngine::is_cancelled(std::string_view id) const {
  if (auto control = read_control(id); control && control->cancel_requested) return true;
  auto loaded = st_->store->load_transfer(id);
  return loaded && *loaded && (*loaded)->state == PersistedTransferState::Cancelled;
}

std::optional<runtime::Duration> TransferEngine::after_failed_attempt(std::string_view id, std::uint32_t attempt,
                                                                      const CoreError& error) const {
  // A cancelled transfer's attempt ends because it was asked to: that is no
  // failed attempt, and its error must not replace what the cancel stored.
  // Nor is one the stop cut off.
  if (is_cancelled(id) || ended_by_stop(error)) {
    log::info(kEngineLogTarget, "transfer attempt ended by cancellation",
              {{"transfer_id", id}, {"attempt", attempt}, {"error", error}});
    return std::nullopt;
  }
  const retry::RetryClass cls = retry::classify(error);
  log::warn(kEngineLogTarget, "transfer attempt failed",
            {{"transfer_id", id},
             {"attempt", attempt},
             {"kind", log::shown(error.error_kind())},
             {"class", log::shown(retry::to_string(cls))},
             {"error", error}});
  (void)record_attempt_failure(id, attempt, error);
  if (cls == retry::RetryClass::Fatal || attempt >= st_->retry_policy.max_attempts) return std::nullopt;
  const std::chrono::milliseconds delay =
      st_->options.random ? st_->retry_policy.delay(attempt, st_->options.random) : st_->retry_policy.delay(attempt);
  log::info(kEngineLogTarget, "scheduling retry",
            {{"transfer_id", id}, {"attempt", attempt}, {"delay_ms", static_cast<std::int64_t>(delay.count())}});
  return std::chrono::duration_cast<runtime::Duration>(delay);
}

// ---- settings ------------------------------------------------------------------

TransferSettings TransferEngine::transfer_settings() const {
  std::lock_guard lk(st_->settings_mu);
  return st_->settings;
}

TransferSettings TransferEngine::set_transfer_settings(TransferSettings settings) const {
  const TransferSettings normalized = normalize_transfer_settings(settings, st_->default_downloads);
  st_->download_limiter.set_limit(normalized.max_concurrent_downloads);
  st_->upload_limiter.set_limit(normalized.max_concurrent_uploads);
  st_->download_bandwidth_limiter.reset();
  st_->upload_bandwidth_limiter.reset();
  {
    std::lock_guard lk(st_->settings_mu);
    st_->settings = normalized;
  }
  return normalized;
}

std::optional<std::uint64_t> TransferEngine::global_bandwidth_limit() const {
  const TransferSettings s = transfer_settings();
  if (s.download_bandwidth_limit_bps && s.upload_bandwidth_limit_bps &&
      *s.download_bandwidth_limit_bps == *s.upload_bandwidth_limit_bps) {
    return s.download_bandwidth_limit_bps;
  }
  return std::nullopt;
}

TransferSettings TransferEngine::set_global_bandwidth_limit(std::optional<std::uint64_t> limit) const {
  if (limit == 0u) limit.reset();
  TransferSettings s = transfer_settings();
  s.download_bandwidth_limit_bps = limit;
  s.upload_bandwidth_limit_bps = limit;
  return set_transfer_settings(s);
}

std::optional<std::uint64_t> TransferEngine::download_bandwidth_limit() const {
  return transfer_settings().download_bandwidth_limit_bps;
}
std::optional<std::uint64_t> TransferEngine::upload_bandwidth_limit() const {
  return transfer_settings().upload_bandwidth_limit_bps;
}

// ---- jobs, queue status, slots ---------------------------------------------------

Result<state::TransferJobRecord> TransferEngine::create_transfer_job(TransferKind kind, std::string room_id,
                                                                     std::string label,
                                                                     std::optional<std::string> destination_path,
                                                                     std::optional<std::string> folder_path) const {
  const std::string now = now_rfc3339();
  state::TransferJobRecord job{.id = util::new_uuid_v4(),
                               .kind = kind,
                               .room_id = std::move(room_id),
                               .label = std::move(label),
                               .destination_path = std::move(destination_path),
                               .folder_path = std::move(folder_path),
                               .created_at = now,
                               .updated_at = now};
  if (auto saved = st_->store->save_transfer_job(job); !saved) return fail(saved.error());
  return job;
}

Result<TransferQueueStatus> TransferEngine::queue_status() const {
  auto jobs = st_->store->list_transfer_jobs();
  if (!jobs) return fail(jobs.error());
  auto transfers = st_->store->list_transfers();
  if (!transfers) return fail(transfers.error());
  return TransferQueueStatus{std::move(*jobs), std::move(*transfers)};
}

Result<void> TransferEngine::stream_queue_status(
    const std::function<void(const std::vector<state::TransferJobRecord>&, std::uint64_t)>& jobs,
    const std::function<void(const state::TransferRecord&)>& each) const {
  auto listed = st_->store->list_transfer_jobs();
  if (!listed) return fail(listed.error());
  auto count = st_->store->count_transfers();
  jobs(*listed, count ? *count : 0);
  return st_->store->for_each_transfer(each);
}

Result<std::vector<QueueSlot>> TransferEngine::reserve_queue_slots(std::uint64_t count) const {
  auto full = [] { return fail(CoreError::invalid_input(queue_full_message())); };
  if (count > kQueueCapacity) return full();
  std::vector<QueueSlot> slots;
  slots.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto slot = st_->queue_slots.try_acquire(1);
    if (!slot) return full();  // the slots taken so far are released with `slots`
    slots.push_back(std::move(*slot));
  }
  return slots;
}

// ---- clearing and retention -------------------------------------------------------

Result<void> TransferEngine::cleanup_download_part_path(std::string_view id, const std::filesystem::path& local_path,
                                                        std::string_view reason) const {
  auto pipeline = download_pipeline();
  if (!pipeline) {
    return fail(CoreError::state(
        fmt::format("{}; the partial file of download {} cannot be removed", kDownloadPipelineMissing, id)));
  }
  pipeline->cleanup_download_part_path(st_->store, id, local_path, reason);
  return {};
}

Result<void> TransferEngine::cleanup_download_part_for_record(const TransferRecord& record,
                                                              std::string_view reason) const {
  if (record.kind != TransferKind::Download) return {};
  return cleanup_download_part_path(record.id, std::filesystem::path(record.local_path), reason);
}

namespace {
// Records deleted per store transaction by the sweeps.
constexpr std::size_t kSweepTransaction = 2048;
}  // namespace

Result<std::uint64_t> TransferEngine::sweep_finished(bool retention) const {
  const util::UtcTime cutoff = utc_now() - kRetentionPeriod;
  const std::string_view reason = retention ? "retention" : "clear_completed";
  auto old_enough = [&](const TransferRecord& record) {
    if (!retention) return true;
    auto updated = util::parse_rfc3339(record.updated_at);
    if (!updated) {
      log::warn(kEngineLogTarget, "retention skipped transfer with invalid timestamp",
                {{"transfer_id", record.id}, {"updated_at", record.updated_at}});
      return false;
    }
    return *updated < cutoff;
  };
  // The records to remove are held in the read that finds them: a retry
  // cannot claim one of them until the sweep is over, so no partial file a
  // retried download would resume from is removed, and the deletion (which
  // takes only records still finished) removes no transfer that runs.
  auto held = st_->store->hold_finished_transfers(old_enough);
  if (!held) return fail(held.error());
  std::vector<std::string> ids;
  ids.reserve(held->size());
  for (const TransferRecord& record : *held) ids.push_back(record.id);
  struct ReleaseHolds {
    const state::StateStoreHandle& store;
    const std::vector<std::string>& ids;
    ~ReleaseHolds() { store->release_transfer_holds(ids); }
  } release{st_->store, ids};
  // The records go in a few large store transactions once their partial
  // files are gone: a handful of log syncs for the whole sweep rather than
  // one per record, and the store free for the queue's other writers and
  // readers between them. The count is what the store removed, so a
  // record that a concurrent sweep took first is not counted twice, and
  // only a removed record's control goes.
  std::size_t cleaned = 0;  // ids[0, cleaned) have no partial file left
  std::uint64_t removed = 0;
  auto remove = [&]() -> Result<std::uint64_t> {
    for (std::size_t at = 0; at < cleaned; at += kSweepTransaction) {
      const auto chunk = std::span(ids).subspan(at, std::min(kSweepTransaction, cleaned - at));
      auto deleted = st_->store->delete_finished_transfers(chunk);
      if (!deleted) return fail(deleted.error());
      removed += deleted->size();
      for (const std::string& id : *deleted) remove_control(id);
    }
    return removed;
  };
  for (const TransferRecord& record : *held) {
    // Without the download pipeline a partial file could be left behind
    // unnamed; the record stays until it can be cleaned up, and the sweep
    // ends with the records cleaned up before it removed.
    if (auto done = cleanup_download_part_for_record(record, reason); !done) {
      if (auto gone = remove(); !gone) return gone;
      return fail(done.error());
    }
    ++cleaned;
  }
  return remove();
}

Result<void> TransferEngine::sweep_jobs() const {
  auto transfers = st_->store->list_transfers();
  if (!transfers) return fail(transfers.error());
  std::unordered_set<std::string> named;
  for (const TransferRecord& record : *transfers) {
    if (record.job_id) named.insert(*record.job_id);
  }
  auto jobs = st_->store->list_transfer_jobs();
  if (!jobs) return fail(jobs.error());
  // A batch saves its job before its first transfer: a job that no transfer
  // names yet is spared while it is younger than the store's own grace
  // period, so a sweep running in between cannot take it away.
  const util::UtcTime now = utc_now();
  for (const state::TransferJobRecord& job : *jobs) {
    if (named.contains(job.id)) continue;
    if (auto updated = util::parse_rfc3339(job.updated_at); updated && now - *updated < state::kOrphanJobGracePeriod) {
      continue;
    }
    if (auto deleted = st_->store->delete_transfer_job(job.id); !deleted) return deleted;
  }
  return {};
}

Result<std::uint64_t> TransferEngine::clear_completed() const {
  auto removed = sweep_finished(false);
  if (!removed) return removed;
  if (auto swept = sweep_jobs(); !swept) return fail(swept.error());
  return removed;
}

Result<std::uint64_t> TransferEngine::maintenance() const {
  auto removed = sweep_finished(true);
  if (!removed) return removed;
  if (auto swept = sweep_jobs(); !swept) return fail(swept.error());
  if (auto own = st_->store->maintenance(); !own) return fail(own.error());
  return removed;
}

std::uint64_t TransferEngine::stall_limit_secs(std::string_view id, std::size_t workers) const {
  auto control = read_control(id);
  std::optional<std::uint64_t> limit = control ? control->bandwidth_limit_bps : std::nullopt;
  if (!limit) limit = upload_bandwidth_limit();
  return upload_stall_limit_secs(limit, workers);
}

std::optional<CoreError> TransferEngine::upload_watch_tick(std::string_view id, std::size_t workers,
                                                           std::uint64_t seen_bytes, bool pacing, bool body_sent,
                                                           std::uint64_t& last_bytes,
                                                           runtime::TimePoint& last_progress) const {
  auto control = read_control(id);
  if (!control) return control.error();
  if (control->cancel_requested) {
    if (auto r = set_state(id, PersistedTransferState::Cancelled, std::nullopt); !r) return r.error();
    return transfer_cancelled_error();
  }
  const runtime::TimePoint now = clock().now();
  // The pause holds a request only while some of its body is still to go.
  // One whose body has all been handed over waits for the storage's answer:
  // cutting it would send it all again, so it keeps it (under the stall
  // limit of a request that is not paused) and the pause takes hold after.
  const bool held = control->pause_requested && !body_sent;
  // Paused while its body is stuck (no byte moves and no stream of the
  // request has parked for the pause): the stream cannot reach the check
  // where it would park, so the request is cut here and the upload, seeing
  // its pause, sends it again once resumed, without using up an attempt.
  if (held && !pacing && seen_bytes == last_bytes && now - last_progress >= kPausedStallCut) {
    return CoreError::network("upload paused while its request was stalled");
  }
  // Waiting for the bandwidth cap is no stall: with one clock for every
  // upload, the other streams' bookings can hold a chunk back for longer
  // than the stall limit, which counts only this request's own streams.
  if (pacing || seen_bytes != last_bytes) {
    last_bytes = seen_bytes;
    last_progress = now;
    return std::nullopt;
  }
  if (held) return std::nullopt;
  std::optional<std::uint64_t> limit = control->bandwidth_limit_bps;
  if (!limit) limit = upload_bandwidth_limit();
  const std::uint64_t stall = upload_stall_limit_secs(limit, workers);
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - last_progress).count();
  if (idle >= 0 && static_cast<std::uint64_t>(idle) >= stall) {
    return CoreError::network(fmt::format("upload made no progress for {} seconds", stall));
  }
  return std::nullopt;
}

// ---- download renewal cache ------------------------------------------------------

DownloadRenewalCache::DownloadRenewalCache() : st_(std::make_shared<State>()) {}

std::shared_ptr<DownloadRenewalSlot> DownloadRenewalCache::slot(std::string_view download_id) const {
  std::lock_guard lk(st_->mu);
  auto& slot = st_->slots[std::string(download_id)];
  if (!slot) slot = std::make_shared<DownloadRenewalSlot>();
  return slot;
}

void DownloadRenewalCache::remove(std::string_view download_id) const {
  std::lock_guard lk(st_->mu);
  st_->slots.erase(std::string(download_id));
}

std::size_t DownloadRenewalCache::prune_expired(runtime::TimePoint now) const {
  std::lock_guard lk(st_->mu);
  std::size_t dropped = 0;
  for (auto it = st_->slots.begin(); it != st_->slots.end();) {
    auto& slot = it->second;
    bool drop = false;
    // Only the map holds it, and its lock is free: no download reads it now
    // and none can reach it except through this map, which we hold.
    if (slot.use_count() == 1) {
      if (auto guard = slot->lock.try_lock()) {
        drop = !slot->value || now - slot->value->fetched_at >= slot->value->reuse_window;
      }
    }
    if (drop) {
      it = st_->slots.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

std::size_t DownloadRenewalCache::size() const {
  std::lock_guard lk(st_->mu);
  return st_->slots.size();
}

}  // namespace tessellane::engine
