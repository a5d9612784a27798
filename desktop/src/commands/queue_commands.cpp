// Upload admission and queueing, download queueing, queue control, the
// transfer settings, the network state and the update commands.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "commands/admission.hpp"
#include "commands/command_impl.hpp"
#include "commands/queue_json.hpp"
#include "commands/queue_polls.hpp"
#include "log.hpp"
#include "runtime/allocator.hpp"
#include "runtime/runtime.hpp"
#include "state/records_json.hpp"
#include "updater/updater.hpp"
#include "url/encoding.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace tessellane::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPickerLimit = 10000;

Json ok_object(const std::string& transfer_id) { return Json{{"ok", true}, {"transferId", transfer_id}}; }

nlohmann::ordered_json settings_json(const TransferSettingsValue& s) {
  nlohmann::ordered_json j;
  j["maxConcurrentDownloads"] = s.max_concurrent_downloads;
  j["maxConcurrentUploads"] = s.max_concurrent_uploads;
  j["downloadBandwidthLimitBps"] =
      s.download_bandwidth_limit_bps ? nlohmann::ordered_json(*s.download_bandwidth_limit_bps) : nullptr;
  j["uploadBandwidthLimitBps"] =
      s.upload_bandwidth_limit_bps ? nlohmann::ordered_json(*s.upload_bandwidth_limit_bps) : nullptr;
  return j;
}

// Runs a file-system job on the blocking pool when there is one.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking(const Ctx& ctx, F fn) {
  if (ctx.env().blocking) co_return co_await runtime::run_blocking(*ctx.env().blocking, std::move(fn));
  co_return fn();
}

// Why an admitted file is not handed to the engine, read again now.
std::optional<std::string> refusal_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fmt::format("read file metadata failed: {}", std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return std::string("Directories are not queued for upload yet.");
  if (S_ISLNK(st.st_mode)) return std::string("Symbolic links cannot be uploaded.");
  if (!S_ISREG(st.st_mode)) return std::string("Only regular files can be uploaded.");
  if (st.st_size == 0) return std::string("Empty files cannot be uploaded.");
  return std::nullopt;
}

std::string batch_label(const std::optional<std::string>& given, const std::vector<std::string>& cleaned,
                        std::size_t admitted) {
  if (given) {
    std::string t(url::trim_unicode_whitespace(*given));
    if (!t.empty()) return t;
  }
  if (cleaned.size() == 1) {
    fs::path p(cleaned.front());
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") return "1 file";
    return util::to_utf8_lossy(name);
  }
  return fmt::format("{} files", admitted);
}

Outcome pick_many(const Ctx& ctx, bool folders) {
  if (!ctx.env().desktop) return refuse("the desktop's file dialogs are not available");
  auto chosen = folders ? ctx.env().desktop->pick_folders() : ctx.env().desktop->pick_files();
  if (!chosen) return Answer::of(Json::array());
  if (chosen->size() > kPickerLimit) {
    return refuse(
        folders
            ? fmt::format("Select no more than {} folders at once. Split the upload into smaller groups.", kPickerLimit)
            : fmt::format("Select no more than {} files at once. Split the upload by shot or folder.", kPickerLimit));
  }
  Json out = Json::array();
  for (auto& p : *chosen) out.push_back(util::to_utf8_lossy(p));
  return Answer::of(out);
}

// A batch of thousands of files leaves megabytes of freed records, paths
// and statements in the allocator's arenas, which it keeps unless asked:
// after one, the freed memory goes back to the system.
constexpr std::size_t kLargeBatch = 1000;

boost::asio::awaitable<void> refresh_quietly(const AppState& state) {
  (void)co_await state.auth.refresh_account_from_store_if_not_room_scoped();
}

}  // namespace

bool is_retryable_transfer_record(const state::TransferRecord& record) {
  if (record.state == state::PersistedTransferState::Failed) return true;
  return record.state == state::PersistedTransferState::Paused && record.error &&
         util::ascii_iequals(*record.error, "circuit open");
}

// ---- uploads ----

