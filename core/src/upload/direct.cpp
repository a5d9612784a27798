// The direct upload of one file: a single presigned PUT, or a multipart
// upload with batch-signed part addresses, parallel part workers with their
// own retries, the combined CRC-32, completion and finalisation.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <set>

#include "api_client/client.hpp"
#include "log.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "upload/pipeline.hpp"
#include "upload/storage_error.hpp"
#include "util/crash_point.hpp"

namespace tessellane::upload {

namespace asio = boost::asio;
using engine::TransferEngine;
using state::PersistedTransferState;
using state::TransferEventType;

namespace {

// Truncates to whole milliseconds, so 1.9 ms counts as 1, and turns a negative duration into 0
// because the unsigned result would otherwise become a huge number.
std::uint64_t whole_ms(runtime::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
double seconds_of(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }
// Decimal megabits per second: 5,000,000 bytes in 2 s give 40,000,000 bits / 2 / 1,000,000 = 20.
// The duration is floored at 1 ms, so a transfer that took no measurable time yields a finite
// figure instead of a division by zero.
double mbps(std::uint64_t bytes, runtime::Duration d) {
  return static_cast<double>(bytes) * 8.0 / std::max(seconds_of(d), 0.001) / 1'000'000.0;
}
// Whole bytes per second with the same 1 ms floor; 3 bytes in 2 s give 1. The upper bound is
// tested before the cast because converting a double that does not fit a 64-bit integer is
// undefined behaviour.
std::uint64_t rate_of(std::uint64_t bytes, runtime::Duration d) {
  const double r = static_cast<double>(bytes) / std::max(seconds_of(d), 0.001);
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Subtracts `n` from the counter, stopping at 0.
void roll_back(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  // Part workers add to the same counter concurrently, so the subtraction is a compare-and-swap
  // loop. A failed exchange reloads `cur`, and the new value is worked out again from it: taking 8
  // from 5 stores 0 rather than wrapping.
  std::uint64_t cur = counter.load();
  while (!counter.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

Result<void> save_transferred(const TransferEngine& engine, std::string_view id, std::uint64_t bytes) {
  return engine.save_transferred_bytes(id, bytes);
}

// The per-chunk hooks of a body stream: stream control and pacing. `paused`
// is set when the transfer was paused while the stream ran; `sleepers`
// counts the stream in while it waits in a pacing gate, for the request's
// stall watchdog.
transfer::ChunkHooks chunk_hooks(TransferEngine engine, std::string id, std::size_t workers,
                                 std::shared_ptr<std::atomic<bool>> paused, engine::PacingSleepers sleepers) {
  transfer::ChunkHooks hooks;
  // The lambda is itself a coroutine, and its captures live in the closure and not in the
  // coroutine frame. The hooks object must therefore outlive each awaitable obtained from it.
  hooks.before_chunk = [engine, id, paused, sleepers]() -> asio::awaitable<Result<std::optional<std::uint64_t>>> {
    // The pause is read before the wait, since once the wait returns the pause may be over and
    // would leave no trace. The `paused` flag keeps that fact for the retry code, which looks at
    // it after the request has failed.
    const auto c = engine.read_control(id);
    const bool parking = c && c->pause_requested;
    if (parking && paused) paused->store(true);
    // A stream parked by the pause counts as asleep for the request's
    // watchdog: its body is held back on purpose, not stuck.
    if (parking && sleepers) sleepers->fetch_add(1);
    auto control = co_await engine.wait_for_transfer_stream_control(id);
    // Undoes the count before the error return below, so that a stream leaving its pause through a
    // cancel does not stay counted as asleep.
    if (parking && sleepers) sleepers->fetch_sub(1);
    if (!control) co_return fail(control.error());
    co_return control->bandwidth_limit_bps;
  };
  // The common case, answered without a wait: running and no cap.
  hooks.clear_now = [engine, id]() {
    util::crash_point("upload.part_chunk");
    auto c = engine.read_control(id);
    // A failed control read also answers false. The chunk then takes the slow path, where
    // before_chunk can wait or return an error, which a plain bool cannot express.
    if (!c || c->cancel_requested || c->pause_requested) return false;
    // A cap of 0 means no cap here, as it does in `pace`. Both the transfer's own limit and the
    // shared upload limit must be absent or 0, because either one would require a wait.
    if (c->bandwidth_limit_bps && *c->bandwidth_limit_bps > 0) return false;
    auto up = engine.upload_bandwidth_limit();
    return !(up && *up > 0);
  };
  // A pause or cancel during the pacing sleep is seen within its tick; a
  // cancel's error reaches the stream at its next before_chunk.
  hooks.pace = [engine, id, workers, paused, sleepers](std::uint64_t bytes,
                                                       std::optional<std::uint64_t> limit) -> asio::awaitable<void> {
    // A chunk is charged to one cap only: the transfer's own limit if it is above 0, otherwise the
    // shared upload limit. The own limit is divided between the part workers through
    // per_worker_limit, since each of them paces its own chunks; the shared limit is passed on
    // undivided.
    Result<bool> parked = false;
    if (limit && *limit > 0) {
      const std::uint64_t per = workers > 1 ? engine::per_worker_limit(*limit, workers) : *limit;
      parked = co_await engine.throttle_capped_chunk(id, per, bytes, runtime::Duration::zero(), sleepers);
    } else if (auto up = engine.upload_bandwidth_limit(); up && *up > 0) {
      parked = co_await engine.throttle_shared_chunk(state::TransferKind::Upload, id, *up, bytes,
                                                     runtime::Duration::zero(), sleepers);
    }
    if (parked && *parked && paused) paused->store(true);
  };
  return hooks;
}

// ---- the progress reporter ------------------------------------------------------

// `stop` ends the reporter after one last report; request_stop() also wakes
// it from its sleep, so a finished upload does not wait out an interval.
struct ReporterFlags {
  std::atomic<bool> stop{false};
  // Changes what the reports say, not whether they continue: while it is set they go out as
  // Finalizing, with speed 0 and no remaining time.
  std::atomic<bool> finalizing{false};
  runtime::Notify wake;

  void request_stop() {
    // The flag is set before the wake-up, so a reporter that wakes finds it on its next pass. In
    // the reverse order it could wake, see no stop and go back to sleep for another interval.
    stop.store(true);
    wake.notify_waiters();
  }
};

// Each pass samples the byte counter, derives speed, remaining time and chunk count, emits one
// event and sleeps until the interval ends or a stop wakes it. All arguments are taken by value or
// shared pointer because the task runs beside the upload and may still be unwinding after it.
asio::awaitable<void> report_direct_upload_progress(TransferEngine engine, runtime::Duration interval, std::string id,
                                                    std::uint64_t total, std::uint64_t uploaded_start,
                                                    std::uint32_t part_count, std::uint64_t part_size,
                                                    transfer::ByteCounter uploaded,
                                                    std::shared_ptr<ReporterFlags> flags) {
  const auto start = engine.clock().now();
  engine::SpeedTracker tracker(engine::kProgressSpeedWindow);
  // The starting count goes in as the first sample, so bytes that the server already held before
  // this run form the baseline and do not show up as speed.
  tracker.push(start, uploaded_start);
  for (;;) {
    const std::uint64_t b = uploaded->load();
    const auto now = engine.clock().now();
    tracker.push(now, b);
    std::uint64_t speed = tracker.bytes_per_sec();
    // When the tracker gives no speed, the average since the start of this run stands in. Failed
    // attempts take their bytes back out of the counter, so the difference is guarded against
    // going below zero.
    if (speed == 0) speed = rate_of(b > uploaded_start ? b - uploaded_start : 0, now - start);
    std::optional<std::uint64_t> eta;
    // Whole seconds, rounded down: 60 bytes left at 25 bytes/s give 2. The field stays empty when
    // the speed is 0 or the counter is above the total, which would make the subtraction wrap.
    if (speed != 0 && total >= b) eta = (total - b) / speed;
    // The count is estimated from bytes, not from finished parts: 20 MiB sent with 8 MiB parts
    // gives 2, even if those bytes are spread over several unfinished parts. A part size of 0 is
    // raised to 1 to avoid dividing by zero.
    std::uint32_t chunks = part_count;
    if (b < total)
      chunks =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(part_count, b / std::max<std::uint64_t>(part_size, 1)));
    const bool fin = flags->finalizing.load();
    // Sent as running: the engine reports a paused upload as paused and
    // drops the reports of a cancelled one (TransferEngine::emit_progress).
    state::ProgressEvent e;
    e.transfer_id = id;
    e.state = fin ? state::TransferState::Finalizing : state::TransferState::Running;
    e.bytes_transferred = b;
    e.total_bytes = total;
    e.speed_bps = fin ? 0 : speed;
    e.eta_seconds = fin ? std::nullopt : eta;
    e.chunks_completed = chunks;
    e.chunks_total = part_count;
    // The wait handle is taken before the stop check: a stop requested
    // after the check still ends the sleep.
    auto woken = flags->wake.notified();
    engine.emit_progress(std::move(e));
    // Checked after the event has gone out, so a stop request still yields one last report with
    // the current counters.
    if (flags->stop.load()) co_return;
    auto slept = co_await runtime::race(woken.wait(), engine.clock().sleep_for(interval));
    // Either side fails only when the reporter itself is cancelled.
    if (slept.index() == 0 ? !std::get<0>(slept) : !std::get<1>(slept)) co_return;
  }
}

// ---- signing --------------------------------------------------------------------

struct DirectSignedPartBatch {
  std::vector<std::uint32_t> part_numbers;
  std::vector<api::UploadPartUrl> urls;
  // Time from sending the signing request to having matched its addresses; used for the log
  // figures only.
  runtime::Duration elapsed{};
};

using SignSet = runtime::JoinSet<Result<DirectSignedPartBatch>>;

// Signs one batch and checks the reply against the part numbers asked for through
// collect_signed_urls. The arguments are owned by the coroutine because it is spawned into a join
// set and runs on after the spawning call has returned.
asio::awaitable<Result<DirectSignedPartBatch>> run_direct_sign_request(TransferEngine engine, std::string id,
                                                                       std::string upload_id,
                                                                       std::vector<std::uint32_t> batch) {
  const auto start = engine.clock().now();
  auto reply = co_await engine.run_cancellable_transfer_request(id, engine.api().sign_upload_parts(upload_id, batch));
  if (!reply) co_return fail(reply.error());
  auto urls = transfer::collect_signed_urls(batch, std::move(reply->urls));
  if (!urls) co_return fail(urls.error());
  co_return DirectSignedPartBatch{std::move(batch), std::move(*urls), engine.clock().now() - start};
}

void spawn_direct_sign_requests(const asio::any_io_executor& ex, const TransferEngine& engine, const std::string& id,
                                const std::string& upload_id, std::deque<std::vector<std::uint32_t>>& batches,
                                SignSet& signers, std::size_t window) {
  // A window of 0 would launch nothing and leave the dispatch loop without addresses, so at least
  // one request is allowed.
  window = std::max<std::size_t>(window, 1);
  // Tops the running requests up to the window and takes each launched batch off the queue. With a
  // window of 3 and 1 request running, two more start if two batches are left; calling it again
  // with a full window or an empty queue changes nothing.
  while (signers.size() < window && !batches.empty()) {
    auto batch = std::move(batches.front());
    batches.pop_front();
    signers.spawn(ex, engine.counted(run_direct_sign_request(engine, id, upload_id, std::move(batch))));
  }
}

// Signs a single part again after its address was refused. The answer must name the same part and
// the same length, because the retry sends the same byte range with the length already fixed in
// the job.
asio::awaitable<Result<std::string>> refresh_direct_upload_part_url(TransferEngine engine, std::string id,
                                                                    std::string upload_id, std::uint32_t part_number,
                                                                    std::uint64_t part_len) {
  // The parentheses matter: they build a vector of one element holding the part number. With
  // braces it would hold two elements, 1 and the part number.
  std::vector<std::uint32_t> one(1, part_number);
  auto reply = co_await engine.run_cancellable_transfer_request(id, engine.api().sign_upload_parts(upload_id, one));
  if (!reply) co_return fail(reply.error());
  auto it = std::find_if(reply->urls.begin(), reply->urls.end(),
                         [&](const api::UploadPartUrl& u) { return u.part_number == part_number; });
  Result<std::string> out;
  if (it == reply->urls.end())
    out = fail(CoreError::state(fmt::format("missing refreshed signed URL for part {}", part_number)));
  else if (it->content_length != part_len)
    out = fail(CoreError::state(fmt::format("refreshed signed URL length mismatch for part {}", part_number)));
  else
    out = std::move(it->url);
  co_return out;
}

// ---- part workers -----------------------------------------------------------------

struct DirectUploadPartResult {
  std::uint32_t part_number = 0;
  std::string etag;
  // Covers the successful attempt alone, since every attempt starts with a new CRC.
  std::uint32_t crc32 = 0;
  std::uint64_t bytes = 0;
  // Spans the whole part, including failed attempts and the delays between them, and is at least
  // 1.
  std::uint64_t elapsed_ms = 0;
};

// Where part tasks leave their results, so the dispatch loop can collect the
// finished ones without waiting.
struct PartResults {
  std::mutex mu;
  std::deque<Result<DirectUploadPartResult>> done;
  // Tasks started whose result is not yet in `done`. Guarded by `mu` together with the queue: a
  // finishing task changes both under one lock, so `pending()` never misses a result on its way
  // from one to the other.
  std::size_t in_flight = 0;
  runtime::Notify changed;

  // Hands out the oldest finished result without waiting. An empty return means that nothing is
  // ready at this moment; parts may still be running, which `pending()` tells.
  std::optional<Result<DirectUploadPartResult>> take() {
    std::lock_guard lk(mu);
    if (done.empty()) return std::nullopt;
    auto r = std::move(done.front());
    done.pop_front();
    return r;
  }
  // Running parts plus results nobody has taken yet. It reaches 0 only when every started part has
  // delivered its result and that result has been collected, which is what the draining loops wait
  // for.
  std::size_t pending() {
    std::lock_guard lk(mu);
    return in_flight + done.size();
  }
};

struct PartJob {
  std::string id;
  std::string upload_id;
  std::filesystem::path path;
  std::string content_type;
  api::UploadPartUrl url;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  // One past the last byte of the part, `offset + length`; compared with the file size before each
  // attempt.
  std::uint64_t end = 0;
  // The number of workers of the whole upload, not of this part. It divides the bandwidth limit
  // and sets the read size, so that memory stays bounded across all bodies.
  std::size_t workers = 1;
  // Moves with every chunk handed out and goes back down when an attempt fails; this drives the
  // displayed progress.
  transfer::ByteCounter uploaded;
  // Grows by whole parts after they succeed. The saved progress comes from here, because a
  // half-sent part has to be sent again from its first byte.
  transfer::ByteCounter completed;
  transfer::SourceFingerprint fingerprint;
};

// Sends one part, trying again until it succeeds, fails for good or is cancelled. The permit comes
// in by reference so that success can free the worker slot before the bookkeeping is done, while a
// part waiting for a retry keeps its slot.
asio::awaitable<Result<DirectUploadPartResult>> run_direct_upload_part(TransferEngine engine,
                                                                       std::shared_ptr<const Pipeline> pipeline,
                                                                       std::optional<runtime::Permit>& permit,
                                                                       const PartJob& job) {
  const auto start = engine.clock().now();
  const auto& policy = pipeline->timings().part_retry;
  const std::uint32_t number = job.url.part_number;
  std::string url = job.url.url;
  std::uint32_t attempt = 0;
  for (;;) {
    // Attempts count from 1, and the guard keeps the counter from wrapping to 0.
    if (attempt < UINT32_MAX) ++attempt;
    // The counter and the CRC are new for each attempt. The counter tells how much to take back if
    // this attempt fails, and a CRC carried over would include bytes of a body that was never
    // accepted.
    auto attempt_bytes = transfer::make_counter(0);
    auto crc = std::make_shared<transfer::SharedCrc32>();
    // The body takes ownership of the open file, so each attempt opens it again. Passing the
    // fingerprint ties the new handle to the file that was checked at the start.
    auto file = transfer::open_upload_source(job.path, job.fingerprint);
    if (!file) co_return fail(file.error());
    if (job.fingerprint.size < job.end)
      co_return fail(CoreError::io("upload file ended before expected direct part length"));
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto sleepers = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto body = transfer::make_part_filler(
        std::move(*file), job.offset, job.length, chunk_hooks(engine, job.id, job.workers, paused, sleepers),
        pipeline->blocking(), {job.uploaded, attempt_bytes}, crc, transfer::part_read_bytes(job.workers));
    // The request receives the counter of this attempt rather than the shared one: other workers
    // keep moving the shared counter, which would hide that this body has stopped.
    auto etag = co_await engine.run_cancellable_upload_request(
        job.id, job.workers, engine.api().upload_direct_part_stream(url, job.content_type, job.length, std::move(body)),
        attempt_bytes, sleepers, job.length);
    if (etag) {
      const std::uint64_t elapsed = std::max<std::uint64_t>(whole_ms(engine.clock().now() - start), 1);
      permit.reset();  // the next part may start while the store is busy
      (void)engine.store()->record_transfer_event(
          job.id, state::TransferKind::Upload, TransferEventType::ChunkCompleted, static_cast<std::int64_t>(job.length),
          static_cast<std::int64_t>(elapsed));
      log::debug(kUploadLogTarget, "direct upload part complete",
                 {{"transfer_id", job.id},
                  {"part_number", number},
                  {"bytes", job.length},
                  {"elapsed_ms", elapsed},
                  {"avg_mbps", mbps(job.length, std::chrono::milliseconds(elapsed))}});
      job.completed->fetch_add(job.length);
      co_return DirectUploadPartResult{number, std::move(*etag), crc->value(), job.length, elapsed};
    }
    // From here on the attempt has failed. The order below is deliberate: take the bytes back,
    // then look for a cancel, then for a pause, and only then judge the error itself, since a
    // cancel or pause can be the cause of it.
    const CoreError err = transfer::readable_storage_error(etag.error());
    // Takes back exactly what this attempt added. If an 8 MiB part breaks off after 3 MiB, the
    // shared counter drops by 3 MiB and the retry adds its 8 MiB without counting any byte twice.
    if (const auto sent = attempt_bytes->load(); sent != 0) roll_back(*job.uploaded, sent);
    auto control = engine.read_control(job.id);
    if (control && control->cancel_requested) co_return fail(engine::transfer_cancelled_error());
    // A body held back by a pause can outlast the storage server's idle
    // limit; that failure says nothing about the part, so it is tried again
    // once the pause is over without using up an attempt.
    const bool pause_cut = paused->load() || (control && control->pause_requested);
    // A 403 is taken as a refused signed address. It is retried with a new address even where
    // retry::classify would call the error fatal, but it still uses up an attempt.
    const bool refresh = err.kind() == ErrorKind::Server && err.server_status() == 403;
    if (pause_cut) {
      // Cancels out the increment at the top of the loop: an attempt 2 cut off by a pause is
      // attempt 2 again. There is no delay here because the next body waits in before_chunk while
      // the pause lasts.
      if (attempt > 0) --attempt;
      log::warn(kUploadLogTarget, "direct upload part retry",
                {{"transfer_id", job.id},
                 {"part_number", number},
                 {"attempt", attempt},
                 {"delay_ms", 0},
                 {"refresh_part_url", false},
                 {"paused", true},
                 {"error", err}});
      continue;
    }
    // The limit counts attempts and not retries: with max_attempts at 3, the third failure is
    // returned. The error handed back is the one of the last attempt.
    if ((!refresh && retry::classify(err) == retry::RetryClass::Fatal) || attempt >= policy.max_attempts)
      co_return fail(err);
    const auto delay = policy.delay(attempt);
    log::warn(kUploadLogTarget, "direct upload part retry",
              {{"transfer_id", job.id},
               {"part_number", number},
               {"attempt", attempt},
               {"delay_ms", static_cast<std::uint64_t>(delay.count())},
               {"refresh_part_url", refresh},
               {"error", err}});
    if (auto slept = co_await engine.clock().sleep_for(delay); !slept) co_return fail(slept.error());
    // The new address is requested after the delay, so none of its lifetime is spent sleeping. It
    // replaces the local copy only; the job stays unchanged.
    if (refresh) {
      auto fresh = co_await refresh_direct_upload_part_url(engine, job.id, job.upload_id, number, job.length);
      if (!fresh) co_return fail(fresh.error());
      url = std::move(*fresh);
    }
  }
}

// Wraps one part as a spawned task. It owns the job and the permit, and turns every outcome,
// success or error, into an entry in `results`, which the dispatch loop reads.
asio::awaitable<void> part_task(TransferEngine engine, std::shared_ptr<const Pipeline> pipeline, runtime::Permit permit,
                                PartJob job, std::shared_ptr<PartResults> results) {
  std::optional<runtime::Permit> held(std::move(permit));
  auto r = co_await run_direct_upload_part(engine, pipeline, held, job);
  // Already empty after a success; after a failure this is where the slot is freed, before the
  // result becomes visible.
  held.reset();
  {
    std::lock_guard lk(results->mu);
    results->done.push_back(std::move(r));
    --results->in_flight;
  }
  // Sent after the lock is released and the result is queued, so a woken loop finds the result and
  // does not block on the mutex.
  results->changed.notify_waiters();
}

// ---- pieces of the operation ---------------------------------------------------

// Everything a direct upload owns while it runs.
struct Upload {
  explicit Upload(TransferEngine e) : engine(std::move(e)) {}
  TransferEngine engine;
  std::shared_ptr<const Pipeline> pipeline;
  std::string id;
  std::filesystem::path path;
  std::uint64_t total = 0;
  std::string upload_id;
  // Not constant: a single PUT whose address was refused stores the newly signed address here for
  // its next round.
  api::DirectUploadInfo plan;
  transfer::SourceFingerprint fingerprint;
  std::size_t workers = 1;
  // Bytes the server already held when this run began. They count towards progress but are left
  // out of the average speeds.
  std::uint64_t uploaded_start = 0;
  transfer::ByteCounter uploaded{};
  transfer::ByteCounter completed{};
  std::shared_ptr<ReporterFlags> flags = std::make_shared<ReporterFlags>();
  runtime::AbortOnDropTask reporter{};
  runtime::TimePoint started{};
  std::uint64_t signing_elapsed_ms = 0;
  std::uint64_t signed_parts = 0;
  // Summed over the parts, which run in parallel, so it can be far above the wall-clock time: four
  // parts of 10 s side by side give 40 s.
  std::uint64_t part_put_elapsed_ms_total = 0;
  // For a single PUT the time of the successful PUT, for a multipart upload the time from the
  // start to the last collected part. It is stored with the Completed event.
  std::uint64_t final_elapsed_ms = 0;

  // Returns once the reporter has sent its last report and ended. Callers use it before they store
  // or announce a final state, so that no late Running report follows it.
  asio::awaitable<void> stop_reporter() {
    flags->request_stop();
    co_await reporter.join();
  }
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // Compares against `max - b` because `a + b` may already have wrapped by the time it could be
  // compared.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Before completion: the file unchanged (else the session is released as
// rejected) and the transfer not cancelled (else released).
asio::awaitable<Result<void>> check_before_completion(Upload& u) {
  auto fp = co_await ensure_upload_source_unchanged(u.engine, u.id, u.path, u.total);
  // The fingerprint must equal the one the upload started with. A file replaced by another of the
  // same length would pass a size comparison, yet the storage would hold parts of two different
  // contents.
  if (fp && *fp != u.fingerprint)
    fp = fail(CoreError::invalid_input("upload source changed after it was checked; queue the current file again"));
  if (!fp) {
    co_await u.stop_reporter();
    co_await cancel_rejected_upload_session(u.engine, u.upload_id, fp.error());
    co_return fail(fp.error());
  }
  if (auto ok = u.engine.ensure_not_cancelled(u.id); !ok) {
    co_await u.stop_reporter();
    (void)co_await u.engine.api().upload_cancel(u.upload_id);
    co_return fail(ok.error());
  }
  co_return Result<void>{};
}

// Takes the completion reply as a Result, so that both upload modes can pass it on unchecked. It
// then ends the reporter, waits for the server to finalise, stores Completed and only at the end
// emits the final event.
asio::awaitable<Result<void>> complete_upload(Upload& u, Result<api::UploadCompleteResponse> reply) {
  if (!reply) co_return fail(reply.error());
  co_await u.stop_reporter();
  if (reply->upload_id != u.upload_id)
    co_return fail(CoreError::state("upload completion returned a different upload id"));
  auto waited = co_await wait_for_upload_finalization(u.engine, u.pipeline->timings(), u.id, u.upload_id, reply->status,
                                                      reply->message, u.total, u.plan.part_count);
  if (!waited) co_return fail(waited.error());
  if (auto ok = u.engine.ensure_not_cancelled(u.id); !ok) {
    (void)co_await u.engine.api().upload_cancel(u.upload_id);
    co_return fail(ok.error());
  }
  const auto elapsed = u.engine.clock().now() - u.started;
  // Only what this run sent: with 100 bytes in total and 60 already on the server it is 40. The
  // average speed in the log and in the last event rests on it.
  const std::uint64_t sent = u.total > u.uploaded_start ? u.total - u.uploaded_start : 0;
  log::info(kUploadLogTarget, "direct upload complete",
            {{"transfer_id", u.id},
             {"mode", u.plan.mode},
             {"provider", u.plan.provider},
             {"elapsed_ms", whole_ms(elapsed)},
             {"avg_mbps", mbps(sent, elapsed)},
             {"signed_parts", u.signed_parts},
             {"signing_elapsed_ms", u.signing_elapsed_ms},
             {"part_put_elapsed_ms_total", u.part_put_elapsed_ms_total},
             {"total_bytes", u.total}});
  if (auto set = u.engine.set_state(u.id, PersistedTransferState::Completed, std::nullopt); !set)
    co_return fail(set.error());
  // The record is read back after the state was set. If it is gone or shows another state,
  // something else settled the transfer in the meantime, and the upload reports itself cancelled
  // instead of announcing a completion that the store does not show.
  auto rec = u.engine.store()->load_transfer(u.id);
  if (!rec) co_return fail(rec.error());
  if (!*rec || (*rec)->state != PersistedTransferState::Completed) co_return fail(engine::transfer_cancelled_error());
  // An upload's events go straight to the store: the direction is known,
  // so the record need not be read for it.
  (void)u.engine.store()->record_transfer_event(u.id, state::TransferKind::Upload, TransferEventType::Completed,
                                                static_cast<std::int64_t>(sent),
                                                static_cast<std::int64_t>(u.final_elapsed_ms));
  state::ProgressEvent e;
  e.transfer_id = u.id;
  e.state = state::TransferState::Completed;
  e.bytes_transferred = u.total;
  e.total_bytes = u.total;
  e.speed_bps = rate_of(sent, elapsed);
  e.eta_seconds = 0;
  e.chunks_completed = u.plan.part_count;
  e.chunks_total = u.plan.part_count;
  u.engine.emit_progress(std::move(e));
  co_return Result<void>{};
}

// A freshly signed address for the single PUT, from the session's status.
asio::awaitable<Result<std::string>> fresh_single_put_address(TransferEngine engine, std::string id,
                                                              std::string upload_id) {
  auto status = co_await engine.run_cancellable_transfer_request(id, engine.api().upload_status(upload_id));
  if (!status) co_return fail(status.error());
  // An address belonging to another session would send this file into the wrong upload, so the id
  // is compared before the address is used.
  if (status->upload_id != upload_id) co_return fail(CoreError::state("upload status returned a different upload id"));
  if (!status->direct_upload || !status->direct_upload->upload_url)
    co_return fail(CoreError::state("upload status carries no fresh single upload URL"));
  co_return std::move(*status->direct_upload->upload_url);
}

// The outer loop is one full PUT per round, and a round starts again from the first byte after a
// pause cut it off or its address was signed again. There is no counted retry: other failures are
// returned at once.
asio::awaitable<Result<void>> run_single_put(Upload& u) {
  auto& engine = u.engine;
  // Lives outside the loop so that it survives the rounds. Reset in each round, a storage that
  // keeps refusing would be asked for new addresses without end.
  bool signed_again = false;
  for (;;) {
    // 1: pause and cancel before the PUT.
    bool stored_paused = false;
    for (;;) {
      auto control = engine.read_control(u.id);
      if (!control) co_return fail(control.error());
      if (control->cancel_requested) {
        co_await u.stop_reporter();
        (void)co_await engine.api().upload_cancel(u.upload_id);
        if (auto set = engine.set_state(u.id, PersistedTransferState::Cancelled, std::nullopt); !set)
          co_return fail(set.error());
        co_return fail(engine::transfer_cancelled_error());
      }
      if (control->pause_requested) {
        // Paused is written once per pause; the polls that follow only read the control record.
        if (!stored_paused) {
          stored_paused = true;
          if (auto set = engine.set_state(u.id, PersistedTransferState::Paused, std::nullopt); !set)
            co_return fail(set.error());
        }
        if (auto slept = co_await engine.clock().sleep_for(u.pipeline->timings().pause_poll); !slept)
          co_return fail(slept.error());
        continue;
      }
      if (auto set = engine.set_state(u.id, PersistedTransferState::Running, std::nullopt); !set)
        co_return fail(set.error());
      break;
    }
    if (!u.plan.upload_url) co_return fail(CoreError::state("direct single upload missing upload URL"));
    auto file = transfer::open_upload_source(u.path, u.fingerprint);
    if (!file) co_return fail(file.error());
    // The request declares `total` as its length, so a file of another size could not fill the
    // body exactly.
    if (u.fingerprint.size != u.total) {
      co_await u.stop_reporter();
      co_return fail(CoreError::io("upload file size changed during direct upload"));
    }
    // The PUT sends the whole file again, so its progress starts from 0.
    u.uploaded->store(0);
    // As in the part worker, the CRC is new for each round, because the filler feeds the whole
    // file into it from the first byte.
    auto crc = std::make_shared<transfer::SharedCrc32>();
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto sleepers = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto body = transfer::make_single_put_filler(std::move(*file), chunk_hooks(engine, u.id, 1, paused, sleepers),
                                                 u.pipeline->blocking(), u.uploaded, crc);
    const auto put_start = engine.clock().now();
    // The progress counter also serves as the request's own byte counter here. That works because
    // there is a single body and the counter was set to 0 just before.
    auto put = co_await engine.run_cancellable_upload_request(
        u.id, 1,
        engine.api().upload_direct_single_stream(*u.plan.upload_url, u.plan.content_type, u.total, std::move(body)),
        u.uploaded, sleepers, u.total);
    if (!put) {
      auto control = engine.read_control(u.id);
      if (control && control->cancel_requested) {
        (void)co_await engine.api().upload_cancel(u.upload_id);
        co_return fail(engine::transfer_cancelled_error());
      }
      // Cut off while paused (the storage server's idle limit): send again
      // once the pause is lifted.
      if (paused->load() || (control && control->pause_requested)) continue;
      CoreError err = transfer::readable_storage_error(put.error());
      // The address expired (a long pause outlasts its lifetime): the
      // session's status carries a freshly signed one. Taken once; a second
      // refusal is the storage's answer.
      if (!signed_again && err.kind() == ErrorKind::Server && err.server_status() == 403) {
        signed_again = true;
        auto fresh = co_await fresh_single_put_address(engine, u.id, u.upload_id);
        log::warn(kUploadLogTarget, "direct upload single put refused; signing its address again",
                  {{"transfer_id", u.id}, {"error", err}, {"signed", fresh.has_value()}});
        if (fresh) {
          u.plan.upload_url = std::move(*fresh);
          continue;
        }
        // A cancel, or a status answer that cannot be used (one about another
        // upload, one without an address), says more than the refusal did.
        if (fresh.error().kind() == ErrorKind::State) co_return fail(fresh.error());
      }
      // Also reached when signing again failed for some reason other than a State error; the
      // caller then sees the original refusal and not the failed status request.
      co_return fail(std::move(err));
    }
    const std::uint64_t elapsed_ms = whole_ms(engine.clock().now() - put_start);
    u.part_put_elapsed_ms_total = elapsed_ms;
    u.final_elapsed_ms = elapsed_ms;
    log::debug(kUploadLogTarget, "direct upload single put complete",
               {{"transfer_id", u.id},
                {"mode", u.plan.mode},
                {"provider", u.plan.provider},
                {"bytes", u.total},
                {"elapsed_ms", elapsed_ms},
                {"avg_mbps", mbps(u.total, std::chrono::milliseconds(elapsed_ms))}});
    (void)engine.store()->record_transfer_event(u.id, state::TransferKind::Upload, TransferEventType::ChunkCompleted,
                                                static_cast<std::int64_t>(u.total),
                                                static_cast<std::int64_t>(elapsed_ms));
    u.uploaded->store(u.total);
    u.completed->store(u.total);
    // Saved before completion is requested, so the stored byte count is already full while the
    // server finalises.
    if (auto s = save_transferred(engine, u.id, u.total); !s) co_return fail(s.error());
    const std::string crc_text = transfer::crc32_hex(crc->value());
    if (auto ok = co_await check_before_completion(u); !ok) co_return fail(ok.error());
    // Set before the finalising event is emitted. Otherwise the reporter could send another
    // Running report after it, and the display would jump back.
    u.flags->finalizing.store(true);
    engine.emit_finalizing_progress(u.id, u.total, u.total, u.plan.part_count);
    auto reply = co_await engine.run_cancellable_transfer_request(
        u.id, engine.api().upload_complete_with_crc32(u.upload_id, crc_text));
    co_return co_await complete_upload(u, std::move(reply));
  }
}

struct MultipartRun {
  runtime::JoinSet<void> parts;
  SignSet signers;
  std::shared_ptr<PartResults> results = std::make_shared<PartResults>();
  // Holds the parts found on the server and those sent now, in order of completion. Each entry
  // therefore carries its length and part number as well as its CRC.
  std::vector<transfer::PartCrc> crcs;
  std::vector<api::CompletedUploadPart> done_parts;

  // The stop is requested first, so the reporter can finish while the tasks are being ended, and
  // is joined last. Callers wait for this before they cancel the remote session or return, so no
  // part is still being sent by then.
  asio::awaitable<void> shutdown(Upload& u) {
    u.flags->request_stop();
    co_await signers.shutdown();
    co_await parts.shutdown();
    co_await u.reporter.join();
  }
};

// One part result into the lists; its error otherwise.
Result<void> take_part(Upload& u, MultipartRun& m, Result<DirectUploadPartResult> r) {
  if (!r) {
    // A State error whose text begins with "task " is treated as a failure of the task itself and
    // gets a prefix naming the worker; other errors pass through unchanged.
    if (r.error().kind() == ErrorKind::State && r.error().message().starts_with("task "))
      return fail(CoreError::state(fmt::format("direct upload worker join: {}", r.error().message())));
    return fail(r.error());
  }
  u.part_put_elapsed_ms_total = sat_add(u.part_put_elapsed_ms_total, r->elapsed_ms);
  m.crcs.push_back({r->bytes, r->part_number, r->crc32});
  m.done_parts.push_back({r->part_number, std::move(r->etag)});
  return {};
}

// Signing requests fill a queue of addresses, the dispatch loop turns each address into a part
// task once a slot is free, and the tasks report back through `results`. The lists in `m` and the
// totals in `u` are changed by this coroutine alone and need no lock; the tasks touch only the
// atomic counters and the locked PartResults.
asio::awaitable<Result<void>> run_multipart(Upload& u, std::vector<api::CompletedUploadPart> existing,
                                            std::vector<transfer::PartCrc> existing_crcs) {
  auto& engine = u.engine;
  auto ex = co_await asio::this_coro::executor;
  MultipartRun m;
  m.crcs = std::move(existing_crcs);
  m.done_parts = std::move(existing);
  runtime::Semaphore permits(u.workers);
  auto last_save = engine.clock().now();

  std::set<std::uint32_t> have;
  // Part numbers start at 1. With 5 parts, of which 1 and 3 are on the server, `remaining` becomes
  // 2, 4, 5, and only these are signed and sent.
  for (const auto& p : m.done_parts) have.insert(p.part_number);
  std::vector<std::uint32_t> remaining;
  for (std::uint32_t n = 1; n <= u.plan.part_count; ++n)
    if (!have.contains(n)) remaining.push_back(n);
  const std::size_t batch = transfer::sign_batch_size(u.plan.max_part_batch_size);
  const std::size_t window = transfer::sign_request_window(u.workers, batch);
  auto batches = transfer::make_sign_batches(remaining, batch);
  spawn_direct_sign_requests(ex, engine, u.id, u.upload_id, batches, m.signers, window);

  auto fail_all = [&](CoreError e) -> asio::awaitable<Result<void>> {
    // Ends the local tasks but leaves the remote session and the stored state as they are, in
    // contrast to stop_cancelled, which settles both.
    co_await m.shutdown(u);
    co_return fail(std::move(e));
  };
  // A cancel between parts: the parts in flight end, the remote session is
  // released and the transfer is stored cancelled.
  auto stop_cancelled = [&]() -> asio::awaitable<Result<void>> {
    co_await m.shutdown(u);
    (void)co_await engine.api().upload_cancel(u.upload_id);
    if (auto set = engine.set_state(u.id, PersistedTransferState::Cancelled, std::nullopt); !set)
      co_return fail(set.error());
    co_return fail(engine::transfer_cancelled_error());
  };
  auto collect_finished = [&]() -> Result<void> {
    // Never waits. It stops at the first error and leaves later results in the queue, which is
    // fine because every caller then shuts the upload down.
    while (auto r = m.results->take())
      if (auto ok = take_part(u, m, std::move(*r)); !ok) return ok;
    return {};
  };

  // Signed addresses not yet used, in the order in which their batches arrived. Batches signed in
  // parallel can finish out of order, so parts do not necessarily start by ascending number.
  std::deque<api::UploadPartUrl> addresses;
  std::size_t taken = 0;
  bool paused = false;
  while (taken < remaining.size()) {
    if (addresses.empty()) {
      // Waits only when there is nothing to dispatch. No signer left while parts still need an
      // address means that the replies contained fewer addresses than were requested.
      auto next = co_await m.signers.join_next();
      if (!next) co_return co_await fail_all(CoreError::state("direct upload signer returned too few part URLs"));
      if (!*next) {
        auto e = next->error();
        if (e.kind() == ErrorKind::State && e.message().starts_with("task "))
          e = CoreError::state(fmt::format("direct upload signer join: {}", e.message()));
        co_return co_await fail_all(std::move(e));
      }
      auto& b = **next;
      const std::uint64_t ms = whole_ms(b.elapsed);
      // Signing requests overlap, so this sum may exceed the time that actually passed.
      u.signing_elapsed_ms = sat_add(u.signing_elapsed_ms, ms);
      u.signed_parts = sat_add(u.signed_parts, b.part_numbers.size());
      log::debug(kUploadLogTarget, "direct upload part URLs signed",
                 {{"transfer_id", u.id},
                  {"mode", u.plan.mode},
                  {"provider", u.plan.provider},
                  {"batch_parts", b.part_numbers.size()},
                  {"signed_parts", u.signed_parts},
                  {"sign_elapsed_ms", ms},
                  {"sign_request_window", window},
                  {"sign_avg_parts_per_sec",
                   static_cast<double>(b.part_numbers.size()) / std::max(seconds_of(b.elapsed), 0.001)}});
      for (auto& a : b.urls) addresses.push_back(std::move(a));
      // Goes back to the loop head instead of falling through, because a batch may have added no
      // address at all.
      continue;
    }
    // Signing runs ahead of the workers: with 4 workers it is topped up once 8 or fewer addresses
    // are queued. The check comes before the pop, so even the last queued address triggers it;
    // otherwise join_next could find no request while batches are still waiting.
    if (addresses.size() <= 2 * std::max<std::size_t>(u.workers, 1))
      spawn_direct_sign_requests(ex, engine, u.id, u.upload_id, batches, m.signers, window);
    api::UploadPartUrl address = std::move(addresses.front());
    addresses.pop_front();
    ++taken;
    paused = false;

    // c: cancel and pause between parts.
    for (;;) {
      auto control = engine.read_control(u.id);
      if (!control) co_return co_await fail_all(control.error());
      if (control->cancel_requested) co_return co_await stop_cancelled();
      if (!control->pause_requested) {
        // Running is written back only if this loop had entered a pause, which saves a store write
        // for each ordinary part.
        if (paused) {
          if (auto set = engine.set_state(u.id, PersistedTransferState::Running, std::nullopt); !set)
            co_return co_await fail_all(set.error());
          paused = false;
        }
        break;
      }
      paused = true;
      // The parts in flight hold in their bodies; let them end one by one.
      for (;;) {
        // The handle is taken before the results are collected. A part that finishes between the
        // collection and the wait then still wakes the loop; taken afterwards, its signal could be
        // lost and the loop would sleep on.
        auto woken = m.results->changed.notified();
        if (auto ok = collect_finished(); !ok) co_return co_await fail_all(ok.error());
        if (m.results->pending() == 0) break;
        if (auto w = co_await woken.wait(); !w) co_return co_await fail_all(w.error());
      }
      if (auto set = engine.set_state(u.id, PersistedTransferState::Paused, std::nullopt); !set)
        co_return co_await fail_all(set.error());
      if (auto slept = co_await engine.clock().sleep_for(u.pipeline->timings().pause_poll); !slept)
        co_return co_await fail_all(slept.error());
    }

    // d: the signed length must be the part's.
    auto len = transfer::direct_upload_part_len(u.total, u.plan.part_size, u.plan.part_count, address.part_number);
    if (!len) co_return co_await fail_all(len.error());
    if (address.content_length != *len)
      co_return co_await fail_all(
          CoreError::state(fmt::format("signed URL length mismatch for part {}", address.part_number)));

    // e: a worker slot, then the part task.
    auto permit = co_await permits.acquire();
    if (!permit) co_return co_await fail_all(CoreError::state("direct upload semaphore closed"));
    // The slot may have come free because a cancel ended the part before:
    // no part starts for a cancelled upload.
    if (auto control = engine.read_control(u.id); control && control->cancel_requested)
      co_return co_await stop_cancelled();
    // The cast makes the product 64-bit: part 3 with 8 MiB parts starts at 16 MiB. A pause that
    // began while waiting for the slot is not checked again here, since the new part's body holds
    // at its first chunk.
    const std::uint64_t offset = static_cast<std::uint64_t>(address.part_number - 1) * u.plan.part_size;
    if (offset > std::numeric_limits<std::uint64_t>::max() - *len)
      co_return co_await fail_all(
          CoreError::state(fmt::format("direct upload part {} overflows", address.part_number)));
    // The address is moved into the job, so its part number must not be read after this; the
    // offset and the messages above use it first.
    PartJob job{u.id,   u.upload_id,   u.path,    u.plan.content_type, std::move(address), *len,
                offset, offset + *len, u.workers, u.uploaded,          u.completed,        u.fingerprint};
    {
      std::lock_guard lk(m.results->mu);
      // Counted before the task is spawned. A task that ended very quickly could otherwise
      // decrement first and wrap the unsigned count, and the draining loops could not rely on it.
      ++m.results->in_flight;
    }
    m.parts.spawn(ex, engine.counted(part_task(engine, u.pipeline, std::move(*permit), std::move(job), m.results)));

    // f: collect what has finished; g: save progress once a second.
    if (auto ok = collect_finished(); !ok) co_return co_await fail_all(ok.error());
    if (engine.clock().now() - last_save >= std::chrono::seconds(1)) {
      // Saves the whole parts only, so a later run does not take over progress from a part that
      // was cut off.
      if (auto s = save_transferred(engine, u.id, u.completed->load()); !s) co_return co_await fail_all(s.error());
      last_save = engine.clock().now();
    }
  }
  // 6: every part still in flight.
  for (;;) {
    // The same handle-then-collect order as in the pause drain. The loop ends when no part is
    // running and no result is left to collect.
    auto woken = m.results->changed.notified();
    if (auto ok = collect_finished(); !ok) co_return co_await fail_all(ok.error());
    if (m.results->pending() == 0) break;
    if (auto w = co_await woken.wait(); !w) co_return co_await fail_all(w.error());
  }
  co_await m.signers.shutdown();

  auto sorted = transfer::normalize_completed_parts(m.done_parts, u.plan.part_count);
  // The server is asked to assemble the file only with the full number of parts. At this point the
  // part results are all in and the signers have ended, so the reporter is the one task left to
  // stop.
  if (sorted.size() != u.plan.part_count) {
    co_await u.stop_reporter();
    co_return fail(CoreError::state(
        fmt::format("direct multipart upload has {} completed parts, expected {}", sorted.size(), u.plan.part_count)));
  }
  u.final_elapsed_ms = whole_ms(engine.clock().now() - u.started);
  if (auto s = save_transferred(engine, u.id, u.completed->load()); !s) co_return fail(s.error());
  if (auto ok = co_await check_before_completion(u); !ok) co_return fail(ok.error());
  u.flags->finalizing.store(true);
  engine.emit_finalizing_progress(u.id, u.completed->load(), u.total, u.plan.part_count);
  // Computes the CRC of the whole file from the CRCs and lengths of the parts, without reading the
  // file again. The lengths are needed because appending a block shifts the CRC of everything
  // before it by that block's length.
  auto crc_text = transfer::combine_direct_upload_part_crc32(m.crcs, u.plan.part_count);
  if (!crc_text) co_return fail(crc_text.error());
  auto reply = co_await engine.run_cancellable_transfer_request(
      u.id, engine.api().upload_complete_with_parts_and_crc32(u.upload_id, std::move(sorted), *crc_text));
  co_return co_await complete_upload(u, std::move(reply));
}

}  // namespace

// Computes the CRC of a range that an earlier run already sent. The completion needs a CRC for
// every part, so those of parts held by the server are recomputed from the local file.
asio::awaitable<Result<std::uint32_t>> crc32_file_range(TransferEngine engine,
                                                        asio::thread_pool::executor_type blocking,
                                                        std::string transfer_id, std::filesystem::path path,
                                                        transfer::SourceFingerprint fingerprint, std::uint64_t offset,
                                                        std::uint64_t length) {
  auto file = transfer::open_upload_source(path, fingerprint);
  if (!file) co_return fail(file.error());
  // Tested before the addition in the next check, where a wrapped sum would look like a small,
  // valid end.
  if (offset > std::numeric_limits<std::uint64_t>::max() - length)
    co_return fail(CoreError::state("direct upload CRC range overflows"));
  if (fingerprint.size < offset + length)
    co_return fail(CoreError::io("upload file ended before expected direct upload CRC range"));
  // No larger than the range and at most 4 MiB: a 10 MiB range uses a 4 MiB buffer and, with full
  // reads, takes steps of 4, 4 and 2 MiB. An empty range still gets one byte of buffer, skips the
  // loop and returns the CRC of no data.
  const std::size_t buf_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(length, 1), transfer::kUploadReadBytes));
  std::string buf(buf_len, '\0');
  char* const out = buf.data();
  transfer::Crc32 crc;
  std::uint64_t at = offset;
  std::uint64_t left = length;
  // The descriptor belongs to `file`, which stays in this frame and keeps it open across the
  // awaits below.
  const int fd = file->fd();
  while (left > 0) {
    // Pausing and cancelling act between two reads. The bandwidth limit that comes with the answer
    // is ignored, since these bytes come from the disk and are not sent.
    if (auto c = co_await engine.wait_for_transfer_stream_control(transfer_id); !c) co_return fail(c.error());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_len));
    // The reader captures plain values only: the buffer stays in this frame.
    auto reader = [fd, out, want, at]() { return transfer::read_at(fd, out, want, at); };
    // The read runs on the blocking pool, so a slow disk does not hold up the other coroutines on
    // this executor.
    auto n = co_await runtime::run_blocking(blocking, reader);
    if (!n) co_return fail(n.error());
    // Zero bytes mean the end of the file. Without this check `left` would never shrink and the
    // loop would not end.
    if (*n == 0) co_return fail(CoreError::io("upload file ended before expected direct upload CRC bytes"));
    crc.update(std::string_view(out, *n));
    // Advances by what was actually read, so a short read simply leads to another one for the
    // rest.
    at += *n;
    left -= *n;
  }
  co_return crc.value();
}

// Works out what the server already holds, prepares the shared Upload state, starts the reporter
// and hands over to the flow for the plan's mode. `total_bytes`, the plan and the fingerprint must
// describe the same file, as the lengths and offsets are derived from them.
asio::awaitable<Result<void>> run_direct_upload_file(TransferEngine engine, std::shared_ptr<const Pipeline> pipeline,
                                                     std::string transfer_id, std::filesystem::path path,
                                                     std::uint64_t total_bytes, std::string upload_id,
                                                     api::DirectUploadInfo plan,
                                                     std::optional<api::UploadStatusResponse> status,
                                                     transfer::SourceFingerprint fingerprint) {
  if (!transfer::is_r2(plan.provider))
    co_return fail(CoreError::state(fmt::format("unsupported direct upload provider: {}", plan.provider)));
  const bool multipart = plan.mode == transfer::kModeMultipart;

  // 2 to 4: what the server already holds.
  std::vector<api::CompletedUploadPart> existing =
      (status && status->direct_upload) ? status->direct_upload->completed_parts : plan.completed_parts;
  existing = transfer::normalize_completed_parts(std::move(existing), plan.part_count);
  std::uint64_t uploaded_start = 0;
  std::vector<transfer::PartCrc> existing_crcs;
  if (multipart) {
    // A first pass over the lengths alone: a part number that does not fit the plan fails here,
    // before the second pass spends time reading the file for the CRCs.
    for (const auto& p : existing) {
      auto len = transfer::direct_upload_part_len(total_bytes, plan.part_size, plan.part_count, p.part_number);
      if (!len) co_return fail(len.error());
      uploaded_start += *len;
    }
    for (const auto& p : existing) {
      auto len = transfer::direct_upload_part_len(total_bytes, plan.part_size, plan.part_count, p.part_number);
      if (!len) co_return fail(len.error());
      // Same numbering as in the dispatch loop: part 1 begins at 0, part 2 at one part size.
      const std::uint64_t offset = plan.part_size * (p.part_number - 1);
      auto crc = co_await crc32_file_range(engine, pipeline->blocking(), transfer_id, path, fingerprint, offset, *len);
      if (!crc) co_return fail(crc.error());
      existing_crcs.push_back({*len, p.part_number, *crc});
    }
  }
  // A single PUT always sends the whole file again, whatever the status
  // says was received, so it starts from 0.
  if (auto s = save_transferred(engine, transfer_id, uploaded_start); !s) co_return fail(s.error());

  // Lives in this coroutine's frame and is passed on by reference. That holds because both flows
  // are awaited right here and not spawned.
  Upload u(engine);
  u.pipeline = pipeline;
  u.id = transfer_id;
  u.path = path;
  u.total = total_bytes;
  u.upload_id = upload_id;
  u.plan = plan;
  u.fingerprint = fingerprint;
  u.workers = multipart ? transfer::multipart_workers(engine.tuning().connections_per_file) : 1;
  // Used for the log line only. The chunk hooks read the limits anew while the upload runs, so a
  // changed limit takes effect without a restart.
  std::uint64_t limit = 0;
  if (auto c = engine.read_control(transfer_id); c && c->bandwidth_limit_bps)
    limit = *c->bandwidth_limit_bps;
  else if (auto up = engine.upload_bandwidth_limit())
    limit = *up;
  u.uploaded_start = uploaded_start;
  // Both counters start at the bytes already on the server, so a resumed upload continues its
  // progress from there instead of from 0.
  u.uploaded = transfer::make_counter(uploaded_start);
  u.completed = transfer::make_counter(uploaded_start);
  u.started = engine.clock().now();
  log::info(kUploadLogTarget, "upload mode selected",
            {{"transfer_id", transfer_id},
             {"mode", plan.mode},
             {"provider", plan.provider},
             {"total_bytes", total_bytes},
             {"uploaded_start", uploaded_start},
             {"part_size", plan.part_size},
             {"part_count", plan.part_count},
             {"content_type", plan.content_type},
             {"workers", u.workers},
             {"bandwidth_limit_bps", limit}});
  auto ex = co_await asio::this_coro::executor;
  // Counted by the engine: the reporter may still be unwinding from its
  // abort when the upload has ended, and a stop waits for it.
  u.reporter =
      runtime::spawn_abort_on_drop(ex, engine.counted(report_direct_upload_progress(
                                           engine, pipeline->timings().progress_interval, transfer_id, total_bytes,
                                           uploaded_start, plan.part_count, plan.part_size, u.uploaded, u.flags)));
  if (multipart) co_return co_await run_multipart(u, std::move(existing), std::move(existing_crcs));
  if (plan.mode == transfer::kModeSinglePut) co_return co_await run_single_put(u);
  // The reporter is already running at this point, so an unknown mode has to stop it before the
  // error is returned.
  co_await u.stop_reporter();
  co_return fail(CoreError::state(fmt::format("unsupported direct upload mode: {}", plan.mode)));
}

}  // namespace tessellane::upload
