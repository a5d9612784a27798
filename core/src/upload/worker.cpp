// Queueing, the upload task with its two attempt loops, the source check and
// the finalisation wait.
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "api_client/client.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "upload/pipeline.hpp"
#include "util/crash_point.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace tessellane::upload {

namespace asio = boost::asio;
using engine::TransferEngine;
using state::PersistedTransferState;
using state::TransferEventType;

namespace {

// Both texts are formatted through fmt::runtime, so the compiler does not check them against their
// arguments. Keep exactly one placeholder in each, for the backend's name.
constexpr std::string_view kRoomNotR2 =
    "Glimmerhold requires direct R2 uploads, but this room uses '{}'. Switch the room to R2 and queue the upload again";
// For a session being resumed; the text above is for one just created.
constexpr std::string_view kSessionNotR2 =
    "Glimmerhold requires direct R2 uploads, but this session uses '{}'. Switch the room to R2 and queue the upload "
    "again";

// Runs `fn` (a file-system call on an upload source) on the pipeline's
// blocking pool: on a network mount that does not answer, a metadata read
// can hang, and it must hang there rather than on a run-time thread. A
// pipeline of another kind (a test's) has no pool; `fn` runs here.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(std::shared_ptr<const engine::UploadPipeline> pipeline,
                                                           F fn) {
  auto own = std::dynamic_pointer_cast<const Pipeline>(pipeline);
  if (!own) co_return fn();
  co_return co_await runtime::run_blocking(own->blocking(), std::move(fn));
}

// What a task knows of its backend session.
struct SessionHandle {
  std::string upload_id;
  // Empty for a session taken from the record. run_upload_file then has to get the plan from the
  // session's status.
  std::optional<api::DirectUploadInfo> plan;
  // True when the session id came from the record. Even the first try must then read the status,
  // because an earlier run may have sent parts.
  bool existed = false;
};

}  // namespace

// ---- the pipeline ---------------------------------------------------------------

std::shared_ptr<Pipeline> Pipeline::create(asio::thread_pool::executor_type blocking, UploadTimings timings) {
  // std::make_shared cannot reach the private constructor. The object must be owned by a
  // shared_ptr from the start, since spawn_upload_worker calls shared_from_this.
  return std::shared_ptr<Pipeline>(new Pipeline(blocking, timings));
}

namespace {

asio::awaitable<Result<void>> run_upload_worker(TransferEngine engine, std::shared_ptr<const Pipeline> pipeline,
                                                state::TransferRecord record, std::optional<std::string> folder_path);

// The task of one upload, started once it holds its upload slot (or with
// the reason it never will). Its record is read when the slot comes: while
// thousands wait, each holds only its id.
asio::awaitable<void> upload_task(TransferEngine engine, std::shared_ptr<const Pipeline> pipeline,
                                  Result<engine::TransferLimitPermit> permit, std::string id,
                                  std::optional<std::string> folder_path, engine::QueueSlot slot) {
  // Without a permit the upload never starts, so the reason is recorded as the transfer's error
  // and the store is not read.
  if (!permit) {
    engine.finalize_error(id, permit.error());
    co_return;
  }
  // The record is read now rather than carried along, so changes made to it during the wait are
  // seen.
  auto record = engine.store()->load_transfer(id);
  if (!record || !*record) {
    // Removed while it waited (a cleared queue): nothing is left to upload.
    if (!record) engine.finalize_error(id, record.error());
    co_return;
  }
  auto done = co_await run_upload_worker(engine, pipeline, std::move(**record), std::move(folder_path));
  *permit = engine::TransferLimitPermit{};  // the upload slot goes back first
  if (!done) engine.finalize_error(id, done.error());
  (void)slot;  // then the queue slot, when the task's frame ends
}

}  // namespace