Outcome cmd_pick_upload_files(const Ctx& ctx) { return pick_many(ctx, false); }
Outcome cmd_pick_upload_folders(const Ctx& ctx) { return pick_many(ctx, true); }

boost::asio::awaitable<Outcome> cmd_enqueue_upload(Ctx ctx) {
  auto input = ctx.arguments().record<UploadInput>("input");
  if (!input) co_return refuse(input.error());
  co_await refresh_quietly(*ctx.state);
  auto engine = engine_of(*ctx.state);
  if (!engine) co_return refuse(engine.error().display());
  // (Named first: GCC 12 mishandles a braced temporary handed to a coroutine.)
  UploadRequestValue request{input->room_id, input->path, input->folder_path};
  auto queued = co_await (*engine)->queue_upload(std::move(request));
  if (!queued) co_return refuse(queued.error().display());
  co_return Answer::of(Json{{"jobId", queued->job_id}, {"transferId", queued->transfer_id}});
}

boost::asio::awaitable<Outcome> cmd_enqueue_upload_many(Ctx ctx) {
  auto input = ctx.arguments().record<UploadManyInput>("input");
  if (!input) co_return refuse(input.error());
  auto cleaned = normalize_upload_batch_paths(input->paths);
  if (!cleaned) co_return refuse(cleaned.error());
  // (Jobs are named first: GCC 12 mishandles a temporary handed to a coroutine.)
  auto scan = [paths = *cleaned, folder = input->folder_path] { return expand_upload_paths(paths, folder); };
  std::expected<std::vector<AdmittedUpload>, std::string> admitted;
  try {
    admitted = co_await on_blocking(ctx, std::move(scan));
  } catch (const std::exception& e) {
    co_return refuse(fmt::format("Upload folder scan failed: {}", e.what()));
  }
  if (!admitted) co_return refuse(admitted.error());
  co_await refresh_quietly(*ctx.state);
  auto engine = engine_of(*ctx.state);
  if (!engine) co_return refuse(engine.error().display());
  const std::string label = batch_label(input->label, *cleaned, admitted->size());
  auto job = (*engine)->create_transfer_job(state::TransferKind::Upload, input->room_id, label, std::nullopt,
                                            input->folder_path);
  if (!job) co_return refuse(job.error().display());
  // Every file's metadata again, in one trip to the blocking pool.
  auto check = [&files = *admitted] {
    std::vector<std::optional<std::string>> refusals;
    refusals.reserve(files.size());
    for (const auto& file : files) refusals.push_back(refusal_of(file.path));
    return refusals;
  };
  auto refusals = co_await on_blocking(ctx, std::move(check));
  // The files that pass go to the engine as one batch (one store
  // transaction); the answer lists every file in admission order.
  std::vector<UploadRequestValue> requests;
  std::vector<std::size_t> requested;  // admission index of each request
  requests.reserve(admitted->size());
  requested.reserve(admitted->size());
  for (std::size_t i = 0; i < admitted->size(); ++i) {
    if (refusals[i]) continue;
    const auto& file = (*admitted)[i];
    requests.push_back(UploadRequestValue{input->room_id, file.path.string(), file.folder_path});
    requested.push_back(i);
  }
  auto ids = co_await (*engine)->queue_uploads_into_job(std::move(requests), job->id);
  std::vector<const Result<std::string>*> outcome(admitted->size(), nullptr);
  for (std::size_t k = 0; k < requested.size() && k < ids.size(); ++k) outcome[requested[k]] = &ids[k];
  Json queued = Json::array();
  Json failed = Json::array();
  for (std::size_t i = 0; i < admitted->size(); ++i) {
    const auto& file = (*admitted)[i];
    const std::string shown = util::to_utf8_lossy(file.path.native());
    if (refusals[i]) {
      failed.push_back(Json{{"error", *refusals[i]}, {"path", shown}});
      continue;
    }
    const Result<std::string>* id = outcome[i];
    if (id == nullptr || !*id) {
      const std::string error =
          id == nullptr ? std::string("the engine gave no answer for this file") : id->error().display();
      failed.push_back(Json{{"error", error}, {"path", shown}});
      continue;
    }
    Json entry = Json::object();
    entry["folderPath"] = file.folder_path ? Json(*file.folder_path) : Json(nullptr);
    entry["path"] = shown;
    entry["transferId"] = **id;
    queued.push_back(std::move(entry));
  }
  if (queued.empty()) (void)ctx.state->store->delete_transfer_job(job->id);
  Json out = Json::object();
  out["failed"] = std::move(failed);
  out["jobId"] = job->id;
  out["label"] = label;
  out["queued"] = std::move(queued);
  Answer answer = Answer::of(out);
  const bool large = admitted->size() >= kLargeBatch;
  out = Json();
  requests.clear();
  requests.shrink_to_fit();
  ids.clear();
  ids.shrink_to_fit();
  *admitted = {};
  if (large) runtime::give_back_freed_memory_soon();  // one pass with the window's, off this thread
  co_return answer;
}

