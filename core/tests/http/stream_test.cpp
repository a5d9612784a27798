// Streamed reply and request bodies, back-pressure, and the shared pool.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <future>

#include "http/client.hpp"
#include "http_fixture.hpp"

namespace tessellane::http::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// What a TCP connection holds between the two ends of a test, read from
// its two sockets: the server's unacknowledged bytes and send buffer, the
// client's unread bytes and receive buffer.
struct SocketPair {
  std::uint64_t sent_unacked = 0;    // server: TIOCOUTQ
  std::uint64_t send_buffer = 0;     // server: SO_SNDBUF
  std::uint64_t unread = 0;          // client: FIONREAD
  std::uint64_t receive_buffer = 0;  // client: SO_RCVBUF
  bool operator==(const SocketPair&) const = default;
};

bool same_address(const sockaddr_storage& a, socklen_t a_len, const sockaddr_storage& b, socklen_t b_len) {
  return a_len == b_len && std::memcmp(&a, &b, a_len) == 0;
}

// The socket of this process whose own address is the peer of `server_fd`:
// the client's end of a loopback connection (curl's, which the test cannot
// otherwise see). -1 when there is none.
int client_end_of(int server_fd) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(server_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{} || fd == server_fd) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage own{};
    socklen_t own_len = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) == 0 &&
        same_address(own, own_len, peer, peer_len))
      return fd;
  }
  return -1;
}

std::optional<SocketPair> socket_pair_of(int server_fd) {
  const int client_fd = client_end_of(server_fd);
  if (client_fd < 0) return std::nullopt;
  int outq = 0, sndbuf = 0, inq = 0, rcvbuf = 0;
  socklen_t len = sizeof(int);
  if (::ioctl(server_fd, TIOCOUTQ, &outq) != 0 || ::ioctl(client_fd, FIONREAD, &inq) != 0 ||
      ::getsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0 ||
      ::getsockopt(client_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) != 0)
    return std::nullopt;
  return SocketPair{static_cast<std::uint64_t>(outq), static_cast<std::uint64_t>(sndbuf),
                    static_cast<std::uint64_t>(inq), static_cast<std::uint64_t>(rcvbuf)};
}

