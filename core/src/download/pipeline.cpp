#include "download/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "api_client/client.hpp"
#include "download/engine_host.hpp"
#include "download/fetch.hpp"
#include "download/made_folders.hpp"
#include "download/paths.hpp"
#include "download/present_copy.hpp"
#include "log.hpp"
#include "retry.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "state/range_resume.hpp"
#include "url/origin.hpp"
#include "util/crash_point.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace tessellane::download {

namespace asio = boost::asio;
using state::PersistedTransferState;

namespace {

constexpr std::string_view kLogTarget = "tessellane_link_core::download";
constexpr std::string_view kDestinationExists = "download destination already exists: ";

void record_part_cleanup_context(const state::StateStoreHandle& store, std::string_view transfer_id,
                                 std::string_view kind, std::string message) {
  std::uint32_t attempt = 1;
  if (auto rec = store->load_transfer(transfer_id); rec && *rec) attempt = std::max<std::uint32_t>((*rec)->attempts, 1);
  state::TransferError e;
  e.transfer_id = std::string(transfer_id);
  e.occurred_at = util::now_rfc3339();
  e.attempt = attempt;
  e.error_kind = std::string(kind);
  e.message = std::move(message);
  if (auto r = store->record_error(e); !r) {
    log::warn(kLogTarget, "failed to record partial cleanup context",
              {{"transfer_id", std::string(transfer_id)}, {"error", r.error()}});
  }
}

// The io_context behind a task's strand: tasks spawned from a task must get
// strands of their own, not strands nested in (and serialised by) the
// caller's.
asio::any_io_executor base_executor(asio::any_io_executor ex) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (auto* strand = ex.target<Strand>()) return strand->get_inner_executor();
  using AnyStrand = asio::strand<asio::any_io_executor>;
  if (auto* strand = ex.target<AnyStrand>()) return base_executor(strand->get_inner_executor());
  return ex;
}

bool is_renewable(const CoreError& e) {
  return e.kind() == ErrorKind::Unauthorized || e.kind() == ErrorKind::Forbidden ||
         (e.kind() == ErrorKind::Server && (e.server_status() == 401 || e.server_status() == 403));
}

Result<api::DownloadManifestFile> select_cached(const engine::CachedDownloadRenewal& cache, const std::string& media_id,
                                                std::uint64_t expected) {
  auto it = cache.files_by_media_id.find(media_id);
  if (it == cache.files_by_media_id.end()) {
    return fail(CoreError::state(fmt::format("download manifest entry missing for media id {}", media_id)));
  }
  auto size = parse_size(it->second.size_bytes);
  if (!size) return fail(std::move(size).error());
  if (*size != expected) {
    return fail(CoreError::state(
        fmt::format("download size changed from {} to {} for media id {}", expected, *size, media_id)));
  }
  return it->second;
}

// The destination folder of the transfer's job, which folders below are
// opened from without following links; the file's own folder otherwise.
std::filesystem::path download_root(const state::StateStoreHandle& store, const state::TransferRecord* rec,
                                    const std::filesystem::path& local_path) {
  if (rec && rec->job_id) {
    if (auto job = store->load_transfer_job(*rec->job_id); job && *job && (*job)->destination_path) {
      std::filesystem::path root = normalize_destination(*(*job)->destination_path);
      if (path_within(root, local_path)) return root;
    }
  }
  return local_path.parent_path();
}

}  // namespace

// ---- final handling and partial cleanup ---------------------------------------

namespace {

void remove_partial_files(const state::StateStoreHandle& store, const std::string& id,
                          const std::filesystem::path& partial, std::string_view reason) {
  auto manifest = state::range_resume_path(partial);
  std::error_code ec;
  if (std::filesystem::remove(partial, ec)) {
    log::info(kLogTarget, "removed terminal download partial",
              {{"transfer_id", id}, {"path", partial}, {"reason", std::string(reason)}});
    record_part_cleanup_context(
        store, id, "part_cleanup",
        fmt::format("removed partial download after {}: {}", reason, util::path_to_utf8_lossy(partial)));
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kLogTarget, "failed to remove terminal download partial",
              {{"transfer_id", id}, {"path", partial}, {"reason", std::string(reason)}, {"error", ec.message()}});
    record_part_cleanup_context(store, id, "part_cleanup_failed",
                                fmt::format("failed to remove partial download after {}: {}: {}", reason,
                                            util::path_to_utf8_lossy(partial), ec.message()));
  }
  ec.clear();
  // The validator file of a single stream goes with its partial, unlogged.
  std::filesystem::remove(partial_validator_path(partial), ec);
  ec.clear();
  if (std::filesystem::remove(manifest, ec)) {
    log::info(kLogTarget, "removed range resume metadata",
              {{"transfer_id", id}, {"path", manifest}, {"reason", std::string(reason)}});
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kLogTarget, "failed to remove range resume metadata",
              {{"transfer_id", id}, {"path", manifest}, {"reason", std::string(reason)}, {"error", ec.message()}});
  }
}

}  // namespace