void Pipeline::spawn_upload_worker(const asio::any_io_executor& ex, const TransferEngine& engine,
                                   state::TransferRecord record, std::optional<std::string> folder_path,
                                   engine::QueueSlot slot) const {
  // While it waits for its upload slot the upload holds no coroutine, only
  // what this closure captures: its id, not its record.
  std::string id = record.id;
  // The id was copied out first. Emptying the record here frees its strings before the wait
  // instead of after it.
  record = {};
  engine.spawn_with_permit(
      ex, engine.upload_limiter(), id,
      [engine, pipeline = shared_from_this(), id, folder = std::move(folder_path),
       slot = std::move(slot)](Result<engine::TransferLimitPermit> permit) mutable {
        // The captures are moved out, so the closure is good for one call. The queue slot travels
        // with them and stays taken from queueing until the task ends, while the captured
        // shared_ptr keeps the pipeline alive through the wait.
        return upload_task(engine, pipeline, std::move(permit), std::move(id), std::move(folder), std::move(slot));
      },
      "upload worker");
}

// ---- source checks ----------------------------------------------------------------

asio::awaitable<Result<transfer::SourceFingerprint>> ensure_upload_source_unchanged(TransferEngine engine,
                                                                                    std::string transfer_id,
                                                                                    std::filesystem::path path,
                                                                                    std::uint64_t expected_size) {
  // The closure owns a copy of the path, because it may run on another thread.
  auto read = [path] { return transfer::read_source_fingerprint(path); };
  auto fp = co_await on_blocking_pool(engine.upload_pipeline(), std::move(read));
  if (!fp) co_return fail(fp.error());
  // The size is compared with the caller's number and the modification time with the stored
  // record. A file rewritten at the same length therefore still fails on its time.
  if (fp->size != expected_size)
    co_return fail(
        CoreError::invalid_input(fmt::format("upload source size changed from {} to {}", expected_size, fp->size)));
  auto rec = engine.store()->load_transfer(transfer_id);
  if (!rec) co_return fail(rec.error());
  if (!*rec) co_return fail(CoreError::not_found());
  if ((*rec)->source_modified_ns) {
    if (*(*rec)->source_modified_ns != fp->modified_ns)
      co_return fail(
          CoreError::invalid_input("upload source changed after it was queued; queue the current file again"));
    co_return *fp;
  }
  // Adopts the file's current time, so that later checks have something to compare with.
  // run_upload_worker turns away a record that has a session but no time before it gets here, so
  // in that path a time is not adopted for a file whose parts may already be stored.
  auto updated = **rec;
  updated.source_modified_ns = fp->modified_ns;
  updated.updated_at = engine.now_rfc3339();
  // A failed save must fail the check as well. Otherwise the next call would find no time again
  // and adopt whatever the file has by then.
  if (auto saved = engine.store()->save_transfer(updated); !saved) co_return fail(saved.error());
  co_return *fp;
}

// ---- queueing ----------------------------------------------------------------

asio::awaitable<Result<QueuedUpload>> queue_upload(TransferEngine engine, UploadRequest request) {
  co_return co_await queue_upload_with_job(std::move(engine), std::move(request), std::nullopt, std::nullopt,
                                           std::nullopt);
}

asio::awaitable<Result<QueuedUpload>> queue_upload_tagged(TransferEngine engine, UploadRequest request,
                                                          std::optional<std::uint64_t> bandwidth_limit_bps,
                                                          std::optional<std::string> tag) {
  co_return co_await queue_upload_with_job(std::move(engine), std::move(request), std::nullopt, bandwidth_limit_bps,
                                           std::move(tag));
}

asio::awaitable<Result<std::string>> queue_upload_into_job(TransferEngine engine, std::string job_id,
                                                           UploadRequest request) {
  // The job must already exist: with an id given, queue_upload_with_job looks it up and refuses an
  // unknown one instead of creating it.
  auto q = co_await queue_upload_with_job(std::move(engine), std::move(request), std::move(job_id), std::nullopt,
                                          std::nullopt);
  if (!q) co_return fail(q.error());
  co_return q->transfer_id;
}