// A reader that stops reading holds the server back: the client buffers no
// more than its read-ahead, and the server gets no further than that and
// what the connection's two sockets hold, whatever the kernel lets them
// grow to. The server sends an endless body (ended by closing, once the test
// has looked) as fast as its socket takes it, counting what it accepted, so
// that the kernel cannot hold the whole of it; 256 MiB caps it all the same.
TEST_F(HttpTest, SlowReaderHoldsTheServerBackAndGetsEveryByteInOrder) {
  constexpr std::uint64_t kCap = 256ull << 20;
  constexpr std::uint64_t kAfter = 4ull << 20;  // sent once the test has looked
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> end_at{kCap};
  std::atomic<int> server_fd{-1};
  std::atomic<bool> finished{false};
  auto& srv = raw_server([&](int fd) {
    read_request_head(fd);
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
    server_fd = fd;
    for (std::uint64_t off = 0; off < end_at.load();) {
      const std::string piece = pattern(off, std::min<std::uint64_t>(64 * 1024, end_at.load() - off));
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<std::uint64_t>(n);
        sent = off;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);  // also looks at end_at again
      } else {
        return;  // the client went away (or the fixture is shutting down)
      }
    }
    finished = true;
    ::shutdown(fd, SHUT_WR);  // the end of the body
  });

  struct Seen {
    bool held_back = false;         // the server stopped while nobody read
    std::uint64_t consumed = 0;     // read by the caller before it stopped
    std::uint64_t sent = 0;         // accepted by the server's socket then
    std::uint64_t moved_after = 0;  // sent while the test looked
    std::optional<SocketPair> sockets;
    std::uint64_t total = 0;
    bool in_order = true;
    std::string error;
  };
  auto c = client();
  Seen seen = run(
      [](HttpClient c, std::string url, std::atomic<std::uint64_t>& sent, std::atomic<std::uint64_t>& end_at,
         std::atomic<int>& server_fd) -> asio::awaitable<Seen> {
        Seen s;
        auto stream = co_await c.open(get(url));
        if (!stream) {
          s.error = stream.error().display();
          co_return s;
        }
        bool paused = false;
        for (;;) {
          auto chunk = co_await stream->next();
          if (!chunk) {
            s.error = chunk.error().display();
            break;
          }
          if (!*chunk) break;
          if (**chunk != pattern(s.total, (*chunk)->size())) s.in_order = false;
          s.total += (*chunk)->size();
          if (paused || s.total <= (1 << 20)) continue;
          // The caller stops reading. Held back means no progress over three
          // samples in a row (one still sample can be a server thread a
          // loaded machine did not run); filling the buffers is slow under
          // sanitizers.
          paused = true;
          s.consumed = s.total;
          std::uint64_t last = sent.load();
          for (int i = 0, still = 0; i < 300 && still < 3; ++i) {
            co_await sleep_for(100ms);
            still = sent.load() == last ? still + 1 : 0;
            last = sent.load();
            s.held_back = still == 3;
          }
          // What the sockets hold, read until two readings agree.
          s.sent = sent.load();
          s.sockets = socket_pair_of(server_fd.load());
          for (int i = 0; i < 20; ++i) {
            co_await sleep_for(50ms);
            const std::uint64_t again = sent.load();
            const auto sockets = socket_pair_of(server_fd.load());
            if (again == s.sent && sockets == s.sockets) break;
            s.sent = again;
            s.sockets = sockets;
          }
          co_await sleep_for(300ms);
          s.moved_after = sent.load() - s.sent;
          end_at = std::max(sent.load(), s.sent) + kAfter;
        }
        co_return s;
      }(c, srv.url("/big"), sent, end_at, server_fd),
      60s);

  ASSERT_TRUE(seen.error.empty()) << seen.error;
  EXPECT_TRUE(seen.in_order);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(seen.total, sent.load()) << "every byte the server sent arrived";
  ASSERT_LT(seen.sent, kCap) << "the server sent all it had while nobody read";
  EXPECT_TRUE(seen.held_back) << "the server was still sending after 30 s with nobody reading: " << seen.sent;
  EXPECT_GE(seen.total, seen.sent + kAfter) << "the server went on once the reader did";
  ASSERT_TRUE(seen.sockets.has_value()) << "the connection's sockets were not found";
  const SocketPair& k = *seen.sockets;
  // The client: its read-ahead, the piece curl handed over past it and the
  // one curl keeps while paused (each at most its 512 KiB receive buffer).
  const std::uint64_t read_ahead = c.options().read_ahead_bytes;
  const std::uint64_t client_may_hold = read_ahead + (1u << 20);
  ASSERT_GE(seen.sent, seen.consumed + k.sent_unacked + k.unread);
  EXPECT_LE(seen.sent - seen.consumed - k.sent_unacked - k.unread, client_may_hold)
      << "sent " << seen.sent << ", read " << seen.consumed << ", in the server's socket " << k.sent_unacked
      << ", in the client's " << k.unread;
  // The server: no further than that and what the two sockets can hold.
  EXPECT_LE(seen.sent - seen.consumed, client_may_hold + k.send_buffer + k.receive_buffer)
      << "send buffer " << k.send_buffer << ", receive buffer " << k.receive_buffer;
  // While the test looked, at most a window update's worth moved.
  EXPECT_LE(seen.moved_after, 256u * 1024);
}