void Pipeline::cleanup_download_part_path(const state::StateStoreHandle& store, std::string_view transfer_id,
                                          const std::filesystem::path& local_path, std::string_view reason) const {
  const std::string id(transfer_id);
  const auto partial = download_part_path(local_path, transfer_id);
  remove_partial_files(store, id, partial, reason);
  // A partial an earlier version left under the full name, where the
  // shortened one is now used, goes as well.
  if (auto full = full_download_part_path(local_path, transfer_id); full != partial) {
    remove_partial_files(store, id, full, reason);
  }
}

void Pipeline::finalize_download_error(const engine::TransferEngine& engine, std::string_view transfer_id,
                                       const std::filesystem::path& local_path, const CoreError& error) const {
  bool cancelled = error.kind() == ErrorKind::State && error.message().find("cancelled") != std::string::npos;
  // A complete, verified partial blocked only by a file at its final name is
  // kept: moving that file away and retrying commits it without a request.
  bool blocked_commit = error.kind() == ErrorKind::InvalidInput && error.message().starts_with(kDestinationExists);
  bool invalid = !blocked_commit && (error.kind() == ErrorKind::InvalidInput || error.kind() == ErrorKind::DiskFull ||
                                     error.kind() == ErrorKind::ChecksumMismatch);
  if (cancelled) {
    cleanup_download_part_path(engine.store(), transfer_id, local_path, "cancelled");
  } else if (invalid) {
    cleanup_download_part_path(engine.store(), transfer_id, local_path, "invalid_partial");
  } else {
    log::info(kLogTarget, "preserving resumable download partial",
              {{"transfer_id", std::string(transfer_id)},
               {"path", download_part_path(local_path, transfer_id)},
               {"error", error}});
  }
  engine.finalize_error(transfer_id, error);
}

// ---- manifest entries and renewal ---------------------------------------------

Result<api::DownloadManifestFile> Pipeline::select_download_manifest_target(
    const std::vector<api::DownloadManifestFile>& files, const std::optional<std::string>& media_id,
    std::string_view file_name, std::uint64_t size) const {
  std::string id = media_id ? strip_unicode_space(*media_id) : std::string();
  if (!id.empty()) {
    for (const auto& f : files) {
      if (f.media_id != id) continue;
      auto s = parse_size(f.size_bytes);
      if (!s) return fail(std::move(s).error());
      if (*s != size) {
        return fail(CoreError::state(fmt::format("download size changed from {} to {} for media id {}", size, *s, id)));
      }
      return f;
    }
    return fail(CoreError::state(fmt::format("download manifest entry missing for media id {}", id)));
  }
  std::vector<const api::DownloadManifestFile*> found;
  for (const auto& f : files) {
    if (f.file_name != file_name) continue;
    auto s = parse_size(f.size_bytes);
    if (!s) return fail(std::move(s).error());
    if (*s == size) found.push_back(&f);
  }
  if (found.empty()) {
    return fail(CoreError::state(
        fmt::format("download manifest entry missing for legacy transfer '{}' ({} bytes)", file_name, size)));
  }
  if (found.size() > 1) {
    return fail(CoreError::state(fmt::format(
        "legacy download transfer '{}' is ambiguous; queue it again to restore its media identity", file_name)));
  }
  return *found.front();
}

std::chrono::seconds download_renewal_reuse_window(const std::vector<api::DownloadManifestFile>& files) {
  std::uint64_t m = 0;
  for (const auto& f : files)
    if (f.signed_for_seconds != 0 && (m == 0 || f.signed_for_seconds < m)) m = f.signed_for_seconds;
  if (m == 0) return std::chrono::seconds(15);
  std::uint64_t d = m < 120 ? 0 : m - 120;
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(d, 15, 300)));
}