// Takes the queue slot, checks the file, finds or creates the job, saves the record, registers the
// control and starts the task. The slot is a local until the task receives it, so an early return
// gives it back.
asio::awaitable<Result<QueuedUpload>> queue_upload_with_job(TransferEngine engine, UploadRequest request,
                                                            std::optional<std::string> job_id,
                                                            std::optional<std::uint64_t> bandwidth_limit_bps,
                                                            std::optional<std::string> tag) {
  auto pipeline = engine.upload_pipeline();
  if (!pipeline) co_return fail(CoreError::state(std::string(engine::kUploadPipelineMissing)));
  // Q1: the queue slot, before the file is looked at.
  auto slots = engine.reserve_queue_slots(1);
  if (!slots) co_return fail(slots.error());
  engine::QueueSlot slot = std::move(slots->front());

  // Q2 to Q5: the name and the file itself, read on the blocking pool.
  auto check = [file_path = request.file_path] { return check_upload_source(file_path); };
  // The coroutine resumes here with the lstat result of the check. The record's size and time
  // below come from that same result, so they describe the file that passed and not a later state
  // of the path.
  auto source = co_await on_blocking_pool(pipeline, std::move(check));
  if (!source) co_return fail(std::move(source).error());
  const std::string& name = source->name;
  const std::string& local_path = request.file_path.native();
  const struct stat& st = source->st;

  // Q6, Q7: the transfer id and the job.
  const std::string transfer_id = util::new_uuid_v4();
  std::string job;
  if (job_id) {
    auto loaded = engine.store()->load_transfer_job(*job_id);
    if (!loaded) co_return fail(loaded.error());
    if (!*loaded) co_return fail(CoreError::state(fmt::format("transfer job not found: {}", *job_id)));
    job = (*loaded)->id;
  } else {
    // The job is created only after the file has passed its checks, so a refused file leaves no
    // empty job behind.
    auto created = engine.create_transfer_job(state::TransferKind::Upload, request.room_id, name, std::nullopt,
                                              request.folder_path);
    if (!created) co_return fail(created.error());
    job = created->id;
  }

  // Q8, Q9: the record with its source fingerprint.
  auto modified = transfer::metadata_modified_ns(st);
  if (!modified) co_return fail(modified.error());
  state::TransferRecord record;
  record.id = transfer_id;
  record.kind = state::TransferKind::Upload;
  record.job_id = job;
  record.room_id = request.room_id;
  record.file_name = name;
  record.local_path = local_path;
  record.folder_path = request.folder_path;
  record.total_bytes = static_cast<std::uint64_t>(st.st_size);
  record.source_modified_ns = *modified;
  record.transferred_bytes = 0;
  record.state = PersistedTransferState::Queued;
  record.updated_at = engine.now_rfc3339();
  // The save has to come before the task starts: upload_task loads the record by id and ends
  // quietly when there is none, so the upload would otherwise be lost without an error.
  if (auto saved = engine.store()->save_transfer(record); !saved) co_return fail(saved.error());

  // Q10, Q11: the control and the task.
  engine::TransferControl control;
  // Limit and tag live in the control and not in the record, so the control must be registered
  // before the worker is spawned.
  control.bandwidth_limit_bps = bandwidth_limit_bps;
  control.tag = std::move(tag);
  if (auto up = engine.upsert_control(transfer_id, control); !up) co_return fail(up.error());
  // The task gets a strand of its own, not one nested in the caller's.
  auto ex = runtime::base_executor(co_await asio::this_coro::executor);
  // The record and the slot are moved away here; the result below uses the separate copies of the
  // ids.
  pipeline->spawn_upload_worker(ex, engine, std::move(record), request.folder_path, std::move(slot));
  co_return QueuedUpload{job, transfer_id};
}

// ---- finalisation ----------------------------------------------------------------

asio::awaitable<void> cancel_rejected_upload_session(TransferEngine engine, std::string upload_id, CoreError reason) {
  // The outcome only reaches the log, so that callers can go on to return the reason they refused
  // the session rather than a failure to release it.
  auto r = co_await engine.api().upload_cancel(upload_id);
  if (!r)
    log::warn(kUploadLogTarget, "failed to release rejected upload session",
              {{"upload_id", upload_id}, {"reason", reason}, {"error", r.error()}});
}