// The download loop races each wait for bytes against a short tick; a tick
// that wins must not lose or reorder bytes, also on two threads. The server
// sends each piece only once the reader has seen three ticks win since the
// last, so ticks win whatever the machine's load.
TEST_F(HttpTest, CancelledChunkWaitsLoseNothing) {
  constexpr int kPieces = 6;
  constexpr int kTicksBetween = 3;
  std::atomic<int> ticks{0};
  auto& srv = raw_server([&ticks](int fd) {
    read_request_head(fd);
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      const int seen = ticks.load();
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (ticks.load() < seen + kTicksBetween && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
      write_all(fd, pattern(static_cast<std::uint64_t>(i) * 50000, 50000));
    }
    wait_peer_closed(fd, 2s);
  });

  struct Outcome {
    std::string body;
    std::string error;
  };
  auto c = client();
  Outcome out = run(
      [](HttpClient c, std::string url, std::atomic<int>& ticks) -> asio::awaitable<Outcome> {
        Outcome o;
        auto stream = co_await c.open(get(url));
        if (!stream) {
          o.error = stream.error().display();
          co_return o;
        }
        for (;;) {
          auto raced = co_await (stream->wait_ready() || sleep_for(5ms));
          if (raced.index() == 1) {
            ticks.fetch_add(1);
            continue;
          }
          auto piece = stream->try_next();
          if (!piece) continue;  // woken without anything to take: not an error
          if (!*piece) {
            o.error = piece->error().display();
            break;
          }
          if (!**piece) break;
          o.body += ***piece;
        }
        co_return o;
      }(c, srv.url("/slow"), ticks),
      60s);
  ASSERT_TRUE(out.error.empty()) << out.error;
  EXPECT_GE(ticks.load(), kPieces * kTicksBetween);
  EXPECT_EQ(out.body, pattern(0, 300000));
}

TEST_F(HttpTest, BodyStreamFailsOrEndsTheWayTheTransferDid) {
  std::atomic<int> mode{0};
  auto& srv = raw_server([&](int fd) {
    read_request_head(fd);
    if (mode == 0) {
      write_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 5000\r\nContent-Range: bytes 0-4999/9000\r\n\r\n");
      write_all(fd, pattern(0, 2000));
      std::this_thread::sleep_for(50ms);
      ::shutdown(fd, SHUT_RDWR);  // cut after 2000 of 5000 bytes
    } else {
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
      wait_peer_closed(fd, 5s);  // stalls after the head
    }
  });

  // A cut body: the head and the bytes before the cut arrive, then an error.
  auto c = client();
  auto cut = run([](HttpClient c, std::string url) -> asio::awaitable<std::pair<std::string, Result<BodyChunk>>> {
    auto s = co_await c.open(get(url));
    if (!s) co_return std::pair{std::string(), Result<BodyChunk>(fail(s.error()))};
    EXPECT_EQ(s->status(), 206);
    EXPECT_EQ(s->headers().get("content-range"), std::optional<std::string_view>("bytes 0-4999/9000"));
    std::string got;
    for (;;) {
      auto chunk = co_await s->next();
      if (!chunk || !*chunk) co_return std::pair{got, chunk};
      got += **chunk;
    }
  }(c, srv.url("/range")));
  EXPECT_EQ(cut.first, pattern(0, 2000));
  ASSERT_FALSE(cut.second.has_value());
  EXPECT_EQ(classify_failure(cut.second.error()), Failure::Body);

  // A stalled body, cancelled through the handle while a read waits.
  mode = 1;
  CancelHandle cancel = CancelHandle::make();
  std::thread canceller;
  const auto started = Clock::now();
  auto stalled = run([](HttpClient c, std::string url, CancelHandle cancel,
                        std::thread& canceller) -> asio::awaitable<Result<BodyChunk>> {
    Request req = get(url);
    req.cancel = cancel;
    auto s = co_await c.open(std::move(req));
    if (!s) co_return fail(s.error());
    canceller = std::thread([cancel] {
      std::this_thread::sleep_for(100ms);
      cancel.cancel();
    });
    co_return co_await s->next();
  }(c, srv.url("/stall"), cancel, canceller));
  canceller.join();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), cancelled_error());
  EXPECT_LT(ms_since(started), 3000);  // far below the server's 5 s stall
  EXPECT_EQ(client().active_requests(), 0u);
}

// A source that hands out `sizes` pieces of the pattern, pausing before
// piece `pause_at` the way a paused transfer does.
BodySource pattern_source(std::vector<std::size_t> sizes, std::size_t pause_at, std::chrono::milliseconds pause,
                          std::optional<CoreError> fail_at_end = std::nullopt) {
  struct State {
    std::vector<std::size_t> sizes;
    std::size_t next = 0;
    std::uint64_t offset = 0;
  };
  auto st = std::make_shared<State>(State{std::move(sizes)});
  return [st, pause_at, pause, fail_at_end]() -> asio::awaitable<Result<BodyChunk>> {
    if (st->next == pause_at)
      co_await sleep_for(pause);
    else
      co_await sleep_for(2ms);
    if (st->next >= st->sizes.size()) {
      if (fail_at_end) co_return fail(*fail_at_end);
      co_return BodyChunk{};
    }
    const std::size_t n = st->sizes[st->next++];
    std::string piece = pattern(st->offset, n);
    st->offset += n;
    co_return BodyChunk(std::move(piece));
  };
}

