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

boost::asio::awaitable<Result<DownloadFiles>> open_download_files(std::shared_ptr<DownloadHost> host,
                                                                  const FileDownload& job);

bool exists_in_folder(const Fd& folder, const std::string& name);

// The cancel check and the durable no-replace commit (on the blocking pool).
boost::asio::awaitable<Result<void>> commit_partial(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                                    const DownloadFiles& files);

// The completed state, then the re-read that catches a cancel stored
// meanwhile (the destination is then removed again and State "transfer
// cancelled" returned).
boost::asio::awaitable<Result<void>> complete_after_commit(std::shared_ptr<DownloadHost> host, const FileDownload& job,
                                                           const DownloadFiles& files);

// A run that renamed the verified partial into place but ended before the
// store heard of it leaves the destination holding the file and no partial.
// When that is what the disk shows (no partial of this transfer, a regular
// file of exactly the expected size whose SHA-256 is the expected one), the
// transfer is stored completed and true returned; otherwise false, and the
// download goes on (its commit then refuses a destination that exists).
boost::asio::awaitable<Result<bool>> adopt_committed_destination(std::shared_ptr<DownloadHost> host,
                                                                 const FileDownload& job);

// The ETag of a response, else its Last-Modified; none when neither is usable.
std::optional<std::string> response_validator(const http::Headers& headers);

}  // namespace tessellane::download::internal
