// SHA-256 of a file that is written piece by piece, in any order, while it
// is digested from byte 0 onwards.
//
// The writers publish what they have written with `written` (also for bytes
// on disk before this run); `run` digests the contiguous written prefix as
// it grows and waits for more. The hasher tracks the file in grains of
// `grain` bytes: every range a writer fills starts on a grain boundary and
// grows from there in order.
//
// `run` uses two threads: the caller's digests while a reader thread of its
// own reads the next blocks of the prefix back from the file (the page
// cache, mostly). Reading and digesting on one thread costs about a third
// more than the digest alone; split, the digest runs at nearly its own speed
// and the hash of a file that arrives faster than it can be digested ends
// that much sooner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "error.hpp"

namespace tessellane::download {

class PrefixHasher {
 public:
  PrefixHasher(std::uint64_t total, std::uint64_t grain);

  // Bytes [from, to) are written, and so is everything from the start of
  // the grain that holds `from` up to `from`.
  void written(std::uint64_t from, std::uint64_t to);

  // Ends `run` with an error.
  void stop();

  // Digests the file read through `fd` until the whole of it is done (the
  // hex digest) or `stop()`. Blocks for as long as the file takes to be
  // written, so it belongs on a thread of its own: on a fixed pool whose
  // threads the writers also need, it could wait for them for ever.
  Result<std::string> run(int fd);

 private:
  std::uint64_t grain_length(std::uint64_t k) const;
  std::uint64_t written_prefix(std::uint64_t& k) const;
  void wake_reader();

  const std::uint64_t total_;
  const std::uint64_t grain_;
  std::vector<std::atomic<std::uint64_t>> written_;  // per grain: bytes from its start

  std::mutex m_;
  std::condition_variable reader_cv_;  // more written, a block free, or stop
  std::condition_variable digest_cv_;  // a block read, or the reader ended
  std::atomic<bool> reader_waits_{false};
  bool stopped_ = false;
};

}  // namespace tessellane::download
