#include "upload/body_stream.hpp"

#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/runtime.hpp"

namespace tessellane::transfer {

namespace asio = boost::asio;

namespace {

struct BodyState {
  SourceFile file;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> remaining;  // none: read to the end of the file
  std::size_t read_bytes = kUploadReadBytes;
  ChunkHooks hooks;
  asio::thread_pool::executor_type pool;
  std::vector<ByteCounter> counters;
  std::shared_ptr<SharedCrc32> crc;
  bool ended = false;
};

asio::awaitable<Result<http::BodyChunk>> next_chunk(std::shared_ptr<BodyState> st) {
  if (st->ended) co_return http::BodyChunk{};
  std::size_t want = st->read_bytes;
  if (st->remaining) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *st->remaining));
  if (want == 0) {
    st->ended = true;
    st->file.close();
    co_return http::BodyChunk{};
  }
  const int fd = st->file.fd();
  const std::uint64_t at = st->offset;
  auto read = co_await runtime::run_blocking(st->pool, [fd, at, want]() -> Result<std::string> {
    std::string buf;
    buf.resize(want);
    auto n = read_at(fd, buf.data(), want, at);
    if (!n) return fail(n.error());
    buf.resize(*n);
    return buf;
  });
  if (!read) {
    st->ended = true;
    st->file.close();
    co_return fail(read.error());
  }
  if (read->empty()) {
    st->ended = true;
    st->file.close();
    co_return http::BodyChunk{};
  }
  std::string chunk = std::move(*read);
  st->offset += chunk.size();
  if (st->remaining) *st->remaining -= chunk.size();

  std::optional<std::uint64_t> transfer_limit;
  if (st->hooks.before_chunk) {
    auto control = co_await st->hooks.before_chunk();
    if (!control) {
      st->ended = true;
      st->file.close();
      // The HTTP client abandons the request with this text.
      co_return fail(CoreError::io(control.error().display()));
    }
    transfer_limit = *control;
  }
  if (st->hooks.pace) co_await st->hooks.pace(chunk.size(), transfer_limit);
  for (const auto& c : st->counters) c->fetch_add(chunk.size());
  if (st->crc) st->crc->update(chunk);
  co_return http::BodyChunk(std::move(chunk));
}

http::BodySource source_of(std::shared_ptr<BodyState> st) {
  return [st = std::move(st)]() { return next_chunk(st); };
}

// How a filler reads the file on the HTTP client's thread.
enum class ReadMode : std::uint8_t {
  NoWait,  // only what the page cache holds (RWF_NOWAIT); the rest on the pool
  Memory,  // plain reads: the file system keeps its files in memory
  Pool,    // every chunk on the pool: the file system cannot say whether a read would wait
};