// ---- downloads ----

boost::asio::awaitable<Outcome> cmd_enqueue_download(Ctx ctx) {
  auto input = ctx.arguments().record<DownloadInput>("input");
  if (!input) co_return refuse(input.error());
  co_await refresh_quietly(*ctx.state);
  const auto fallback = default_download_directory_path(ctx.env().paths);
  auto destination = normalize_user_path(input->destination_dir, fallback, ctx.env().paths);
  if (!destination) co_return refuse(destination.error());
  auto engine = engine_of(*ctx.state);
  if (!engine) co_return refuse(engine.error().display());
  DownloadRequestValue request{input->room_id, input->media_ids, destination->string(), input->label, {}};
  // Reading the files already there may take minutes: download_check_status
  // tells the page how many under its request id until the batch ends, so
  // that it can say what the batch waits for.
  std::optional<DownloadChecks::Batch> checks;
  if (input->request_id) {
    checks.emplace(ctx.state->download_checks->enter(*input->request_id));
    request.on_checking_present = [&checks](std::size_t files) { checks->checking(files); };
  }
  auto queued = co_await (*engine)->queue_download(std::move(request));
  if (!queued) co_return refuse(queued.error().display());
  // A batch of which no file started is answered with its refusals and no
  // job, as the launch claim answers it: every file of a folder downloaded
  // again may simply be there already, and the page says so in a line.
  if (!queued->job_id && queued->failures.empty()) co_return refuse("no file of the download batch was queued");
  Json out =
      Json{{"jobId", queued->job_id ? Json(*queued->job_id) : Json(nullptr)}, {"transferIds", queued->transfer_ids}};
  // The files left out are listed only when there are any.
  if (!queued->failures.empty()) out["failures"] = download_failures_json(queued->failures);
  co_return Answer::of(out);
}

// {"files": n} while the batch enqueue_download was given `requestId` for
// reads the n files already in its folder, until it answers; null before,
// after and for an id no batch has.
Outcome cmd_download_check_status(const Ctx& ctx) {
  auto id = ctx.arguments().text("requestId");
  if (!id) return refuse(id.error());
  const auto files = ctx.state->download_checks->checking_files(*id);
  return Answer::of(files ? Json{{"files", *files}} : Json(nullptr));
}

Json download_failures_json(const std::vector<DownloadQueueFailureValue>& failures) {
  Json out = Json::array();
  for (const auto& f : failures) {
    out.push_back(Json{{"error", f.error},
                       {"fileName", f.file_name},
                       {"transferId", f.transfer_id ? Json(*f.transfer_id) : Json(nullptr)}});
  }
  return out;
}

// ---- queue control ----

// The page polls this every 1.2 s for as long as it is open. A caller that
// sends no `since` and no `limit` gets the whole queue with its revision, or,
// when it sends the `revision` it holds and the store has not changed since,
// a few bytes saying so (queue_json.hpp).
//
// The page sends `since`, the revision of the lists it holds, and gets only
// what changed since: the changed jobs and transfers, each with the id of
// the row before it in the whole list, and the ids removed, as the store
// reads them (StateStore::changes_since) without reading the other rows.
// When the store cannot answer for that revision (the page has none, or
// more removals have passed since than the window allows) the whole queue
// comes instead, marked "whole". `limit` bounds the rows of one reply: the
// rest is held and the page fetches it with `more`, a slice at a time, so
// that no reply is large enough to hold the window's main thread or the
// page's.
namespace {

void append_list(std::string& out, const std::vector<std::string>& rows) {
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += rows[i];
  }
  out += ']';
}

