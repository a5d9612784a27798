// TransferEngine: the one transfer engine of the process.
//
// The engine owns what all transfers share: the backend client, the state
// store, the progress broadcast (2048 events), the live control of every
// transfer, the concurrency limiter and the bandwidth clock of each
// direction, the transfer settings, the 10,000 queue slots and the retry
// policy. It is a handle: a copy is a few reference-count increments and
// shares every part, so every command, background task and transfer task
// holds its own copy and all of them see one queue, one set of controls and
// one progress stream.
//
//   auto engine = TransferEngine::new_with_probe(api, store, kShellTuning, probe);
//   auto rx = engine.subscribe_progress();
//   engine.pause(id);                                   // the task parks at its next check
//   co_await engine.cancel(id);                         // stops it, cleans up remotely
//
// A transfer task, in outline (the upload and download pipelines):
//
//   engine.spawn_with_permit(ex, engine.upload_limiter(), id, [engine, id](Result<TransferLimitPermit> permit) {
//     return upload_task(engine, id, std::move(permit));  // a coroutine function: its frame owns its arguments
//   }, "upload worker");
//
//   asio::awaitable<void> upload_task(TransferEngine engine, std::string id, Result<TransferLimitPermit> permit) {
//     if (!permit) { engine.finalize_error(id, permit.error()); co_return; }
//     auto done = co_await engine.run_with_retry(id, [&] { return one_attempt(engine, id); });
//     if (!done) engine.finalize_error(id, done.error());
//   }
//
// Cancellation is cooperative: the task looks at its control before waiting
// for its slot (and whenever a cancel wakes it there), on every pass of the
// network and circuit waits, every 100 ms during a control-plane call, every
// second during a PUT of bytes and before every chunk of a byte stream; a
// cancel also wakes a task asleep in the back-off between attempts. A
// cancelled task fails with the state error "transfer cancelled".
//
// Stopping: every task the engine starts (and every helper a transfer's
// task starts through counted()) is one stop() aborts or waits for, so
// that once the stop has ended no task, queued start or slot wait holds
// the engine; the transfers keep their stored states. A program stops its
// engine before its run time goes away.
//
// Locks: the controls and settings mutexes are held only to copy a value in
// or out, never across a wait or a store call.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/bandwidth.hpp"
#include "engine/limiter.hpp"
#include "engine/pipelines.hpp"
#include "engine/settings.hpp"
#include "error.hpp"
#include "net/health.hpp"
#include "retry.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "state/progress.hpp"
#include "state/records.hpp"
#include "state/store.hpp"
#include "util/time.hpp"

namespace tessellane::api {
class ApiClient;
}

namespace tessellane::engine {

inline constexpr std::string_view kEngineLogTarget = "tessellane_link_core::engine";

inline constexpr std::size_t kProgressCapacity = 2048;
inline constexpr std::size_t kQueueCapacity = 10000;
inline constexpr std::size_t kInitialUploadLimit = 3;
inline constexpr std::chrono::seconds kRetentionPeriod{30 * 24 * 3600};
// The engine's attempt policy: back-off from 500 ms up to 30 s, 8 attempts.
inline constexpr retry::BackoffPolicy kTransferRetryPolicy{500, 30000, 8};

// Error texts callers and tests compare against.
inline constexpr std::string_view kTransferCancelled = "transfer cancelled";
inline constexpr std::string_view kCancelledWhileOffline = "transfer cancelled while offline";
inline constexpr std::string_view kCancelledWhileCircuitOpen = "transfer cancelled while circuit open";
inline constexpr std::string_view kSchedulerClosed = "transfer scheduler closed";
// The error of a transfer the user cancelled.
inline CoreError transfer_cancelled_error() { return CoreError::state(std::string(kTransferCancelled)); }
inline constexpr std::string_view kControlsPoisoned = "transfer controls lock poisoned";
inline constexpr std::string_view kOfflineReason = "offline";
inline constexpr std::string_view kCircuitOpenReason = "circuit open";

// "the transfer queue is full (10000 active files); wait for work to finish
// or clear stopped transfers before adding more"
std::string queue_full_message();

// The fixed ticks of the waits; the product's values are the defaults.
struct EngineTimings {
  runtime::Duration online_poll = std::chrono::milliseconds(250);   // wait_for_online
  runtime::Duration circuit_poll = std::chrono::seconds(1);         // wait_for_circuit
  runtime::Duration request_poll = std::chrono::milliseconds(100);  // run_cancellable_transfer_request
  runtime::Duration upload_poll = std::chrono::seconds(1);          // run_cancellable_upload_request
  runtime::Duration pause_poll = std::chrono::milliseconds(100);    // wait_for_transfer_stream_control
};

// What a test swaps in; production uses the defaults.
struct EngineOptions {
  // Ticks of the waits, back-off sleeps and the bandwidth clocks.
  runtime::Clock clock = runtime::Clock::steady();
  // Time stamps written to the store and the retention cutoff; empty: util::now_utc.
  std::function<util::UtcTime()> utc_now;
  // Back-off draws; empty: the calling thread's generator.
  retry::RandomSource random;
  EngineTimings timings;
};

struct TransferQueueStatus {
  std::vector<state::TransferJobRecord> jobs;  // most recently updated first
  std::vector<state::TransferRecord> transfers;
};
// {"jobs":[...],"transfers":[...]}, records in their compact JSON form.
std::string to_json_text(const TransferQueueStatus& status);
nlohmann::json to_json_value(const TransferQueueStatus& status);

// Failed, or paused with the error "circuit open" in any ASCII letter case.
bool is_retryable_transfer_record(const state::TransferRecord& record);

// The seconds an upload PUT may go without moving a byte before it is cut
// off: 300 without a cap; with cap L shared by `workers` streams, per-worker
// rate P = max(1, L / max(1, workers)), C = ceil(4 MiB / P) (1 when P > 4 MiB),
// limit = max(3 C, 270) + 30.
std::uint64_t upload_stall_limit_secs(std::optional<std::uint64_t> limit_bps, std::size_t workers);

// The streams of one upload request asleep in a pacing gate right now: the
// stream counts itself in for each pacing sleep and the request's stall
// watchdog reads it, since time spent waiting for the bandwidth cap is no
// stall.
using PacingSleepers = std::shared_ptr<std::atomic<std::uint32_t>>;

namespace internal {
struct EngineState;
struct PendingStart;
class ManifestAnswers;
struct ParkedStarts;
struct TaskRegistry;
std::shared_ptr<ParkedStarts> make_parked_starts();
}  // namespace internal

// Marks the task of one transfer as alive for as long as the lease exists,
// from the moment the task is queued for its slot until its frame ends, so
// that a retry never starts a second task beside a live one. Every lease,
// with or without a transfer id, is a task stop() waits for. Move-only.
class TransferTaskLease {
 public:
  TransferTaskLease() = default;
  TransferTaskLease(TransferTaskLease&& other) noexcept
      : registry_(std::move(other.registry_)), id_(std::move(other.id_)), key_(std::exchange(other.key_, 0)) {}
  TransferTaskLease& operator=(TransferTaskLease&& other) noexcept;
  TransferTaskLease(const TransferTaskLease&) = delete;
  TransferTaskLease& operator=(const TransferTaskLease&) = delete;
  ~TransferTaskLease() { release(); }