bool memory_backed(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

class FileFiller final : public http::BodyFiller, public std::enable_shared_from_this<FileFiller> {
 public:
  FileFiller(BodyState st, FillerReads reads)
      : st_(std::move(st)), mode_(reads == FillerReads::Pool ? ReadMode::Pool : ReadMode::NoWait) {}

  Result<std::optional<std::size_t>> fill(char* out, std::size_t room) override {
    if (st_.ended) return std::optional<std::size_t>{};
    if (st_.remaining && *st_.remaining == 0) return end();
    if (room == 0) return std::optional<std::size_t>(0);
    if (grant_ == 0 && !st_.remaining && at_end_of_file()) return end();
    if (grant_ == 0) {
      // A new chunk: it passes stream control and pacing first. Where the
      // hooks clear it at once there is nothing to wait for.
      const bool hooked = st_.hooks.before_chunk || st_.hooks.pace;
      if (hooked && !(st_.hooks.clear_now && st_.hooks.clear_now())) {
        gate_ = true;
        return std::optional<std::size_t>(0);
      }
      grant_ = chunk_len();
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, grant_));
    if (staged_off_ < staged_.size()) {
      const std::size_t n = std::min(want, staged_.size() - staged_off_);
      std::memcpy(out, staged_.data() + staged_off_, n);
      staged_off_ += n;
      if (staged_off_ == staged_.size()) {
        staged_.clear();
        staged_off_ = 0;
      }
      return take(out, n);
    }
    if (staged_end_) return end();
    auto n = read_now(out, want);
    if (!n) {
      st_.ended = true;
      st_.file.close();
      return fail(n.error());
    }
    if (!*n) {
      stage_ = true;  // read on the pool in wait()
      return std::optional<std::size_t>(0);
    }
    if (**n == 0) return end();
    return take(out, **n);
  }

  asio::awaitable<Result<void>> wait() override {
    if (st_.ended) co_return Result<void>{};
    if (gate_) {
      std::optional<std::uint64_t> transfer_limit;
      if (st_.hooks.before_chunk) {
        auto control = co_await st_.hooks.before_chunk();
        if (!control) {
          st_.ended = true;
          st_.file.close();
          // The HTTP client abandons the request with this text.
          co_return fail(CoreError::io(control.error().display()));
        }
        transfer_limit = *control;
      }
      const std::uint64_t len = chunk_len();
      if (st_.hooks.pace) co_await st_.hooks.pace(len, transfer_limit);
      grant_ = len;
      gate_ = false;
    }
    if (stage_) {
      stage_ = false;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(grant_, st_.read_bytes));
      if (want == 0) co_return Result<void>{};
      // The buffer belongs to this filler, which the read keeps alive even
      // when the request is abandoned meanwhile.
      auto self = shared_from_this();
      const int fd = st_.file.fd();
      const std::uint64_t at = st_.offset;
      // A named object: g++ 12 destroys the captures of a lambda temporary
      // inside a co_await expression twice.
      auto reader = [self, fd, at, want]() -> Result<std::size_t> {
        self->staged_.resize(want);
        auto n = read_at(fd, self->staged_.data(), want, at);
        self->staged_.resize(n ? *n : 0);
        return n;
      };
      auto read = co_await runtime::run_blocking(st_.pool, std::move(reader));
      staged_off_ = 0;
      if (!read) {
        st_.ended = true;
        st_.file.close();
        co_return fail(read.error());
      }
      if (*read == 0) staged_end_ = true;
    }
    co_return Result<void>{};
  }

 private:
  std::uint64_t chunk_len() const {
    std::uint64_t len = st_.read_bytes;
    if (st_.remaining) len = std::min<std::uint64_t>(len, *st_.remaining);
    return len;
  }

  // A body read to the end of the file finds that end before it asks the
  // hooks about a chunk that would be empty.
  bool at_end_of_file() const {
    struct stat info {};
    return ::fstat(st_.file.fd(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) <= st_.offset;
  }

  Result<std::optional<std::size_t>> end() {
    st_.ended = true;
    st_.file.close();
    return std::optional<std::size_t>{};
  }

  // The bytes now in the client's buffer count as handed out.
  Result<std::optional<std::size_t>> take(const char* out, std::size_t n) {
    st_.offset += n;
    if (st_.remaining) *st_.remaining -= n;
    grant_ -= n;
    for (const auto& c : st_.counters) c->fetch_add(n);
    if (st_.crc) st_.crc->update(std::string_view(out, n));
    return std::optional<std::size_t>(n);
  }

  // Bytes read at the body's offset, 0 at the end of the file, or none when
  // the read would have to wait for the device.
  Result<std::optional<std::size_t>> read_now(char* out, std::size_t want) {
    const int fd = st_.file.fd();
    for (;;) {
      switch (mode_) {
        case ReadMode::NoWait: {
          iovec v{out, want};
          const ssize_t n = ::preadv2(fd, &v, 1, static_cast<off_t>(st_.offset), RWF_NOWAIT);
          if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
          if (errno == EINTR) continue;
          if (errno == EAGAIN) return std::optional<std::size_t>{};
          if (errno == EOPNOTSUPP || errno == EINVAL) {
            mode_ = memory_backed(fd) ? ReadMode::Memory : ReadMode::Pool;
            continue;
          }
          return fail(CoreError::io(fmt::format("read upload file failed: {}", std::strerror(errno))));
        }
        case ReadMode::Memory: {
          auto n = read_at(fd, out, want, st_.offset);
          if (!n) return fail(n.error());
          return std::optional<std::size_t>(*n);
        }
        case ReadMode::Pool: return std::optional<std::size_t>{};
      }
    }
  }

  BodyState st_;
  ReadMode mode_;
  std::uint64_t grant_ = 0;  // bytes of the current chunk not yet written
  bool gate_ = false;        // wait(): the next chunk passes the hooks
  bool stage_ = false;       // wait(): the next bytes are read on the pool
  std::string staged_;       // bytes read on the pool, handed out from staged_off_
  std::size_t staged_off_ = 0;
  bool staged_end_ = false;  // the pool's read found the end of the file
};

}  // namespace