void append_ids(std::string& out, const std::vector<std::string>& ids) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    append_json_text(out, ids[i]);
  }
  out += ']';
}

void append_more(std::string& out, std::optional<std::uint64_t> token) {
  if (!token) return;
  out += R"(,"more":)";
  out += std::to_string(*token);
}

// The first `limit` rows of `rows` stay; the rest is held for `more`.
std::optional<std::uint64_t> hold_beyond(QueuePolls& polls, QueueSlices& rows, std::optional<std::uint64_t> limit) {
  if (!limit) return std::nullopt;
  const std::size_t keep = std::max<std::size_t>(static_cast<std::size_t>(*limit), 1);
  if (rows.jobs.size() + rows.transfers.size() <= keep) return std::nullopt;
  QueueSlices rest;
  const std::size_t jobs_kept = std::min(keep, rows.jobs.size());
  const std::size_t transfers_kept = keep - jobs_kept;
  rest.jobs.assign(std::make_move_iterator(rows.jobs.begin() + static_cast<std::ptrdiff_t>(jobs_kept)),
                   std::make_move_iterator(rows.jobs.end()));
  rows.jobs.resize(jobs_kept);
  rest.transfers.assign(std::make_move_iterator(rows.transfers.begin() + static_cast<std::ptrdiff_t>(transfers_kept)),
                        std::make_move_iterator(rows.transfers.end()));
  rows.transfers.resize(transfers_kept);
  return polls.hold(std::move(rest));
}

// A row with the id of the row before it: {"after":<id or null>,...}.
std::string with_after(const std::string& after, std::string row) {
  std::string out = R"({"after":)";
  if (after.empty()) {
    out += "null";
  } else {
    append_json_text(out, after);
  }
  out += ',';
  out.append(row, 1);
  return out;
}

Outcome next_slice(QueuePolls& polls, std::uint64_t token, std::optional<std::uint64_t> limit) {
  auto slice = polls.take_slice(token, limit ? static_cast<std::size_t>(*limit) : SIZE_MAX);
  if (!slice) return refuse("the rest of that queue answer is no longer held; ask for the queue again");
  std::string out = R"({"jobs":)";
  append_list(out, slice->rows.jobs);
  append_more(out, slice->more ? std::optional<std::uint64_t>(token) : std::nullopt);
  out += R"(,"transfers":)";
  append_list(out, slice->rows.transfers);
  out += '}';
  return Answer{std::move(out)};
}

// An answer of the sliced form: the whole queue (`changes` none) or what
// changed since `since`, the first `limit` rows of it in this reply.
Outcome sliced_answer(QueuePolls& polls, QueueSlices rows, const state::QueueChanges* changes,
                      std::optional<std::uint64_t> since, std::optional<std::uint64_t> revision,
                      std::optional<std::uint64_t> limit) {
  const bool whole = changes == nullptr;
  const auto token = hold_beyond(polls, rows, limit);
  std::string out;
  out += whole ? R"({"jobs":)" : R"({"changes":true,"jobs":)";
  append_list(out, rows.jobs);
  append_more(out, token);
  if (!whole) {
    out += R"(,"removedJobs":)";
    append_ids(out, changes->removed_jobs);
    out += R"(,"removedTransfers":)";
    append_ids(out, changes->removed_transfers);
  }
  if (revision) {
    out += R"(,"revision":)";
    out += std::to_string(*revision);
  }
  if (!whole) {
    out += R"(,"since":)";
    out += std::to_string(*since);
  }
  out += R"(,"transfers":)";
  append_list(out, rows.transfers);
  if (whole) out += R"(,"whole":true)";
  out += '}';
  return Answer{std::move(out)};
}

}  // namespace