TEST_F(HttpTest, StreamedUploadSendsExactlyTheDeclaredBytes) {
  auto& srv = http_server();
  std::mutex m;
  std::vector<std::string> bodies;
  srv.svr->Put("/object", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(m);
      bodies.push_back(req.body);
    }
    res.set_header("ETag", "\"e-1\"");
    res.set_content(fmt::format("{}|{}", req.get_header_value("Content-Length"), req.get_header_value("Content-Type")),
                    "text/plain");
  });
  srv.start();

  const std::vector<std::size_t> sizes = {1, 4 << 20, 300000, 17, 1 << 20};
  std::uint64_t total = 0;
  for (auto s : sizes) total += s;

  Request req = get(srv.url("/object"));
  req.method = "PUT";
  req.headers.add("Content-Type", "application/octet-stream");
  req.headers.add("Content-Length", std::to_string(total));  // as a presigned PUT sets it
  req.body_source = pattern_source(sizes, 2, 300ms);
  req.body_length = total;
  const auto started = Clock::now();
  auto r = send(std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_GE(ms_since(started), 300);  // the source's pause held the upload
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("etag"), std::optional<std::string_view>("\"e-1\""));
  EXPECT_EQ(r->body, fmt::format("{}|application/octet-stream", total));
  std::lock_guard lock(m);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].size(), total);
  EXPECT_TRUE(bodies[0] == pattern(0, total));
}

TEST_F(HttpTest, StreamedUploadWhoseSourceMisbehavesFailsAndNeverCompletes) {
  auto& srv = http_server();
  std::atomic<int> stored{0};
  srv.svr->Put("/object", [&](const httplib::Request&, httplib::Response& res) {
    stored++;
    res.set_content("stored", "text/plain");
  });
  srv.start();

  struct Case {
    std::string label;
    std::vector<std::size_t> sizes;
    std::uint64_t declared;
    std::optional<CoreError> source_error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short",
       {1000, 1000},
       5000,
       std::nullopt,
       "error sending request: body stream ended before its declared length"},
      {"long",
       {3000, 3000},
       5000,
       std::nullopt,
       "error sending request: body stream is longer than its declared length"},
      {"source error",
       {1000},
       5000,
       CoreError::io("read failed"),
       "error sending request: body stream failed: io error: read failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Request req = get(srv.url("/object"));
    req.method = "PUT";
    req.body_source = pattern_source(c.sizes, 99, 0ms, c.source_error);
    req.body_length = c.declared;
    auto r = send(std::move(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::network(c.text));
    EXPECT_EQ(classify_failure(r.error()), Failure::BodyStream);
  }
  EXPECT_EQ(stored.load(), 0);
  EXPECT_EQ(client().active_requests(), 0u);
}

// A filler writing the pattern into the send buffer, at most `max_fill`
// bytes a call; every `wait_every`-th call asks for a wait first.
class PatternFiller : public BodyFiller {
 public:
  PatternFiller(std::uint64_t length, std::size_t max_fill, int wait_every, std::chrono::milliseconds wait_for = 1ms)
      : length_(length), max_fill_(max_fill), wait_every_(wait_every), wait_for_(wait_for) {}

  Result<std::optional<std::size_t>> fill(char* out, std::size_t room) override {
    if (in_wait) overlapped = true;
    ++calls;
    if (fail_fill_at && offset >= *fail_fill_at) return fail(CoreError::io("disk gone"));
    if (offset >= length_) return std::optional<std::size_t>{};
    if (wait_every_ > 0 && calls % wait_every_ == 0) return std::optional<std::size_t>(0);
    max_room = std::max(max_room, room);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({room, max_fill_, length_ - offset}));
    const std::string piece = pattern(offset, n);
    std::memcpy(out, piece.data(), n);
    offset += n;
    return std::optional<std::size_t>(n + extra);
  }
  asio::awaitable<Result<void>> wait() override {
    in_wait = true;
    ++waits;
    co_await sleep_for(wait_for_);
    in_wait = false;
    if (fail_wait_at && offset >= *fail_wait_at) co_return fail(CoreError::state("transfer cancelled"));
    co_return Result<void>{};
  }

  std::atomic<std::uint64_t> offset{0};
  std::atomic<int> calls{0};
  std::atomic<int> waits{0};
  std::atomic<bool> in_wait{false};
  std::atomic<bool> overlapped{false};
  std::size_t max_room = 0;
  std::size_t extra = 0;  // claims more bytes than written
  std::optional<std::uint64_t> fail_fill_at;
  std::optional<std::uint64_t> fail_wait_at;

 private:
  std::uint64_t length_;
  std::size_t max_fill_;
  int wait_every_;
  std::chrono::milliseconds wait_for_;
};

