// Shared pieces of the backend-client tests: the io loop and development
// backend of every integration test, and a recording server.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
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
#include "support/dev_backend.hpp"
#include "support/loop.hpp"
#include "util/ascii.hpp"

namespace tessellane::api::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using ::tessellane::test::DevBackend;
using ::tessellane::test::Loop;

// A loopback port on which nothing listens: the discard port, which test
// machines do not serve (a freed ephemeral port could be taken again).
inline int closed_port() { return 9; }

// A client of the backend at `origin` holding a room token, on `loop`.
inline std::optional<ApiClient> room_client(Loop& loop, const std::string& origin) {
  auto client = ApiClient::create(loop.io(), origin);
  EXPECT_TRUE(client) << client.error().display();
  if (!client) return std::nullopt;
  loop.run(client->set_room_token("room-token"));
  return std::move(*client);
}

// Bytes the allocator has handed out and not had back, of every thread.
inline std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A reply of one manifest page of room "r" holding `folders` and `files`,
// with `next_cursor` when there is more.
inline std::string manifest_reply(nlohmann::json folders, nlohmann::json files,
                                  std::optional<std::string> next_cursor) {
  const nlohmann::json page = {
      {"room",
       {{"roomId", "r"}, {"reviewRoomId", "rv"}, {"roomName", "Room"}, {"canUpload", true}, {"canDownload", true}}},
      {"generatedAt", "2026-01-01T00:00:00Z"},
      {"folders", std::move(folders)},
      {"files", std::move(files)},
      {"hasMore", next_cursor.has_value()},
      {"nextCursor", next_cursor ? nlohmann::json(*next_cursor) : nlohmann::json(nullptr)}};
  const std::string body = page.dump();
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// What the client counts a listed record as keeping of `record`'s texts:
// each string with the overhead of holding one (an array of texts counts
// each of its strings).
inline std::size_t kept_text_bytes(const nlohmann::json& record) {
  std::size_t n = 0;
  for (const auto& [key, value] : record.items()) {
    if (value.is_string()) n += sizeof(std::string) + value.get_ref<const std::string&>().size();
    if (value.is_array()) {
      for (const auto& s : value) n += sizeof(std::string) + s.get_ref<const std::string&>().size();
    }
  }
  return n;
}

// A loopback HTTP/1.1 server that records every request it is sent and
// answers each from `reply` (the whole reply text, given the request head).
// One request per connection; for checks of what reached which host. With
// `keep` false it counts the requests only, for backends that send a great
// deal.
class RecordingServer {
 public:
  struct Seen {
    std::string head;  // request line and header fields
    std::string body;
  };
  using Reply = std::function<std::string(const std::string& head)>;

  explicit RecordingServer(Reply reply = ok_reply, bool keep = true) : reply_(std::move(reply)), keep_(keep) {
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
  int requests() const { return requests_.load(); }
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
    std::size_t from = 0;  // the search goes on from here: the head's end may straddle two reads
    while ((end = got.find("\r\n\r\n", from)) == std::string::npos) {
      from = got.size() < 3 ? 0 : got.size() - 3;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    Seen s{got.substr(0, end), got.substr(end + 4)};
    std::size_t want = 0;
    const std::string lower = util::ascii_lowered(s.head);
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) want = std::stoull(lower.substr(at + 17));
    while (s.body.size() < want) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      s.body.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = reply_(s.head);
    requests_++;
    if (keep_) {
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
  bool keep_ = true;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace tessellane::api::test
