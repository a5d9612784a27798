// What the HTTP tests share about lookups: the resolvers of
// support/resolvers.hpp and a request timed from a start.
#pragma once

#include "http_fixture.hpp"
#include "support/resolvers.hpp"

namespace tessellane::http::test {

using Timed = std::pair<Result<Response>, std::int64_t>;

// Sends `r` on `io`; the answer comes with the milliseconds from `start` to it.
inline std::future<Timed> send_timed(asio::io_context& io, HttpClient c, Request r, Clock::time_point start) {
  return asio::co_spawn(
      io,
      [c = std::move(c), r = std::move(r), start]() mutable -> asio::awaitable<Timed> {
        auto got = co_await c.send(std::move(r), 1 << 20);
        co_return Timed{std::move(got), ms_since(start)};
      },
      asio::use_future);
}

}  // namespace tessellane::http::test
