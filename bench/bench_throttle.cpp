// Throttle accuracy: downloads through the engine under a global bandwidth
// limit, from Debian's nginx on loopback (served from tmpfs, written to
// tmpfs), once as parallel ranges and once as one stream. The file is sized
// for the run to last TL_BENCH_SECONDS (10 by default) at the limit
// (TL_BENCH_LIMIT_BPS, 32 MiB/s by default).
//
// The achieved rate is taken from the engine's running progress events,
// stamped as they arrive: the average over the data phase (the first event
// with bytes counted to the last running one), and the fastest and the
// slowest 1 s window in it (interpolated between events). Targets: the average within 5 % of the limit, no 1 s
// window above 1.2x the limit.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_client/client.hpp"
#include "download/engine_host.hpp"
#include "download/fetch.hpp"
#include "engine/engine.hpp"
#include "net/health.hpp"
#include "runtime/runtime.hpp"
#include "state/sqlite_store.hpp"
#include "support/loopback.hpp"
#include "util/uuid.hpp"

using namespace tessellane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

struct Sample {
  double t;  // seconds since the transfer started
  double bytes;
};

// Bytes transferred at time t, interpolated between samples.
double bytes_at(const std::vector<Sample>& s, double t) {
  if (t <= s.front().t) return s.front().bytes;
  if (t >= s.back().t) return s.back().bytes;
  auto it = std::lower_bound(s.begin(), s.end(), t, [](const Sample& a, double v) { return a.t < v; });
  const Sample& hi = *it;
  const Sample& lo = *(it - 1);
  if (hi.t <= lo.t) return hi.bytes;
  return lo.bytes + (hi.bytes - lo.bytes) * (t - lo.t) / (hi.t - lo.t);
}

struct Figures {
  bool ok = false;
  double wall = 0;     // the whole download, set-up and verification included
  double seconds = 0;  // the data phase
  double average_bps = 0;
  double worst_high_bps = 0;  // the fastest 1 s window
  double worst_low_bps = 0;   // the slowest 1 s window
  double cpu = 0;
  std::size_t events = 0;
};

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Figures run_case(const std::string& url, const fs::path& work, std::uint64_t total, std::uint64_t limit, bool ranges) {
  Figures f;
  fs::remove_all(work);
  fs::create_directories(work);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  const std::size_t n = runtime::default_worker_threads();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
  boost::asio::thread_pool pool(std::max<std::size_t>(2, std::thread::hardware_concurrency()));  // the blocking pool
  {
    auto api = api::ApiClient::create(io, url.substr(0, url.find('/', 8))).value();
    auto store = state::SqliteStateStore::open(work / "state.db").value();
    state::TransferRecord rec;
    rec.id = util::new_uuid_v4();
    rec.local_path = (work / "file.bin").string();
    rec.file_name = "file.bin";
    rec.room_id = "bench";
    rec.total_bytes = total;
    if (!store->save_transfer(rec)) return f;
    auto eng = engine::TransferEngine::new_with_probe(api, store, engine::kShellTuning, net::OnlineProbe());
    (void)eng.set_global_bandwidth_limit(limit);

    std::mutex mu;
    std::vector<Sample> samples;
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    auto rx = eng.subscribe_progress();
    boost::asio::co_spawn(
        io,
        [&, rx]() mutable -> boost::asio::awaitable<void> {
          while (!stop.load()) {
            auto e = co_await rx.recv();
            if (!e) {
              if (e.error().kind == runtime::RecvError::Kind::Lagged) continue;
              break;
            }
            const double t = std::chrono::duration<double>(Clock::now() - start).count();
            if (e->state != state::TransferState::Running) continue;
            std::lock_guard lock(mu);
            samples.push_back({t, static_cast<double>(e->bytes_transferred)});
          }
        },
        boost::asio::detached);

    const double cpu0 = cpu_seconds();
    auto host = std::make_shared<download::EngineDownloadHost>(eng, rec.id, io.get_executor(), pool.get_executor());
    download::FileDownload job{work / "file.bin", work, url, total, std::nullopt, ranges};
    auto r = runtime::block_on(io.get_executor(), download::run_download_file(host, job));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu = cpu_seconds() - cpu0;
    stop = true;
    eng.emit_progress(state::ProgressEvent{});  // wakes the sampler so that it ends
    if (!r) std::fprintf(stderr, "throttle: download failed: %s\n", r.error().display().c_str());
    std::error_code ec;
    f.ok = r.has_value() && fs::file_size(work / "file.bin", ec) == total;
    f.wall = wall;

    // The data phase: the running events from the first with bytes counted
    // (set-up before and verification after are not paced; the reporters
    // emit every 120 ms while data flows).
    std::lock_guard lock(mu);
    std::vector<Sample> s;
    for (const auto& x : samples) {
      if (x.bytes > 0) s.push_back(x);
    }
    f.events = samples.size();
    if (s.size() < 3) {
      std::fprintf(stderr, "throttle: too few progress events (%zu) to measure\n", s.size());
      f.ok = false;
      return f;
    }
    f.seconds = s.back().t - s.front().t;
    f.average_bps = (s.back().bytes - s.front().bytes) / f.seconds;
    f.worst_low_bps = 1e300;
    // 1 s windows starting every 20 ms, over the data phase.
    for (double t0 = s.front().t; t0 + 1.0 <= s.back().t; t0 += 0.02) {
      const double rate = bytes_at(s, t0 + 1.0) - bytes_at(s, t0);
      f.worst_high_bps = std::max(f.worst_high_bps, rate);
      f.worst_low_bps = std::min(f.worst_low_bps, rate);
    }
    if (f.worst_low_bps > 1e299) f.worst_low_bps = 0;
  }
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  fs::remove_all(work);
  return f;
}

}  // namespace