 private:
  friend class TransferEngine;
  TransferTaskLease(std::shared_ptr<internal::TaskRegistry> registry, std::string id);
  void release();
  std::shared_ptr<internal::TaskRegistry> registry_;
  std::string id_;         // empty: a task of no one transfer (a helper, the engine's own)
  std::uint64_t key_ = 0;  // where the registry keeps the task's abort switch
};

namespace internal {
// Runs `task` to its end with `lease` held.
boost::asio::awaitable<void> run_holding(TransferTaskLease lease, boost::asio::awaitable<void> task);
template <typename T>
boost::asio::awaitable<T> run_holding_value(TransferTaskLease lease, boost::asio::awaitable<T> task) {
  auto r = co_await std::move(task);
  (void)lease;  // released when the frame ends, after the task
  co_return r;
}

template <typename A>
struct AwaitableValue;
template <typename T>
struct AwaitableValue<boost::asio::awaitable<T>> {
  using type = T;
};

// Where a spawned request leaves its result for the watcher.
template <typename T>
struct RequestCell {
  std::mutex mu;
  std::optional<Result<T>> result;
  runtime::Notify done;

  std::optional<Result<T>> take() {
    std::lock_guard lk(mu);
    return std::exchange(result, std::nullopt);
  }
};

template <typename T>
boost::asio::awaitable<void> run_request_into(std::shared_ptr<RequestCell<T>> cell,
                                              boost::asio::awaitable<Result<T>> request) {
  auto r = co_await std::move(request);
  {
    std::lock_guard lk(cell->mu);
    cell->result.emplace(std::move(r));
  }
  cell->done.notify_waiters();
}

// Aborts the request task on every way out of the watcher but the one that
// took its result.
struct AbortRequestOnExit {
  runtime::JoinHandle<void>& task;
  ~AbortRequestOnExit() { task.abort(); }
};
}  // namespace internal

class TransferEngine {
 public:
  // Builds the engine (no task is started). Takes the caller's copies.
  static TransferEngine new_with_probe(api::ApiClient api, state::StateStoreHandle store, TransferTuning tuning,
                                       net::OnlineProbe online, EngineOptions options = {});

  // ---- shared parts ----
  const api::ApiClient& api() const;
  const state::StateStoreHandle& store() const;
  const net::OnlineProbe& online() const;
  const TransferLimiter& upload_limiter() const;
  const TransferLimiter& download_limiter() const;
  const SharedBandwidthLimiter& upload_bandwidth_limiter() const;
  const SharedBandwidthLimiter& download_bandwidth_limiter() const;
  const DownloadRenewalCache& download_renewal_cache() const;
  // One holder at a time; download batch planning holds it from planning to spawning.
  const runtime::AsyncMutex& download_planning_lock() const;
  // 10,000 permits; take them through reserve_queue_slots.
  const runtime::Semaphore& queue_slots() const;
  // Woken (all waiters) by every cancel, after the cancel request is set.
  const runtime::Notify& control_notify() const;
  const TransferTuning& tuning() const;
  const retry::BackoffPolicy& retry_policy() const;
  const runtime::Clock& clock() const;
  const EngineTimings& timings() const;
  std::size_t default_download_concurrency() const;
  util::UtcTime utc_now() const;
  std::string now_rfc3339() const;

