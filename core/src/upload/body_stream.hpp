// Upload request bodies read from the source file chunk by chunk.
//
// Every chunk, before it is handed to the HTTP client, passes the transfer's
// stream control (pause parks here, cancel ends the body), is paced by the
// bandwidth caps, is added to the byte counters that progress and the stall
// watchdog read, and is fed into a CRC-32. So pausing, pacing, progress and
// checksums all act on exactly the bytes that leave.
//
//   auto body = transfer::make_part_body(std::move(file), offset, length, hooks, pool,
//                                        {uploaded, attempt_bytes}, crc, read_size);
//   co_await api.upload_direct_part_stream(url, type, length, std::move(body));
//
// Memory is bounded by the read size: one chunk is read, processed and
// handed out before the next read starts.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error.hpp"
#include "http/types.hpp"
#include "upload/parts.hpp"
#include "upload/plan.hpp"

namespace tessellane::transfer {

inline constexpr std::size_t kUploadReadBytes = 4 * 1024 * 1024;

// A CRC-32 shared between a body stream and its owner.
struct SharedCrc32 {
  void update(std::string_view bytes) {
    std::lock_guard lk(mu);
    crc.update(bytes);
  }
  std::uint32_t value() {
    std::lock_guard lk(mu);
    return crc.value();
  }
  std::mutex mu;
  Crc32 crc;
};

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline ByteCounter make_counter(std::uint64_t start = 0) { return std::make_shared<std::atomic<std::uint64_t>>(start); }

// What a body stream asks of the transfer for each chunk. `before_chunk`
// runs the transfer's stream control (it parks while paused and fails when
// cancelled); `pace` waits as long as the bandwidth caps require for a
// chunk of that many bytes, given the per-transfer limit that stream
// control returned.
//
// `clear_now`, where given, answers without waiting whether the next chunk
// may leave at once: the transfer is neither paused nor cancelled and no
// bandwidth cap applies. A body filler then skips both awaits for that
// chunk and keeps the bytes flowing without a thread hop.
struct ChunkHooks {
  std::function<boost::asio::awaitable<Result<std::optional<std::uint64_t>>>()> before_chunk;
  std::function<boost::asio::awaitable<void>(std::uint64_t bytes, std::optional<std::uint64_t> transfer_limit)> pace;
  std::function<bool()> clear_now;
};

// The bytes per read of one part body when `workers` part bodies of an
// upload stream at once: 8 MiB shared between them, at least 256 KiB and
// at most 4 MiB, in whole 64 KiB units.
std::size_t part_read_bytes(std::size_t workers);

// The body of a single PUT: the whole file from its first byte to its end.
http::BodySource make_single_put_body(SourceFile file, ChunkHooks hooks, boost::asio::thread_pool::executor_type pool,
                                      ByteCounter uploaded, std::shared_ptr<SharedCrc32> crc,
                                      std::size_t read_bytes = kUploadReadBytes);

// The body of one part attempt: `length` bytes from `offset`, even when the
// file is longer. Each chunk is added to every counter in `counters`.
http::BodySource make_part_body(SourceFile file, std::uint64_t offset, std::uint64_t length, ChunkHooks hooks,
                                boost::asio::thread_pool::executor_type pool, std::vector<ByteCounter> counters,
                                std::shared_ptr<SharedCrc32> crc, std::size_t read_bytes = kUploadReadBytes);

// The same bodies as fillers that read the file straight into the HTTP
// client's send buffer (pread at the body's offset), feeding the CRC-32 and
// the counters from the bytes written there. Chunks of `read_bytes` still
// pass the hooks one by one before their first byte is written; where
// `clear_now` lets a chunk through, no await and no thread hop happens at
// all. Reads that would wait for the disk are made on `pool` into a buffer
// of one chunk and copied from there, so the client's thread never blocks
// on the file.
enum class FillerReads : std::uint8_t {
  Direct,  // into the send buffer where the page cache holds the bytes
  Pool,    // always on the pool, one chunk at a time
};
std::shared_ptr<http::BodyFiller> make_single_put_filler(SourceFile file, ChunkHooks hooks,
                                                         boost::asio::thread_pool::executor_type pool,
                                                         ByteCounter uploaded, std::shared_ptr<SharedCrc32> crc,
                                                         std::size_t read_bytes = kUploadReadBytes,
                                                         FillerReads reads = FillerReads::Direct);
std::shared_ptr<http::BodyFiller> make_part_filler(SourceFile file, std::uint64_t offset, std::uint64_t length,
                                                   ChunkHooks hooks, boost::asio::thread_pool::executor_type pool,
                                                   std::vector<ByteCounter> counters, std::shared_ptr<SharedCrc32> crc,
                                                   std::size_t read_bytes = kUploadReadBytes,
                                                   FillerReads reads = FillerReads::Direct);

}  // namespace tessellane::transfer