Outcome cmd_queue_status(const Ctx& ctx) {
  auto held = ctx.arguments().opt_u64("revision");
  if (!held) return refuse(held.error());
  auto since = ctx.arguments().opt_u64("since");
  if (!since) return refuse(since.error());
  auto limit = ctx.arguments().opt_u64("limit");
  if (!limit) return refuse(limit.error());
  auto more = ctx.arguments().opt_u64("more");
  if (!more) return refuse(more.error());
  QueuePolls& polls = *ctx.state->queue_polls;
  if (*more) return next_slice(polls, **more, *limit);
  auto engine = engine_of(*ctx.state);
  if (!engine) return refuse(engine.error().display());
  // Read before the lists: a change while they are read moves the store
  // past it, and the next poll reads them again.
  std::optional<std::uint64_t> revision;
  if (ctx.state->store) {
    auto current = ctx.state->store->revision();
    if (!current) return refuse(current.error().display());
    revision = *current;
  }
  const bool changes_asked = *since || *limit;
  const std::optional<std::uint64_t> holds = changes_asked ? *since : *held;
  // A caller holding nothing is never "unchanged".
  if (revision && holds && *holds == *revision) return Answer{queue_unchanged_json(*revision)};

  if (!changes_asked) {
    // Written straight out as the store reads the rows, in the sorted-tree
    // form, without building the tree or holding the records.
    QueueStatusText text(revision);
    auto streamed =
        (*engine)->stream_queue({[&](const auto& jobs, std::uint64_t expected) { text.jobs(jobs, expected); },
                                 [&](const state::TransferRecord& r) { text.transfer(r); }});
    if (!streamed) return refuse(streamed.error().display());
    return Answer{std::move(text).finish()};
  }

  // The rows changed since the page's revision, when the store can tell:
  // an indexed read of those rows and of the row before each.
  if (*since && revision) {
    auto changes = ctx.state->store->changes_since(**since, polls.removal_window());
    if (!changes) return refuse(changes.error().display());
    if (*changes) {
      QueueSlices rows;
      rows.jobs.reserve((*changes)->jobs.size());
      for (const auto& j : (*changes)->jobs) rows.jobs.push_back(with_after(j.after, sorted_json_text(j.record)));
      rows.transfers.reserve((*changes)->transfers.size());
      for (const auto& t : (*changes)->transfers) {
        rows.transfers.push_back(with_after(t.after, sorted_json_text(t.record)));
      }
      return sliced_answer(polls, std::move(rows), &**changes, *since, (*changes)->revision, *limit);
    }
  }

  QueueSlices rows;
  auto streamed =
      (*engine)->stream_queue({[&](const std::vector<state::TransferJobRecord>& jobs, std::uint64_t expected) {
                                 rows.transfers.reserve(static_cast<std::size_t>(expected));
                                 for (const auto& j : jobs) rows.jobs.push_back(sorted_json_text(j));
                               },
                               [&](const state::TransferRecord& r) { rows.transfers.push_back(sorted_json_text(r)); }});
  if (!streamed) return refuse(streamed.error().display());
  return sliced_answer(polls, std::move(rows), nullptr, std::nullopt, revision, *limit);
}

Outcome cmd_pause_transfer(const Ctx& ctx) {
  auto id = ctx.arguments().text("transferId");
  if (!id) return refuse(id.error());
  auto engine = engine_of(*ctx.state);
  if (!engine) return refuse(engine.error().display());
  if (auto r = (*engine)->pause(*id); !r) return refuse(r.error().display());
  return Answer::of(ok_object(*id));
}

Outcome cmd_resume_transfer(const Ctx& ctx) {
  auto id = ctx.arguments().text("transferId");
  if (!id) return refuse(id.error());
  auto engine = engine_of(*ctx.state);
  if (!engine) return refuse(engine.error().display());
  if (auto r = (*engine)->resume(*id); !r) return refuse(r.error().display());
  return Answer::of(ok_object(*id));
}

