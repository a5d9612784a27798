/*
 * Runs one Python HTTP server as a child process for the whole test program and gives tests a way
 * to steer and inspect it. The first use forks the server, then polls a file until the server has
 * written its port there; only then are the URLs and the HTTP client usable. Control calls run to
 * completion on the shared loop and report trouble as test failures. Meanwhile a thread copies the
 * child's standard error to ours, and keeps its tail until startup has succeeded.
 */
#include "support/dev_backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/python_child.hpp"

#ifndef TL_SOURCE_DIR
#error "TL_SOURCE_DIR must name the repository root"
#endif

namespace tessellane::test {

using namespace std::chrono_literals;
using nlohmann::json;

// The first call blocks until the server is up; later calls return the same object, which is
// destroyed at program exit.
DevBackend& DevBackend::instance() {
  static DevBackend backend;
  return backend;
}

std::string DevBackend::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Returns null after recording a test failure, so callers must check the type before indexing. A
// 2xx reply has to carry JSON, since the parse throws on anything else.
json DevBackend::control(std::string method, std::string path, std::optional<json> body) {
  http::Request req;
  req.method = std::move(method);
  req.url = origin() + "/__control" + path;
  req.timeout = 20s;
  if (body) {
    req.body = body->dump();
    req.headers.set("Content-Type", "application/json");
  }
  auto reply = loop_.run(client_->send(std::move(req), 64 << 20));
  if (!reply) {
    ADD_FAILURE() << "control call " << path << " failed: " << reply.error().display();
    return nullptr;
  }
  if (reply->status / 100 != 2) {
    ADD_FAILURE() << "control call " << path << " answered " << reply->status << ": " << reply->body;
    return nullptr;
  }
  return json::parse(reply->body);
}

// A failed call records its own failure and does not stop the ones after it.
void DevBackend::reset() {
  control("POST", "/reset");
  control("DELETE", "/faults");
  control("DELETE", "/requests");
  control("DELETE", "/upload-status");
}

std::vector<json> DevBackend::requests(const std::string& prefix, const std::string& method) {
  auto all = control("GET", "/requests");
  std::vector<json> out;
  if (!all.is_object()) return out;
  // rfind from position 0 is a starts-with test: "/a" matches "/a/b" but not "/b/a". An empty
  // prefix or method matches everything.
  for (auto& r : all["requests"])
    if (r["path"].get<std::string>().rfind(prefix, 0) == 0 && (method.empty() || r["method"] == method))
      out.push_back(r);
  return out;
}

DevBackend::DevBackend() {
  // The process id keeps test programs running side by side out of each other's folders.
  dir_ = std::filesystem::temp_directory_path() / fmt::format("tl-dev-backend-{}", ::getpid());
  // A folder left by an earlier process with the same id would hand us its
  // stale port file.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_ / "data");
  const auto port_file = dir_ / "port";
  const auto data = dir_ / "data";
  const std::string server = std::string(TL_SOURCE_DIR) + "/tools/dev-backend/server.py";
  std::vector<std::string> env;
  const char* s3 = std::getenv("TL_TEST_S3_ENDPOINT");
  // An empty variable counts as unset.
  if (s3 != nullptr && *s3 != '\0') env.push_back(std::string("DEV_BACKEND_S3_ENDPOINT=") + s3);
  const PythonCommand python({server, "--enable-control", "--exit-with-parent", "--port-file", port_file.string(),
                              "--data-dir", data.string(), "--record-limit", "20000"},
                             std::move(env));
  // Its standard error comes through a pipe, passed on to ours, so that a
  // backend that does not start can be reported with what it said.
  int err[2];
  // Close-on-exec drops both pipe ends in the new program, while the dup2 copy on descriptor 2
  // stays open.
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the development backend: " << std::strerror(errno);
    std::abort();
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(err[1], 2);
    python.exec();
  }
  ::close(err[1]);
  // Our write end must be closed by now, or the relay would never read end of file and joining it
  // would hang.
  relay_ = std::thread([this, fd = err[0]] { relay_stderr(fd); });

  // A loaded machine can take a while to start Python and its imports.
  std::string ended;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    if (in >> port_) break;
    // A failed read can leave a value other than 0, as an out-of-range number does, and that would
    // pass for a port.
    port_ = 0;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so its id must not be signalled or waited for again.
      pid_ = -1;
      ended = WIFEXITED(status) ? fmt::format("it exited with status {}", WEXITSTATUS(status))
                                : fmt::format("it was ended by signal {}", WTERMSIG(status));
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  started_ = port_ != 0;
  if (!started_) {
    if (ended.empty()) {
      ended = "it wrote no port within 60 s";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    // Joining first lets the relay drain the pipe, so the message holds the child's last words.
    relay_.join();
    std::lock_guard lock(startup_mutex_);
    ADD_FAILURE() << "development backend did not start: " << ended << "; its standard error:\n" << startup_stderr_;
    std::abort();
  }
  client_.emplace(http::HttpClient::create(loop_.io()).value());
}

void DevBackend::relay_stderr(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(2, buf + done, static_cast<std::size_t>(n - done));
      // A failed write gives up only this chunk; reading goes on, so the child does not block on a
      // full pipe.
      if (w <= 0) break;
      done += w;
    }
    if (!started_) {
      std::lock_guard lock(startup_mutex_);
      startup_stderr_.append(buf, static_cast<std::size_t>(n));
      // The reason is at the end (a traceback's last line); keep the last 64 KiB.
      constexpr std::size_t kKeep = 64 << 10;
      // With 65,536 bytes held and 1,000 added, the oldest 1,000 go.
      if (startup_stderr_.size() > kKeep) startup_stderr_.erase(0, startup_stderr_.size() - kKeep);
    }
  }
  ::close(fd);
}

DevBackend::~DevBackend() {
  // The client was built on the loop's io, so it goes first.
  client_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The relay ends once the child's exit closes the pipe, hence the join after the wait.
  if (relay_.joinable()) relay_.join();
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tessellane::test
