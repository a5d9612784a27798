// One file as one resumable HTTP stream.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>

#include "download/fetch.hpp"
#include "download/internal/common.hpp"
#include "download/plan.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "url/origin.hpp"
#include "util/ascii.hpp"
#include "util/crash_point.hpp"
#include "util/time.hpp"

namespace tessellane::download {

namespace asio = boost::asio;
using state::PersistedTransferState;
using state::TransferEventType;
using state::TransferState;

namespace {

constexpr std::string_view kLogTarget = "tessellane_link_core::download";

// A fresh stream's first bytes are held until this much is in (or the body
// has ended), so that a file this small goes to disk in one trip, with its
// commit; at most for kHeldFirstFor, so that a slow stream still shows its
// first bytes soon.
constexpr std::uint64_t kHeldFirstBytes = 256 * 1024;
constexpr auto kHeldFirstFor = std::chrono::seconds(1);

// Rate over a sliding window of (instant, total bytes) samples.
class SpeedWindow {
 public:
  explicit SpeedWindow(runtime::Duration window) : window_(window) {}
  void push(runtime::TimePoint t, std::uint64_t bytes) {
    while (samples_.size() > 1 && t - samples_[1].first > window_) samples_.pop_front();
    samples_.emplace_back(t, bytes);
  }
  std::uint64_t bytes_per_sec() const {
    if (samples_.size() < 2) return 0;
    auto span = samples_.back().first - samples_.front().first;
    if (span < std::chrono::milliseconds(100)) return 0;
    if (samples_.back().second < samples_.front().second) return 0;
    double secs = std::chrono::duration<double>(span).count();
    double rate = static_cast<double>(samples_.back().second - samples_.front().second) / secs;
    return rate >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(rate);
  }

