// One large file as parallel range requests into a pre-sized partial.
//
// Segments are fetched by up to `connections` workers, each with its own
// Range request and connection, and written at their offsets with pwrite
// straight from the received buffers, one write of the file at a time, on
// the blocking pool: a slow destination holds one pool thread per file and
// never the run time. A segment is
// marked in the range-resume manifest only after its bytes are synced, so a
// crash loses at most the segments in flight.
//
// With an expected SHA-256 a hasher follows the completed prefix of the file
// on threads of its own: every worker publishes what it has written, the
// hasher reads it back (from the page cache) and digests everything
// contiguous from byte 0, and waits for more. Verification thus overlaps the
// transfer instead of adding a full read of the file afterwards.
//
// The ETag (else Last-Modified) of the first response is kept in the
// manifest, and every range request carries it as If-Range. A server that
// answers a range with the whole object (it changed), or a range whose
// validator is another one, makes the whole file start over from zero, so
// bytes of two versions of an object are never put together.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "download/fetch.hpp"
#include "download/internal/common.hpp"
#include "download/plan.hpp"
#include "download/prefix_hasher.hpp"
#include "log.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "state/range_resume.hpp"
#include "util/ascii.hpp"
#include "util/crash_point.hpp"
#include "util/time.hpp"

namespace tessellane::download {

namespace asio = boost::asio;
using state::PersistedTransferState;
using state::TransferEventType;
using state::TransferState;

namespace {

// A segment larger than this is fetched as pieces of this size, taken in
// file order by the workers: the completed prefix then grows steadily
// instead of in jumps of a whole round of segments, so the hasher keeps up
// with the transfer and has little left once the last byte lands. The
// segment stays the unit of the manifest and of the data sync.
constexpr std::uint64_t kPieceBytes = 8ull << 20;

std::uint64_t piece_size_for(std::uint64_t segment) {
  return segment > kPieceBytes && segment % kPieceBytes == 0 ? kPieceBytes : segment;
}

// The first pieces of a large file are smaller (see run_pass), down to this.
constexpr std::uint64_t kSmallPieceBytes = 1ull << 20;
// A file is large when it holds this many rounds of full pieces (one piece
// per connection); a smaller one would be fetched mostly in small pieces.
constexpr std::uint64_t kRampRounds = 4;

// Read-ahead of each range request: with up to 24 of them per file, the
// client's default would hold about 100 MiB; pwrite keeps up with far less.
constexpr std::size_t kRangeReadAhead = 512 << 10;

struct Shared {
  std::shared_ptr<DownloadHost> host;
  FileDownload job;
  internal::DownloadFiles files;
  Fd file;
  std::uint64_t segment = 0;
  std::uint64_t count = 0;
  std::uint64_t piece = 0;  // request size, a divisor of segment
  // Pieces of each segment not yet written; the worker that writes the last
  // one syncs the file and marks the segment.
  std::vector<std::atomic<std::uint32_t>> pieces_left;
  std::uint64_t connections = 1;
  runtime::AsyncMutex manifest_lock;
  state::RangeResumeManifest manifest;
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint32_t> segments_done{0};
  std::atomic<bool> stop_persist{false};
  std::atomic<bool> stop_emit{false};
  std::unique_ptr<PrefixHasher> hasher;
  // The writes into the partial, one at a time on the blocking pool. The
  // file system takes the file's lock for every write anyway; workers that
  // meet on it in the kernel spin for it, which cost about an eighth of the
  // download's CPU time. Queued on a strand they wait without a thread, and
  // a destination that is slow to take them holds one pool thread of this
  // file, not the run time's threads nor the rest of the pool.
  asio::strand<asio::thread_pool::executor_type> writes;

  explicit Shared(asio::thread_pool::executor_type pool) : writes(asio::make_strand(pool)) {}

  // The validator every range is asked against, and whether a response
  // showed the object changed since it was learned.
  std::mutex validator_lock;
  std::optional<std::string> validator;
  std::atomic<bool> object_changed{false};
  std::atomic<std::uint16_t> changed_status{0};