TEST_F(HttpTest, FilledUploadSendsExactlyTheDeclaredBytesAcrossWaits) {
  auto& srv = http_server();
  std::mutex m;
  std::vector<std::string> bodies;
  srv.svr->Put("/object", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    bodies.push_back(req.body);
    res.set_content(req.get_header_value("Content-Length"), "text/plain");
  });
  srv.start();

  // A declared length the filler could exceed: the client never asks for
  // more than what is left.
  const std::uint64_t total = (3ull << 20) + 12345;
  auto filler = std::make_shared<PatternFiller>(total + 5000, 100000, 7);
  Request req = get(srv.url("/object"));
  req.method = "PUT";
  req.body_filler = filler;
  req.body_length = total;
  auto r = send(std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(total));
  EXPECT_EQ(filler->offset.load(), total);
  EXPECT_GT(filler->waits.load(), 3);
  EXPECT_FALSE(filler->overlapped.load());  // fill is never called while a wait runs
  std::lock_guard lock(m);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies[0] == pattern(0, total));
}

TEST_F(HttpTest, FilledUploadWhoseFillerMisbehavesFailsAndNeverCompletes) {
  auto& srv = http_server();
  std::atomic<int> stored{0};
  srv.svr->Put("/object", [&](const httplib::Request&, httplib::Response& res) {
    stored++;
    res.set_content("stored", "text/plain");
  });
  srv.start();

  struct Case {
    std::string label;
    std::uint64_t has;
    std::function<void(PatternFiller&)> setup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short", 5000, [](PatternFiller&) {}, "error sending request: body stream ended before its declared length"},
      {"claims more than room", 1 << 20, [](PatternFiller& f) { f.extra = 1 << 20; },
       "error sending request: body stream is longer than its declared length"},
      {"fill fails", 1 << 20, [](PatternFiller& f) { f.fail_fill_at = 4000; },
       "error sending request: body stream failed: io error: disk gone"},
      {"wait fails", 1 << 20, [](PatternFiller& f) { f.fail_wait_at = 4000; },
       "error sending request: body stream failed: state error: transfer cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto filler = std::make_shared<PatternFiller>(c.has, 1000, 3);
    c.setup(*filler);
    Request req = get(srv.url("/object"));
    req.method = "PUT";
    req.body_filler = filler;
    req.body_length = 1 << 20;
    auto r = send(std::move(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::network(c.text));
    EXPECT_EQ(classify_failure(r.error()), Failure::BodyStream);
  }
  Request both = get(srv.url("/object"));
  both.method = "PUT";
  both.body_filler = std::make_shared<PatternFiller>(10, 10, 0);
  both.body_source = pattern_source({10}, 99, 0ms);
  both.body_length = 10;
  auto r = send(std::move(both));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::invalid_input("request has two bodies"));
  EXPECT_EQ(stored.load(), 0);
  EXPECT_EQ(client().active_requests(), 0u);
}

TEST_F(HttpTest, CancellingAFilledUploadEndsItsWait) {
  auto& srv = raw_server([](int fd) {
    read_request_head(fd);
    wait_peer_closed(fd, 5s);
  });
  CancelHandle cancel = CancelHandle::make();
  auto filler = std::make_shared<PatternFiller>(1ull << 30, 64 * 1024, 2, 10s);
  Request req = get(srv.url("/object"));
  req.method = "PUT";
  req.body_length = 1ull << 30;
  req.cancel = cancel;
  req.body_filler = filler;
  // Cancelled once the filler sits in its wait, however long a loaded
  // machine takes to get there.
  Clock::time_point cancelled_at;
  std::thread canceller([cancel, filler, &cancelled_at] {
    for (int i = 0; i < 2000 && !filler->in_wait.load(); ++i) std::this_thread::sleep_for(5ms);
    cancelled_at = Clock::now();
    cancel.cancel();
  });
  auto r = send(std::move(req));
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), cancelled_error());
  EXPECT_LT(ms_since(cancelled_at), 5000);  // the 10 s wait did not hold the request
  EXPECT_EQ(filler->waits.load(), 1);
  EXPECT_EQ(client().active_requests(), 0u);
}

