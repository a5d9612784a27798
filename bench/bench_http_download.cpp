// Streamed download speed of the HTTP client against curl, over loopback.
//
// A child process serves one large body (BENCH_DOWNLOAD_BYTES, default
// 2 GiB) per connection; the same body is fetched once with
// `curl -s -o /dev/null` and once through HttpClient::open and
// BodyStream::next on a Runtime with its default thread count. Prints wall
// time, CPU time (user + system) and the ratios to curl; the targets are
// wall <= 1.1x and CPU <= 1.5x curl's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace tessellane;
using Clock = std::chrono::steady_clock;

std::uint64_t body_bytes() {
  if (const char* v = std::getenv("BENCH_DOWNLOAD_BYTES")) return std::strtoull(v, nullptr, 10);
  return 2ull << 30;
}

// Folds the microsecond part into the seconds, so tv_sec 1 with tv_usec 500000 gives 1.5.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double cpu_of(const rusage& r) { return seconds(r.ru_utime) + seconds(r.ru_stime); }

// Serves `bytes` of body to every connection, each on a child of its own.
pid_t serve(std::uint64_t bytes, int* port) {
  // The socket is bound and listening before the fork, so a client that connects as soon as serve
  // returns waits in the backlog even if the child has not reached accept yet.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero initialisation leaves sin_port at 0, which lets the kernel pick a free port; getsockname
  // then reads back the chosen one for the caller.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  const pid_t pid = ::fork();
  // The parent drops its copy of the listening socket and returns the child's pid, which main
  // later needs to stop and reap the server. The code below runs in the child and never returns to
  // main.
  if (pid != 0) {
    ::close(fd);
    return pid;
  }
  ::signal(SIGCHLD, SIG_IGN);
  // Filled once before the per-connection forks, so every child sends from the same prepared block
  // instead of building its own.
  std::vector<char> block(1 << 20, 'x');
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    // The accepting process closes its copy of the connection and goes back to accept; without the
    // close it would gather one open descriptor per download. Only the new child goes on to serve.
    if (::fork() != 0) {
      ::close(c);
      continue;
    }
    char buf[4096];
    std::string head;
    // Searches all that has arrived so far, so a blank line split across two recv calls is still
    // found. The request itself is not examined: every path gets the same body.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) ::_exit(0);
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    std::uint64_t left = bytes;
    while (left > 0) {
      // Caps the last send at what is left. A body of 2.5 MiB asks for 1 MiB, 1 MiB and then 0.5
      // MiB when each send is taken whole; a partial send only lowers left by what was accepted.
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      const ssize_t n = ::send(c, block.data(), k, MSG_NOSIGNAL);
      if (n <= 0) ::_exit(0);
      left -= static_cast<std::uint64_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    // Waits for the peer to close before exiting, because closing a socket with unread input can
    // reset the connection and cost the client the tail of the body.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::_exit(0);
  }
}

// What one run cost. Only run_client fills in bytes; curl's runs leave it at 0.
struct Figures {
  double wall = 0;
  double cpu = 0;
  std::uint64_t bytes = 0;
};

// Wall time covers the fork, the exec and curl's own start as well as the transfer. wait4 returns
// the usage of this one child, so the server's CPU time stays out of the figure.
Figures run_curl(const std::string& url) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = cpu_of(ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "curl failed (status %d)\n", status);
  return f;
}

// Client and URL are taken by value so that the coroutine frame owns them across its suspensions.
// On an error it returns the bytes counted so far, which main notices as a short run.
boost::asio::awaitable<std::uint64_t> fetch(http::HttpClient client, std::string url, bool recycle) {
  http::Request req;
  req.url = std::move(url);
  auto stream = co_await client.open(std::move(req));
  if (!stream) {
    std::fprintf(stderr, "open failed: %s\n", stream.error().display().c_str());
    co_return 0;
  }
  std::uint64_t got = 0;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) {
      std::fprintf(stderr, "read failed: %s\n", piece.error().display().c_str());
      co_return got;
    }
    // An empty optional inside a successful result marks the end of the body, as opposed to the
    // error handled above.
    if (!piece->has_value()) break;
    got += (*piece)->size();
    // The size has to be added before this move, since the piece's buffer is given back to the
    // stream here.
    if (recycle) stream->recycle(std::move(**piece));
  }
  co_return got;
}

// Builds a new Runtime and client for each call, before the clock starts, so their set-up is not
// timed. CPU is the growth of the whole process's usage, which takes in the worker threads but not
// the curl or server children.
Figures run_client(const std::string& url, bool recycle) {
  runtime::Runtime rt;
  auto client = http::HttpClient::create(rt).value();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto t0 = Clock::now();
  auto fut = boost::asio::co_spawn(rt.executor(), fetch(client, url, recycle), boost::asio::use_future);
  Figures f;
  f.bytes = fut.get();
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  f.cpu = cpu_of(after) - cpu_of(before);
  return f;
}

