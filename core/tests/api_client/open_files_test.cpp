// Many slow calls at once under the soft descriptor limit a desktop starts
// programs with (1,024): in a child process with that limit, 1,500 room
// lists that the backend holds until a download beside them has finished.
// None fails, and the download, which opens a file, goes through: once with
// the hard limit above (the client raises the soft one, as the program does
// at start) and once with the hard limit at 1,024 too (the bounds alone).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <map>

#include "api_client/client.hpp"
#include "fixture.hpp"
#include "util/open_files.hpp"

extern char** environ;

namespace tessellane::api::test {
namespace {

constexpr std::size_t kSlowCalls = 1500;
constexpr std::size_t kDownloadBytes = 1 << 20;
constexpr const char* kChildEnv = "TL_OPEN_FILES_CHILD";

// A backend on one thread that holds every room list until `hold` of them
// wait at once and the download has been sent, then answers them all, and
// every later one at once. Keeps its connections open between requests.
class HoldingBackend {
 public:
  explicit HoldingBackend(std::size_t hold) : hold_(hold) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4096) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingBackend() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  std::size_t most_held() const { return most_.load(); }
  bool released() const { return released_.load(); }

 private:
  struct Conn {
    std::string in, out;
    bool held = false;
  };

  static std::string reply(std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                       body);
  }

  void take_requests(Conn& c) {
    for (;;) {
      const auto end = c.in.find("\r\n\r\n");
      if (end == std::string::npos || c.held) return;
      const std::string line = c.in.substr(0, c.in.find("\r\n"));
      c.in.erase(0, end + 4);
      if (line.find(" /storage/file ") != std::string::npos) {
        c.out += reply(std::string(kDownloadBytes, 'x'));
        download_sent_ = true;
      } else if (line.find(" /api/desktop-transfer/v1/rooms ") != std::string::npos && !released_) {
        c.held = true;
        most_ = std::max(most_.load(), ++held_);
      } else {
        c.out += reply(R"({"rooms":[]})");
      }
    }
  }

  void serve() {
    const auto give_up = std::chrono::steady_clock::now() + 150s;
    while (!stop_) {
      if (!released_ && ((held_ >= hold_ && download_sent_) || std::chrono::steady_clock::now() > give_up)) {
        released_ = true;
        for (auto& [fd, c] : conns_) {
          if (!c.held) continue;
          c.held = false;
          c.out += reply(R"({"rooms":[]})");
          take_requests(c);
        }
      }
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (auto& [fd, c] : conns_) fds.push_back({fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) conns_.emplace(fd, Conn{});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        auto it = conns_.find(fds[i].fd);
        if (it == conns_.end()) continue;
        Conn& c = it->second;
        bool closed = false;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16384];
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n > 0) {
            c.in.append(buf, static_cast<std::size_t>(n));
            take_requests(c);
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            closed = true;
          }
        }
        if (!closed && !c.out.empty() && (fds[i].revents & POLLOUT)) {
          const ssize_t n = ::send(fds[i].fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
          if (n > 0) {
            c.out.erase(0, static_cast<std::size_t>(n));
          } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            closed = true;
          }
        }
        if (closed) {
          if (c.held) --held_;
          ::close(fds[i].fd);
          conns_.erase(it);
        }
      }
    }
  }

  const std::size_t hold_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::map<int, Conn> conns_;
  std::size_t held_ = 0;
  std::atomic<std::size_t> most_{0};
  std::atomic<bool> released_{false};
  bool download_sent_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The download beside the slow calls: the storage reply written to a file.
asio::awaitable<Result<std::size_t>> download_to(ApiClient client, std::string url, std::string path) {
  http::Request req;
  req.url = std::move(url);
  auto reply = co_await client.send_transfer_request(std::move(req));
  if (!reply) co_return fail(std::move(reply).error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) co_return fail(CoreError::io(fmt::format("open download file failed: {}", std::strerror(errno))));
  std::size_t written = 0;
  for (;;) {
    auto piece = co_await reply->next();
    if (!piece || !*piece) {
      ::close(fd);
      if (!piece) co_return fail(std::move(piece).error());
      co_return written;
    }
    written += static_cast<std::size_t>(::write(fd, (*piece)->data(), (*piece)->size()));
  }
}

// The child's side: run only when the parent starts this process for it.
TEST(OpenFiles, ChildSide) {
  const char* spec = std::getenv(kChildEnv);
  if (!spec) GTEST_SKIP() << "run by OpenFiles.ManySlowCallsUnderTheDesktopSoftLimit";
  const std::string text(spec);
  const int port = std::stoi(text.substr(0, text.find(':')));
  const bool hard_too = text.ends_with(":hard");
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t hard = lim.rlim_max;
  lim.rlim_cur = 1024;
  if (hard_too) lim.rlim_max = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(util::raise_open_files_limit(), hard_too ? 1024u : static_cast<std::uint64_t>(hard));

  Loop loop;
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);
  auto client = room_client(loop, origin);
  ASSERT_TRUE(client);
  std::vector<std::future<Result<RoomListResponse>>> calls;
  for (std::size_t i = 0; i < kSlowCalls; ++i) calls.push_back(loop.start(client->list_rooms()));
  const std::string file = fmt::format("{}/tl-open-files-{}", ::testing::TempDir(), ::getpid());
  auto downloaded = loop.run(download_to(*client, origin + "/storage/file", file), 120s);
  ::unlink(file.c_str());
  EXPECT_TRUE(downloaded) << downloaded.error().display();
  if (downloaded) {
    EXPECT_EQ(*downloaded, kDownloadBytes);
  }
  std::map<std::string, std::size_t> failures;
  std::size_t ok = 0;
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(150s), std::future_status::ready);
    auto listed = call.get();
    if (listed) {
      ++ok;
    } else {
      ++failures[listed.error().display()];
    }
  }
  for (const auto& [error, count] : failures) std::printf("%zu calls failed: %s\n", count, error.c_str());
  EXPECT_EQ(ok, kSlowCalls);
}

// The limit in force is the soft one, below a higher hard limit, and the
// bound of connections to one host follows it until it is raised.
TEST(OpenFiles, TheLimitInForceIsTheSoftOne) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max <= 1024) GTEST_SKIP() << "the hard descriptor limit is too low";
  rlimit lowered = was;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(util::open_files_limit(), 1024u);
  EXPECT_EQ(host_connection_bound(util::open_files_limit()), 320u);
  const std::uint64_t raised = util::raise_open_files_limit();
  if (was.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(raised, static_cast<std::uint64_t>(was.rlim_max));
  }
  EXPECT_GT(raised, 1024u);
  EXPECT_EQ(util::open_files_limit(), raised);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
}

TEST(OpenFiles, ManySlowCallsUnderTheDesktopSoftLimit) {
  // This process serves the child's connections; it needs more than 1,024.
  if (util::raise_open_files_limit() < 2 * kSlowCalls + 256) GTEST_SKIP() << "the hard descriptor limit is too low";
  for (const char* variant : {"raised", "hard"}) {
    SCOPED_TRACE(variant);
    // The calls that reach the backend at once: the control plane's slots.
    HoldingBackend backend(kControlRequestsAtOnce);
    const std::string env = fmt::format("{}={}:{}", kChildEnv, backend.port(), variant);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=OpenFiles.ChildSide";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are printed above";
    EXPECT_TRUE(backend.released()) << "the backend gave up waiting for the download and the held calls";
    EXPECT_LE(backend.most_held(), kControlRequestsAtOnce);
  }
}

}  // namespace
}  // namespace tessellane::api::test