TEST_F(HttpTest, CancellingAnUploadStopsItsSource) {
  std::atomic<int> pulls{0};
  auto& srv = raw_server([](int fd) {
    read_request_head(fd);
    wait_peer_closed(fd, 5s);
  });
  CancelHandle cancel = CancelHandle::make();
  Request req = get(srv.url("/object"));
  req.method = "PUT";
  req.body_length = 1 << 30;
  req.cancel = cancel;
  req.body_source = [&pulls]() -> asio::awaitable<Result<BodyChunk>> {
    pulls++;
    co_await sleep_for(10ms);
    co_return BodyChunk(std::string(64 * 1024, 'u'));
  };
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  const auto started = Clock::now();
  auto r = send(std::move(req));
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), cancelled_error());
  EXPECT_LT(ms_since(started), 3000);  // far below the server's 5 s wait
  const int after_cancel = pulls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pulls.load(), after_cancel);
  EXPECT_GT(after_cancel, 1);
}

// A streamed upload that is abandoned while its source is producing the
// next piece cancels that piece's wait, and lets go of the source: through
// the cancel handle and through the awaiting coroutine's cancellation.
TEST_F(HttpTest, CancellingAStreamedUploadCancelsItsBodySource) {
  auto& srv = raw_server([](int fd) {
    read_request_head(fd);
    wait_peer_closed(fd, 20s);
  });
  struct Seen {
    std::atomic<int> pulls{0};
    std::atomic<bool> waiting{false};
    std::atomic<bool> cancelled{false};
  };
  // First a piece at once, then a wait that only a cancellation ends.
  auto source = [](std::shared_ptr<Seen> seen) -> BodySource {
    return [seen]() -> asio::awaitable<Result<BodyChunk>> {
      if (seen->pulls++ == 0) co_return BodyChunk(std::string(64 * 1024, 'u'));
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      seen->waiting = true;
      try {
        co_await forever.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        seen->cancelled = true;
        throw;
      }
      co_return BodyChunk{};
    };
  };
  auto upload = [&](const std::shared_ptr<Seen>& seen, CancelHandle cancel) {
    Request req = get(srv.url("/object"));
    req.method = "PUT";
    req.body_length = 1 << 20;
    req.cancel = std::move(cancel);
    req.body_source = source(seen);
    return req;
  };
  auto wait_until = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 1000 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
    return flag.load();
  };

  for (bool by_handle : {true, false}) {
    SCOPED_TRACE(by_handle ? "cancel handle" : "awaiting coroutine cancelled");
    auto seen = std::make_shared<Seen>();
    const std::weak_ptr<Seen> held = seen;
    CancelHandle cancel = CancelHandle::make();
    std::promise<void> stop;
    auto stopped = stop.get_future().share();
    auto call = asio::co_spawn(
        io(),
        [](HttpClient c, Request req, bool by_handle,
           std::shared_future<void> stopped) -> asio::awaitable<std::optional<Result<Response>>> {
          if (by_handle) co_return co_await c.send(std::move(req), 1024);
          // The request loses a race against a wait the test ends.
          auto ex = co_await asio::this_coro::executor;
          auto until_stopped = [](std::shared_future<void> f, asio::any_io_executor ex) -> asio::awaitable<void> {
            while (f.wait_for(0s) != std::future_status::ready) {
              asio::steady_timer t(ex, 5ms);
              co_await t.async_wait(asio::use_awaitable);
            }
          };
          auto winner = co_await (c.send(std::move(req), 1024) || until_stopped(stopped, ex));
          if (winner.index() == 0) co_return std::get<0>(std::move(winner));
          co_return std::nullopt;
        }(client(), upload(seen, cancel), by_handle, stopped),
        asio::use_future);
    ASSERT_TRUE(wait_until(seen->waiting));
    if (by_handle)
      cancel.cancel();
    else
      stop.set_value();
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    auto r = call.get();
    if (by_handle) {
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error(), cancelled_error());
    } else {
      EXPECT_FALSE(r.has_value());  // the wait won; the request was abandoned
    }
    EXPECT_TRUE(wait_until(seen->cancelled));
    EXPECT_EQ(seen->pulls.load(), 2);
    seen.reset();
    for (int i = 0; i < 1000 && !held.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(held.expired()) << "the pool still holds the body source";
    for (int i = 0; i < 1000 && client().active_requests() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client().active_requests(), 0u);
  }
}