asio::awaitable<Result<api::DownloadManifestFile>> renew_download_target(engine::TransferEngine engine,
                                                                         const PipelineOptions& options,
                                                                         std::string transfer_id,
                                                                         std::string download_id, std::string media_id,
                                                                         std::uint64_t expected_size, bool fresh) {
  // Batches whose renewed addresses have lapsed leave nothing behind.
  (void)engine.download_renewal_cache().prune_expired(engine.clock().now());
  auto slot = engine.download_renewal_cache().slot(download_id);
  auto guard = co_await slot->lock.lock();
  if (!guard) co_return fail(std::move(guard).error());
  const auto& clock = engine.clock();
  Result<api::DownloadManifestFile> picked = fail(CoreError::state("download renewal produced nothing"));
  if (!fresh && slot->value && clock.now() - slot->value->fetched_at < slot->value->reuse_window) {
    picked = select_cached(*slot->value, media_id, expected_size);
  } else {
    auto request = engine.run_cancellable_transfer_request<api::RenewDownloadResponse>(
        transfer_id, [](api::ApiClient api, std::string id) -> asio::awaitable<Result<api::RenewDownloadResponse>> {
          co_return co_await api.renew_download(std::move(id));
        }(engine.api(), download_id));
    CoreError timed_out = CoreError::network("download renewal timed out");
    auto reply =
        co_await runtime::with_timeout(clock, options.renewal_timeout, std::move(request), std::move(timed_out));
    if (!reply) co_return fail(std::move(reply).error());
    auto& files = reply->manifest.files;
    if (files.size() > kMaxBatchFiles) {
      co_return fail(
          CoreError::invalid_input(fmt::format("renewed download manifest exceeds {} files", kMaxBatchFiles)));
    }
    engine::CachedDownloadRenewal fresh;
    fresh.reuse_window = download_renewal_reuse_window(files);
    for (auto& f : files) {
      if (!fresh.files_by_media_id.emplace(f.media_id, f).second) {
        co_return fail(CoreError::state("renewed download manifest contains duplicate media ids"));
      }
    }
    fresh.fetched_at = clock.now();
    slot->value = std::move(fresh);
    picked = select_cached(*slot->value, media_id, expected_size);
  }
  if (!picked) co_return picked;
  if (auto u = url::validate_transfer_target_url(picked->url); !u) co_return fail(std::move(u).error());
  co_return picked;
}

asio::awaitable<Result<void>> Pipeline::run_download_with_url_renewal(
    engine::TransferEngine engine, api::DownloadManifestFile entry, std::string download_id, std::string media_id,
    std::filesystem::path local_path, std::string transfer_id, std::uint64_t total_bytes) const {
  co_return co_await run_download_with_url_renewal(std::move(engine), std::move(entry), std::move(download_id),
                                                   std::move(media_id), std::move(local_path), std::move(transfer_id),
                                                   total_bytes, std::nullopt);
}