// Judges the status passed in before asking the backend, so a session already complete returns
// without a request or a sleep. After that each round checks the deadline and the cancel flag,
// reports progress, sleeps, and fetches a new status.
asio::awaitable<Result<void>> wait_for_upload_finalization(TransferEngine engine, UploadTimings timings,
                                                           std::string transfer_id, std::string upload_id,
                                                           std::string status, std::optional<std::string> error_text,
                                                           std::uint64_t file_size, std::uint32_t chunks) {
  const auto start = engine.clock().now();
  auto phase = transfer::remote_upload_phase(status);
  if (!phase) co_return fail(phase.error());
  std::optional<std::string> message = std::move(error_text);
  for (;;) {
    switch (*phase) {
      case transfer::RemoteUploadPhase::Completed: co_return Result<void>{};
      case transfer::RemoteUploadPhase::Failed:
        // The message belongs to the same reply as the phase, or to the caller's status in the
        // first round; the fixed text is used only when there is none.
        co_return fail(CoreError::state(message.value_or("upload finalization failed on the server")));
      case transfer::RemoteUploadPhase::Cancelled:
        co_return fail(CoreError::state(message.value_or("upload was cancelled during finalization")));
      // Uploading counts as not finished yet rather than as an error, so the loop goes on polling
      // until the phase changes or the deadline passes.
      case transfer::RemoteUploadPhase::Uploading:
      case transfer::RemoteUploadPhase::Finalizing: break;
    }
    // Measured from entry and tested before the sleep. With the default timings the last reply may
    // thus arrive a little after the 48 hours, by one 2 second sleep and one request, and is still
    // judged.
    if (engine.clock().now() - start >= timings.finalize_deadline)
      co_return fail(CoreError::state("upload finalization did not finish before the session deadline"));
    // Looked at before the progress call, so a cancelled transfer does not announce another round
    // of finalising.
    if (auto ok = engine.ensure_not_cancelled(transfer_id); !ok) co_return fail(ok.error());
    engine.emit_finalizing_progress(transfer_id, file_size, file_size, chunks);
    util::crash_point("upload.finalizing");
    if (auto slept = co_await engine.clock().sleep_for(timings.finalize_poll); !slept) co_return fail(slept.error());
    auto reply = co_await engine.run_cancellable_transfer_request(transfer_id, engine.api().upload_status(upload_id));
    if (!reply) co_return fail(reply.error());
    // The id and size are compared before the status is used, so a reply about another session or
    // file cannot complete this transfer.
    if (reply->upload_id != upload_id) co_return fail(CoreError::state("upload status returned a different upload id"));
    auto size = transfer::parse_u64(reply->file_size);
    if (!size) co_return fail(size.error());
    if (*size != file_size)
      co_return fail(CoreError::state(fmt::format("upload status size changed from {} to {}", file_size, *size)));
    phase = transfer::remote_upload_phase(reply->status);
    if (!phase) co_return fail(phase.error());
    // Overwritten even when the new reply has no message, so an old text is not shown with a newer
    // phase.
    message = reply->error_message;
  }
}

// Saves the byte count, sets the state, and confirms that state from the store before anything is
// announced. The event and the progress must stay last, or listeners could hear of a completion
// that did not hold.
Result<void> mark_upload_completed_from_remote(const TransferEngine& engine, std::string_view transfer_id,
                                               std::uint64_t bytes, std::uint32_t chunks) {
  if (auto ok = engine.ensure_not_cancelled(transfer_id); !ok) return fail(ok.error());
  auto rec = engine.store()->load_transfer(transfer_id);
  if (!rec) return fail(rec.error());
  // A missing record is passed over here; the second load below turns it into the cancelled error.
  if (*rec) {
    // Changes a freshly loaded copy, so the other fields are saved as the store has them now.
    auto updated = **rec;
    updated.transferred_bytes = bytes;
    updated.updated_at = engine.now_rfc3339();
    if (auto saved = engine.store()->save_transfer(updated); !saved) return fail(saved.error());
  }
  if (auto set = engine.set_state(transfer_id, PersistedTransferState::Completed, std::nullopt); !set)
    return fail(set.error());
  // A cancel can slip in after the first check, so success of set_state is not taken as proof.
  // Only a record that reads back as Completed goes on.
  auto again = engine.store()->load_transfer(transfer_id);
  if (!again) return fail(again.error());
  if (!*again || (*again)->state != PersistedTransferState::Completed) return fail(engine::transfer_cancelled_error());
  engine.record_event(transfer_id, TransferEventType::Completed, 0, std::nullopt);
  state::ProgressEvent e;
  e.transfer_id = std::string(transfer_id);
  e.state = state::TransferState::Completed;
  e.bytes_transferred = bytes;
  // Both byte fields get the same number and both chunk fields the same count, so the last event
  // shows a full bar with no time left.
  e.total_bytes = bytes;
  e.speed_bps = 0;
  e.eta_seconds = 0;
  e.chunks_completed = chunks;
  e.chunks_total = chunks;
  engine.emit_progress(std::move(e));
  return {};
}

