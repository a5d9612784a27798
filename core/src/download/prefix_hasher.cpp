// Digest of a file written in any order, following its written prefix.
#include "download/prefix_hasher.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "download/files.hpp"

namespace tessellane::download {

namespace {
// Blocks small enough to stay in the cache between the read and the digest;
// 2 MiB of them, so that a reader briefly off its core (the transfer's
// threads want the cores too) does not leave the digest waiting: four
// blocks left it idle about a tenth of the time.
constexpr std::size_t kBlockBytes = 256 << 10;
constexpr std::size_t kBlocks = 8;
}  // namespace

PrefixHasher::PrefixHasher(std::uint64_t total, std::uint64_t grain)
    : total_(total), grain_(std::max<std::uint64_t>(grain, 1)), written_(total / grain_ + (total % grain_ != 0)) {}

std::uint64_t PrefixHasher::grain_length(std::uint64_t k) const { return std::min(grain_, total_ - k * grain_); }

void PrefixHasher::written(std::uint64_t from, std::uint64_t to) {
  to = std::min(to, total_);
  if (from >= to) return;
  for (std::uint64_t k = from / grain_; k <= (to - 1) / grain_; ++k)
    written_[k].store(std::min(grain_length(k), to - k * grain_), std::memory_order_release);
  if (reader_waits_.load(std::memory_order_acquire)) wake_reader();
}

void PrefixHasher::wake_reader() {
  // Taking the lock orders the store before the reader's re-check.
  { std::lock_guard lk(m_); }
  reader_cv_.notify_one();
}

void PrefixHasher::stop() {
  {
    std::lock_guard lk(m_);
    stopped_ = true;
  }
  reader_cv_.notify_one();
  digest_cv_.notify_one();
}

std::uint64_t PrefixHasher::written_prefix(std::uint64_t& k) const {
  const std::uint64_t count = written_.size();
  while (k < count && written_[k].load(std::memory_order_acquire) == grain_length(k)) ++k;
  return k < count ? k * grain_ + written_[k].load(std::memory_order_acquire) : total_;
}

Result<std::string> PrefixHasher::run(int fd) {
  // A ring of blocks: the reader fills them in file order, the digest
  // empties them in the same order. A block's `full` hands it from one side
  // to the other; a side that finds nothing to do says so in its flag and
  // waits on its condition variable, and only then does the other side wake
  // it. Waking a thread costs a system call, which on a virtual machine is
  // dear: once for every block it was a few percent of the whole hash.
  struct Block {
    std::vector<char> data = std::vector<char>(kBlockBytes);
    std::size_t size = 0;
    std::atomic<bool> full{false};
  };
  std::vector<Block> ring(kBlocks);
  std::optional<CoreError> read_error;  // guarded by m_
  bool reader_done = false;             // guarded by m_
  std::atomic<bool> digest_waits{false};

  std::thread reader([&] {
    std::uint64_t pos = 0;
    std::uint64_t k = 0;
    std::size_t slot = 0;
    auto end_with = [&](std::optional<CoreError> e) {
      std::lock_guard lk(m_);
      read_error = std::move(e);
      reader_done = true;
      digest_cv_.notify_one();
    };
    // Waits until `ready` holds or stop; false on stop. The time-out covers
    // a wake that raced the flag.
    auto wait_until = [&](auto ready) {
      std::unique_lock lk(m_);
      reader_waits_.store(true);
      if (!stopped_ && !ready()) reader_cv_.wait_for(lk, std::chrono::milliseconds(2));
      reader_waits_.store(false);
      return !stopped_;
    };
    while (pos < total_) {
      Block& b = ring[slot];
      if (b.full.load()) {
        if (!wait_until([&] { return !b.full.load(); })) break;
        continue;
      }
      std::uint64_t prefix = written_prefix(k);
      if (prefix <= pos) {
        // Nothing new on disk: wait for a writer.
        if (!wait_until([&] { return written_prefix(k) > pos; })) break;
        continue;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, prefix - pos));
      ssize_t n = ::pread(fd, b.data.data(), want, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        end_with(CoreError::io(fmt::format("read file for hash failed: {}", std::strerror(errno))));
        return;
      }
      if (n == 0) {
        end_with(CoreError::io("read file for hash failed: unexpected end of file"));
        return;
      }
      pos += static_cast<std::uint64_t>(n);
      b.size = static_cast<std::size_t>(n);
      b.full.store(true);
      if (digest_waits.load()) {
        { std::lock_guard lk(m_); }
        digest_cv_.notify_one();
      }
      slot = (slot + 1) % kBlocks;
    }
    end_with(std::nullopt);
  });

  Sha256 sha;
  std::uint64_t pos = 0;
  std::size_t slot = 0;
  std::optional<CoreError> error;
  while (pos < total_) {
    Block& b = ring[slot];
    if (!b.full.load()) {
      std::unique_lock lk(m_);
      digest_waits.store(true);
      digest_cv_.wait(lk, [&] { return stopped_ || b.full.load() || reader_done; });
      digest_waits.store(false);
      if (!b.full.load()) {
        error = read_error ? *read_error : CoreError::state("hash stopped");
        break;
      }
    }
    sha.update(std::span<const char>(b.data.data(), b.size));
    pos += b.size;
    b.full.store(false);
    if (reader_waits_.load()) wake_reader();
    slot = (slot + 1) % kBlocks;
  }
  if (error) {
    // The reader may be waiting for a free block or for data: end it.
    stop();
  }
  reader.join();
  if (error) return fail(std::move(*error));
  return sha.hex_digest();
}

}  // namespace tessellane::download
