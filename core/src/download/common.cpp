/*
 * Carries out the file steps of a download: naming and opening the partial with its manifest and
 * validator, deciding how a pass starts, hashing, and moving the finished partial to its
 * destination. The coroutines hand blocking file work to the host's blocking executor, while the
 * plain functions run on the calling thread. The folder is opened first and its descriptor travels
 * in DownloadFiles, so later steps look names up in that same folder. A commit has to come before
 * complete_after_commit, which stores the completion and takes the file away again if the transfer
 * did not end completed.
 */
#include "download/internal/common.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download/fetch.hpp"
#include "download/paths.hpp"
#include "download/plan.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "state/range_resume.hpp"
#include "util/ascii.hpp"
#include "util/crash_point.hpp"
#include "util/time.hpp"

namespace tessellane::download {

namespace asio = boost::asio;

// `bytes` is the whole count so far, not an increment. Only a failed update is an error; an update
// that reports false passes as success.
Result<void> persist_transferred(const state::StateStoreHandle& store, const std::string& transfer_id,
                                 std::uint64_t bytes) {
  const std::string now = util::now_rfc3339();
  auto edit = [&](state::TransferRecord& r, std::vector<state::TransferEvent>&) {
    r.transferred_bytes = bytes;
    r.updated_at = now;
    return true;
  };
  auto saved = store->update_transfer(transfer_id, edit, state::StateStore::CommitSync::ProgressOnly);
  if (!saved) return fail(std::move(saved).error());
  return {};
}

// Makes two separate writes: first the record goes back to zero bytes, then the error is added to
// the history. If the first fails, the second is not tried.
Result<void> record_stale_resume_reset(const state::StateStoreHandle& store, const std::string& transfer_id,
                                       std::optional<std::uint16_t> http_status) {
  const std::string now = util::now_rfc3339();
  std::uint32_t attempt = 1;
  auto edit = [&](state::TransferRecord& r, std::vector<state::TransferEvent>&) {
    // The number of the attempt that failed: 2 stored attempts give 3. At UINT32_MAX it stays
    // there instead of wrapping to 0. The record's own count is left alone.
    attempt = r.attempts == UINT32_MAX ? UINT32_MAX : r.attempts + 1;
    r.transferred_bytes = 0;
    r.updated_at = now;
    r.error = std::string(kStaleResumeMessage);
    return true;
  };
  auto saved = store->update_transfer(transfer_id, edit, state::StateStore::CommitSync::ProgressOnly);
  if (!saved) return fail(std::move(saved).error());
  // When the update reports false, the history entry falls back to attempt 1, whatever the edit
  // worked out.
  if (!*saved) attempt = 1;
  state::TransferError e;
  e.transfer_id = transfer_id;
  e.occurred_at = util::now_rfc3339();
  e.attempt = attempt;
  e.http_status = http_status;
  e.error_kind = "stale_resume";
  e.message = std::string(kStaleResumeMessage);
  return store->record_error(e);
}

// Host and folder are taken as shared pointers by value, so both stay alive while the coroutine is
// suspended. The lambdas may capture its locals by reference because each hop is awaited before
// the frame moves on.
asio::awaitable<Result<std::string>> hash_file_sha256(std::shared_ptr<DownloadHost> host, std::shared_ptr<Fd> folder,
                                                      std::string name) {
  auto opened = co_await runtime::run_blocking(host->blocking_executor(), [&]() -> Result<Fd> {
    // Opened relative to the held folder, and O_NOFOLLOW makes a symbolic link under this name
    // fail instead of hashing its target.
    int fd = ::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(CoreError::io(fmt::format("open file for hash failed: {}", std::strerror(errno))));
    return Fd(fd);
  });
  if (!opened) co_return fail(std::move(opened).error());
  Fd file = std::move(*opened);
  Sha256 sha;
  std::vector<char> buf(internal::kHashBlock);
  for (;;) {
    // Asked before each hop, so an error from the stream control ends a long hash after at most 16
    // further blocks.
    if (auto c = co_await host->wait_for_stream_control(); !c) co_return fail(std::move(c).error());
    // Several blocks per hop to the blocking pool keep the hop cost small.
    auto step = co_await runtime::run_blocking(host->blocking_executor(), [&]() -> Result<bool> {
      for (int i = 0; i < 16; ++i) {
        ssize_t n = ::read(file.get(), buf.data(), buf.size());
        if (n < 0) {
          // An interrupted read uses up one of the 16 turns, which costs nothing: the outer loop
          // simply comes back for more.
          if (errno == EINTR) continue;
          return fail(CoreError::io(fmt::format("read file for hash failed: {}", std::strerror(errno))));
        }
        // True means the end of the file was reached; false after 16 turns means there may be more
        // to read.
        if (n == 0) return true;
        sha.update(std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
      }
      return false;
    });
    if (!step) co_return fail(std::move(step).error());
    if (*step) break;
  }
  co_return sha.hex_digest();
}

namespace internal {

// The override comes first, then the transfer's own limit, then the host's. A limit set on the
// transfer, whatever its value, hides the host's. The control is read before all of these, so its
// failure is reported even when an override is set.
Result<runtime::Duration> idle_timeout(DownloadHost& host) {
  auto control = host.read_control();
  if (!control) return fail(std::move(control).error());
  if (host.timings().idle_timeout_override) return *host.timings().idle_timeout_override;
  std::optional<std::uint64_t> limit = control->bandwidth_limit_bps;
  if (!limit) limit = host.download_bandwidth_limit();
  return download_idle_timeout_for_limit(limit);
}

// Links are not followed, so a dangling link still occupies its name. Any failure of fstatat reads
// as absent.
bool exists_in_folder(const Fd& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// A regular file named `from` in `folder` becomes `to`, when `to` is free.
bool move_regular_file(const Fd& folder, const std::string& from, const std::string& to) {
  // Tests whether there is a length, not its value, so an empty file is moved too.
  return partial_length(folder, from) && rename_no_replace_in(folder, from, to) == 0;
}

// Takes over a partial stored under its full name when the name in use now differs from it.
// Nothing moves if the two names are equal or the current one is taken. The partial goes first,
// since its companions are of use only beside it; if one of them cannot be moved, the partial
// stays adopted without it.
void adopt_full_named_partial(const Fd& folder, const FileDownload& job, const std::string& transfer_id,
                              const DownloadFiles& f) {
  const std::string full = full_download_part_path(job.destination, transfer_id).filename().string();
  if (full == f.partial || exists_in_folder(folder, f.partial)) return;
  if (!move_regular_file(folder, full, f.partial)) return;
  (void)move_regular_file(folder, partial_validator_name(full), f.validator);
  (void)move_regular_file(folder, state::range_resume_path(full).string(), f.manifest);
}

Result<DownloadFiles> open_files(const FileDownload& job, const std::string& transfer_id) {
  auto folder = open_download_folder(job.root, job.destination);
  if (!folder) return fail(std::move(folder).error());
  // The folder must be open by now, because the name limit is read from it. Adoption follows
  // before anyone looks for the partial under its current name.
  DownloadFiles f = name_download_files(job, transfer_id, folder_name_limit(*folder));
  adopt_full_named_partial(*folder, job, transfer_id, f);
  f.folder = std::make_shared<Fd>(std::move(*folder));
  return f;
}

}  // namespace

// The manifest and validator names derive from the partial's, so a change to how the partial is
// named moves all three. The folder stays unset here; open_files fills it in.
DownloadFiles name_download_files(const FileDownload& job, const std::string& transfer_id, std::size_t name_max) {
  DownloadFiles f;
  f.partial_path = download_part_path(job.destination, transfer_id, name_max);
  f.manifest_path = state::range_resume_path(f.partial_path);
  f.partial = f.partial_path.filename().string();
  f.manifest = f.manifest_path.filename().string();
  f.validator = partial_validator_name(f.partial);
  return f;
}

DownloadFiles name_download_files(const FileDownload& job, const std::string& transfer_id) {
  return name_download_files(job, transfer_id, file_name_limit(job.destination.parent_path()));
}

// `job` is held by reference across the suspension, so the caller must keep it alive until the
// result arrives.
asio::awaitable<Result<DownloadFiles>> open_download_files(std::shared_ptr<DownloadHost> host,
                                                           const FileDownload& job) {
  co_return co_await runtime::run_blocking(host->blocking_executor(),
                                           [&] { return open_files(job, host->transfer_id()); });
}

// `existing` is a length the caller has already measured; without it the partial is measured here.
// No open file in the result means there is nothing to append: the partial is either too long or
// already complete.
Result<PassStart> start_pass(const DownloadFiles& files, std::uint64_t total, std::optional<std::uint64_t> existing) {
  PassStart p;
  p.existing = existing ? *existing : partial_length(*files.folder, files.partial).value_or(0);
  // Only a partial with bytes in it makes a manifest beside it matter.
  p.manifest_there = p.existing > 0 && exists_in_folder(*files.folder, files.manifest);
  if (p.existing > total) return p;
  // For a total of 100, a partial of 100 bytes without a manifest is complete and is not opened;
  // with a manifest, its length alone does not prove that, so it is. A total of 0 goes on, so that
  // the empty file gets created.
  if (p.existing == total && total != 0 && !p.manifest_there) return p;
  const PartialOpen how = p.existing == 0 ? PartialOpen::CreateTruncate : PartialOpen::CreateKeep;
  auto file = open_partial(*files.folder, files.partial, how, "open part file failed");
  if (!file) return fail(std::move(file).error());
  p.file = std::move(*file);
  if (p.existing > 0) p.validator = load_partial_validator(*files.folder, files.partial, p.file);
  return p;
}

asio::awaitable<Result<FirstLook>> first_look(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                              bool single_stream) {
  co_return co_await runtime::run_blocking(host->blocking_executor(), [&]() -> Result<FirstLook> {
    auto files = open_files(job, host->transfer_id());
    if (!files) return fail(std::move(files).error());
    FirstLook look{std::move(*files), false, std::nullopt};
    const DownloadFiles& f = look.files;
    // One look at the partial serves both questions.
    struct stat st {};
    const bool partial_there = ::fstatat(f.folder->get(), f.partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A link or directory under the partial's name counts as 0 bytes, yet still as present, which
    // rules out adopting the destination below.
    const std::uint64_t existing = partial_there && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (job.expected_sha256 && job.destination.has_filename() && !partial_there) {
      const std::string name = job.destination.filename().string();
      // Only kind and size are compared here: for a total of 1000, a regular file of 1000 bytes is
      // a candidate and one of 999 is not. The digest is left to adopt_committed_destination.
      look.adopt_candidate = ::fstatat(f.folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == job.total;
    }
    // Skipped for a candidate, because start_pass would create an empty partial beside a file that
    // may already be finished. A failure of start_pass is kept in look.pass and does not fail the
    // look itself.
    if (single_stream && !look.adopt_candidate) look.pass = start_pass(f, job.total, existing);
    return look;
  });
}

asio::awaitable<Result<void>> commit_partial(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                             const DownloadFiles& files) {
  // The last check before the rename. A cancel stored after it is dealt with by
  // complete_after_commit.
  if (auto c = host->ensure_not_cancelled(); !c) co_return c;
  auto committed = co_await runtime::run_blocking(host->blocking_executor(), [&] {
    // The verified partial needs no validator any more (a complete partial
    // is committed without a request), and once it is renamed nothing would
    // remove the file: it goes first.
    (void)remove_in_folder(*files.folder, files.validator);
    return commit_download_part_no_replace(job.root, files.partial_path, job.destination);
  });
  // Marks the moment when the file has its final name but the record does not yet say completed,
  // the state that adopt_committed_destination can finish.
  if (committed) util::crash_point("download.renamed");
  co_return committed;
}

// Commits through a descriptor the caller still holds. Unlike commit_partial, it neither checks
// for a cancel nor removes the validator.
Result<void> commit_held_partial(const FileDownload& job, const DownloadFiles& files, const Fd& partial) {
  // The folder is opened along its path again, as the commit of a partial
  // by name does: a folder moved away or swapped for a link since the
  // download opened it is refused, never committed into.
  auto folder = open_download_folder(job.root, job.destination);
  if (!folder) return fail(std::move(folder).error());
  return commit_open_partial(*folder, partial, files.partial, job.destination.filename().string(), job.destination);
}

asio::awaitable<Result<void>> complete_after_commit(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                                    const DownloadFiles& files, std::uint64_t unsaved,
                                                    std::int64_t streamed, std::optional<std::int64_t> duration_ms,
                                                    std::optional<std::string> started_at) {
  auto done = host->finish_completed(job.total, unsaved, streamed, duration_ms, std::move(started_at));
  // An error leaves the committed file where it is; only a plain false below removes it.
  if (!done) co_return fail(std::move(done).error());
  if (!*done) {
    // A cancel was stored while the file was being committed: the user asked
    // for nothing, so the file goes again.
    std::string name = job.destination.filename().string();
    (void)co_await runtime::run_blocking(host->blocking_executor(),
                                         [&] { return remove_in_folder(*files.folder, name); });
    co_return fail(CoreError::state("transfer cancelled"));
  }
  co_return Result<void>{};
}

// job.expected_sha256 must be set, which first_look ensures for its candidates. False means the
// digest differs, and the file is left untouched.
asio::awaitable<Result<bool>> adopt_committed_destination(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                                          const DownloadFiles& files) {
  const std::string name = job.destination.filename().string();
  auto digest = co_await hash_file_sha256(host, files.folder, name);
  if (!digest) co_return fail(std::move(digest).error());
  if (*digest != util::ascii_lowered(*job.expected_sha256)) co_return false;
  // Both byte counts are 0 because nothing was transferred for this completion.
  if (auto done = host->finish_completed(job.total, 0, 0, std::nullopt); !done) co_return fail(done.error());
  host->emit_progress(
      state::ProgressEvent{host->transfer_id(), state::TransferState::Completed, job.total, job.total, 0, 0, 1, 1});
  log::info("tessellane_link_core::download",
            "download destination already holds the verified file; transfer completed",
            {{"transfer_id", host->transfer_id()}, {"path", job.destination}});
  co_return true;
}

// Prefers the ETag and falls back to Last-Modified when it is missing or unfit: a W/"abc" is
// passed over, while "abc" is returned with its quotes. Accepted text is 1 to 399 characters of
// printable ASCII.
std::optional<std::string> response_validator(const http::Headers& headers) {
  for (auto name : {"etag", "last-modified"}) {
    if (auto v = headers.get(name)) {
      std::string text(*v);
      bool ok = !text.empty() && text.size() < 400;
      for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) ok = false;
      // A weak ETag cannot serve If-Range.
      if (ok && std::string_view(name) == "etag" && text.starts_with("W/")) ok = false;
      if (ok) return text;
    }
  }
  return std::nullopt;
}

}  // namespace internal
}  // namespace tessellane::download
