// What the transfer benchmarks share around the measured code: loopback
// ports, a pseudo-random source file, and Debian's nginx serving a folder on
// 127.0.0.1 at a free port.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tessellane::bench {

// A port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// `size` pseudo-random bytes (xorshift, the same for every run) written in
// blocks of `block_bytes`.
inline void write_source(const std::filesystem::path& file, std::uint64_t size, std::size_t block_bytes = 4u << 20) {
  std::vector<std::uint64_t> block(block_bytes / 8);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 8, size - done));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::close(fd);
}

// nginx serving `dir`/srv on a free loopback port, its config, pid file, logs
// and temporaries in `dir`; stopped with stop().
struct StaticNginx {
  pid_t pid = -1;
  int port = 0;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Starts it and waits up to four seconds for the port to answer.
inline StaticNginx start_static_nginx(const std::filesystem::path& dir, int workers, bool tcp_nopush) {
  StaticNginx n;
  n.port = free_port();
  std::filesystem::create_directories(dir / "logs");
  std::filesystem::create_directories(dir / "tmp");
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << "user root;\nworker_processes " << workers << ";\ndaemon off;\npid " << (dir / "nginx.pid").string()
         << ";\n"
         << "error_log " << (dir / "logs" / "error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http { access_log off; sendfile on; " << (tcp_nopush ? "tcp_nopush on; " : "")
         << "keepalive_requests 100000;\n"
         << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
         << "  server { listen 127.0.0.1:" << n.port << "; root " << (dir / "srv").string() << "; } }\n";
  }
  n.pid = ::fork();
  if (n.pid == 0) {
    ::execlp("nginx", "nginx", "-q", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !port_open(n.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return n;
}

}  // namespace tessellane::bench