asio::awaitable<Result<void>> Pipeline::run_download_with_url_renewal(
    engine::TransferEngine engine, api::DownloadManifestFile entry, std::string download_id, std::string media_id,
    std::filesystem::path local_path, std::string transfer_id, std::uint64_t total_bytes,
    std::optional<KnownStart> known) const {
  const PipelineOptions& options = options_;
  std::uint64_t mark = 0;
  std::filesystem::path root;
  if (known) {
    mark = known->transferred_bytes;
    root = path_within(known->root, local_path) ? known->root : local_path.parent_path();
  } else {
    auto rec = engine.store()->load_transfer(transfer_id);
    if (!rec) co_return fail(std::move(rec).error());
    mark = *rec ? (*rec)->transferred_bytes : 0;
    root = download_root(engine.store(), *rec ? &**rec : nullptr, local_path);
  }
  // Only the first run of a transfer just queued knows the disk holds
  // nothing of it; a run after a renewal may find its partial.
  bool fresh = known.has_value();
  std::uint8_t no_progress = 0;
  std::uint32_t renewals = 0;
  // Manifests fetched again after a digest mismatch, per attempt.
  constexpr std::uint32_t kMaxDigestRenewals = 2;
  std::uint32_t digest_renewals = 0;
  auto ex = base_executor(co_await asio::this_coro::executor);
  for (;;) {
    auto host = std::make_shared<EngineDownloadHost>(engine, transfer_id, ex, options.blocking, options.timings);
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await
    // expression twice.
    FileDownload job{local_path, root, entry.url, total_bytes, manifest_digest(entry), entry.range_supported, fresh};
    fresh = false;
    auto r = co_await run_download_file(host, std::move(job));
    if (r) co_return r;
    if (r.error().kind() == ErrorKind::ChecksumMismatch && digest_renewals < kMaxDigestRenewals) {
      // Bytes that differ from the digest the batch was queued with are, as
      // often as not, a file replaced on the server meanwhile (the download
      // restarts from zero when it sees the object change, and then holds
      // the new version). A fresh manifest tells: a new digest is checked
      // against the kept partial, the same one means the bytes are wrong.
      ++digest_renewals;
      auto renewed =
          co_await renew_download_target(engine, options, transfer_id, download_id, media_id, total_bytes, true);
      if (!renewed || !manifest_digest(*renewed) || manifest_digest(*renewed) == manifest_digest(entry)) {
        co_return r;
      }
      log::warn(kLogTarget, "file changed on the server; checking the download against its new digest",
                {{"transfer_id", transfer_id}, {"download_id", download_id}});
      entry = std::move(*renewed);
      continue;
    }
    if (!is_renewable(r.error())) co_return r;
    auto again = engine.store()->load_transfer(transfer_id);
    if (!again) co_return fail(std::move(again).error());
    std::uint64_t current = *again ? (*again)->transferred_bytes : mark;
    if (current > mark) {
      no_progress = 0;
      mark = current;
    } else {
      if (no_progress < 255) ++no_progress;
      if (no_progress > 1) co_return r;
    }
    if (renewals > 191) co_return r;
    ++renewals;
    log::warn(kLogTarget, "download URL expired; renewing manifest",
              {{"transfer_id", transfer_id},
               {"download_id", download_id},
               {"renewals", renewals},
               {"bytes_transferred", current}});
    if (auto slept = co_await engine.clock().sleep_for(options.renewal_step * std::min<std::uint32_t>(renewals, 10));
        !slept)
      co_return slept;
    auto renewed = co_await renew_download_target(engine, options, transfer_id, download_id, media_id, total_bytes);
    if (!renewed) co_return fail(std::move(renewed).error());
    entry = std::move(*renewed);
  }
}

// ---- the per-file task ------------------------------------------------------------

namespace {

// The task's work once the slot wait has ended.
asio::awaitable<void> download_with_permit(engine::TransferEngine engine, std::shared_ptr<const Pipeline> pipeline,
                                           Result<engine::TransferLimitPermit> permit, std::string transfer_id,
                                           std::filesystem::path local_path, api::DownloadManifestFile entry,
                                           std::string download_id, std::string media_id, std::uint64_t size,
                                           engine::QueueSlot slot, std::optional<Pipeline::KnownStart> known) {
  if (!permit) {
    engine.finalize_error(transfer_id, permit.error());
    co_return;
  }
  bool first = true;
  auto result = co_await engine.run_with_retry(transfer_id, [&]() {
    // Only the first attempt starts from what queueing knows; a later one
    // reads the record (its bytes have moved on).
    std::optional<Pipeline::KnownStart> start = first ? known : std::nullopt;
    first = false;
    return pipeline->run_download_with_url_renewal(engine, entry, download_id, media_id, local_path, transfer_id, size,
                                                   std::move(start));
  });
  permit->release();
  if (!result) pipeline->finalize_download_error(engine, transfer_id, local_path, result.error());
  (void)slot;
}

}  // namespace

void spawn_download_worker(const asio::any_io_executor& ex, const engine::TransferEngine& engine,
                           std::shared_ptr<const Pipeline> pipeline, std::string transfer_id,
                           std::filesystem::path local_path, api::DownloadManifestFile entry, std::string download_id,
                           std::string media_id, std::uint64_t size, engine::QueueSlot slot,
                           std::optional<Pipeline::KnownStart> known) {
  std::string id = transfer_id;
  engine.spawn_with_permit(
      ex, engine.download_limiter(), std::move(id),
      [engine, pipeline = std::move(pipeline), transfer_id = std::move(transfer_id), local_path = std::move(local_path),
       entry = std::move(entry), download_id = std::move(download_id), media_id = std::move(media_id), size,
       slot = std::move(slot), known = std::move(known)](Result<engine::TransferLimitPermit> permit) mutable {
        return download_with_permit(engine, std::move(pipeline), std::move(permit), std::move(transfer_id),
                                    std::move(local_path), std::move(entry), std::move(download_id),
                                    std::move(media_id), size, std::move(slot), std::move(known));
      },
      "download worker");
}

// ---- batch queueing -----------------------------------------------------------------

