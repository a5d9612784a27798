// The pool's lifetime against its io_context: handles and streams that
// outlive the run time, and requests still in flight when it stops.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/http_fixture.hpp"
#include "runtime/runtime.hpp"

namespace tessellane::http::test {
namespace {

// A server that answers the head of /stream with a long body and then
// stalls, and never answers anything else.
RawServer::Handler stalling_server() {
  return [](int fd) {
    const std::string head = read_request_head(fd);
    if (head.find("GET /stream ") != std::string::npos) {
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
      write_all(fd, pattern(0, 1000));
    }
    wait_peer_closed(fd, 10s);
  };
}

asio::awaitable<void> start_and_forget(HttpClient c, std::string url) {
  auto r = co_await c.send(get(std::move(url)), 1 << 20);
  (void)r;
}

asio::awaitable<std::optional<Result<BodyStream>>> open_stream(HttpClient c, std::string url) {
  co_return co_await c.open(get(std::move(url)));
}

TEST(HttpLifetime, HandlesAndStreamsMayOutliveTheIoContextAndRequestsInFlightDoNotLeakThePool) {
  RawServer srv(stalling_server());
  const std::size_t before = internal::live_pools();
  std::optional<HttpClient> client;
  std::optional<BodyStream> stream;
  {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    client.emplace(HttpClient::create(io, with_lanes(3)).value());
    EXPECT_EQ(internal::live_pools(), before + 1);

    // A streamed reply whose body is still arriving, held past the io_context.
    auto opened = asio::co_spawn(io, open_stream(*client, srv.url("/stream")), asio::use_future);
    ASSERT_EQ(opened.wait_for(5s), std::future_status::ready);
    auto s = *opened.get();
    ASSERT_TRUE(s.has_value()) << s.error().display();
    stream.emplace(std::move(*s));
    // Two more requests that never get a reply, in flight when the loop stops.
    asio::co_spawn(io, start_and_forget(*client, srv.url("/stall")), asio::detached);
    asio::co_spawn(io, start_and_forget(*client, srv.url("/stall")), asio::detached);
    for (int i = 0; i < 200 && client->active_requests() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(client->active_requests(), 3u);
    // One on each lane: the teardown ends requests on several lanes.
    for (const auto& lane : internal::lane_counts(*client)) EXPECT_EQ(lane.load, 1u);

    work.reset();
    io.stop();
    runner.join();
  }  // the io_context goes first; the pool is torn down with it

  EXPECT_EQ(client->active_requests(), 0u);
  // A stream and a client of a stopped pool answer instead of touching it.
  // The bytes read before the stop are still handed out, then the stop.
  std::optional<Result<BodyChunk>> piece = stream->try_next();
  if (piece && *piece && piece->value()) piece = stream->try_next();
  ASSERT_TRUE(piece.has_value());
  ASSERT_FALSE(piece->has_value());
  EXPECT_EQ(piece->error().kind(), ErrorKind::State);
  {
    asio::io_context other;
    auto f = asio::co_spawn(other, client->send(get(srv.url("/stall")), 1024), asio::use_future);
    other.run();
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::State);
  }
  stream.reset();
  client.reset();
  EXPECT_EQ(internal::live_pools(), before);
}

TEST(HttpLifetime, ClientsBuiltFromTheRuntimeMayBeDroppedAfterIt) {
  RawServer srv(stalling_server());
  const std::size_t before = internal::live_pools();
  std::optional<HttpClient> client;
  {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    client.emplace(HttpClient::create(rt).value());
    asio::co_spawn(rt.executor(), start_and_forget(*client, srv.url("/stall")), asio::detached);
    for (int i = 0; i < 200 && client->active_requests() < 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(client->active_requests(), 1u);
  }
  EXPECT_EQ(client->active_requests(), 0u);
  client.reset();
  EXPECT_EQ(internal::live_pools(), before);
}

}  // namespace
}  // namespace tessellane::http::test