  // ---- pipelines (see pipelines.hpp) ----
  void set_upload_pipeline(std::shared_ptr<const UploadPipeline> pipeline) const;
  void set_download_pipeline(std::shared_ptr<const DownloadPipeline> pipeline) const;
  std::shared_ptr<const UploadPipeline> upload_pipeline() const;
  std::shared_ptr<const DownloadPipeline> download_pipeline() const;

  // ---- progress ----
  // A receiver of every event published after the call.
  runtime::BroadcastReceiver<state::ProgressEvent> subscribe_progress() const;
  // Sends to every current receiver; dropped when there is none. A queued
  // or running report of a transfer whose control holds a cancel is
  // dropped, and one held by a pause is sent as paused.
  void emit_progress(state::ProgressEvent event) const;

  // ---- controls, state changes, attempt bookkeeping ----
  // A copy of the id's control, the default control when it has none (nothing is inserted).
  [[nodiscard]] Result<TransferControl> read_control(std::string_view id) const;
  [[nodiscard]] Result<void> upsert_control(std::string_view id, TransferControl control) const;
  void remove_control(std::string_view id) const;
  bool has_control(std::string_view id) const;
  std::size_t control_count() const;
  // Sets / clears pause_requested, then records a paused / resumed event when
  // the store has a record. A running transfer's state is left to its task;
  // one still waiting for its slot leaves the slot queue at once and is
  // held aside (stored paused, taking no slot) until resumed, when it joins
  // the queue again (stored queued) at its end.
  [[nodiscard]] Result<void> pause(std::string_view id) const;
  [[nodiscard]] Result<void> resume(std::string_view id) const;
  // Fails with "transfer cancelled" (after storing the state cancelled) when
  // the cancel request is set.
  [[nodiscard]] Result<void> ensure_not_cancelled(std::string_view id) const;
  // Stores a transfer's byte count and nothing else of its record, in turn
  // with the other writes of the engine (a cancel's text is never lost to it).
  [[nodiscard]] Result<void> save_transferred_bytes(std::string_view id, std::uint64_t bytes) const;
  // Stores state and error text (none clears it, except on a record that is
  // cancelled already, which keeps its text) with updated_at now. A
  // completed or cancelled record keeps its state (success, nothing changed);
  // NotFound without a record. Completed and failed remove the control; a
  // record that becomes failed is published as a Failed progress event.
  [[nodiscard]] Result<void> set_state(std::string_view id, state::PersistedTransferState new_state,
                                       std::optional<std::string> error) const;
  // An event appended by change_state, of the record's direction.
  struct EventNote {
    state::TransferEventType type = state::TransferEventType::Started;
    std::int64_t bytes_delta = 0;
    std::optional<std::int64_t> duration_ms;
    std::string occurred_at;  // blank: the time of the write
  };
  // set_state and what goes with it, in one store write (one commit, the
  // record read and written with nothing in between): `transferred_bytes`
  // stored with the state when given, `events` appended whenever the record
  // exists and `events_if_stored` only when the new state is stored. True
  // when it was stored; false when the record kept its completed or
  // cancelled state; NotFound without a record. Control removal and the
  // Failed progress event as set_state.
  //
  //   TransferEngine::StateChange change;
  //   change.state = PersistedTransferState::Completed;
  //   change.transferred_bytes = total;
  //   change.events_if_stored.push_back({TransferEventType::Completed, streamed, ms});
  //   auto done = engine.change_state(id, std::move(change));
  //   if (done && !*done) ...  // a cancel was stored first
  struct StateChange {
    state::PersistedTransferState state = state::PersistedTransferState::Running;
    std::optional<std::string> error;
    std::optional<std::uint64_t> transferred_bytes;
    std::vector<EventNote> events;
    std::vector<EventNote> events_if_stored;
  };
  [[nodiscard]] Result<bool> change_state(std::string_view id, StateChange change) const;
  // Appends an event under the record's direction; every failure is ignored.
  void record_event(std::string_view id, state::TransferEventType type, std::int64_t bytes_delta,
                    std::optional<std::int64_t> duration_ms) const;
  // The end of a failed task: nothing for a completed record, only the
  // control's removal for a cancelled one, nothing for an error the stop
  // caused (ended_by_stop), else failed with the error's text.
  void finalize_error(std::string_view id, const CoreError& error) const;
  // Stores attempts, last_retry_at and the error text on the record (when
  // there is one) and appends an error row.
  [[nodiscard]] Result<void> record_attempt_failure(std::string_view id, std::uint32_t attempt,
                                                    const CoreError& error) const;
  // Publishes Finalizing with speed 0, no ETA and chunks/chunks.
  void emit_finalizing_progress(std::string_view id, std::uint64_t bytes_transferred, std::uint64_t total_bytes,
                                std::uint32_t chunks) const;

