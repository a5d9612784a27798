#include "upload/body_stream.hpp"

#include <algorithm>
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

}  // namespace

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