// ---- the task -------------------------------------------------------------------

namespace {

// W5d / W5i: a cancel request seen right after session creation releases it.
asio::awaitable<Result<void>> cancel_check_after_init(const TransferEngine& engine, const std::string& id,
                                                      const std::string& upload_id) {
  // Reads the control directly instead of calling ensure_not_cancelled, because the new session
  // has to be released before the cancelled error is returned. The result of that release is
  // ignored; the transfer ends as cancelled either way.
  auto control = engine.read_control(id);
  if (!control) co_return fail(control.error());
  if (!control->cancel_requested) co_return Result<void>{};
  (void)co_await engine.api().upload_cancel(upload_id);
  if (auto set = engine.set_state(id, PersistedTransferState::Cancelled, std::nullopt); !set)
    co_return fail(set.error());
  co_return fail(engine::transfer_cancelled_error());
}

// Opens a backend session, checks the reply and stores the session id in the record. Both
// reference parameters must outlive the coroutine; run_upload_worker ensures this by awaiting it
// while its own frame holds them.
asio::awaitable<Result<SessionHandle>> create_session(TransferEngine engine, const state::TransferRecord& record,
                                                      const std::optional<std::string>& folder_path) {
  const std::string& id = record.id;
  // Only the request that opens the session is repeated. The checks after the loop run once, on
  // the reply that succeeded.
  auto reply = co_await engine.run_with_retry(id, [&]() {
    return engine.api().init_upload(record.room_id, record.file_name, record.total_bytes, folder_path, id);
  });
  if (!reply) co_return fail(reply.error());
  auto size = transfer::parse_u64(reply->file_size);
  if (!size) co_return fail(size.error());
  if (*size != record.total_bytes) {
    auto e = CoreError::invalid_input(
        fmt::format("direct R2 upload plan size changed from {} to {}", record.total_bytes, *size));
    // The session already exists on the backend, so refusing it here includes releasing it.
    co_await cancel_rejected_upload_session(engine, reply->upload_id, e);
    co_return fail(e);
  }
  // Comes before the storage and plan checks, so a user who has cancelled is not shown a complaint
  // about the room's storage.
  if (auto c = co_await cancel_check_after_init(engine, id, reply->upload_id); !c) co_return fail(c.error());
  // The backend's name is optional. When it is absent, the provider inside the plan is still
  // checked by the next step.
  if (reply->storage_backend && !transfer::is_r2(*reply->storage_backend)) {
    auto e = CoreError::invalid_input(fmt::format(fmt::runtime(kRoomNotR2), *reply->storage_backend));
    co_await cancel_rejected_upload_session(engine, reply->upload_id, e);
    co_return fail(e);
  }
  auto plan = transfer::require_direct_r2_upload_plan(reply->direct_upload, record.total_bytes);
  if (!plan) {
    co_await cancel_rejected_upload_session(engine, reply->upload_id, plan.error());
    co_return fail(plan.error());
  }
  auto strategy = transfer::direct_r2_upload_strategy(*plan);
  if (!strategy) co_return fail(strategy.error());
  // Loaded again because the caller's copy dates from before the request; saving that copy could
  // undo changes made in the meantime.
  auto rec = engine.store()->load_transfer(id);
  if (!rec) co_return fail(rec.error());
  // The transfer was removed while the session was being opened. No record could name the session
  // any more, so it is released.
  if (!*rec) {
    (void)co_await engine.api().upload_cancel(reply->upload_id);
    co_return fail(CoreError::not_found());
  }
  auto updated = **rec;
  // Storing the id before any bytes move is what lets a later run resume this session instead of
  // opening a second one.
  updated.remote_id = reply->upload_id;
  updated.transfer_strategy = *strategy;
  updated.storage_backend = "r2";
  updated.updated_at = engine.now_rfc3339();
  if (auto saved = engine.store()->save_transfer(updated); !saved) {
    (void)co_await engine.api().upload_cancel(reply->upload_id);
    co_return fail(saved.error());
  }
  // Asked a second time, since a cancel request may have arrived while the plan was checked and
  // the record saved.
  if (auto c = co_await cancel_check_after_init(engine, id, reply->upload_id); !c) co_return fail(c.error());
  co_return SessionHandle{reply->upload_id, std::move(*plan), false};
}

// One try at moving the bytes. With resume set, the session's status decides first whether there
// are bytes to send, a finalisation to wait for, or nothing left but to mark the transfer
// complete.
asio::awaitable<Result<void>> run_upload_file(TransferEngine engine, std::shared_ptr<const Pipeline> pipeline,
                                              state::TransferRecord record, SessionHandle handle, bool resume) {
  const std::string& id = record.id;
  if (auto ok = engine.ensure_not_cancelled(id); !ok) co_return fail(ok.error());
  // Repeated on every try, because the file can change between two of them. The fingerprint taken
  // here is the one handed to the direct upload at the end.
  auto fp = co_await ensure_upload_source_unchanged(engine, id, record.local_path, record.total_bytes);
  if (!fp) co_return fail(fp.error());
  if (auto set = engine.set_state(id, PersistedTransferState::Running, std::nullopt); !set) co_return fail(set.error());
  engine.record_event(id, TransferEventType::Started, 0, std::nullopt);

  // Starts from the plan made at creation. A plan in the status replaces it below; if neither
  // exists, the plan check further down refuses the upload.
  std::optional<api::DirectUploadInfo> plan = handle.plan;
  std::optional<api::UploadStatusResponse> kept_status;
  if (resume) {
    auto status = co_await engine.run_cancellable_transfer_request(id, engine.api().upload_status(handle.upload_id));
    if (!status) co_return fail(status.error());
    if (status->upload_id != handle.upload_id)
      co_return fail(CoreError::state("upload status returned a different upload id"));
    auto size = transfer::parse_u64(status->file_size);
    if (!size) co_return fail(size.error());
    if (*size != record.total_bytes)
      co_return fail(
          CoreError::state(fmt::format("upload status size changed from {} to {}", record.total_bytes, *size)));
    // The plan's part count is preferred, then the session's chunk count, and at least 1 is
    // reported: a plan of 3 parts gives 3, no plan with a chunk count of 0 gives 1.
    std::uint32_t chunks = status->direct_upload ? status->direct_upload->part_count : status->total_chunks;
    if (chunks == 0) chunks = 1;
    auto phase = transfer::remote_upload_phase(status->status);
    if (!phase) co_return fail(phase.error());
    switch (*phase) {
      case transfer::RemoteUploadPhase::Uploading:
        if (status->storage_backend && !transfer::is_r2(*status->storage_backend)) {
          auto e = CoreError::invalid_input(fmt::format(fmt::runtime(kSessionNotR2), *status->storage_backend));
          co_await cancel_rejected_upload_session(engine, handle.upload_id, e);
          co_return fail(e);
        }
        if (status->direct_upload) plan = status->direct_upload;
        // Moved only after the phase, storage name and plan have been read from it. It is kept so
        // the direct upload can tell which parts the backend already holds.
        kept_status = std::move(*status);
        break;
      // An earlier try may have sent everything and failed before seeing the end. Sending again
      // would be wasted, so this try only waits and then marks the transfer complete.
      case transfer::RemoteUploadPhase::Finalizing: {
        auto waited =
            co_await wait_for_upload_finalization(engine, pipeline->timings(), id, handle.upload_id, status->status,
                                                  status->error_message, record.total_bytes, chunks);
        if (!waited) co_return fail(waited.error());
        co_return mark_upload_completed_from_remote(engine, id, record.total_bytes, chunks);
      }
      case transfer::RemoteUploadPhase::Completed:
        co_return mark_upload_completed_from_remote(engine, id, record.total_bytes, chunks);
      case transfer::RemoteUploadPhase::Failed:
        co_return fail(CoreError::state(status->error_message.value_or("upload failed on the server")));
      case transfer::RemoteUploadPhase::Cancelled:
        co_return fail(CoreError::state(status->error_message.value_or("upload was cancelled on the server")));
    }
  }
  // A plan taken from the status has not been checked yet. One from create_session passes a second
  // time, since the same inputs give the same answer.
  auto checked = transfer::require_direct_r2_upload_plan(plan, record.total_bytes);
  if (!checked) {
    co_await cancel_rejected_upload_session(engine, handle.upload_id, checked.error());
    co_return fail(checked.error());
  }
  auto strategy = transfer::direct_r2_upload_strategy(*checked);
  if (!strategy) co_return fail(strategy.error());
  auto rec = engine.store()->load_transfer(id);
  if (!rec) co_return fail(rec.error());
  // A record removed by now skips the save without an error of its own.
  if (*rec) {
    auto updated = **rec;
    updated.transfer_strategy = *strategy;
    updated.storage_backend = "r2";
    updated.updated_at = engine.now_rfc3339();
    if (auto saved = engine.store()->save_transfer(updated); !saved) co_return fail(saved.error());
  }
  // The kept status is empty on the first try of a new session, so the direct upload starts
  // without a list of stored parts.
  co_return co_await run_direct_upload_file(engine, pipeline, id, record.local_path, record.total_bytes,
                                            handle.upload_id, std::move(*checked), std::move(kept_status), *fp);
}

asio::awaitable<Result<void>> run_upload_worker(TransferEngine engine, std::shared_ptr<const Pipeline> pipeline,
                                                state::TransferRecord record, std::optional<std::string> folder_path) {
  const std::string id = record.id;
  if (auto ok = engine.ensure_not_cancelled(id); !ok) co_return fail(ok.error());
  // Without a stored modification time nothing shows that the file is still the one whose parts
  // the session may hold, so the session is released rather than resumed.
  if (!record.source_modified_ns && record.remote_id) {
    auto e = CoreError::invalid_input(
        "This upload was started by an older Glimmerhold build without a source fingerprint. Queue the file again to "
        "avoid mixing multipart data");
    co_await cancel_rejected_upload_session(engine, *record.remote_id, e);
    co_return fail(e);
  }
  // Runs before a session is opened, so a changed file fails without creating one. Only success
  // matters here; run_upload_file takes its own fingerprint.
  if (auto fp = co_await ensure_upload_source_unchanged(engine, id, record.local_path, record.total_bytes); !fp)
    co_return fail(fp.error());
  SessionHandle handle;
  if (record.remote_id) {
    // The empty plan and the true flag go together: the first try is forced to read the status,
    // which is where the plan then comes from.
    handle = SessionHandle{*record.remote_id, std::nullopt, true};
  } else {
    auto created = co_await create_session(engine, record, folder_path);
    if (!created) co_return fail(created.error());
    handle = std::move(*created);
  }
  // Counts tries across calls of the closure below, which holds it by reference. Awaiting the
  // retry loop in this coroutine keeps the counter, the record and the handle alive until the loop
  // ends.
  std::uint32_t attempt = 0;
  co_return co_await engine.run_with_retry(id, [&]() {
    ++attempt;
    // For a new session try 1 passes false and try 2 passes true; for a session from the record
    // try 1 already passes true. Record and handle are copied for each try, so one try cannot
    // spoil them for the next, and repeating never opens another session.
    return run_upload_file(engine, pipeline, record, handle, attempt >= 2 || handle.existed);
  });
}

}  // namespace

}  // namespace tessellane::upload
