// Shared fixture of the HTTP client tests: an io_context on two threads, a
// client on it, a cpp-httplib server and a raw socket server for replies a
// well-behaved server never sends (stalls, cut bodies, dropped connections).
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "support/listen_thread.hpp"

namespace tessellane {
// Readable failure messages for CoreError comparisons.
inline void PrintTo(const CoreError& e, std::ostream* os) { *os << e.display(); }
}  // namespace tessellane

namespace tessellane::http::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Byte i of the test bodies; a cut, a duplicate or a reordering shows up.
inline char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 131 + 7) % 251); }

inline std::string pattern(std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = pattern_byte(offset + i);
  return s;
}

// ---- raw socket server --------------------------------------------------------

inline void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads up to the end of a request head; returns what was read.
inline std::string read_request_head(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Waits until the peer closes the connection; false when `limit` passed first.
inline bool wait_peer_closed(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

inline int listen_loopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A port on which nothing listens.
inline int closed_port() {
  int port = 0;
  const int fd = listen_loopback(1, &port);
  ::close(fd);
  return port;
}

// Accepts connections and runs `handler` for each on its own thread.
class RawServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = listen_loopback(64, &port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  int connections() const { return accepted_.load(); }
  bool stopping() const { return stopping_.load(); }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      accepted_++;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { handler_(fd); });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// ---- cpp-httplib server -----------------------------------------------------------

class HttplibServer {
 public:
  explicit HttplibServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                         std::size_t threads = 32)
      : svr(std::move(server)) {
    // A keep-alive connection holds a server thread while it is open.
    svr->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr->set_keep_alive_max_count(100000);
    // cpp-httplib idles connections out after 5 s; the tests' pool reuse
    // must not depend on how fast the machine is.
    svr->set_keep_alive_timeout(120);
    // Keep the listening socket to widen its queue after bind (below).
    svr->set_socket_options([this](int fd) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      listen_fd_ = fd;
    });
  }
  void start() {
    port_ = svr->bind_to_any_port("127.0.0.1");
    // The packaged library listens with a backlog of 5: a burst of parallel
    // connects overflows it, and the dropped handshakes then wait on TCP
    // retransmission rounds of up to a minute. listen() again widens it.
    if (listen_fd_ >= 0) ::listen(listen_fd_, 1024);
    listener_.emplace(*svr);
  }

  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }

  // Distinct client connections seen by handlers that call `note`.
  void note(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    ports_.push_back(req.remote_port);
  }
  std::size_t distinct_connections() {
    std::lock_guard lock(mutex_);
    auto p = ports_;
    std::sort(p.begin(), p.end());
    return static_cast<std::size_t>(std::unique(p.begin(), p.end()) - p.begin());
  }

  std::unique_ptr<httplib::Server> svr;

 private:
  int port_ = 0;
  int listen_fd_ = -1;
  // Declared after svr: the loop stops before the server goes.
  std::optional<tessellane::test::ListenThread> listener_;
  std::mutex mutex_;
  std::vector<int> ports_;
};

// ---- fixture ----------------------------------------------------------------------

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { start_client({}); }

  void TearDown() override {
    stop_io();
    client_.reset();
  }

  void start_client(ClientOptions options) {
    stop_io();
    client_.reset();
    io_ = std::make_unique<asio::io_context>();
    work_.emplace(io_->get_executor());
    auto c = HttpClient::create(*io_, std::move(options));
    ASSERT_TRUE(c.has_value());
    client_.emplace(*c);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
  }

  void stop_io() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  HttpClient& client() { return *client_; }
  asio::io_context& io() { return *io_; }

  // Runs a coroutine on the io_context and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = 10s) {
    auto fut = asio::co_spawn(*io_, std::move(a), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      std::cerr << "test coroutine did not finish in time\n";
      std::abort();
    }
    return fut.get();
  }

  Result<Response> send(Request req, std::uint64_t limit = 64 << 20) {
    return run(client().send(std::move(req), limit));
  }

  HttplibServer& http_server(std::size_t threads = 32) {
    if (!http_) http_ = std::make_unique<HttplibServer>(std::make_unique<httplib::Server>(), threads);
    return *http_;
  }
  RawServer& raw_server(RawServer::Handler h) {
    raw_ = std::make_unique<RawServer>(std::move(h));
    return *raw_;
  }

  // Servers outlive the client so that their connections close first.
  std::unique_ptr<HttplibServer> http_;
  std::unique_ptr<RawServer> raw_;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<HttpClient> client_;
  std::vector<std::thread> threads_;
};

inline ClientOptions with_lanes(std::size_t lanes) {
  ClientOptions o;
  o.lanes = lanes;
  return o;
}

inline Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

}  // namespace tessellane::http::test