  // ---- settings ----
  TransferSettings transfer_settings() const;
  // Normalises, applies to both limiters, resets both bandwidth clocks,
  // stores and returns the normalised value.
  TransferSettings set_transfer_settings(TransferSettings settings) const;
  // The common cap when both limits are set and equal, else none.
  std::optional<std::uint64_t> global_bandwidth_limit() const;
  // Both limits to `limit` (none or 0: no limit), counts unchanged.
  TransferSettings set_global_bandwidth_limit(std::optional<std::uint64_t> limit) const;
  std::optional<std::uint64_t> download_bandwidth_limit() const;
  std::optional<std::uint64_t> upload_bandwidth_limit() const;

  // ---- jobs, queue status, retention ----
  [[nodiscard]] Result<state::TransferJobRecord> create_transfer_job(state::TransferKind kind, std::string room_id,
                                                                     std::string label,
                                                                     std::optional<std::string> destination_path,
                                                                     std::optional<std::string> folder_path) const;
  [[nodiscard]] Result<TransferQueueStatus> queue_status() const;
  // The same lists for writing out a large queue without holding it:
  // `jobs` once with the jobs and the number of transfers (a hint), then
  // `each` for every transfer as it is read, most recently updated first.
  // Neither may call the engine or the store.
  [[nodiscard]] Result<void> stream_queue_status(
      const std::function<void(const std::vector<state::TransferJobRecord>&, std::uint64_t)>& jobs,
      const std::function<void(const state::TransferRecord&)>& each) const;
  // Exactly `count` slots at once without waiting, or InvalidInput with
  // queue_full_message() and no slot taken.
  [[nodiscard]] Result<std::vector<QueueSlot>> reserve_queue_slots(std::uint64_t count) const;
  // Deletes every finished transfer (a download's partial file first), then
  // the jobs no transfer names (sparing jobs younger than the store's orphan
  // grace period, whose first transfer may not be saved yet). The
  // transfers it found finished are held from retry claims until it ends
  // (StateStore::hold_finished_transfers): a retry during the sweep
  // requeues none of them, one before it keeps its transfer, partial file
  // and control. Answers how many records the store removed.
  [[nodiscard]] Result<std::uint64_t> clear_completed() const;
  // The retention sweep: finished transfers last updated more than 30 days
  // ago (held as clear_completed holds them), then the job sweep, then the
  // store's own maintenance. Blocks; run it on the blocking pool.
  [[nodiscard]] Result<std::uint64_t> maintenance() const;