boost::asio::awaitable<Outcome> cmd_cancel_transfer(Ctx ctx) {
  auto id = ctx.arguments().text("transferId");
  if (!id) co_return refuse(id.error());
  auto engine = engine_of(*ctx.state);
  if (!engine) co_return refuse(engine.error().display());
  if (auto r = co_await (*engine)->cancel(*id); !r) co_return refuse(r.error().display());
  co_return Answer::of(ok_object(*id));
}

// A job's pause, resume and cancel: the engine acts on every unfinished
// transfer of the job at once (one store transaction), where the same
// command for each file would cost a call and a commit or two per file.
namespace {
Json job_answer(const std::string& job_id, std::uint64_t reached) {
  return Json{{"jobId", job_id}, {"ok", true}, {"transfers", reached}};
}
}  // namespace

// Pause and resume of a whole job differ only in the engine call.
Outcome job_control(const Ctx& ctx, Result<std::uint64_t> (TransferEnginePort::*act)(const std::string&) const) {
  auto id = ctx.arguments().text("jobId");
  if (!id) return refuse(id.error());
  auto engine = engine_of(*ctx.state);
  if (!engine) return refuse(engine.error().display());
  auto n = ((**engine).*act)(*id);
  if (!n) return refuse(n.error().display());
  return Answer::of(job_answer(*id, *n));
}

Outcome cmd_pause_job(const Ctx& ctx) { return job_control(ctx, &TransferEnginePort::pause_job); }

Outcome cmd_resume_job(const Ctx& ctx) { return job_control(ctx, &TransferEnginePort::resume_job); }

boost::asio::awaitable<Outcome> cmd_cancel_job(Ctx ctx) {
  auto id = ctx.arguments().text("jobId");
  if (!id) co_return refuse(id.error());
  auto engine = engine_of(*ctx.state);
  if (!engine) co_return refuse(engine.error().display());
  auto n = co_await (*engine)->cancel_job(*id);
  if (!n) co_return refuse(n.error().display());
  co_return Answer::of(job_answer(*id, *n));
}

// "Cancel all": every unfinished transfer of the queue stored cancelled in
// one transaction; the answer counts those the program cancelled, which the
// page reports, not the rows it showed.
boost::asio::awaitable<Outcome> cmd_cancel_all_transfers(Ctx ctx) {
  auto engine = engine_of(*ctx.state);
  if (!engine) co_return refuse(engine.error().display());
  auto n = co_await (*engine)->cancel_all();
  if (!n) co_return refuse(n.error().display());
  co_return Answer::of(Json{{"ok", true}, {"transfers", *n}});
}

boost::asio::awaitable<Outcome> cmd_retry_all_failed(Ctx ctx) {
  co_await refresh_quietly(*ctx.state);
  auto engine = engine_of(*ctx.state);
  if (!engine) co_return refuse(engine.error().display());
  auto records = ctx.state->store->list_transfers();
  if (!records) co_return refuse(records.error().display());
  std::vector<state::TransferRecord> retryable;
  for (auto& r : *records) {
    if (is_retryable_transfer_record(r)) retryable.push_back(std::move(r));
  }
  // All in one claim, as the restore requeues: one store transaction, and
  // one manifest request per download batch rather than per file. Each
  // failed record is logged there; the first failure is the answer only
  // when nothing was requeued.
  auto count = co_await (*engine)->retry_transfers(std::move(retryable));
  if (!count) co_return refuse(count.error().display());
  co_return Answer::of(Json(*count));
}

Outcome cmd_get_transfer_errors(const Ctx& ctx) {
  auto id = ctx.arguments().text("transferId");
  if (!id) return refuse(id.error());
  auto errors = ctx.state->store->errors_for_transfer(*id);
  if (!errors) return refuse(errors.error().display());
  std::string text = "[";
  for (std::size_t i = 0; i < errors->size(); ++i) {
    if (i) text += ',';
    text += state::to_json_text((*errors)[i]);
  }
  text += ']';
  return Answer{std::move(text)};
}