std::string to_json_text(const DownloadQueueResult& r) {
  nlohmann::ordered_json j;
  j["jobId"] = r.job_id;
  j["transferIds"] = r.transfer_ids;
  if (!r.failures.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& f : r.failures) {
      nlohmann::ordered_json one;
      one["fileName"] = f.file_name;
      one["transferId"] = f.transfer_id ? nlohmann::ordered_json(*f.transfer_id) : nlohmann::ordered_json(nullptr);
      one["error"] = f.error;
      arr.push_back(std::move(one));
    }
    j["failures"] = std::move(arr);
  }
  return j.dump();
}

asio::awaitable<Result<DownloadQueueResult>> queue_download(engine::TransferEngine engine, DownloadRequest request) {
  co_return co_await queue_download_tagged(std::move(engine), std::move(request), std::nullopt, std::nullopt);
}

namespace {

struct Planned {
  api::DownloadManifestFile entry;
  std::filesystem::path local_path;
  std::uint64_t size = 0;
};

// A file of the manifest left out of the batch, and why.
struct Refused {
  std::string file_name;
  CoreError error;
};

struct BatchPlan {
  std::vector<Planned> files;
  std::vector<Refused> refused;
  std::uint64_t reservation = 0;
};

// Steps that read the store and the file system; run on the blocking pool
// under the planning lock. An entry that must not be written where it points
// (a name the disk must not be given or cannot hold, a path that is not
// plainly relative, a second file mapped to one name, a target that exists
// or that another transfer owns, a link or a file on the way) leaves only its
// own file out; a manifest the backend got wrong, a store or file-system
// failure fail the batch. A target that exists is told as already there only
// when it holds the room's file (`copies`), as a file that could not be
// checked when the entry has no digest and the size is the entry's, else as
// a different file in the way. A batch left with nothing to download comes back with no files, only
// its refusals.
Result<BatchPlan> plan_batch(const engine::TransferEngine& engine, const std::filesystem::path& dest,
                             const std::vector<std::string>& ids, std::vector<api::DownloadManifestFile>& files,
                             const PresentCopies& copies) {
  auto records = engine.store()->list_transfers();
  if (!records) return fail(std::move(records).error());
  std::unordered_set<std::string> owned;
  auto active = [](const state::TransferRecord& r) {
    return r.kind == state::TransferKind::Download && r.state != PersistedTransferState::Completed &&
           r.state != PersistedTransferState::Cancelled;
  };
  for (const auto& r : *records)
    if (active(r)) owned.insert(name_key(r.local_path));
  std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> planned_rel;
  std::vector<Planned> plan;
  std::vector<Refused> refused;
  plan.reserve(files.size());
  std::uint64_t total = 0;
  std::size_t name_max = file_name_limit(dest);
  auto refuse = [&](const api::DownloadManifestFile& f, CoreError why) {
    refused.push_back(Refused{escape_unsafe_name_characters(f.file_name), std::move(why)});
  };
  for (auto& f : files) {
    if (!wanted.contains(f.media_id) || !seen.insert(f.media_id).second) {
      return fail(CoreError::state("download manifest contains an unexpected or duplicate media id"));
    }
    if (auto u = url::validate_transfer_target_url(f.url); !u) return fail(std::move(u).error());
    auto target = download_local_path(dest, f);
    if (!target) {
      refuse(f, std::move(target).error());
      continue;
    }
    auto unsafe = refuse_unsafe_download_name(*target);
    if (!unsafe) unsafe = refuse_overlong_download_name(*target, name_max);
    if (unsafe) {
      refuse(f, std::move(*unsafe));
      continue;
    }
    std::string text = util::path_to_utf8_lossy(target->path);
    if (owned.contains(name_key(text))) {
      refuse(f, CoreError::invalid_input(fmt::format("another transfer already owns '{}'", text)));
      continue;
    }
    if (!path_within(dest, target->path)) return fail(CoreError::state("download path escaped its destination"));
    // Of two files mapped to one name in any letter case or spelling of
    // its accents, the later one is left out, whatever comes of the earlier
    // one on the disk.
    if (!planned_rel.insert(name_key(target->relative)).second) {
      refuse(f, CoreError::invalid_input(
                    fmt::format("download manifest maps more than one file to '{}'", target->relative)));
      continue;
    }
    if (auto ok = ensure_safe_download_destination(dest, target->path); !ok) {
      // What is in the way (the file itself, a link, a file for a folder, a
      // folder on a file system with a shorter name limit) concerns this
      // file alone; a folder that cannot be read fails the batch.
      if (ok.error().kind() != ErrorKind::InvalidInput) return fail(std::move(ok).error());
      if (is_name_too_long(ok.error())) planned_rel.erase(name_key(target->relative));
      if (ok.error().message().starts_with(kDestinationExists)) {
        switch (file_there(copies, target->path, f)) {
          case FileThere::RoomFile:
            break;
          case FileThere::Unchecked:
            refuse(f, CoreError::invalid_input(fmt::format("{}{}", kUncheckedFileInTheWay, text)));
            continue;
          case FileThere::OtherFile:
            refuse(f, CoreError::invalid_input(fmt::format("{}{}", kOtherFileInTheWay, text)));
            continue;
        }
      }
      refuse(f, std::move(ok).error());
      continue;
    }
    auto size = parse_size(f.size_bytes);
    if (!size) return fail(std::move(size).error());
    if (total > UINT64_MAX - *size) return fail(CoreError::invalid_input("download batch size overflow"));
    total += *size;
    plan.push_back(Planned{f, std::move(target->path), *size});
  }
  if (plan.size() + refused.size() != ids.size()) {
    return fail(CoreError::state(
        fmt::format("download manifest returned {} of {} requested files", plan.size() + refused.size(), ids.size())));
  }
  if (plan.empty()) return BatchPlan{{}, std::move(refused), 0};
  std::uint64_t outstanding = 0;
  for (const auto& r : *records) {
    if (!active(r) || !path_within(dest, normalize_destination(r.local_path))) continue;
    std::uint64_t left = r.total_bytes > r.transferred_bytes ? r.total_bytes - r.transferred_bytes : 0;
    if (outstanding > UINT64_MAX - left) return fail(CoreError::invalid_input("outstanding download size overflow"));
    outstanding += left;
  }
  if (total > UINT64_MAX - outstanding) return fail(CoreError::invalid_input("download reservation overflow"));
  return BatchPlan{std::move(plan), std::move(refused), total + outstanding};
}

// Takes back the folders a failed batch made, under the planning lock: a
// folder below which another batch's download is still to run stays, as it
// may be empty only because that download has not started.
void remove_made_folders(const engine::TransferEngine& engine, MadeFolders& made) {
  auto records = engine.store()->list_transfers();
  if (!records) return;  // nothing known about the others: keep everything
  std::unordered_set<std::string> in_use;
  for (const auto& r : *records) {
    if (r.kind != state::TransferKind::Download || r.state == PersistedTransferState::Completed ||
        r.state == PersistedTransferState::Cancelled) {
      continue;
    }
    std::filesystem::path p = normalize_destination(r.local_path);
    while (p.has_relative_path() && in_use.insert(p.parent_path().native()).second) p = p.parent_path();
  }
  made.remove_empty([&](const std::filesystem::path& folder) { return in_use.contains(folder.native()); });
}

// What queueing a batch came to: the result, and when no file of it was
// started, the first file's reason (the result then names every file).
struct BatchOutcome {
  DownloadQueueResult result;
  std::optional<CoreError> none_started;
};

asio::awaitable<Result<BatchOutcome>> queue_batch(engine::TransferEngine engine,
                                                  std::shared_ptr<const Pipeline> pipeline, DownloadRequest request,
                                                  std::optional<std::uint64_t> bandwidth_limit_bps,
                                                  std::optional<std::string> tag, MadeFolders& made_folders,
                                                  const CheckingPresent& on_checking_present) {
  const PipelineOptions& options = pipeline->options();
  if (request.media_ids.size() > kMaxBatchFiles) {
    co_return fail(
        CoreError::invalid_input(fmt::format("a single download batch is limited to {} files", kMaxBatchFiles)));
  }
  std::vector<std::string> ids;
  {
    std::unordered_set<std::string> kept;
    for (const auto& raw : request.media_ids) {
      std::string id = strip_unicode_space(raw);
      if (!id.empty() && kept.insert(id).second) ids.push_back(std::move(id));
    }
  }
  if (ids.empty()) co_return fail(CoreError::invalid_input("media_ids is required"));
  auto slots = engine.reserve_queue_slots(ids.size());
  if (!slots) co_return fail(std::move(slots).error());

  // Two spellings of one folder must count as one for owned paths and space.
  const std::filesystem::path dest = normalize_destination(request.destination_dir);
  std::string dest_text = util::path_to_utf8_lossy(dest);
  auto made = co_await runtime::run_blocking(options.blocking, [&] { return made_folders.create(dest); });
  if (made) co_return fail(CoreError::io(fmt::format("create destination failed for '{}': {}", dest_text, *made)));

  auto created = co_await engine.api().create_download(request.room_id, ids);
  if (!created) co_return fail(std::move(created).error());
  auto& files = created->manifest.files;
  if (files.empty()) co_return fail(CoreError::invalid_input("download manifest is empty"));
  if (files.size() > kMaxBatchFiles) {
    co_return fail(
        CoreError::invalid_input(fmt::format("download manifest exceeds the {}-file batch limit", kMaxBatchFiles)));
  }
  if (files.size() != created->manifest.file_count) {
    co_return fail(CoreError::state(fmt::format("download manifest count mismatch: declared {}, received {}",
                                                created->manifest.file_count, files.size())));
  }

  // Files already at their targets are hashed before the planning lock is
  // taken, so that a folder downloaded again holds up no other batch.
  // The caller is told how many there are before they are read.
  const PresentCopies copies = co_await find_present_copies(options.blocking, dest, files, on_checking_present);

  auto planning = co_await engine.download_planning_lock().lock();
  if (!planning) co_return fail(std::move(planning).error());
  auto planned = co_await runtime::run_blocking(options.blocking, [&]() -> Result<BatchPlan> {
    // Made again when a failed batch took it back while this one waited
    // for its manifest.
    if (auto again = made_folders.create(dest)) {
      return fail(CoreError::io(fmt::format("create destination failed for '{}': {}", dest_text, *again)));
    }
    return plan_batch(engine, dest, ids, files, copies);
  });
  if (!planned) co_return fail(std::move(planned).error());
  if (planned->files.empty()) {
    BatchOutcome outcome;
    for (auto& r : planned->refused) {
      log::warn(kLogTarget, "download refused", {{"file_name", r.file_name}, {"error", r.error}});
      outcome.result.failures.push_back(DownloadQueueFailure{r.file_name, std::nullopt, r.error.display()});
    }
    outcome.none_started = std::move(planned->refused.front().error);
    co_return outcome;
  }
  auto& plan = planned->files;
  const std::uint64_t reservation = planned->reservation;
  auto space = co_await runtime::run_blocking(
      options.blocking, [&] { return ensure_download_space(dest, reservation, options.free_space); });
  if (!space) co_return fail(std::move(space).error());

  std::vector<const api::DownloadManifestFile*> entries;
  for (const auto& p : plan) entries.push_back(&p.entry);
  auto job = engine.create_transfer_job(state::TransferKind::Download, request.room_id,
                                        download_job_label(request.label, entries), dest_text, std::nullopt);
  if (!job) co_return fail(std::move(job).error());

  DownloadQueueResult result;
  result.job_id = job->id;
  std::optional<CoreError> first_error;
  for (auto& r : planned->refused) {
    log::warn(kLogTarget, "download refused", {{"file_name", r.file_name}, {"error", r.error}});
    result.failures.push_back(DownloadQueueFailure{r.file_name, std::nullopt, r.error.display()});
    if (!first_error) first_error = r.error;
  }
  auto ex = base_executor(co_await asio::this_coro::executor);
  // Every file's folder in one trip to the blocking pool; a folder that
  // cannot be made fails only its own file.
  auto made_parents = co_await runtime::run_blocking(options.blocking, [&plan, &made_folders]() {
    std::vector<std::string> failed(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (auto err = made_folders.create(plan[i].local_path.parent_path())) failed[i] = std::move(*err);
    }
    return failed;
  });
  // The records of the batch are saved in one store transaction: all or none.
  std::vector<state::TransferRecord> records;
  std::vector<std::size_t> planned_index;
  records.reserve(plan.size());
  planned_index.reserve(plan.size());
  auto refuse = [&](const Planned& p, std::optional<std::string> id, const CoreError& e) {
    log::warn(kLogTarget, "download could not be queued",
              {{"transfer_id", id.value_or(std::string())}, {"file_name", p.entry.file_name}, {"error", e}});
    result.failures.push_back(DownloadQueueFailure{p.entry.file_name, std::move(id), e.display()});
    if (!first_error) first_error = e;
  };
  // A batch of which nothing was started is not a job: its records and the
  // job go again.
  auto forget_batch = [&] {
    for (const auto& r : records) (void)engine.store()->delete_transfer(r.id);
    (void)engine.store()->delete_transfer_job(job->id);
  };
  for (std::size_t i = 0; i < plan.size(); ++i) {
    Planned& p = plan[i];
    if (!made_parents[i].empty()) {
      refuse(p, std::nullopt,
             CoreError::io(fmt::format("create download folder failed for '{}': {}",
                                       util::path_to_utf8_lossy(p.local_path.parent_path()), made_parents[i])));
      continue;
    }
    state::TransferRecord& r = records.emplace_back();
    r.id = util::new_uuid_v4();
    r.kind = state::TransferKind::Download;
    r.job_id = job->id;
    r.remote_id = created->download_id;
    r.media_id = p.entry.media_id;
    r.transfer_strategy = download_transfer_strategy(p.entry);
    r.room_id = request.room_id;
    r.file_name = p.entry.file_name;
    r.local_path = util::path_to_utf8_lossy(p.local_path);
    r.total_bytes = p.size;
    r.state = PersistedTransferState::Queued;
    r.updated_at = engine.now_rfc3339();
    planned_index.push_back(i);
  }
  if (auto saved = engine.store()->save_transfers(records); !saved) {
    // Nothing of the batch is stored; its slots go back with `slots`.
    records.clear();
    forget_batch();
    co_return fail(saved.error());
  }
  util::crash_point("queue.batch_saved");
  for (std::size_t k = 0; k < records.size(); ++k) {
    const std::size_t i = planned_index[k];
    Planned& p = plan[i];
    std::string id = records[k].id;
    engine::TransferControl control;
    control.bandwidth_limit_bps = bandwidth_limit_bps;
    control.tag = tag;
    if (auto up = engine.upsert_control(id, control); !up) {
      // The file gets no task: its record must not stay queued.
      (void)engine.set_state(id, PersistedTransferState::Failed, up.error().display());
      refuse(p, id, up.error());
      continue;
    }
    spawn_download_worker(ex, engine, pipeline, id, p.local_path, p.entry, created->download_id, p.entry.media_id,
                          p.size, std::move((*slots)[i]), Pipeline::KnownStart{dest, 0});
    result.transfer_ids.push_back(std::move(id));
  }
  if (result.transfer_ids.empty()) {
    forget_batch();
    result.job_id.clear();
    co_return BatchOutcome{std::move(result),
                           first_error.value_or(CoreError::state("no file of the download batch was queued"))};
  }
  co_return BatchOutcome{std::move(result), std::nullopt};
}

// queue_batch, and when it queued nothing, the folders it made go again
// while they are empty. Planning and folder creation happen under the
// planning lock, so no other batch is between planning into a folder and
// saving the records that keep it.
asio::awaitable<Result<BatchOutcome>> queue_and_tidy(engine::TransferEngine engine, DownloadRequest request,
                                                     std::optional<std::uint64_t> bandwidth_limit_bps,
                                                     std::optional<std::string> tag,
                                                     CheckingPresent on_checking_present = {}) {
  auto pipeline = std::dynamic_pointer_cast<const Pipeline>(engine.download_pipeline());
  if (!pipeline) co_return fail(CoreError::state(std::string(engine::kDownloadPipelineMissing)));
  MadeFolders made;
  auto outcome = co_await queue_batch(engine, pipeline, std::move(request), bandwidth_limit_bps, std::move(tag), made,
                                      on_checking_present);
  if ((!outcome || outcome->none_started) && !made.empty()) {
    if (auto planning = co_await engine.download_planning_lock().lock()) {
      co_await runtime::run_blocking(pipeline->options().blocking, [&] { remove_made_folders(engine, made); });
    }
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<DownloadQueueResult>> queue_download_tagged(engine::TransferEngine engine,
                                                                   DownloadRequest request,
                                                                   std::optional<std::uint64_t> bandwidth_limit_bps,
                                                                   std::optional<std::string> tag) {
  auto outcome = co_await queue_and_tidy(std::move(engine), std::move(request), bandwidth_limit_bps, std::move(tag));
  if (!outcome) co_return fail(std::move(outcome).error());
  if (outcome->none_started) co_return fail(std::move(*outcome->none_started));
  co_return std::move(outcome->result);
}

asio::awaitable<Result<DownloadQueueResult>> queue_download_or_refusals(
    engine::TransferEngine engine, DownloadRequest request, std::optional<std::uint64_t> bandwidth_limit_bps,
    std::optional<std::string> tag, CheckingPresent on_checking_present) {
  auto outcome = co_await queue_and_tidy(std::move(engine), std::move(request), bandwidth_limit_bps, std::move(tag),
                                         std::move(on_checking_present));
  if (!outcome) co_return fail(std::move(outcome).error());
  co_return std::move(outcome->result);
}

}  // namespace tessellane::download