std::shared_ptr<http::BodyFiller> make_single_put_filler(SourceFile file, ChunkHooks hooks,
                                                         asio::thread_pool::executor_type pool, ByteCounter uploaded,
                                                         std::shared_ptr<SharedCrc32> crc, std::size_t read_bytes,
                                                         FillerReads reads) {
  return std::make_shared<FileFiller>(BodyState{std::move(file),
                                                0,
                                                std::nullopt,
                                                std::max<std::size_t>(read_bytes, 1),
                                                std::move(hooks),
                                                pool,
                                                {std::move(uploaded)},
                                                std::move(crc)},
                                      reads);
}

std::shared_ptr<http::BodyFiller> make_part_filler(SourceFile file, std::uint64_t offset, std::uint64_t length,
                                                   ChunkHooks hooks, asio::thread_pool::executor_type pool,
                                                   std::vector<ByteCounter> counters, std::shared_ptr<SharedCrc32> crc,
                                                   std::size_t read_bytes, FillerReads reads) {
  return std::make_shared<FileFiller>(BodyState{std::move(file), offset, length, std::max<std::size_t>(read_bytes, 1),
                                                std::move(hooks), pool, std::move(counters), std::move(crc)},
                                      reads);
}

std::size_t part_read_bytes(std::size_t workers) {
  constexpr std::size_t kBudget = 8u << 20;
  constexpr std::size_t kUnit = 64u << 10;
  const std::size_t share = kBudget / std::max<std::size_t>(workers, 1);
  return std::clamp<std::size_t>(share / kUnit * kUnit, 256u << 10, kUploadReadBytes);
}

http::BodySource make_single_put_body(SourceFile file, ChunkHooks hooks, asio::thread_pool::executor_type pool,
                                      ByteCounter uploaded, std::shared_ptr<SharedCrc32> crc, std::size_t read_bytes) {
  auto st = std::make_shared<BodyState>(BodyState{std::move(file),
                                                  0,
                                                  std::nullopt,
                                                  std::max<std::size_t>(read_bytes, 1),
                                                  std::move(hooks),
                                                  pool,
                                                  {std::move(uploaded)},
                                                  std::move(crc)});
  return source_of(std::move(st));
}

http::BodySource make_part_body(SourceFile file, std::uint64_t offset, std::uint64_t length, ChunkHooks hooks,
                                asio::thread_pool::executor_type pool, std::vector<ByteCounter> counters,
                                std::shared_ptr<SharedCrc32> crc, std::size_t read_bytes) {
  auto st = std::make_shared<BodyState>(BodyState{std::move(file), offset, length, std::max<std::size_t>(read_bytes, 1),
                                                  std::move(hooks), pool, std::move(counters), std::move(crc)});
  return source_of(std::move(st));
}

}  // namespace tessellane::transfer
