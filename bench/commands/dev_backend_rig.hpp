// The development backend (tools/dev-backend/server.py) as a benchmark's
// peer: started on a free port with its control routes on, and its control
// calls (reset, faults, recorded requests, bench files) made with curl.
// Needs TL_SOURCE_DIR, the source tree the server is taken from.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_run.hpp"
#include "support/loopback.hpp"

namespace tessellane::bench {

// One control call to the development backend; the answer's body.
inline std::string http(const std::string& method, const std::string& url, const std::string& body = "") {
  const auto tmp = std::filesystem::temp_directory_path() / fmt::format("tl-bench-body-{}.json", ::getpid());
  std::ofstream(tmp) << body;
  const std::string cmd =
      "curl -s -X " + method + " -H 'Content-Type: application/json' --data-binary @" + tmp.string() + " '" + url + "'";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  std::filesystem::remove(tmp);
  return out;
}

struct Backend {
  pid_t pid = -1;
  std::string origin;  // empty when it did not start
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// The development backend with its control routes on, its data in
// `dir`/backend, its environment plus `env` ("NAME=value"), and `options`
// after the ones it always gets (for example "--record-limit", "100").
// Waits up to 20 s for it to listen.
inline Backend start_backend(const std::filesystem::path& dir, const std::vector<std::string>& env,
                             const std::vector<std::string>& options) {
  using namespace std::chrono_literals;
  Backend b;
  const std::filesystem::path port_file = dir / "backend.port";
  const std::string server = std::string(TL_SOURCE_DIR) + "/tools/dev-backend/server.py";
  std::vector<std::string> args{
      "/usr/bin/python3", server,       "--enable-control",         "--port-file",
      port_file.string(), "--data-dir", (dir / "backend").string(),
  };
  args.insert(args.end(), options.begin(), options.end());
  b.pid = ::fork();
  if (b.pid == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    exec_args(args);
  }
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0 && port_open(port)) {
      b.origin = "http://127.0.0.1:" + std::to_string(port);
      return b;
    }
    std::this_thread::sleep_for(50ms);
  }
  b.stop();
  return b;
}

}  // namespace tessellane::bench