 private:
  runtime::Duration window_;
  std::deque<std::pair<runtime::TimePoint, std::uint64_t>> samples_;
};

std::uint64_t to_rate(double value) {
  if (!(value > 0)) return 0;
  if (value >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

state::ProgressEvent progress(const std::string& id, TransferState s, std::uint64_t done, std::uint64_t total,
                              std::uint64_t speed, std::optional<std::uint64_t> eta, std::uint32_t chunks,
                              std::uint32_t chunks_total) {
  return state::ProgressEvent{id, s, done, total, speed, eta, chunks, chunks_total};
}

// Read back the bytes already in the partial, in order, into the digest.
asio::awaitable<Result<void>> hash_existing(std::shared_ptr<DownloadHost> host, const Fd& file, std::uint64_t existing,
                                            Sha256& sha) {
  std::vector<char> buf(internal::kHashBlock);
  std::uint64_t pos = 0;
  while (pos < existing) {
    if (auto c = co_await host->wait_for_stream_control(); !c) co_return fail(std::move(c).error());
    auto step = co_await runtime::run_blocking(host->blocking_executor(), [&]() -> Result<std::uint64_t> {
      std::uint64_t done = 0;
      for (int i = 0; i < 16 && pos + done < existing; ++i) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), existing - pos - done));
        ssize_t n = ::pread(file.get(), buf.data(), want, static_cast<off_t>(pos + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(CoreError::io(fmt::format("hash existing part failed: {}", std::strerror(errno))));
        }
        if (n == 0) return fail(CoreError::io("hash existing part failed: unexpected end of file"));
        sha.update(std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
      }
      return done;
    });
    if (!step) co_return fail(std::move(step).error());
    pos += *step;
  }
  co_return Result<void>{};
}

// Throws the partial (and a manifest beside it) away and records why.
asio::awaitable<Result<void>> reset_stale(std::shared_ptr<DownloadHost> host, const internal::DownloadFiles& files,
                                          std::uint64_t total, std::optional<std::uint16_t> status,
                                          std::string_view why) {
  (void)co_await runtime::run_blocking(host->blocking_executor(), [&] {
    remove_in_folder(*files.folder, files.partial);
    remove_in_folder(*files.folder, files.manifest);
    remove_in_folder(*files.folder, files.validator);
    return 0;
  });
  if (auto r = record_stale_resume_reset(host->store(), host->transfer_id(), status); !r) co_return r;
  host->emit_progress(progress(host->transfer_id(), TransferState::Running, 0, total, 0, std::nullopt, 0, 0));
  log::warn(kLogTarget, why, {{"transfer_id", host->transfer_id()}, {"path", files.partial_path}});
  co_return Result<void>{};
}

}  // namespace

namespace {

// What one trip to the blocking pool does with the pieces of a body: for a
// fresh transfer the opening of its folder and partial first, then the
// validator of a fresh partial (kept before the first byte lands, so no
// partial of this response is ever without it), the bytes, and, for the
// last pieces of a verified file, the durable commit.
struct WriteTrip {
  bool open_first = false;
  enum class Validator { Leave, Store, Remove } validator = Validator::Leave;
  std::optional<std::string> validator_value;
  bool commit = false;
};

// How a trip ended when it did not fail.
enum class TripEnd { Done, DestinationAppeared };

Result<TripEnd> write_trip(internal::DownloadFiles& files, Fd& file, const FileDownload& job, const WriteTrip& trip,
                           const std::vector<std::string>& pieces, std::uint64_t at) {
  if (trip.open_first) {
    // A transfer id that nothing on disk has yet: the folder, a look at the
    // destination the batch found free, and a new partial.
    auto folder = open_download_folder(job.root, job.destination);
    if (!folder) return fail(std::move(folder).error());
    files.folder = std::make_shared<Fd>(std::move(*folder));
    struct stat st {};
    const std::string name = job.destination.filename().string();
    if (::fstatat(files.folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return TripEnd::DestinationAppeared;
    }
    auto opened = open_partial(*files.folder, files.partial, PartialOpen::CreateTruncate, "open part file failed");
    if (!opened) return fail(std::move(opened).error());
    file = std::move(*opened);
  }
  if (trip.validator == WriteTrip::Validator::Store) {
    (void)store_partial_validator(*files.folder, files.partial, *trip.validator_value);
  } else if (trip.validator == WriteTrip::Validator::Remove) {
    (void)remove_in_folder(*files.folder, files.validator);
  }
  for (const auto& piece : pieces) {
    if (int err = write_all_at(file.get(), std::span<const char>(piece.data(), piece.size()), at); err) {
      return fail(map_write_error("write chunk failed", err));
    }
    at += piece.size();
  }
  if (trip.commit) {
    if (auto c = internal::commit_held_partial(job, files, file); !c) return fail(std::move(c).error());
  }
  return TripEnd::Done;
}

// A stream stores its running state and its started event only once it has
// been at it for a tick, or when something else of it is stored first (bytes
// so far, a pause); until then the record keeps what it had. A small file
// then goes from queued to completed in one store write, its started event
// beside the completed one and stamped with the time the stream began.
struct DeferredBegin {
  DownloadHost& host;
  std::string at;
  bool done = false;

  Result<void> flush() {
    if (done) return {};
    done = true;
    return host.begin_stream(at);
  }
  std::optional<std::string> pending() const { return done ? std::nullopt : std::optional<std::string>(at); }
};

// `looked` none: a fresh transfer (FileDownload::fresh), whose folder and
// partial are opened in its first trip with bytes. `fall_back` is set when
// that trip finds the destination taken since the batch was planned: the
// caller then starts over with the full first look.
asio::awaitable<Result<void>> stream_single(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                            std::optional<internal::FirstLook> looked, DeferredBegin& begin,
                                            bool& fall_back);

}  // namespace

asio::awaitable<Result<void>> run_download_file(std::shared_ptr<DownloadHost> host, FileDownload job) {
  if (auto c = host->ensure_not_cancelled(); !c) co_return c;
  if (auto u = url::validate_transfer_target_url(job.url); !u) co_return fail(std::move(u).error());
  const bool parallel = job.range_supported && job.total >= parallel_download_min_bytes(host->range_chunk_bytes());
  DeferredBegin begin{*host, util::now_rfc3339()};
  // A fresh transfer has nothing on disk to look at: its request goes out at
  // once and its first trip to the blocking pool opens what it needs.
  if (job.fresh && !parallel) {
    bool fall_back = false;
    auto streamed = co_await stream_single(host, job, std::nullopt, begin, fall_back);
    if (!fall_back) {
      // A stream that ended before it stored its beginning still logs it.
      if (!streamed && !begin.done) (void)host->begin_stream(begin.at, true);
      co_return streamed;
    }
    job.fresh = false;
  }
  // One trip to the blocking pool opens the folder, looks for an earlier
  // run's committed file and, for the single stream, opens the partial.
  auto looked = co_await internal::first_look(host, job, !parallel);
  if (!looked) co_return fail(std::move(looked).error());
  if (looked->adopt_candidate) {
    auto adopted = co_await internal::adopt_committed_destination(host, job, looked->files);
    if (!adopted) co_return fail(std::move(adopted).error());
    if (*adopted) co_return Result<void>{};
  }
  if (parallel) co_return co_await run_download_file_parallel(std::move(host), std::move(job));
  bool fall_back = false;
  auto streamed = co_await stream_single(host, job, std::move(looked).value(), begin, fall_back);
  if (!streamed && !begin.done) (void)host->begin_stream(begin.at, true);
  co_return streamed;
}

namespace {

asio::awaitable<Result<void>> stream_single(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                            std::optional<internal::FirstLook> looked, DeferredBegin& begin,
                                            bool& fall_back) {
  const std::string& id = host->transfer_id();
  // A fresh transfer: no partial, no manifest, no validator; the first trip
  // opens the folder and creates the partial.
  bool open_pending = !looked;
  const bool fresh_transfer = !looked;
  // Set once this run stored a validator (a later pass may start over).
  bool validator_stored_here = false;
  internal::DownloadFiles files = looked ? std::move(looked->files) : internal::name_download_files(job, id);
  std::optional<Result<internal::PassStart>> next_pass;
  if (looked) {
    next_pass = std::move(looked->pass);
  } else {
    next_pass = Result<internal::PassStart>(internal::PassStart{});
  }
  const auto& timings = host->timings();
  bool stale_reset = false;

  for (;;) {
    // File calls go to the blocking pool: on a slow destination even a
    // look at the partial can take its time.
    if (!next_pass) {
      next_pass = co_await runtime::run_blocking(host->blocking_executor(),
                                                 [&] { return internal::start_pass(files, job.total); });
    }
    Result<internal::PassStart> started = std::move(*next_pass);
    next_pass.reset();
    if (!started) co_return fail(std::move(started).error());
    const std::uint64_t existing = started->existing;
    const bool manifest_there = started->manifest_there;
    Fd file = std::move(started->file);

    // A partial longer than the file cannot hold its beginning.
    if (existing > job.total) {
      if (auto r = co_await reset_stale(host, files, job.total, std::nullopt,
                                        "discarded partial download longer than the file");
          !r)
        co_return r;
      stale_reset = true;
      continue;
    }

    // Already complete: an earlier attempt stopped between the last byte and
    // the commit (for example because the destination was taken).
    if (existing == job.total && job.total != 0 && !manifest_there) {
      if (job.expected_sha256) {
        auto actual = co_await hash_file_sha256(host, files.folder, files.partial);
        if (!actual) co_return fail(std::move(actual).error());
        if (util::ascii_lowered(*job.expected_sha256) != *actual) {
          remove_in_folder(*files.folder, files.partial);
          co_return fail(CoreError::checksum_mismatch(
              fmt::format("sha256 mismatch after download: expected {}, got {}", *job.expected_sha256, *actual)));
        }
      }
      if (auto c = co_await internal::commit_partial(host, job, files); !c) co_return c;
      if (auto c = co_await internal::complete_after_commit(host, job, files, 0, 0, 1, begin.pending()); !c)
        co_return c;
      begin.done = true;
      host->emit_progress(progress(id, TransferState::Completed, job.total, job.total, 0, 0, 1, 1));
      co_return Result<void>{};
    }

    std::optional<std::string> validator = std::move(started->validator);
    if (existing > 0 && !validator && !job.expected_sha256 && !manifest_there) {
      // Nothing could tell a changed object from the one these bytes came
      // from: start over rather than splice two versions.
      file = Fd();
      if (auto r = co_await reset_stale(host, files, job.total, std::nullopt,
                                        "partial download has no validator; restarting from zero");
          !r)
        co_return r;
      stale_reset = true;
      continue;
    }

    http::Request req;
    req.url = job.url;
    if (existing > 0) {
      req.headers.add("range", fmt::format("bytes={}-", existing));
      if (validator) req.headers.add("if-range", *validator);
    }
    // A reply head that keeps the stream waiting for a tick: the record
    // says running meanwhile.
    auto sent = co_await host->send_watched(std::move(req), [&begin] { (void)begin.flush(); });
    if (!sent) co_return fail(std::move(sent).error());
    http::BodyStream stream = std::move(*sent);
    std::uint16_t status = stream.status();

    if (status == 416) {
      if (existing == 0 || stale_reset) co_return fail(CoreError::server(416, "range not satisfiable"));
      stream.cancel();
      file = Fd();
      if (auto r = co_await reset_stale(host, files, job.total, 416, "discarded stale partial download after HTTP 416");
          !r)
        co_return r;
      stale_reset = true;
      continue;
    }
    if (status == 200 && existing > 0 && !stale_reset) {
      stream.cancel();
      file = Fd();
      if (auto r =
              co_await reset_stale(host, files, job.total, 200, "server ignored resume Range; restarting from zero");
          !r)
        co_return r;
      stale_reset = true;
      continue;
    }
    if (status < 200 || status > 299) co_return fail(download_status_error(status));

    if (job.total == 0) {
      // An empty file: the answer must be an empty whole-file body.
      if (status != 200 || stream.head().content_length.value_or(0) != 0) {
        co_return fail(CoreError::server(status, "unexpected body for an empty file"));
      }
    } else {
      auto valid =
          validate_download_range_response(status, usable_content_range(stream.headers().get("content-range")),
                                           stream.head().content_length, existing, job.total - 1, job.total, 1);
      if (!valid) co_return valid;
    }
    auto fresh_validator = internal::response_validator(stream.headers());
    if (existing > 0 && validator && fresh_validator && *fresh_validator != *validator && !stale_reset) {
      // The server ignored If-Range but the object is another one now.
      stream.cancel();
      file = Fd();
      if (auto r = co_await reset_stale(host, files, job.total, status,
                                        "object changed since the partial download began; restarting from zero");
          !r)
        co_return r;
      stale_reset = true;
      continue;
    }
    // A fresh partial gets this response's validator (none from the
    // server: none kept) with its first bytes, in the same trip.
    bool validator_pending = existing == 0;
    // Whether a validator file of this partial may be on disk: one of an
    // earlier run, or one stored in this pass. A fresh transfer has none.
    bool validator_may_exist = !fresh_transfer || validator_stored_here;

    Sha256 sha;
    if (existing > 0) {
      if (auto b = begin.flush(); !b) co_return b;
      if (auto p = host->save_progress(existing, 0); !p) co_return p;
      if (auto h = co_await hash_existing(host, file, existing, sha); !h) co_return h;
    }

    const auto& clock = host->clock();
    std::uint64_t downloaded = existing;
    std::uint64_t unsaved = 0;
    auto stream_start = clock.now();
    SpeedWindow speed_window(std::chrono::milliseconds(2500));
    speed_window.push(stream_start, existing);
    auto last_activity = stream_start;
    auto last_persist = stream_start;
    auto last_tick = stream_start;
    // Set once the last pieces went to the file together with the commit.
    bool committed = false;
    // The body's end, or its failure, seen while gathering pieces.
    bool ended = false;
    std::optional<CoreError> failed_behind;

    // Stores what is in the partial so far; a pause does it at once, so the
    // queue shows the bytes fetched rather than the last periodic store.
    auto persist_now = [&]() -> Result<void> {
      if (auto b = begin.flush(); !b) return b;
      if (auto p = host->save_progress(downloaded, unsaved); !p) return p;
      unsaved = 0;
      last_persist = clock.now();
      return {};
    };
    auto digest_matches = [&](const std::string& digest) {
      return !job.expected_sha256 || util::ascii_lowered(*job.expected_sha256) == digest;
    };
    std::optional<std::string> digest;
    // Pieces taken from the stream and not yet written: those of one trip,
    // or the last ones, held until the body's end shows (see below).
    std::vector<std::string> pieces;

    while (!ended) {
      std::optional<Result<http::BodyChunk>> piece = stream.try_next();
      bool tick_due = clock.now() - last_tick >= timings.tick;
      if (!piece && !tick_due) {
        (void)co_await runtime::race(stream.wait_ready(), clock.sleep_for(timings.tick - (clock.now() - last_tick)));
        continue;
      }
      if (tick_due) {
        // Tick: the stream's beginning stored, pause, cancel and the idle limit.
        last_tick = clock.now();
        if (auto b = begin.flush(); !b) co_return b;
        auto control = host->read_control();
        if (!control) co_return fail(std::move(control).error());
        if (control->pause_requested) {
          if (auto p = persist_now(); !p) co_return p;
          if (auto w = co_await host->wait_for_stream_control(); !w) co_return fail(std::move(w).error());
          last_activity = clock.now();
        } else {
          if (auto c = host->ensure_not_cancelled(); !c) co_return c;
          auto limit = internal::idle_timeout(*host);
          if (!limit) co_return fail(std::move(limit).error());
          if (clock.now() - last_activity >= *limit) {
            co_return fail(CoreError::network("download response body timed out"));
          }
        }
        if (!piece) continue;
      }
      // The end of the body, or its failure, behind held pieces: they are
      // written first.
      if (!*piece) {
        if (pieces.empty()) co_return fail(CoreError::network(std::move(*piece).error().message()));
        failed_behind = CoreError::network(std::move(*piece).error().message());
      } else if (!**piece) {
        if (pieces.empty()) break;  // end of body
        ended = true;
      }

      auto control = host->read_control();
      if (!control) co_return fail(std::move(control).error());
      if (control->cancel_requested) {
        (void)host->set_state(PersistedTransferState::Cancelled, std::nullopt);
        co_return fail(CoreError::state("transfer cancelled"));
      }
      if (control->pause_requested) {
        if (auto p = persist_now(); !p) co_return p;
        if (auto s = host->set_state(PersistedTransferState::Paused, std::nullopt); !s) co_return s;
        for (;;) {
          if (auto slept = co_await clock.sleep_for(timings.held_chunk_poll); !slept) co_return slept;
          control = host->read_control();
          if (!control) co_return fail(std::move(control).error());
          if (control->cancel_requested) {
            (void)host->set_state(PersistedTransferState::Cancelled, std::nullopt);
            co_return fail(CoreError::state("transfer cancelled"));
          }
          if (!control->pause_requested) break;
        }
        if (auto s = host->set_state(PersistedTransferState::Running, std::nullopt); !s) co_return s;
      }
      auto arrival = clock.now();
      last_activity = arrival;
      const std::optional<std::uint64_t> shared_limit =
          control->bandwidth_limit_bps ? std::nullopt : host->download_bandwidth_limit();
      // A paced stream takes about a quarter of a second's worth at its
      // limit per trip, however much the connection has buffered: the trip
      // is followed by its pacing sleep, and the bytes, the stored progress
      // and a pause must move at the limit's pace, not in one late lump.
      const std::optional<std::uint64_t> pace =
          control->bandwidth_limit_bps ? control->bandwidth_limit_bps : shared_limit;
      const std::uint64_t trip_budget = pace ? std::max<std::uint64_t>(*pace / 4, 1) : UINT64_MAX;
      // This piece and whatever is already in behind it go to the file in
      // one trip to the blocking pool; when the end of the body is in sight
      // and the file is whole and verified, that trip commits it as well.
      if (!ended && !failed_behind) {
        pieces.push_back(std::move(***piece));
        std::uint64_t gathered = 0;
        for (const auto& p : pieces) gathered += p.size();
        while (gathered < trip_budget) {
          auto more = stream.try_next();
          if (!more) break;
          if (!*more) {
            failed_behind = CoreError::network(std::move(*more).error().message());
            break;
          }
          if (!**more) {
            ended = true;
            break;
          }
          gathered += (**more)->size();
          pieces.push_back(std::move(***more));
        }
      }
      std::uint64_t len = 0;
      for (const auto& p : pieces) {
        if (downloaded + len > UINT64_MAX - p.size())
          co_return fail(CoreError::state("download byte counter overflow"));
        const std::uint64_t upto = downloaded + len + p.size();
        if (upto > job.total) {
          co_return fail(CoreError::server(
              status, fmt::format("download returned more data than declared ({} > {})", upto, job.total)));
        }
        len += p.size();
      }
      const std::uint64_t next = downloaded + len;
      // Pieces are held, not written, while the body's end has not shown
      // and either every byte of the file is in hand (the end comes right
      // behind) or nothing is written yet, they come to less than
      // kHeldFirstBytes and the stream is younger than kHeldFirstFor. The
      // last bytes, the check and the commit then go in one trip, and a
      // small file takes only that one: committed in it, its partial never
      // needs a validator on disk. A failed body still writes what is held
      // (above); a paced stream writes as bytes come.
      if (!ended && !failed_behind && !control->bandwidth_limit_bps && !shared_limit &&
          (next == job.total ||
           (downloaded == 0 && len < kHeldFirstBytes && clock.now() - stream_start < kHeldFirstFor))) {
        continue;
      }
      for (const auto& p : pieces) sha.update(std::span<const char>(p.data(), p.size()));
      WriteTrip trip;
      if (ended && next == job.total) {
        digest = sha.hex_digest();
        if (digest_matches(*digest)) {
          if (auto c = host->ensure_not_cancelled(); !c) co_return c;
          trip.commit = true;
        }
      }
      if (validator_pending) {
        validator_pending = false;
        // A file committed in this trip needs no validator: only a stale
        // one is removed.
        if (fresh_validator && !trip.commit) {
          trip.validator = WriteTrip::Validator::Store;
          trip.validator_value = fresh_validator;
        } else if (validator_may_exist) {
          trip.validator = WriteTrip::Validator::Remove;
        }
      } else if (trip.commit && validator_may_exist) {
        trip.validator = WriteTrip::Validator::Remove;
      }
      if (trip.validator != WriteTrip::Validator::Leave) {
        validator_may_exist = trip.validator == WriteTrip::Validator::Store;
        validator_stored_here = validator_stored_here || validator_may_exist;
      }
      trip.open_first = std::exchange(open_pending, false);
      // On the blocking pool: a destination that takes its time over a write
      // (a USB stick, a network share) holds one pool thread, never the run
      // time that every other transfer, cancel and status request needs.
      const std::uint64_t at = downloaded;
      auto wrote = co_await runtime::run_blocking(host->blocking_executor(),
                                                  [&] { return write_trip(files, file, job, trip, pieces, at); });
      if (!wrote) co_return fail(std::move(wrote).error());
      if (*wrote == TripEnd::DestinationAppeared) {
        stream.cancel();
        fall_back = true;
        co_return Result<void>{};
      }
      if (trip.commit) {
        committed = true;
        util::crash_point("download.renamed");
      }
      // A paced stream may sleep for long: its beginning is stored first.
      if (control->bandwidth_limit_bps || shared_limit) {
        if (auto b = begin.flush(); !b) co_return b;
      }
      if (control->bandwidth_limit_bps) {
        co_await host->throttle_capped(std::max<std::uint64_t>(*control->bandwidth_limit_bps, 1), len,
                                       clock.now() - arrival);
      } else if (shared_limit) {
        co_await host->throttle_shared(*shared_limit, len, clock.now() - arrival);
      }
      for (auto& p : pieces) stream.recycle(std::move(p));
      pieces.clear();
      downloaded = next;
      unsaved = unsaved > UINT64_MAX - len ? UINT64_MAX : unsaved + len;
      if (failed_behind) {
        if (auto p = persist_now(); !p) co_return p;
        co_return fail(std::move(*failed_behind));
      }
      if (committed) break;
      auto now = clock.now();
      if (unsaved > 16'777'215 || now - last_persist >= timings.persist_period) {
        if (auto p = persist_now(); !p) co_return p;
      }
      speed_window.push(now, downloaded);
      std::uint64_t speed = speed_window.bytes_per_sec();
      if (speed == 0) {
        double secs = std::max(std::chrono::duration<double>(now - stream_start).count(), 0.001);
        speed = to_rate(static_cast<double>(downloaded - existing) / secs);
      }
      std::optional<std::uint64_t> eta;
      if (speed > 0 && job.total >= downloaded) eta = (job.total - downloaded) / speed;
      host->emit_progress(progress(id, TransferState::Running, downloaded, job.total, speed, eta, 0, 0));
    }

    // End of the body.
    auto duration = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - stream_start).count(), 1);
    std::uint64_t streamed = downloaded > existing ? downloaded - existing : 0;
    if (!committed) {
      if (downloaded != job.total) {
        if (unsaved > 0) {
          if (auto p = persist_now(); !p) co_return p;
        }
        co_return fail(
            CoreError::network(fmt::format("download ended early at {} of {} bytes", downloaded, job.total)));
      }
      if (!digest) digest = sha.hex_digest();
      if (!digest_matches(*digest)) {
        if (unsaved > 0) {
          if (auto p = persist_now(); !p) co_return p;
        }
        co_return fail(CoreError::checksum_mismatch(
            fmt::format("sha256 mismatch after download: expected {}, got {}", *job.expected_sha256, *digest)));
      }
      // The whole file was written before its end showed (or it is empty):
      // the commit is a trip of its own, from the open partial.
      if (auto c = host->ensure_not_cancelled(); !c) co_return c;
      WriteTrip trip;
      trip.open_first = std::exchange(open_pending, false);
      if (validator_may_exist) trip.validator = WriteTrip::Validator::Remove;
      trip.commit = true;
      const std::vector<std::string> none;
      auto done = co_await runtime::run_blocking(host->blocking_executor(),
                                                 [&] { return write_trip(files, file, job, trip, none, downloaded); });
      if (!done) co_return fail(std::move(done).error());
      if (*done == TripEnd::DestinationAppeared) {
        fall_back = true;
        co_return Result<void>{};
      }
      util::crash_point("download.renamed");
    }
    file = Fd();
    if (auto c = co_await internal::complete_after_commit(
            host, job, files, unsaved, static_cast<std::int64_t>(streamed), duration, begin.pending());
        !c)
      co_return c;
    begin.done = true;
    host->emit_progress(progress(id, TransferState::Completed, job.total, job.total, 0, 0, 0, 0));
    co_return Result<void>{};
  }
}

}  // namespace

}  // namespace tessellane::download