boost::asio::awaitable<Outcome> cmd_clear_completed_transfers(Ctx ctx) {
  auto engine = engine_of(*ctx.state);
  if (!engine) co_return refuse(engine.error().display());
  // On the blocking pool, not the command thread: clearing thousands of
  // records must not hold the page's poll, a pause or the settings behind
  // it.
  // (Named first: g++ 12 destroys the captures of a lambda temporary inside
  // a co_await expression twice.)
  auto clear = [port = *engine] { return port->clear_completed(); };
  auto n = co_await on_blocking(ctx, std::move(clear));
  if (!n) co_return refuse(n.error().display());
  co_return Answer::of(Json(*n));
}

// ---- settings and network ----

Outcome cmd_get_transfer_settings(const Ctx& ctx) {
  auto engine = engine_of(*ctx.state);
  if (!engine) return refuse(engine.error().display());
  return Answer::of(settings_json((*engine)->transfer_settings()));
}

Outcome cmd_set_transfer_settings(const Ctx& ctx) {
  auto input = ctx.arguments().record<TransferSettingsInput>("settings");
  if (!input) return refuse(input.error());
  auto engine = engine_of(*ctx.state);
  if (!engine) return refuse(engine.error().display());
  auto applied = (*engine)->set_transfer_settings(
      TransferSettingsValue{input->max_concurrent_downloads, input->max_concurrent_uploads,
                            input->download_bandwidth_limit_bps, input->upload_bandwidth_limit_bps});
  return Answer::of(settings_json(applied));
}

Outcome cmd_get_global_bandwidth_limit(const Ctx& ctx) {
  auto engine = engine_of(*ctx.state);
  if (!engine) return refuse(engine.error().display());
  auto limit = (*engine)->global_bandwidth_limit();
  return Answer::of(limit ? Json(*limit) : Json(nullptr));
}

Outcome cmd_set_global_bandwidth_limit(const Ctx& ctx) {
  auto limit = ctx.arguments().opt_u64("limitBps");
  if (!limit) return refuse(limit.error());
  auto engine = engine_of(*ctx.state);
  if (!engine) return refuse(engine.error().display());
  (*engine)->set_global_bandwidth_limit(*limit);
  return Answer::null();
}

Outcome cmd_get_network_status(const Ctx& ctx) {
  nlohmann::ordered_json j;
  j["online"] = std::string(net::to_string(ctx.state->online.state()));
  j["circuit"] = std::string(net::to_string(ctx.state->api.breaker().state()));
  return Answer::of(j);
}

// ---- updates ----

// The updater for this call: the backend's own description first when it
// speaks HTTPS, then the update origin's.
updater::Updater make_updater(const Ctx& ctx) {
  const auto& u = ctx.env().update;
  updater::UpdaterSettings s;
  s.endpoints = updater::endpoint_list(ctx.state->api.server_url().origin(), u.origin);
  s.public_key = u.public_key;
  s.current_version = u.current_version;
  s.install_path = u.install_path;
  s.restart = u.restart;
  // On the blocking pool a check may wait for the program's own lookup.
  if (ctx.env().blocking) s.look_up = updater::look_up_by(ctx.state->api.http().lookup(), ctx.env().executor);
  return updater::Updater(std::move(s));
}

boost::asio::awaitable<Outcome> cmd_check_for_updates(Ctx ctx) {
  if (!ctx.state) co_return refuse(CoreError::state("the application state is not ready").display());
  // Named before the call: g++ 12 destroys a temporary handed by value to
  // a coroutine twice.
  auto u = std::make_shared<updater::Updater>(make_updater(ctx));
  auto check = [u] { return u->check_for_updates(); };
  auto status = co_await on_blocking(ctx, std::move(check));
  if (!status) co_return refuse(status.error());
  co_return Answer{updater::to_json_text(*status)};
}

boost::asio::awaitable<Outcome> cmd_install_update(Ctx ctx) {
  if (!ctx.state) co_return refuse(CoreError::state("the application state is not ready").display());
  auto u = std::make_shared<updater::Updater>(make_updater(ctx));
  auto install = [u] { return u->install_update(); };
  auto done = co_await on_blocking(ctx, std::move(install));
  if (!done) co_return refuse(done.error());
  // A successful install restarts the program before this answer matters.
  co_return Answer::null();
}

}  // namespace tessellane::commands