  std::optional<std::string> current_validator() {
    std::lock_guard lk(validator_lock);
    return validator;
  }
  // Learns the validator of a response; false when it names another object
  // than the one learned before.
  bool agree_validator(const std::optional<std::string>& seen) {
    if (!seen) return true;
    std::lock_guard lk(validator_lock);
    if (!validator) {
      validator = seen;
      return true;
    }
    return *validator == *seen;
  }
};

constexpr std::string_view kObjectChanged = "object changed since the range download began";

asio::awaitable<Result<void>> range_worker(std::shared_ptr<Shared> sh, std::uint32_t index, std::uint64_t first,
                                           std::uint64_t last) {
  DownloadHost& host = *sh->host;
  const auto& clock = host.clock();
  const auto& timings = host.timings();
  auto control = host.read_control();
  if (!control) co_return fail(std::move(control).error());
  if (control->cancel_requested) co_return fail(CoreError::state("transfer cancelled"));

  http::Request req;
  req.url = sh->job.url;
  req.headers.add("range", fmt::format("bytes={}-{}", first, last));
  std::optional<std::string> asked = sh->current_validator();
  if (asked) req.headers.add("if-range", *asked);
  req.read_ahead_bytes = kRangeReadAhead;
  auto sent = co_await host.send(std::move(req));
  if (!sent) co_return fail(std::move(sent).error());
  http::BodyStream stream = std::move(*sent);
  std::uint16_t status = stream.status();
  if (status < 200 || status > 299) co_return fail(download_status_error(status));
  // The whole object in answer to If-Range, or a range of another version:
  // nothing of this response may land in the file.
  auto object_changed = [&] {
    stream.cancel();
    sh->changed_status.store(status);
    sh->object_changed.store(true);
    return fail(CoreError::state(std::string(kObjectChanged)));
  };
  if (status == 200 && asked && !(first == 0 && last + 1 == sh->job.total)) co_return object_changed();
  if (auto v = validate_download_range_response(status, usable_content_range(stream.headers().get("content-range")),
                                                stream.head().content_length, first, last, sh->job.total, sh->count);
      !v)
    co_return v;
  if (!sh->agree_validator(internal::response_validator(stream.headers()))) co_return object_changed();

  std::uint64_t pos = first;
  auto last_activity = clock.now();
  auto last_tick = last_activity;
  for (;;) {
    std::optional<Result<http::BodyChunk>> piece = stream.try_next();
    bool tick_due = clock.now() - last_tick >= timings.tick;
    if (!piece && !tick_due) {
      (void)co_await runtime::race(stream.wait_ready(), clock.sleep_for(timings.tick - (clock.now() - last_tick)));
      continue;
    }
    if (tick_due) {
      last_tick = clock.now();
      auto c = host.read_control();
      if (!c) co_return fail(std::move(c).error());
      if (c->pause_requested) {
        // The bytes fetched so far, stored at once: the persister may not
        // have stored anything yet, and the queue would show 0 while paused.
        (void)persist_transferred(host.store(), host.transfer_id(), sh->downloaded.load());
        if (auto w = co_await host.wait_for_stream_control(); !w) co_return fail(std::move(w).error());
        last_activity = clock.now();
      } else {
        if (auto nc = host.ensure_not_cancelled(); !nc) co_return nc;
        auto limit = internal::idle_timeout(host);
        if (!limit) co_return fail(std::move(limit).error());
        if (clock.now() - last_activity >= *limit) {
          co_return fail(CoreError::network("download response body timed out"));
        }
      }
      if (!piece) continue;
    }
    if (!*piece) co_return fail(CoreError::network(std::move(*piece).error().message()));
    http::BodyChunk& chunk = **piece;
    if (!chunk) break;

    control = host.read_control();
    if (!control) co_return fail(std::move(control).error());
    if (control->cancel_requested) co_return fail(CoreError::state("transfer cancelled"));
    if (control->pause_requested) {
      // Stored as paused here too, as the single stream does: workers that
      // each see the pause with a chunk in hand (likely while data keeps
      // arriving) would otherwise leave the transfer showing as running.
      (void)persist_transferred(host.store(), host.transfer_id(), sh->downloaded.load());
      if (auto s = host.set_state(PersistedTransferState::Paused, std::nullopt); !s) co_return s;
      while (control->pause_requested) {
        if (auto slept = co_await clock.sleep_for(timings.held_chunk_poll); !slept) co_return slept;
        control = host.read_control();
        if (!control) co_return fail(std::move(control).error());
        if (control->cancel_requested) co_return fail(CoreError::state("transfer cancelled"));
      }
      if (auto s = host.set_state(PersistedTransferState::Running, std::nullopt); !s) co_return s;
    }
    auto arrival = clock.now();
    last_activity = arrival;
    std::uint64_t len = chunk->size();
    if (pos > UINT64_MAX - len) co_return fail(CoreError::state("download range write offset overflow"));
    std::uint64_t end = pos + len;
    if (end > last + 1) {
      co_return fail(
          CoreError::server(status, fmt::format("range {}-{} returned more bytes than requested", first, last)));
    }
    const int fd = sh->file.get();
    const std::span<const char> data(chunk->data(), chunk->size());
    // Named, not temporaries: the launcher owns a strand, and g++ 12 destroys
    // temporaries of a co_await expression twice.
    auto launch = [strand = sh->writes](auto job) { asio::post(strand, std::move(job)); };
    auto write = [fd, data, pos] { return write_all_at(fd, data, pos); };
    int err = co_await runtime::detail::run_elsewhere(std::move(launch), std::move(write));
    if (err) {
      co_return fail(map_write_error("write chunk failed", err));
    }
    stream.recycle(std::move(*chunk));
    pos = end;
    sh->downloaded.fetch_add(len, std::memory_order_relaxed);
    if (sh->hasher) sh->hasher->written(pos - len, pos);
    if (control->bandwidth_limit_bps) {
      std::uint64_t per = std::max<std::uint64_t>(*control->bandwidth_limit_bps / sh->connections, 1);
      co_await host.throttle_capped(per, len, clock.now() - arrival);
    } else if (auto limit = host.download_bandwidth_limit()) {
      co_await host.throttle_shared(*limit, len, clock.now() - arrival);
    }
  }
  if (pos != last + 1) {
    co_return fail(CoreError::network(fmt::format("range {}-{} ended at byte {}", first, last, pos)));
  }
  if (sh->pieces_left[index].fetch_sub(1, std::memory_order_acq_rel) != 1) co_return Result<void>{};
  auto seg_bounds = sh->manifest.chunk_bounds(index);
  if (!seg_bounds) co_return fail(std::move(seg_bounds).error());
  int fd = sh->file.get();
  int sync_err =
      co_await runtime::run_blocking(host.blocking_executor(), [fd] { return ::fdatasync(fd) == 0 ? 0 : errno; });
  if (sync_err != 0) co_return fail(map_write_error("sync range failed", sync_err));
  util::crash_point("download.segment_synced");

  auto guard = co_await sh->manifest_lock.lock();
  if (!guard) co_return fail(std::move(guard).error());
  auto added = sh->manifest.mark_completed(index);
  if (!added) co_return fail(std::move(added).error());
  if (*added) {
    if (!sh->manifest.validator) sh->manifest.validator = sh->current_validator();
    auto saved = co_await runtime::run_blocking(host.blocking_executor(), [&] {
      return state::save_range_resume_manifest_at(sh->files.folder->get(), sh->files.manifest, sh->manifest);
    });
    if (!saved) co_return saved;
    util::crash_point("download.manifest_saved");
    (void)host.store()->record_transfer_event(
        host.transfer_id(), state::TransferKind::Download, TransferEventType::ChunkCompleted,
        static_cast<std::int64_t>(seg_bounds->second - seg_bounds->first + 1), std::nullopt);
  }
  guard->unlock();
  sh->segments_done.fetch_add(1, std::memory_order_relaxed);
  co_return Result<void>{};
}

asio::awaitable<void> persist_loop(std::shared_ptr<Shared> sh) {
  const auto& clock = sh->host->clock();
  for (;;) {
    if (!co_await clock.sleep_for(sh->host->timings().persist_period)) co_return;
    if (sh->stop_persist.load()) co_return;
    (void)persist_transferred(sh->host->store(), sh->host->transfer_id(), sh->downloaded.load());
  }
}

asio::awaitable<void> emit_loop(std::shared_ptr<Shared> sh, std::uint64_t start_bytes) {
  DownloadHost& host = *sh->host;
  const auto& clock = host.clock();
  auto emitter_start = clock.now();
  auto sample_time = emitter_start;
  std::uint64_t sample_bytes = start_bytes;
  std::uint64_t smoothed = 0;
  for (;;) {
    std::uint64_t d = sh->downloaded.load();
    auto now = clock.now();
    if (now - sample_time >= std::chrono::milliseconds(250)) {
      double secs = std::chrono::duration<double>(now - sample_time).count();
      auto current = static_cast<std::uint64_t>(static_cast<double>(d > sample_bytes ? d - sample_bytes : 0) / secs);
      smoothed =
          smoothed == 0
              ? current
              : static_cast<std::uint64_t>(0.4 * static_cast<double>(smoothed) + 0.6 * static_cast<double>(current));
      sample_time = now;
      sample_bytes = d;
    }
    std::uint64_t shown = smoothed;
    if (shown == 0) {
      double secs = std::max(std::chrono::duration<double>(now - emitter_start).count(), 0.001);
      shown = static_cast<std::uint64_t>(static_cast<double>(d > start_bytes ? d - start_bytes : 0) / secs);
    }
    std::optional<std::uint64_t> eta;
    if (shown > 0 && sh->job.total >= d) eta = (sh->job.total - d) / shown;
    host.emit_progress(state::ProgressEvent{host.transfer_id(), TransferState::Running, d, sh->job.total, shown, eta,
                                            sh->segments_done.load(), static_cast<std::uint32_t>(sh->count)});
    if (sh->stop_emit.load()) co_return;
    if (!co_await clock.sleep_for(host.timings().emit_period)) co_return;
  }
}

Result<void> fresh_partial(Shared& sh) {
  remove_in_folder(*sh.files.folder, sh.files.partial);
  remove_in_folder(*sh.files.folder, sh.files.manifest);
  auto file = open_partial(*sh.files.folder, sh.files.partial, PartialOpen::CreateTruncate, "open part file failed");
  if (!file) return fail(std::move(file).error());
  if (::ftruncate(file->get(), static_cast<off_t>(sh.job.total)) != 0) {
    return fail(map_write_error("pre-allocate file failed", errno));
  }
  if (::fdatasync(file->get()) != 0) return fail(map_write_error("sync pre-allocated file failed", errno));
  auto m = state::RangeResumeManifest::create(sh.job.total, sh.segment);
  if (!m) return fail(std::move(m).error());
  sh.manifest = std::move(*m);
  if (auto s = state::save_range_resume_manifest_at(sh.files.folder->get(), sh.files.manifest, sh.manifest); !s) {
    return s;
  }
  sh.file = std::move(*file);
  return {};
}

}  // namespace

namespace {

// How one pass over the pending segments ended.
struct PassEnd {
  std::optional<CoreError> error;
  bool object_changed = false;
};

// Opens (or creates) the partial and its manifest and runs the workers over
// every segment not yet marked. `restarted` forbids keeping anything.
asio::awaitable<Result<PassEnd>> run_pass(std::shared_ptr<Shared> sh, bool restarted, std::uint64_t& start_bytes_out,
                                          std::optional<runtime::JoinHandle<Result<std::string>>>& hash_task) {
  DownloadHost& host = *sh->host;
  const FileDownload& job = sh->job;
  auto loaded = co_await runtime::run_blocking(host.blocking_executor(), [&] {
    return state::load_range_resume_manifest_at(sh->files.folder->get(), sh->files.manifest);
  });
  if (!loaded) co_return fail(std::move(loaded).error());
  bool reuse = !restarted && *loaded && partial_length(*sh->files.folder, sh->files.partial) == job.total &&
               (*loaded)->matches(job.total, sh->segment);
  // Marked segments with nothing to tell whether the object is still the one
  // they came from (a manifest of an older version, or a server without
  // validators) are only kept when the SHA-256 will check them.
  if (reuse && !(*loaded)->validator && !(*loaded)->completed.empty() && !job.expected_sha256) reuse = false;
  auto prepared = co_await runtime::run_blocking(host.blocking_executor(), [&]() -> Result<void> {
    if (reuse) {
      sh->manifest = std::move(**loaded);
      auto file = open_partial(*sh->files.folder, sh->files.partial, PartialOpen::Existing, "open part file failed");
      if (!file) return fail(std::move(file).error());
      sh->file = std::move(*file);
      return {};
    }
    return fresh_partial(*sh);
  });
  if (!prepared) co_return fail(std::move(prepared).error());
  {
    std::lock_guard lk(sh->validator_lock);
    sh->validator = sh->manifest.validator;
  }
  sh->object_changed = false;

  sh->count = sh->manifest.segment_count();
  sh->piece = piece_size_for(sh->segment);
  sh->pieces_left = std::vector<std::atomic<std::uint32_t>>(sh->count);
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> pending;
  // Pieces that start together share the bandwidth and end together, and
  // the hasher can only go on once the first of them is in: a first round
  // of full pieces leaves it waiting for most of that round. So a large
  // file begins with small pieces that grow with what is scheduled before
  // them (each about 1/connections of it, in whole small pieces): each then
  // ends about when the hasher reaches it. Once grown, pieces start one by
  // one as earlier ones end, and the first of them is always close to done.
  const std::uint64_t small = kSmallPieceBytes;
  const bool ramp = sh->connections > 1 && sh->piece > small && sh->piece % small == 0 &&
                    job.total - sh->manifest.completed_bytes() >= kRampRounds * sh->connections * sh->piece;
  std::uint64_t scheduled = 0;
  for (std::uint64_t i = 0; i < sh->count; ++i) {
    auto idx = static_cast<std::uint32_t>(i);
    if (sh->manifest.is_completed(idx)) continue;
    auto bounds = sh->manifest.chunk_bounds(idx);
    if (!bounds) co_return fail(std::move(bounds).error());
    std::uint32_t n = 0;
    for (std::uint64_t a = bounds->first; a <= bounds->second; ++n) {
      std::uint64_t size = ramp ? std::clamp(scheduled / sh->connections / small * small, small, sh->piece) : sh->piece;
      std::uint64_t b = std::min(a + size - 1, bounds->second);
      pending.emplace_back(idx, a, b);
      scheduled += b - a + 1;
      a = b + 1;
    }
    sh->pieces_left[i].store(n, std::memory_order_relaxed);
  }
  const std::uint64_t start_bytes = sh->manifest.completed_bytes();
  start_bytes_out = start_bytes;
  sh->downloaded = start_bytes;
  sh->segments_done = sh->manifest.completed_chunks();
  if (auto p = persist_transferred(host.store(), host.transfer_id(), start_bytes); !p) co_return fail(p.error());

  // The hasher starts with the segments already on disk counted as written.
  if (job.expected_sha256) {
    sh->hasher = std::make_unique<PrefixHasher>(job.total, ramp ? small : sh->piece);
    for (std::uint64_t i = 0; i < sh->count; ++i) {
      if (!sh->manifest.is_completed(static_cast<std::uint32_t>(i))) continue;
      auto bounds = sh->manifest.chunk_bounds(static_cast<std::uint32_t>(i));
      if (!bounds) co_return fail(std::move(bounds).error());
      sh->hasher->written(bounds->first, bounds->second + 1);
    }
    // The digest lasts as long as the download, whose syncs and manifest
    // saves need the blocking pool: on the pool, as many verified downloads
    // as it has threads would take all of them and then wait for ever.
    // Counted by the engine: a download that ends by an abort stops the
    // hasher (see run_download_file_parallel) and leaves the digest's task
    // to wind down on its own; a stop of the engine waits for it.
    hash_task = runtime::spawn_joinable(
        host.executor(), internal::counted(host, [](std::shared_ptr<Shared> s) -> asio::awaitable<Result<std::string>> {
          int fd = s->file.get();
          // `s` keeps the hasher alive until the digest is back.
          // (Only trivially destructible captures: GCC 12
          // destroys a lambda temporary of a co_await twice.)
          PrefixHasher* hasher = s->hasher.get();
          co_return co_await runtime::run_on_own_thread([hasher, fd] { return hasher->run(fd); });
        }(sh)));
  }

  sh->stop_persist = false;
  sh->stop_emit = false;
  auto persister = runtime::spawn_joinable(host.executor(), internal::counted(host, persist_loop(sh)));
  auto emitter = runtime::spawn_joinable(host.executor(), internal::counted(host, emit_loop(sh, start_bytes)));
  // Both end with the pass however it ends: an aborted download (a stopped
  // engine) never sets their stop flags, and they would loop for good.
  const runtime::AbortOnDropTask end_persister(persister);
  const runtime::AbortOnDropTask end_emitter(emitter);
  PassEnd end;
  runtime::JoinSet<Result<void>> workers;
  std::size_t next = 0;
  for (;;) {
    while (!end.error && workers.size() < sh->connections && next < pending.size()) {
      auto [idx, a, b] = pending[next++];
      workers.spawn(host.executor(), internal::counted(host, range_worker(sh, idx, a, b)));
    }
    auto done = co_await workers.join_next();
    if (!done) break;
    if (!*done && !end.error) {
      CoreError e = std::move(*done).error();
      if (e.kind() == ErrorKind::State && e.message().starts_with("task failed")) {
        e = CoreError::state(fmt::format("task join failed: {}", e.message()));
      }
      end.error = std::move(e);
      workers.abort_all();
    }
  }
  sh->stop_persist = true;
  sh->stop_emit = true;
  persister.abort();
  (void)co_await persister.join();
  (void)co_await emitter.join();
  end.object_changed = end.error && sh->object_changed.load();
  co_return end;
}

}  // namespace

asio::awaitable<Result<void>> run_download_file_parallel(std::shared_ptr<DownloadHost> host, FileDownload job) {
  if (auto c = host->ensure_not_cancelled(); !c) co_return c;
  if (auto s = host->begin_stream(util::now_rfc3339()); !s) co_return s;
  auto opened = co_await internal::open_download_files(host, job);
  if (!opened) co_return fail(std::move(opened).error());

  auto sh = std::make_shared<Shared>(host->blocking_executor());
  sh->host = host;
  sh->job = job;
  sh->files = std::move(*opened);
  sh->segment = resumable_download_range_chunk_size(host->range_chunk_bytes(), job.total);
  sh->connections = download_connections_per_file(host->connections_per_file());

  // However the download ends, an abort included, the digest's thread is
  // not left waiting for bytes that will not come.
  struct StopHasher {
    Shared& sh;
    ~StopHasher() {
      if (sh.hasher) sh.hasher->stop();
    }
  } const stop_hasher{*sh};

  const auto& clock = host->clock();
  auto start = clock.now();
  std::uint64_t start_bytes = 0;
  bool restarted = false;
  std::optional<runtime::JoinHandle<Result<std::string>>> hash_task;
  std::optional<CoreError> first_error;
  for (;;) {
    auto pass = co_await run_pass(sh, restarted, start_bytes, hash_task);
    if (!pass) {
      first_error = std::move(pass).error();
      break;
    }
    if (pass->object_changed && !restarted) {
      // Throw the old object's bytes away and begin again from zero.
      if (sh->hasher) {
        sh->hasher->stop();
        (void)co_await hash_task->join();
        hash_task.reset();
        sh->hasher.reset();
      }
      sh->file = Fd();
      std::uint16_t status = sh->changed_status.load();
      (void)co_await runtime::run_blocking(host->blocking_executor(), [&] {
        remove_in_folder(*sh->files.folder, sh->files.partial);
        remove_in_folder(*sh->files.folder, sh->files.manifest);
        return 0;
      });
      if (auto r = record_stale_resume_reset(host->store(), host->transfer_id(), status); !r) co_return r;
      host->emit_progress(state::ProgressEvent{host->transfer_id(), TransferState::Running, 0, job.total, 0,
                                               std::nullopt, 0, static_cast<std::uint32_t>(sh->count)});
      log::warn("tessellane_link_core::download",
                "object changed since the partial download began; restarting from zero",
                {{"transfer_id", host->transfer_id()}, {"path", sh->files.partial_path}});
      restarted = true;
      continue;
    }
    if (pass->error) first_error = std::move(pass->error);
    break;
  }
  auto duration =
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count(), 1);