// Sorts its own copy, leaving the caller's order alone. An even count yields the upper middle
// value: 1, 2, 3, 4 gives 3. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void line(const char* name, const std::vector<Figures>& runs, double mib) {
  std::vector<double> wall, cpu;
  for (const auto& r : runs) {
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
  }
  // The rate comes from the shortest run: 2048 MiB in 0.5 s prints as 4096 MiB/s.
  const double best = *std::min_element(wall.begin(), wall.end());
  std::printf("  %-28s: wall best %.3f s (%.0f MiB/s) median %.3f s, cpu best %.3f s median %.3f s\n", name, best,
              mib / best, median(wall), *std::min_element(cpu.begin(), cpu.end()), median(cpu));
}

}  // namespace

// BENCH_ROUNDS (default 3) rounds of curl, the client recycling its piece
// buffers, and the client dropping them; best and median of each.
int main() {
  const std::uint64_t bytes = body_bytes();
  int rounds = 3;
  // atoi turns text without a number into 0, and the lower bound of 1 keeps the result vectors
  // from being empty, which median and line depend on.
  if (const char* v = std::getenv("BENCH_ROUNDS")) rounds = std::max(1, std::atoi(v));
  int port = 0;
  const pid_t server = serve(bytes, &port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/body";
  const std::size_t threads = runtime::default_worker_threads();

  std::vector<Figures> curl, ours, plain;
  bool all = true;
  for (int i = 0; i < rounds; ++i) {
    curl.push_back(run_curl(url));
    ours.push_back(run_client(url, true));
    // When the variable is set to anything, the recycling run is copied instead, so the vectors
    // keep equal lengths and the "no recycle" figures repeat the recycling ones.
    if (std::getenv("BENCH_ONLY_RECYCLE") == nullptr)
      plain.push_back(run_client(url, false));
    else
      plain.push_back(ours.back());
    all = all && ours.back().bytes == bytes && plain.back().bytes == bytes;
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);

  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("streamed download, %.0f MiB over loopback, runtime with %zu worker threads, %d rounds\n", mib, threads,
              rounds);
  line("curl -o /dev/null", curl, mib);
  line("HttpClient stream (recycle)", ours, mib);
  line("HttpClient stream (no recycle)", plain, mib);
  // Divides median by median rather than pairing rounds; the member pointer selects wall or cpu.
  // Medians of 0.66 s and 0.60 s give 1.10.
  auto ratio = [](const std::vector<Figures>& a, const std::vector<Figures>& b, double Figures::*f) {
    std::vector<double> x, y;
    for (const auto& r : a) x.push_back(r.*f);
    for (const auto& r : b) y.push_back(r.*f);
    return median(x) / median(y);
  };
  const double wall_ratio = ratio(ours, curl, &Figures::wall);
  const double cpu_ratio = ratio(ours, curl, &Figures::cpu);
  // The targets are checked on the unrounded ratio, so 1.104 prints as 1.10x yet counts as NOT
  // MET.
  std::printf("  ratio to curl (medians)     : wall %.2fx (target <= 1.10x) %s, cpu %.2fx (target <= 1.50x) %s\n",
              wall_ratio, wall_ratio <= 1.1 ? "met" : "NOT MET", cpu_ratio, cpu_ratio <= 1.5 ? "met" : "NOT MET");
  std::printf("  without recycling (medians) : wall %.2fx, cpu %.2fx\n", ratio(plain, curl, &Figures::wall),
              ratio(plain, curl, &Figures::cpu));
  std::printf("  bytes: %s\n", all ? "all bytes every run" : "SHORT");
  // The machine-readable form, one line per round, for scripts/run-benchmarks
  // (peak RSS: this process, which ran the client; the server is a child).
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  for (std::size_t i = 0; i < curl.size(); ++i) {
    std::printf("BENCH http_download tool=curl bytes=%llu seconds=%.3f cpu_s=%.3f ok=1\n",
                static_cast<unsigned long long>(bytes), curl[i].wall, curl[i].cpu);
  }
  // ru_maxrss is in KiB on Linux, hence the division to MiB. It is the peak over the whole process
  // life, so every round's line carries the same value.
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::printf("BENCH http_download tool=tessellane bytes=%llu seconds=%.3f cpu_s=%.3f rss_mib=%.1f threads=%zu ok=%d\n",
                static_cast<unsigned long long>(bytes), ours[i].wall, ours[i].cpu,
                static_cast<double>(self.ru_maxrss) / 1024.0, threads, ours[i].bytes == bytes ? 1 : 0);
  }
  // The exit status reflects only the client's byte counts; a missed speed target leaves it at 0.
  return all ? 0 : 1;
}