TEST_F(HttpTest, ParallelRequestsShareOnePoolAndReuseItsConnections) {
  auto& srv = http_server(260);
  srv.svr->Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    srv.note(req);
    std::this_thread::sleep_for(5ms);
    res.set_content("re:" + req.body, "text/plain");
  });
  srv.start();

  // Sequential requests ride one connection.
  for (int i = 0; i < 10; ++i) {
    Request req = get(srv.url("/echo"));
    req.method = "POST";
    req.body = std::to_string(i);
    auto r = send(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  EXPECT_EQ(srv.distinct_connections(), 1u);

  auto wave = [&](int n) {
    std::vector<std::future<Result<Response>>> futures;
    for (int i = 0; i < n; ++i) {
      Request req = get(srv.url("/echo"));
      req.method = "POST";
      req.body = fmt::format("request-{}", i);
      futures.push_back(asio::co_spawn(io(), client().send(std::move(req), 1024), asio::use_future));
    }
    int good = 0;
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(futures[i].wait_for(15s), std::future_status::ready);
      auto r = futures[i].get();
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->body, fmt::format("re:request-{}", i));
      good += r->status == 200;
    }
    EXPECT_EQ(good, n);
  };
  wave(200);
  const std::size_t after_first = srv.distinct_connections();
  EXPECT_GT(after_first, 1u);
  EXPECT_LE(after_first, 201u);
  // A second, smaller wave finds enough idle connections in the pool.
  wave(100);
  EXPECT_EQ(srv.distinct_connections(), after_first);
  EXPECT_EQ(client().active_requests(), 0u);
}

// ---- lanes ------------------------------------------------------------------------

// A filler whose first call waits (blocking its lane's thread, as a probe)
// until every filler of the group has reached its first call, or gives
// up after `patience`. Whether the calls of two requests overlap shows
// whether their lanes run in parallel.
struct Rendezvous {
  std::atomic<int> arrived{0};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  int group = 0;
  std::chrono::milliseconds patience{0};
};

class RendezvousFiller : public BodyFiller {
 public:
  RendezvousFiller(std::shared_ptr<Rendezvous> r, std::uint64_t length) : r_(std::move(r)), length_(length) {}

  Result<std::optional<std::size_t>> fill(char* out, std::size_t room) override {
    if (!met_) {
      met_ = true;
      const int now = r_->inside.fetch_add(1) + 1;
      int most = r_->most.load();
      while (now > most && !r_->most.compare_exchange_weak(most, now)) {
      }
      r_->arrived.fetch_add(1);
      const auto until = Clock::now() + r_->patience;
      while (r_->arrived.load() < r_->group && Clock::now() < until) std::this_thread::sleep_for(1ms);
      r_->inside.fetch_sub(1);
    }
    if (offset_ >= length_) return std::optional<std::size_t>{};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, length_ - offset_));
    const std::string piece = pattern(offset_, n);
    std::memcpy(out, piece.data(), n);
    offset_ += n;
    return std::optional<std::size_t>(n);
  }
  asio::awaitable<Result<void>> wait() override { co_return Result<void>{}; }

 private:
  std::shared_ptr<Rendezvous> r_;
  std::uint64_t length_;
  std::uint64_t offset_ = 0;
  bool met_ = false;
};

