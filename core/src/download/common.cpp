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
#include "util/crash_point.hpp"
#include "util/time.hpp"

namespace tessellane::download {

namespace asio = boost::asio;

Result<void> persist_transferred(const state::StateStoreHandle& store, const std::string& transfer_id,
                                 std::uint64_t bytes) {
  auto rec = store->load_transfer(transfer_id);
  if (!rec) return fail(std::move(rec).error());
  if (!*rec) return {};
  state::TransferRecord r = std::move(**rec);
  r.transferred_bytes = bytes;
  r.updated_at = util::now_rfc3339();
  return store->save_transfer(r);
}

Result<void> record_stale_resume_reset(const state::StateStoreHandle& store, const std::string& transfer_id,
                                       std::optional<std::uint16_t> http_status) {
  auto rec = store->load_transfer(transfer_id);
  if (!rec) return fail(std::move(rec).error());
  std::uint32_t attempt = 1;
  if (*rec) {
    state::TransferRecord r = std::move(**rec);
    attempt = r.attempts == UINT32_MAX ? UINT32_MAX : r.attempts + 1;
    r.transferred_bytes = 0;
    r.updated_at = util::now_rfc3339();
    r.error = std::string(kStaleResumeMessage);
    if (auto saved = store->save_transfer(r); !saved) return saved;
  }
  state::TransferError e;
  e.transfer_id = transfer_id;
  e.occurred_at = util::now_rfc3339();
  e.attempt = attempt;
  e.http_status = http_status;
  e.error_kind = "stale_resume";
  e.message = std::string(kStaleResumeMessage);
  return store->record_error(e);
}

asio::awaitable<Result<std::string>> hash_file_sha256(std::shared_ptr<DownloadHost> host, std::shared_ptr<Fd> folder,
                                                      std::string name) {
  auto opened = co_await runtime::run_blocking(host->blocking_executor(), [&]() -> Result<Fd> {
    int fd = ::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(CoreError::io(fmt::format("open file for hash failed: {}", std::strerror(errno))));
    return Fd(fd);
  });
  if (!opened) co_return fail(std::move(opened).error());
  Fd file = std::move(*opened);
  Sha256 sha;
  std::vector<char> buf(internal::kHashBlock);
  for (;;) {
    if (auto c = co_await host->wait_for_stream_control(); !c) co_return fail(std::move(c).error());
    // Several blocks per hop to the blocking pool keep the hop cost small.
    auto step = co_await runtime::run_blocking(host->blocking_executor(), [&]() -> Result<bool> {
      for (int i = 0; i < 16; ++i) {
        ssize_t n = ::read(file.get(), buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(CoreError::io(fmt::format("read file for hash failed: {}", std::strerror(errno))));
        }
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

Result<runtime::Duration> idle_timeout(DownloadHost& host) {
  auto control = host.read_control();
  if (!control) return fail(std::move(control).error());
  if (host.timings().idle_timeout_override) return *host.timings().idle_timeout_override;
  std::optional<std::uint64_t> limit = control->bandwidth_limit_bps;
  if (!limit) limit = host.download_bandwidth_limit();
  return download_idle_timeout_for_limit(limit);
}

bool exists_in_folder(const Fd& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

asio::awaitable<Result<DownloadFiles>> open_download_files(std::shared_ptr<DownloadHost> host,
                                                           const FileDownload& job) {
  auto folder = co_await runtime::run_blocking(host->blocking_executor(),
                                               [&] { return open_download_folder(job.root, job.destination); });
  if (!folder) co_return fail(std::move(folder).error());
  DownloadFiles f;
  f.folder = std::make_shared<Fd>(std::move(*folder));
  f.partial_path = download_part_path(job.destination, host->transfer_id());
  f.manifest_path = f.partial_path;
  f.manifest_path += ".ranges.json";
  f.partial = f.partial_path.filename().string();
  f.manifest = f.manifest_path.filename().string();
  f.validator = partial_validator_name(f.partial);
  co_return f;
}

asio::awaitable<Result<void>> commit_partial(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                             const DownloadFiles& files) {
  if (auto c = host->ensure_not_cancelled(); !c) co_return c;
  auto committed = co_await runtime::run_blocking(host->blocking_executor(), [&] {
    // The verified partial needs no validator any more (a complete partial
    // is committed without a request), and once it is renamed nothing would
    // remove the file: it goes first.
    (void)remove_in_folder(*files.folder, files.validator);
    return commit_download_part_no_replace(job.root, files.partial_path, job.destination);
  });
  if (committed) util::crash_point("download.renamed");
  co_return committed;
}

asio::awaitable<Result<void>> complete_after_commit(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                                    const DownloadFiles& files) {
  if (auto s = host->set_state(state::PersistedTransferState::Completed, std::nullopt); !s) co_return s;
  auto rec = host->store()->load_transfer(host->transfer_id());
  if (!rec) co_return fail(std::move(rec).error());
  if (!*rec || (*rec)->state != state::PersistedTransferState::Completed) {
    // A cancel was stored while the file was being committed: the user asked
    // for nothing, so the file goes again.
    std::string name = job.destination.filename().string();
    (void)co_await runtime::run_blocking(host->blocking_executor(),
                                         [&] { return remove_in_folder(*files.folder, name); });
    co_return fail(CoreError::state("transfer cancelled"));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> adopt_committed_destination(std::shared_ptr<DownloadHost> host, const FileDownload& job) {
  if (!job.expected_sha256 || !job.destination.has_filename()) co_return false;
  auto opened = co_await open_download_files(host, job);
  if (!opened) co_return false;  // the download itself reports what is wrong with the folder
  const DownloadFiles& files = *opened;
  const std::string name = job.destination.filename().string();
  bool candidate = co_await runtime::run_blocking(host->blocking_executor(), [&] {
    struct stat st {};
    if (exists_in_folder(*files.folder, files.partial)) return false;
    if (::fstatat(files.folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == job.total;
  });
  if (!candidate) co_return false;
  auto digest = co_await hash_file_sha256(host, files.folder, name);
  if (!digest) co_return fail(std::move(digest).error());
  if (*digest != ascii_lower(*job.expected_sha256)) co_return false;
  (void)persist_transferred(host->store(), host->transfer_id(), job.total);
  if (auto s = host->set_state(state::PersistedTransferState::Completed, std::nullopt); !s) co_return fail(s.error());
  host->record_event(state::TransferEventType::Completed, 0, std::nullopt);
  host->emit_progress(
      state::ProgressEvent{host->transfer_id(), state::TransferState::Completed, job.total, job.total, 0, 0, 1, 1});
  log::info("tessellane_link_core::download",
            "download destination already holds the verified file; transfer completed",
            {{"transfer_id", host->transfer_id()}, {"path", job.destination}});
  co_return true;
}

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