  if (first_error) {
    if (sh->hasher && hash_task) {
      sh->hasher->stop();
      (void)co_await hash_task->join();
    }
    if (first_error->kind() == ErrorKind::State && first_error->message().find("cancelled") != std::string::npos) {
      if (auto s = host->set_state(PersistedTransferState::Cancelled, std::nullopt); !s) co_return s;
    }
    co_return fail(std::move(*first_error));
  }

  if (job.expected_sha256) {
    auto actual = co_await hash_task->join();
    if (!actual) co_return fail(std::move(actual).error());
    if (util::ascii_lowered(*job.expected_sha256) != *actual) {
      // The complete partial and its manifest stay: when the file changed on
      // the server, the renewed digest is checked against them without a
      // request; otherwise the final handling deletes both.
      sh->file = Fd();
      co_return fail(CoreError::checksum_mismatch(
          fmt::format("sha256 mismatch after download: expected {}, got {}", *job.expected_sha256, *actual)));
    }
  }
  sh->file = Fd();
  if (auto c = co_await internal::commit_partial(host, job, sh->files); !c) co_return c;
  remove_in_folder(*sh->files.folder, sh->files.manifest);
  std::uint64_t downloaded = sh->downloaded.load();
  double secs = std::max(std::chrono::duration<double>(clock.now() - start).count(), 0.001);
  auto average = static_cast<std::uint64_t>(static_cast<double>(downloaded) / secs);
  if (auto c = co_await internal::complete_after_commit(
          host, job, sh->files, 0, static_cast<std::int64_t>(downloaded > start_bytes ? downloaded - start_bytes : 0),
          duration);
      !c)
    co_return c;
  auto n = static_cast<std::uint32_t>(sh->count);
  host->emit_progress(
      state::ProgressEvent{host->transfer_id(), TransferState::Completed, job.total, job.total, average, 0, n, n});
  co_return Result<void>{};
}

}  // namespace tessellane::download
