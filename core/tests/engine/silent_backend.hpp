// A backend on a loopback port that takes every request and answers none
// until the test hangs up on them all: for what must not outlive a stop
// while the backend holds a request.
//
//   SilentBackend backend;                       // accepts once constructed
//   ... a client on backend.origin() ...
//   ASSERT_TRUE(backend.wait_for_requests(8, 30s));
//   backend.hang_up();                           // every connection closed
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessellane::engine::testing {

class SilentBackend {
 public:
  SilentBackend() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentBackend() {
    hang_up();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SilentBackend(const SilentBackend&) = delete;
  SilentBackend& operator=(const SilentBackend&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Whether `n` requests (their heads read whole) have come within `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return requests_ >= n; });
  }
  std::size_t requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  // Closes every connection and accepts no more; once is enough.
  void hang_up() {
    if (!thread_.joinable()) return;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }

 private:
  struct Connection {
    int fd;
    std::string head;
    bool counted = false;
  };

  void serve() {
    std::vector<Connection> connections;
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections.push_back(Connection{fd, {}});
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Connection& c = connections[i - 2];
        char buf[4096];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {  // the client went away
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.head.append(buf, static_cast<std::size_t>(n));
        if (!c.counted && c.head.find("\r\n\r\n") != std::string::npos) {
          c.counted = true;
          std::lock_guard lk(mu_);
          ++requests_;
          cv_.notify_all();
        }
      }
      std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    for (const auto& c : connections) ::close(c.fd);
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t requests_ = 0;
  std::thread thread_;
};

}  // namespace tessellane::engine::testing