int main() {
  const std::uint64_t limit = env_u64("TL_BENCH_LIMIT_BPS", 32ull << 20);
  const std::uint64_t run_seconds = std::max<std::uint64_t>(2, env_u64("TL_BENCH_SECONDS", 10));
  const std::uint64_t size = limit * run_seconds;
  const char* base_env = std::getenv("TL_BENCH_DIR");
  std::string tmpl =
      std::string(base_env != nullptr && *base_env != '\0' ? base_env : "/dev/shm") + "/tl-bench-throttle-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  ::chmod(dir.c_str(), 0755);
  fs::create_directories(dir / "srv");
  fs::create_directories(dir / "logs");
  fs::create_directories(dir / "tmp");
  bench::write_source(dir / "srv" / "file.bin", size, 1u << 20);

  auto nginx = bench::start_static_nginx(dir, 2, false);
  const std::string url = nginx.url("/file.bin");

  const double mib = 1024.0 * 1024.0;
  std::printf("bench_throttle: %llu bytes at a download limit of %.1f MiB/s (about %llu s each), nginx on loopback\n",
              static_cast<unsigned long long>(size), static_cast<double>(limit) / mib,
              static_cast<unsigned long long>(run_seconds));
  std::fflush(stdout);
  bool all_ok = true;
  for (const bool ranges : {true, false}) {
    const char* label = ranges ? "ranges" : "single";
    const Figures f = run_case(url, dir / "client", size, limit, ranges);
    all_ok = all_ok && f.ok;
    const double avg = f.average_bps / static_cast<double>(limit);
    const double high = f.worst_high_bps / static_cast<double>(limit);
    const double low = f.worst_low_bps / static_cast<double>(limit);
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf(
        "  %-6s: %.2f s of data (%.2f s in all), average %.2f MiB/s (%.3fx the limit; target 0.95..1.05), fastest 1 s "
        "window %.3fx "
        "(target <= 1.2), slowest %.3fx, cpu %.2f s, %zu progress events, %s\n",
        label, f.seconds, f.wall, f.average_bps / mib, avg, high, low, f.cpu, f.events, f.ok ? "ok" : "FAILED");
    std::printf(
        "BENCH throttle tool=tessellane case=%s bytes=%llu limit_bps=%llu seconds=%.3f wall_s=%.3f achieved_bps=%.0f "
        "ratio=%.4f worst_1s_ratio=%.4f slowest_1s_ratio=%.4f cpu_s=%.3f rss_mib=%.1f ok=%d\n",
        label, static_cast<unsigned long long>(size), static_cast<unsigned long long>(limit), f.seconds, f.wall,
        f.average_bps, avg, high, low, f.cpu, static_cast<double>(ru.ru_maxrss) / 1024.0, f.ok ? 1 : 0);
    std::fflush(stdout);
  }
  nginx.stop();
  fs::remove_all(dir);
  return all_ok ? 0 : 1;
}