TEST_F(HttpTest, RequestsOnTwoLanesRunAtOnceAndOnOneLaneInTurn) {
  struct Case {
    std::size_t lanes;
    int most;  // filler calls seen inside at once
    std::chrono::milliseconds patience;
    std::vector<std::uint64_t> started;
  };
  for (const Case& c : {Case{2, 2, 3000ms, {1, 1}}, Case{1, 1, 300ms, {2}}}) {
    SCOPED_TRACE(c.lanes);
    start_client(with_lanes(c.lanes));  // the previous client and its connections go first
    http_.reset();
    ASSERT_EQ(client().lanes(), c.lanes);
    ASSERT_EQ(client().options().lanes, c.lanes);
    auto& srv = http_server();
    srv.svr->Put("/object", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body == pattern(0, req.body.size()) ? "same" : "differs", "text/plain");
    });
    srv.start();

    auto meet = std::make_shared<Rendezvous>();
    meet->group = 2;
    meet->patience = c.patience;
    std::vector<std::future<Result<Response>>> futures;
    for (std::size_t i = 0; i < 2; ++i) {
      Request req = get(srv.url("/object"));
      req.method = "PUT";
      req.body_length = 300000;
      req.body_filler = std::make_shared<RendezvousFiller>(meet, req.body_length);
      req.lane = i;  // taken modulo the lane count
      futures.push_back(asio::co_spawn(io(), client().send(std::move(req), 1024), asio::use_future));
    }
    for (auto& f : futures) {
      ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
      auto r = f.get();
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->body, "same") << r->status;
    }
    EXPECT_EQ(meet->most.load(), c.most);
    std::vector<std::uint64_t> started;
    for (const auto& lane : internal::lane_counts(client())) {
      started.push_back(lane.started);
      EXPECT_EQ(lane.load, 0u);
    }
    EXPECT_EQ(started, c.started);
  }
}

TEST_F(HttpTest, RequestsSpreadOverTheLanesAndTheirDeadlinesAndCancelsHoldOnEach) {
  start_client(with_lanes(4));
  auto& srv = http_server();
  srv.svr->Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  srv.start();
  // One after another: all on the first lane, over one connection.
  for (int i = 0; i < 5; ++i) {
    auto r = send(get(srv.url("/ping")));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  auto counts = internal::lane_counts(client());
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_EQ(counts[0].started, 5u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(counts[i].started, 0u);

  // At once, against a server that never answers: they spread over the
  // lanes. Half of them end by their own time-out (kept by the client on
  // the request's lane), the rest by one cancel handle.
  auto& stall = raw_server([](int fd) {
    read_request_head(fd);
    wait_peer_closed(fd, 10s);
  });
  auto cancel = CancelHandle::make();
  std::vector<std::future<Result<Response>>> futures;
  for (int i = 0; i < 8; ++i) {
    Request req = get(stall.url("/stall"));
    if (i % 2 == 0) req.timeout = 1500ms;
    req.cancel = cancel;
    futures.push_back(asio::co_spawn(io(), client().send(std::move(req), 1024), asio::use_future));
  }
  for (int i = 0; i < 500 && client().active_requests() < 8; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(client().active_requests(), 8u);
  counts = internal::lane_counts(client());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(counts[i].load, 1u) << "lane " << i;
    EXPECT_EQ(counts[i].started, (i == 0 ? 5u : 0u) + counts[i].load) << "lane " << i;
  }
  for (int i = 0; i < 8; i += 2) {
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
    auto r = futures[i].get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(classify_failure(r.error()), Failure::Timeout) << r.error().display();
  }
  cancel.cancel();
  for (int i = 1; i < 8; i += 2) {
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
    auto r = futures[i].get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), cancelled_error());
  }
  EXPECT_EQ(client().active_requests(), 0u);
  for (const auto& lane : internal::lane_counts(client())) EXPECT_EQ(lane.load, 0u);
}

}  // namespace
}  // namespace tessellane::http::test
