// Shared pieces of the backend-client tests: an io_context on worker
// threads, and the development backend started once per test binary.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_client/client.hpp"
#include "http/client.hpp"

#ifndef TL_SOURCE_DIR
#error "TL_SOURCE_DIR must name the repository root"
#endif

namespace tessellane::api::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by two threads for as long as the object lives.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  // Starts `op` on the loop; its value arrives through the future.
  template <typename T>
  std::future<T> start(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(io_, deliver(std::move(op), promise), asio::detached);
    return future;
  }
  template <typename T>
  T run(asio::awaitable<T> op) {
    auto f = start(std::move(op));
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish within 60 s";
      std::abort();
    }
    return f.get();
  }

 private:
  template <typename T>
  static asio::awaitable<void> deliver(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(op));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A loopback port on which nothing listens: the discard port, which test
// machines do not serve (a freed ephemeral port could be taken again).
inline int closed_port() { return 9; }

// A loopback HTTP/1.1 server that records every request it is sent and
// answers each from `reply` (the whole reply text, given the request head).
// One request per connection; for checks of what reached which host.
class RecordingServer {
 public:
  struct Seen {
    std::string head;  // request line and header fields
    std::string body;
  };
  using Reply = std::function<std::string(const std::string& head)>;

  explicit RecordingServer(Reply reply = ok_reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  static std::string ok_reply(const std::string&) {
    return "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
           "Connection: close\r\n\r\n{}";
  }

  int port() const { return port_; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int connections() const { return connections_.load(); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      connections_++;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string got;
    char buf[8192];
    std::size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    Seen s{got.substr(0, end), got.substr(end + 4)};
    std::size_t want = 0;
    std::string lower = s.head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) want = std::stoull(lower.substr(at + 17));
    while (s.body.size() < want) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      s.body.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = reply_(s.head);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(s));
    }
    std::string_view rest = answer;
    while (!rest.empty()) {
      const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// The development backend, one process per test binary.
class DevBackend {
 public:
  static DevBackend& instance() {
    static DevBackend backend;
    return backend;
  }

  int port() const { return port_; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // A control call: method, path under /__control, optional JSON body.
  nlohmann::json control(std::string method, std::string path, std::optional<nlohmann::json> body = std::nullopt) {
    http::Request req;
    req.method = std::move(method);
    req.url = origin() + "/__control" + path;
    req.timeout = 10s;
    if (body) {
      req.body = body->dump();
      req.headers.set("Content-Type", "application/json");
    }
    auto reply = loop_.run(client_->send(std::move(req), 64 << 20));
    if (!reply) {
      ADD_FAILURE() << "control call failed: " << reply.error().display();
      return nullptr;
    }
    return nlohmann::json::parse(reply->body);
  }

  void reset() {
    control("POST", "/reset");
    control("DELETE", "/faults");
    control("DELETE", "/requests");
  }
  nlohmann::json fault(nlohmann::json spec) { return control("POST", "/faults", std::move(spec)); }
  // Requests received since the last reset whose path starts with `prefix`.
  std::vector<nlohmann::json> requests(const std::string& prefix) {
    auto all = control("GET", "/requests");
    std::vector<nlohmann::json> out;
    for (auto& r : all["requests"]) {
      if (r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

 private:
  DevBackend() {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("tl-api-client-test-{}", ::getpid());
    // A folder left by an earlier process with the same id would hand us its
    // stale port file.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    dir_ = dir;
    const auto port_file = dir / "port";
    const std::string server = std::string(TL_SOURCE_DIR) + "/tools/dev-backend/server.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", server.c_str(), "--enable-control", "--exit-with-parent", "--port-file",
              port_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 300 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (in >> port_) break;
      port_ = 0;
      std::this_thread::sleep_for(50ms);
    }
    if (port_ == 0) {
      ADD_FAILURE() << "development backend did not start";
      std::abort();
    }
    client_.emplace(http::HttpClient::create(loop_.io()).value());
  }
  ~DevBackend() {
    client_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  Loop loop_;
  std::optional<http::HttpClient> client_;
};

}  // namespace tessellane::api::test
