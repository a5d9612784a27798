// The accept loop of a cpp-httplib server, on a thread of its own, for the
// tests' and benchmarks' stand-in servers.
//
//   httplib::Server server;
//   const int port = server.bind_to_any_port("127.0.0.1");
//   test::ListenThread listener(server);   // returns once the server accepts
//   ...
//   listener.stop();                       // or at the end of its scope
//
// cpp-httplib's stop() does nothing until the listen loop has started, and a
// loop started after a lost stop waits in accept() for good. So the
// constructor returns only once the loop runs; from then on a stop always
// ends it. A loop that does not start within the limit, or ends without ever
// running, aborts the program with a message saying so.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tessellane::test {

class ListenThread {
 public:
  // `server` is bound already (bind_to_any_port or bind_to_port).
  explicit ListenThread(httplib::Server& server, std::chrono::milliseconds limit = std::chrono::seconds(30))
      : server_(server) {
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!server_.is_running()) {
      if (ended_) fail("ended before it accepted a connection");
      if (std::chrono::steady_clock::now() >= deadline) fail("did not start within the limit");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ListenThread() { stop(); }

  ListenThread(const ListenThread&) = delete;
  ListenThread& operator=(const ListenThread&) = delete;

  // Ends the accept loop and waits for its thread; once is enough.
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "test server: the cpp-httplib listen loop %s\n", what);
    std::fflush(stderr);
    std::abort();
  }

  httplib::Server& server_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace tessellane::test
