// Pieces shared by the single-stream and parallel downloads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "download/files.hpp"
#include "download/host.hpp"
#include "error.hpp"
#include "http/client.hpp"

namespace tessellane::download::internal {

inline constexpr std::size_t kHashBlock = 1 << 20;

// `task` holding a helper token of `host` (DownloadHost::hold_helper),
// taken now, until its frame ends: for a task the download spawns beside
// itself, which a stop of the engine then waits for.
//
//   workers.spawn(ex, internal::counted(*host, range_worker(...)));
template <typename T>
boost::asio::awaitable<T> run_holding(std::shared_ptr<void> token, boost::asio::awaitable<T> task) {
  (void)token;  // released when the frame ends, after the task
  co_return co_await std::move(task);
}
template <typename T>
[[nodiscard]] boost::asio::awaitable<T> counted(DownloadHost& host, boost::asio::awaitable<T> task) {
  return run_holding<T>(host.hold_helper(), std::move(task));
}

// The idle limit of a body: the override of the timings, else the rule of
// the bandwidth limit in force for this transfer.
Result<runtime::Duration> idle_timeout(DownloadHost& host);

// The open folder and names of a download's files.
struct DownloadFiles {
  std::shared_ptr<Fd> folder;
  std::string partial;    // name of the partial inside folder
  std::string manifest;   // name of the range manifest inside folder
  std::string validator;  // name of the validator file of a single stream
  std::filesystem::path partial_path;
  std::filesystem::path manifest_path;
};

// The names of a download's files, without opening anything (`folder`
// stays empty), for a file system taking names of `name_max` bytes (by
// default the one holding the destination's folder).
DownloadFiles name_download_files(const FileDownload& job, const std::string& transfer_id, std::size_t name_max);
DownloadFiles name_download_files(const FileDownload& job, const std::string& transfer_id);

// The folder opened and the files named for its file system's limit. Where
// that limit asks for the shortened partial name and no partial has it yet,
// a partial under the full name (an earlier version's) takes the shortened
// name, with its validator and range manifest, and is resumed from.
boost::asio::awaitable<Result<DownloadFiles>> open_download_files(std::shared_ptr<DownloadHost> host,
                                                                  const FileDownload& job);

bool exists_in_folder(const Fd& folder, const std::string& name);

// The start of a pass of the single stream: one look at the partial and,
// when a request is to be made, the partial opened for it (created, and
// truncated when empty). No request is to be made (`file` stays closed)
// for a partial longer than the file, or one of exactly its length with no
// range manifest beside it (complete). Blocking.
struct PassStart {
  std::uint64_t existing = 0;
  bool manifest_there = false;
  Fd file;
  std::optional<std::string> validator;  // kept with a partial that has bytes
};
// `existing`: the partial's length when the caller has just looked.
[[nodiscard]] Result<PassStart> start_pass(const DownloadFiles& files, std::uint64_t total,
                                           std::optional<std::uint64_t> existing = std::nullopt);

// The first trip of a download to the blocking pool: the folder opened,
// whether the destination already holds what looks like an earlier run's
// committed file (no partial of this transfer, a regular file of exactly
// the expected size, and a SHA-256 to check it with), and, when
// `single_stream` and not such a candidate, the first pass started.
struct FirstLook {
  DownloadFiles files;
  bool adopt_candidate = false;
  std::optional<Result<PassStart>> pass;
};
boost::asio::awaitable<Result<FirstLook>> first_look(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                                     bool single_stream);

// The cancel check and the durable no-replace commit (on the blocking pool).
boost::asio::awaitable<Result<void>> commit_partial(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                                    const DownloadFiles& files);

// The same commit, blocking, of the finished partial still open as
// `partial` (its data synced through that descriptor); the validator file
// is the caller's.
[[nodiscard]] Result<void> commit_held_partial(const FileDownload& job, const DownloadFiles& files, const Fd& partial);

// The completed state with its bytes and events (DownloadHost::finish_completed),
// then, when a cancel was stored meanwhile, the destination removed again
// and State "transfer cancelled" returned.
boost::asio::awaitable<Result<void>> complete_after_commit(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                                           const DownloadFiles& files, std::uint64_t unsaved,
                                                           std::int64_t streamed,
                                                           std::optional<std::int64_t> duration_ms,
                                                           std::optional<std::string> started_at = std::nullopt);

// A run that renamed the verified partial into place but ended before the
// store heard of it leaves the destination holding the file and no partial.
// For an adoption candidate (FirstLook) whose SHA-256 is the expected one,
// the transfer is stored completed and true returned; otherwise false, and
// the download goes on (its commit then refuses a destination that exists).
boost::asio::awaitable<Result<bool>> adopt_committed_destination(std::shared_ptr<DownloadHost> host,
                                                                 const FileDownload& job, const DownloadFiles& files);

// The ETag of a response, else its Last-Modified; none when neither is usable.
std::optional<std::string> response_validator(const http::Headers& headers);

}  // namespace tessellane::download::internal