  // ---- retry and cancellation ----
  // Requeues a failed (or circuit-paused) transfer: true when requeued,
  // false when its task is still alive or the store's claim refused it.
  [[nodiscard]] boost::asio::awaitable<Result<bool>> retry_transfer(state::TransferRecord record) const;
  // retry_transfer for each record in turn, the downloads of one download
  // id sharing one manifest request: the count requeued, else the first
  // error, else 0.
  [[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> retry_records(
      std::vector<state::TransferRecord> records) const;
  // Requeues many failed transfers with one store transaction
  // (claim_transfer_retries) instead of two commits each: skips a record
  // whose direction has no pipeline, whose task is alive, or a download
  // without its download id; reserves a slot for each of the rest at once
  // (when the queue cannot take them all, falls back to retry_records),
  // claims and saves them, then starts the uploads and, in one background
  // task in order, looks up each download's manifest entry and starts it
  // (one manifest request per download id, whatever the number of its
  // files; a failed request or lookup fails the transfers it was for, with
  // that error, ready to be retried again). Answers once the claim is
  // stored: the count requeued, else the first error, else 0.
  [[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> retry_records_at_once(
      std::vector<state::TransferRecord> records) const;
  // The retryable stored transfers whose ids are in `ids`, in list order.
  [[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> retry_failed_transfers(
      std::unordered_set<std::string> ids) const;
  // Stops a transfer: sets its cancel request, wakes its waits, stores
  // cancelled, releases an upload session or removes a download's partial.
  [[nodiscard]] boost::asio::awaitable<Result<void>> cancel(std::string id) const;

  // ---- whole jobs ----
  // pause, resume and cancel for every unfinished transfer of one job
  // (queued, running or paused) at once: the controls change together, the
  // limiters' queues are walked once, and the states and events of the
  // transfers are stored in one store transaction instead of a commit or
  // two per transfer. Transfers waiting for their slot are held aside,
  // queued again or ended as the single operations do; a running one parks
  // or stops at its next check. pause_job and resume_job answer the number
  // of transfers reached, cancel_job the number it stored cancelled (as
  // cancel_all); NotFound when the store knows neither the job nor any
  // transfer of it.
  //
  //   auto n = engine.pause_job(job_id);   // no transfer of the job starts from now on
  //   co_await engine.cancel_job(job_id);  // every unfinished one stored cancelled at once
  [[nodiscard]] Result<std::uint64_t> pause_job(std::string_view job_id) const;
  [[nodiscard]] Result<std::uint64_t> resume_job(std::string_view job_id) const;
  // Answers once they are all stored cancelled; then, in a task of its own,
  // releases their upload sessions and removes their partial downloads as
  // cancel does for one (a failed release is kept on the record). When the
  // store write fails nothing is cancelled, in the store or in memory.
  [[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> cancel_job(std::string job_id) const;

  // ---- every transfer ----
  // The same three actions, taken the same way, for every unfinished
  // transfer of the queue (the tray's "Pause all" and "Resume all", the
  // page's "Cancel all"). pause_all and resume_all answer how many they
  // reached; cancel_all answers how many it stored cancelled (a transfer
  // that completes, fails or is cancelled otherwise between the listing and
  // the commit is not counted, and keeps its state and its text).
  // With nothing unfinished each answers 0 and writes nothing.
  [[nodiscard]] Result<std::uint64_t> pause_all() const;
  [[nodiscard]] Result<std::uint64_t> resume_all() const;
  [[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> cancel_all() const;

  // ---- waits ----
  // What a queued transfer's task starts with: its slot, or why it will
  // never get one ("transfer cancelled"); and the executor to start it on.
  using PermitStart = std::move_only_function<void(Result<TransferLimitPermit>, const boost::asio::any_io_executor&)>;
  // The slot wait: `start` is called once, on `ex`, when transfer `id` holds
  // a slot of `limiter`, or with "transfer cancelled" when it is (or gets)
  // cancelled while it waits. While the transfer is paused it waits outside
  // the slot queue (stored paused) and takes no slot. Until then the transfer costs one node in the limiter's
  // queue and what `start` captures, so 10,000 queued transfers hold no
  // coroutine frames, strands or cancellation state.
  void start_with_permit(const boost::asio::any_io_executor& ex, TransferLimiter limiter, std::string id,
                         PermitStart start) const;
  // start_with_permit that then spawns `body(permit)` (an awaitable<void>)
  // as the task `name` (spawn_task). The transfer counts as having a live
  // task (task_alive) from this call until that task ends.
  template <typename Body>
  void spawn_with_permit(const boost::asio::any_io_executor& ex, TransferLimiter limiter, std::string id, Body body,
                         const char* name) const {
    TransferTaskLease lease = hold_task(id);
    start_with_permit(ex, std::move(limiter), std::move(id),
                      [self = *this, body = std::move(body), name, lease = std::move(lease)](
                          Result<TransferLimitPermit> permit, const boost::asio::any_io_executor& on) mutable {
                        self.spawn_task(on, body(std::move(permit)), name, std::move(lease));
                      });
  }
  // Marks a task of transfer `id` as alive while the lease exists; an empty
  // id marks a task of no one transfer, which only stop() waits for.
  TransferTaskLease hold_task(std::string_view id) const;
  // Starts `task` on `ex` as a detached task of the engine (an exception is
  // logged as runtime::spawn logs it, with `name`), holding `lease` (a fresh
  // one of no transfer when none is given) until its frame ends. stop()
  // aborts it and waits for its end; once the stop has begun, it is
  // aborted as it starts.
  void spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name,
                  TransferTaskLease lease = {}) const;
  // `task` as a task stop() waits for: for the helpers a task starts and
  // aborts on its way out (an AbortOnDropTask, a JoinSet's tasks), which
  // may still be unwinding after their starter has ended.
  //
  //   u.reporter = runtime::spawn_abort_on_drop(ex, engine.counted(report(engine, ...)));
  template <typename T>
  [[nodiscard]] boost::asio::awaitable<T> counted(boost::asio::awaitable<T> task) const {
    if constexpr (std::is_void_v<T>) {
      return internal::run_holding(hold_task({}), std::move(task));
    } else {
      return internal::run_holding_value<T>(hold_task({}), std::move(task));
    }
  }

  // ---- stopping ----
  // Stops the engine for good, beginning at the call (any thread): no slot
  // wait goes on and no queued transfer starts (a slot granted from now on
  // is given back at once, and the start dropped unrun, its transfer left
  // as stored), and every task of the engine (spawn_task, spawn_with_permit)
  // is aborted. The awaitable ends once every task the engine counts,
  // helpers (counted) included, has ended, so that none holds the engine
  // afterwards. Transfers keep their stored states: nothing is cancelled.
  //
  //   block_on(ex, engine.stop());   // before the runtime goes away
  [[nodiscard]] boost::asio::awaitable<void> stop() const;
  // True once stop() was called.
  bool stopping() const;
  // Whether `error` is the stop's own doing: the run time's cancel, seen
  // once the stop has begun. A transfer that ends with it was cut off by
  // the stop and keeps what it stored, as after a shutdown (the next start
  // marks it interrupted): neither its failure nor a failed attempt, nor a
  // failed release of its session, is stored for it.
  bool ended_by_stop(const CoreError& error) const;
  // Whether a task of transfer `id` is alive (queued for its slot or running).
  bool task_alive(std::string_view id) const;
  // Holds the transfer back while the probe reports offline (stored
  // paused/"offline", then running).
  [[nodiscard]] boost::asio::awaitable<Result<void>> wait_for_online(std::string id) const;
  // Holds the transfer back while the breaker is open (stored paused/"circuit
  // open", then running); moves an expired breaker to half-open itself.
  [[nodiscard]] boost::asio::awaitable<Result<void>> wait_for_circuit(std::string id) const;
  // Sleeps `delay` between attempts; ends early with "transfer cancelled"
  // when the transfer is cancelled meanwhile.
  [[nodiscard]] boost::asio::awaitable<Result<void>> backoff_sleep(std::string id, runtime::Duration delay) const;

  // ---- cancellable requests and stream control ----
  // Runs `request`, checking the cancel request every 100 ms; a cancel drops
  // (aborts) the request and fails with "transfer cancelled". `on_tick`,
  // when given, is called at each of those checks, before it: an error it
  // returns drops the request the same way and is the result (a deadline of
  // the caller's, checked on the ticks already there instead of a timer of
  // its own), and it may store something for a request still waiting.
  using RequestTick = std::function<std::optional<CoreError>()>;
  template <typename T>
  [[nodiscard]] boost::asio::awaitable<Result<T>> run_cancellable_transfer_request(
      std::string id, boost::asio::awaitable<Result<T>> request, RequestTick on_tick = {}) const {
    return cancellable_impl<T>(*this, std::move(request), timings().request_poll,
                               [self = *this, id = std::move(id), on_tick = std::move(on_tick)] {
                                 return [self, id, on_tick]() -> std::optional<CoreError> {
                                   if (on_tick) {
                                     if (auto stop = on_tick()) return stop;
                                   }
                                   return self.cancel_check(id);
                                 };
                               });
  }
  // Runs an upload of bytes, checking every second: a cancel drops it with
  // "transfer cancelled"; no byte moved on `counter` for
  // upload_stall_limit_secs drops it with Network "upload made no progress
  // for {} seconds". A paused upload never stalls, and neither does one
  // whose stream sleeps in a pacing gate (`sleepers`, counted by the
  // throttles below) when the tick looks. A paused upload whose body stands
  // still with no stream parked is cut ("upload paused while its request
  // was stalled") to let the pause take hold, unless all `body_bytes` of
  // its body have moved on `counter` since the start: then it only waits
  // for its answer, keeps it and counts as not paused. Without
  // `body_bytes` the body is never taken as all sent.
  template <typename T>
  [[nodiscard]] boost::asio::awaitable<Result<T>> run_cancellable_upload_request(
      std::string id, std::size_t workers, boost::asio::awaitable<Result<T>> request,
      std::shared_ptr<std::atomic<std::uint64_t>> counter, PacingSleepers sleepers = nullptr,
      std::optional<std::uint64_t> body_bytes = std::nullopt) const {
    return cancellable_impl<T>(*this, std::move(request), timings().upload_poll,
                               [self = *this, id = std::move(id), workers, counter = std::move(counter),
                                sleepers = std::move(sleepers), body_bytes] {
                                 // Progress is measured from the moment the request starts.
                                 const std::uint64_t first = counter->load();
                                 return [self, id, workers, counter, sleepers, body_bytes, first, last_bytes = first,
                                         last_progress = self.clock().now()]() mutable {
                                   const bool pacing = sleepers && sleepers->load() != 0;
                                   const std::uint64_t seen = counter->load();
                                   const bool body_sent = body_bytes && seen >= first && seen - first >= *body_bytes;
                                   return self.upload_watch_tick(id, workers, seen, pacing, body_sent, last_bytes,
                                                                 last_progress);
                                 };
                               });
  }
  // Called before each chunk: the current control; parks (stored paused
  // once) while paused, polling every 100 ms, and stores running again when
  // resumed; "transfer cancelled" when cancelled.
  [[nodiscard]] boost::asio::awaitable<Result<TransferControl>> wait_for_transfer_stream_control(std::string id) const;
  // Paces one chunk of transfer `id` on the shared clock of `direction`
  // (SharedBandwidthLimiter::throttle at the direction's cap `limit_bps`),
  // looking at the transfer's control on every stream-control tick while it
  // sleeps. A pause gives the unslept part of the booking back (the other
  // streams of the direction move up), parks like
  // wait_for_transfer_stream_control (stored paused, then running) and
  // rebooks that part at the direction's cap of that moment; a cancel gives
  // it back and fails with "transfer cancelled". True when the transfer
  // was parked on the way. `sleepers`, when given, counts the stream in
  // while it sleeps (the upload watchdog reads it).
  //
  //   co_await engine.throttle_shared_chunk(TransferKind::Upload, id, *cap, chunk.size(), 0ns);
  [[nodiscard]] boost::asio::awaitable<Result<bool>> throttle_shared_chunk(state::TransferKind direction,
                                                                           std::string id, std::uint64_t limit_bps,
                                                                           std::uint64_t bytes,
                                                                           runtime::Duration credit,
                                                                           PacingSleepers sleepers = nullptr) const;
  // The same for a transfer's own cap (apply_bandwidth_throttle's pause for
  // `limit_bps`, `bytes` and the time already spent): a pause parks and
  // then sleeps what was left, at the transfer's cap of that moment
  // (nothing when it was lifted); a cancel fails with "transfer cancelled".
  [[nodiscard]] boost::asio::awaitable<Result<bool>> throttle_capped_chunk(std::string id, std::uint64_t limit_bps,
                                                                           std::uint64_t bytes,
                                                                           runtime::Duration elapsed,
                                                                           PacingSleepers sleepers = nullptr) const;
  // The seconds without progress after which an upload request of `id`
  // with `workers` streams is cut off (per-transfer cap, else settings).
  std::uint64_t stall_limit_secs(std::string_view id, std::size_t workers) const;

  // ---- the attempt loop ----
  // Up to 8 attempts of `operation` (a callable returning
  // awaitable<Result<T>>); before each, wait_for_online and wait_for_circuit;
  // after a failure, WARN "transfer attempt failed", record_attempt_failure,
  // and for a Retryable failure with attempts left INFO "scheduling retry"
  // and a back-off sleep. The value, or the final failure.
  template <typename Op>
  [[nodiscard]] auto run_with_retry(std::string id, Op operation) const
      -> boost::asio::awaitable<typename internal::AwaitableValue<std::invoke_result_t<Op&>>::type> {
    return retry_impl<Op>(*this, std::move(id), std::move(operation));
  }
  // True when a cancel was requested for `id` or its record is cancelled.
  bool is_cancelled(std::string_view id) const;
  // The part of the loop after failed attempt `attempt`: logs, records and
  // returns the back-off to sleep, or none when the loop ends with `error`.
  // An attempt of a cancelled transfer, or one the stop cut off
  // (ended_by_stop), ends the loop without being recorded.
  std::optional<runtime::Duration> after_failed_attempt(std::string_view id, std::uint32_t attempt,
                                                        const CoreError& error) const;

  // ---- download side (forwarded to the installed pipeline) ----
  [[nodiscard]] Result<void> cleanup_download_part_path(std::string_view id, const std::filesystem::path& local_path,
                                                        std::string_view reason) const;
  // Only for downloads; nothing for an upload.
  [[nodiscard]] Result<void> cleanup_download_part_for_record(const state::TransferRecord& record,
                                                              std::string_view reason) const;

  // The key under which a transfer's slot wait is woken (a hash of the id).
  static std::uint64_t wake_key(std::string_view id);

 private:
  explicit TransferEngine(std::shared_ptr<internal::EngineState> st) : st_(std::move(st)) {}

  // The coroutine bodies take the engine by value: a handle may be a
  // temporary that is gone before the coroutine first runs.
  static boost::asio::awaitable<Result<void>> wait_for_online_impl(TransferEngine self, std::string id);
  static boost::asio::awaitable<Result<void>> wait_for_circuit_impl(TransferEngine self, std::string id);
  static boost::asio::awaitable<Result<void>> backoff_sleep_impl(TransferEngine self, std::string id,
                                                                 runtime::Duration delay);
  static boost::asio::awaitable<Result<TransferControl>> wait_for_transfer_stream_control_impl(TransferEngine self,
                                                                                               std::string id);
  static boost::asio::awaitable<Result<bool>> throttle_shared_chunk_impl(TransferEngine self,
                                                                         state::TransferKind direction, std::string id,
                                                                         std::uint64_t limit_bps, std::uint64_t bytes,
                                                                         runtime::Duration credit,
                                                                         PacingSleepers sleepers);
  static boost::asio::awaitable<Result<bool>> throttle_capped_chunk_impl(TransferEngine self, std::string id,
                                                                         std::uint64_t limit_bps, std::uint64_t bytes,
                                                                         runtime::Duration elapsed,
                                                                         PacingSleepers sleepers);
  // The stop check of a watched pacing sleep: paused, cancelled or unreadable.
  ThrottleStop pacing_stop(std::string id) const;
  // `answers`: the manifests a batch retry has fetched so far (one per
  // download id), or null for a retry of its own.
  static boost::asio::awaitable<Result<bool>> retry_transfer_impl(TransferEngine self, state::TransferRecord record,
                                                                  internal::ManifestAnswers* answers);
  static boost::asio::awaitable<Result<std::uint64_t>> retry_records_at_once_impl(
      TransferEngine self, std::vector<state::TransferRecord> records);
  struct ClaimedDownload;
  static boost::asio::awaitable<void> start_claimed_downloads(TransferEngine self,
                                                              std::vector<ClaimedDownload> downloads);
  static boost::asio::awaitable<Result<std::uint64_t>> retry_records_impl(TransferEngine self,
                                                                          std::vector<state::TransferRecord> records);
  static boost::asio::awaitable<Result<std::uint64_t>> retry_failed_transfers_impl(TransferEngine self,
                                                                                   std::unordered_set<std::string> ids);
  static boost::asio::awaitable<Result<void>> cancel_impl(TransferEngine self, std::string id);
  static boost::asio::awaitable<Result<std::uint64_t>> cancel_job_impl(TransferEngine self, std::string job_id);
  static boost::asio::awaitable<Result<std::uint64_t>> cancel_all_impl(TransferEngine self);
  // The bodies of the actions on many transfers (job_controls.cpp), given
  // the unfinished transfers to act on, in list order. Pause and resume
  // answer how many they were given, cancel how many it stored cancelled.
  [[nodiscard]] Result<std::uint64_t> pause_records(const std::vector<state::TransferRecord>& targets) const;
  [[nodiscard]] Result<std::uint64_t> resume_records(const std::vector<state::TransferRecord>& targets) const;
  static boost::asio::awaitable<Result<std::uint64_t>> cancel_records(TransferEngine self,
                                                                      std::vector<state::TransferRecord> targets);
  // ensure_not_cancelled as an optional error.
  std::optional<CoreError> cancel_check(std::string_view id) const;
  // One round of start_with_permit's wait: the cancel check, the pause
  // check (a paused start is held aside), then the node.
  static void permit_wait_step(std::unique_ptr<internal::PendingStart> pending);
  // Holds a paused start aside; false (and `pending` untouched) when the
  // transfer is not paused (any more).
  static bool park_if_paused(std::unique_ptr<internal::PendingStart>& pending);
  // The start held aside for `id`, taken out; null when there is none.
  std::unique_ptr<internal::PendingStart> take_parked_start(std::string_view id) const;
  // The start held aside for `id` (if any) joins the slot queue again, stored queued.
  void requeue_parked_start(std::string_view id) const;
  internal::ParkedStarts& parked_starts() const;
  // Every start held aside, dropped unrun (stop()).
  void drop_parked_starts() const;
  Result<std::uint64_t> sweep_finished(bool retention) const;
  Result<void> sweep_jobs() const;
  void spawn_download_retry(const boost::asio::any_io_executor& ex, QueueSlot slot, std::string id,
                            api::DownloadManifestFile entry, std::string download_id, std::string media_id,
                            std::string local_path, std::uint64_t total_bytes) const;
  static boost::asio::awaitable<void> download_retry_task(TransferEngine self, Result<TransferLimitPermit> permit,
                                                          QueueSlot slot, std::string id,
                                                          api::DownloadManifestFile entry, std::string download_id,
                                                          std::string media_id, std::string local_path,
                                                          std::uint64_t total_bytes);

  // One tick of the upload watchdog: none to go on, else the error that
  // ends the request. `pacing`: a stream of the request sleeps in a pacing
  // gate now, which counts as progress. `body_sent`: the request's whole
  // body has been handed over, so it waits for its answer.
  std::optional<CoreError> upload_watch_tick(std::string_view id, std::size_t workers, std::uint64_t seen_bytes,
                                             bool pacing, bool body_sent, std::uint64_t& last_bytes,
                                             runtime::TimePoint& last_progress) const;

  // Runs `request` as a task of its own and waits for it, calling a check
  // every `poll`: an error from the check drops (aborts) the request and is
  // the result. `start_watch` is called once when the wait begins and gives
  // the check, so a check with state (the upload watchdog) starts its
  // measure then.
  template <typename T, typename StartWatch>
  static boost::asio::awaitable<Result<T>> cancellable_impl(TransferEngine self,
                                                            boost::asio::awaitable<Result<T>> request,
                                                            runtime::Duration poll, StartWatch start_watch) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto check = start_watch();
    auto cell = std::make_shared<internal::RequestCell<T>>();
    auto task = runtime::spawn_joinable(ex, self.counted(internal::run_request_into<T>(cell, std::move(request))));
    internal::AbortRequestOnExit abort_on_exit{task};
    for (;;) {
      auto woken = cell->done.notified();
      if (auto r = cell->take()) co_return std::move(*r);
      auto raced = co_await runtime::race(woken.wait(), self.clock().sleep_for(poll));
      if (auto r = cell->take()) co_return std::move(*r);
      if (raced.index() == 0) {
        if (auto& w = std::get<0>(raced); !w) co_return fail(w.error());
        continue;
      }
      if (auto& slept = std::get<1>(raced); !slept) co_return fail(slept.error());
      if (auto stop = check()) co_return fail(std::move(*stop));
    }
  }

  template <typename Op>
  static auto retry_impl(TransferEngine self, std::string id, Op operation)
      -> boost::asio::awaitable<typename internal::AwaitableValue<std::invoke_result_t<Op&>>::type> {
    std::uint32_t attempt = 0;
    for (;;) {
      if (auto w = co_await self.wait_for_online(id); !w) co_return fail(std::move(w).error());
      if (auto w = co_await self.wait_for_circuit(id); !w) co_return fail(std::move(w).error());
      if (attempt < UINT32_MAX) ++attempt;
      auto r = co_await operation();
      if (r) co_return r;
      auto delay = self.after_failed_attempt(id, attempt, r.error());
      if (!delay) co_return r;
      if (auto slept = co_await self.backoff_sleep(id, *delay); !slept) co_return fail(std::move(slept).error());
    }
  }

  std::shared_ptr<internal::EngineState> st_;
};

}  // namespace tessellane::engine
