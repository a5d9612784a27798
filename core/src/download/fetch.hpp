// Downloading one file of a batch: one resumable stream, or parallel ranges
// for a large file whose storage takes them.
//
//   auto host = std::make_shared<EngineDownloadHost>(engine, transfer_id);
//   Result<void> done = co_await run_download_file(host, {.destination = path, .root = folder,
//                                                         .url = entry.url, .total = size,
//                                                         .expected_sha256 = entry.sha256,
//                                                         .range_supported = entry.range_supported});
//
// On success the destination holds the verified bytes, durably, and the
// record is completed; nothing that was at the destination is ever
// replaced. A failure leaves the partial file for the next attempt (the
// caller's final handling decides whether it is deleted).
//
// Resuming a single stream sends Range with If-Range carrying the ETag (else
// Last-Modified) of the response the partial was started from, which is
// kept with the partial; a server answering with the whole file because the
// object changed restarts the file from zero, so bytes of two versions are
// never spliced.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "download/files.hpp"
#include "download/host.hpp"
#include "error.hpp"

namespace tessellane::download {

[[nodiscard]] boost::asio::awaitable<Result<void>> run_download_file(std::shared_ptr<DownloadHost> host,
                                                                     FileDownload job);

[[nodiscard]] boost::asio::awaitable<Result<void>> run_download_file_parallel(std::shared_ptr<DownloadHost> host,
                                                                              FileDownload job);

// Loads the record and, when it exists, stores transferred_bytes = bytes
// with a fresh updated_at.
[[nodiscard]] Result<void> persist_transferred(const state::StateStoreHandle& store, const std::string& transfer_id,
                                               std::uint64_t bytes);

// transferred_bytes 0 and the error "stale partial download discarded;
// restarting from zero" on the record, and a "stale_resume" history entry
// with `http_status`.
[[nodiscard]] Result<void> record_stale_resume_reset(const state::StateStoreHandle& store,
                                                     const std::string& transfer_id,
                                                     std::optional<std::uint16_t> http_status);

// SHA-256 of a file in its folder, read in 1 MiB blocks with stream control
// between blocks (a pause parks the hash, a cancel ends it).
[[nodiscard]] boost::asio::awaitable<Result<std::string>> hash_file_sha256(std::shared_ptr<DownloadHost> host,
                                                                           std::shared_ptr<Fd> folder,
                                                                           std::string name);

inline constexpr std::string_view kStaleResumeMessage = "stale partial download discarded; restarting from zero";

}  // namespace tessellane::download
