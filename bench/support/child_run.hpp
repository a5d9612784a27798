// A benchmark's measured side runs as a child process of its own, so that
// its CPU and peak memory are its own: running one, and reading the figures
// it prints on its last "CHILD k=v ..." line.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessellane::bench {

struct Run {
  double wall = 0;
  double cpu = 0;
  long max_rss_kib = 0;
  int status = -1;
  std::string out;
};

// In a forked child: becomes `args` (args[0] looked up on PATH unless it
// holds a '/'), or exits 127 when that fails.
[[noreturn]] inline void exec_args(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Where a measured child's output goes.
struct ChildOutput {
  bool capture = true;        // its standard output into Run::out (else to ours)
  bool quiet_stderr = false;  // its standard error to /dev/null (else to ours)
};

// Runs argv as a child (argv[0] looked up on PATH unless it holds a '/'):
// wall time, user + system CPU, peak RSS, exit status and, when captured,
// standard output.
inline Run measure(const std::vector<std::string>& args, ChildOutput output = {}) {
  int pipefd[2] = {-1, -1};
  if (output.capture && ::pipe(pipefd) != 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (output.capture) {
      ::dup2(pipefd[1], 1);
      ::close(pipefd[0]);
    }
    if (output.quiet_stderr) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
    }
    exec_args(args);
  }
  Run r;
  if (output.capture) {
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.max_rss_kib = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The figures of the last "CHILD k=v ..." line of a child's output, each as
// a number; empty when there is no such line.
inline nlohmann::json child_figures(const std::string& out) {
  nlohmann::json f = nlohmann::json::object();
  auto at = out.rfind("CHILD ");
  if (at == std::string::npos) return f;
  std::string line = out.substr(at + 6, out.find('\n', at) - at - 6);
  for (std::size_t pos = 0; pos < line.size();) {
    auto end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    auto kv = line.substr(pos, end - pos);
    auto eq = kv.find('=');
    if (eq != std::string::npos) f[kv.substr(0, eq)] = std::stod(kv.substr(eq + 1));
    pos = end + 1;
  }
  return f;
}

// What a child printed before its "CHILD" line.
inline std::string child_text(const std::string& out) { return out.substr(0, out.rfind("CHILD ")); }

}  // namespace tessellane::bench
