// Download benchmark: one large file from Debian's nginx on loopback, served
// from tmpfs and written to tmpfs, fetched in the same run by this client
// (parallel ranges, SHA-256 verified, durably committed), by aria2c with 16
// connections and by one curl; plus one SHA-256 pass with OpenSSL. Prints
// wall time, CPU seconds and peak RSS of each, and the ratios the client is
// held to. An untimed download comes first, so that every timed run writes
// into memory the machine has already backed.
//
//   bench_download                 4 GiB (TL_BENCH_BYTES overrides the size)
//   TL_BENCH_DISK_DIR=/var/tmp     folder for the on-disk run (default /var/tmp)
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_client/client.hpp"
#include "download/engine_host.hpp"
#include "download/fetch.hpp"
#include "engine/engine.hpp"
#include "net/health.hpp"
#include "runtime/allocator.hpp"
#include "runtime/runtime.hpp"
#include "state/sqlite_store.hpp"
#include "support/child_run.hpp"
#include "support/loopback.hpp"
#include "util/uuid.hpp"

using namespace tessellane;
namespace fs = std::filesystem;

namespace {

using bench::measure;
using bench::Run;

// The measured runs print straight to our standard output; only the
// digest run is read.
constexpr bench::ChildOutput kShown{.capture = false};

// The client mode: one download with the shell's tuning, as the program runs it.
int client(const std::string& url, const fs::path& dest, std::uint64_t total, const std::string& sha) {
  runtime::tune_allocator();
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::size_t workers = runtime::default_worker_threads();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([&] { io.run(); });
  boost::asio::thread_pool pool(std::max<std::size_t>(2, std::thread::hardware_concurrency()));  // the blocking pool
  auto origin = url.substr(0, url.find('/', 8));
  auto api = api::ApiClient::create(io, origin).value();
  auto store = state::SqliteStateStore::open(dest.parent_path() / "state.db").value();
  state::TransferRecord rec;
  rec.id = util::new_uuid_v4();
  rec.local_path = dest.string();
  rec.file_name = dest.filename().string();
  rec.room_id = "bench";
  rec.total_bytes = total;
  if (!store->save_transfer(rec)) return 3;
  auto eng = engine::TransferEngine::new_with_probe(api, store, engine::TransferTuning{}, net::OnlineProbe());
  auto host = std::make_shared<download::EngineDownloadHost>(eng, rec.id, io.get_executor(), pool.get_executor());
  download::FileDownload job{dest, dest.parent_path(), url, total, sha, true};
  auto r = runtime::block_on(io.get_executor(), download::run_download_file(host, job));
  if (!r) std::fprintf(stderr, "client: %s\n", r.error().display().c_str());
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return r ? 0 : 1;
}

// The machine-readable form of one run, for scripts/run-benchmarks.
void bench_line(const char* tool, const char* where, std::uint64_t bytes, const Run& r) {
  std::printf("BENCH download tool=%s case=%s bytes=%llu seconds=%.3f cpu_s=%.3f rss_mib=%.1f ok=%d\n", tool, where,
              static_cast<unsigned long long>(bytes), r.wall, r.cpu, static_cast<double>(r.max_rss_kib) / 1024.0,
              r.status == 0 ? 1 : 0);
}

void print(const char* name, const Run& r) {
  std::printf("  %-34s wall %6.2f s   cpu %6.2f s   peak rss %7.1f MiB   %s\n", name, r.wall, r.cpu,
              static_cast<double>(r.max_rss_kib) / 1024.0, r.status == 0 ? "ok" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--client") {
    return client(argv[2], argv[3], std::stoull(argv[4]), argv[5]);
  }
  std::uint64_t size = 4ull << 30;
  if (const char* s = std::getenv("TL_BENCH_BYTES")) size = std::stoull(s);
  std::string tmpl = "/dev/shm/tl-bench-download-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
  ::chmod(dir.c_str(), 0755);
  fs::create_directories(dir / "srv");
  fs::create_directories(dir / "logs");
  std::printf("bench_download: %llu bytes, nginx on loopback from tmpfs, into tmpfs\n",
              static_cast<unsigned long long>(size));
  std::fflush(stdout);
  bench::write_source(dir / "srv" / "file.bin", size);

  Run sha = measure({"openssl", "dgst", "-sha256", "-r", (dir / "srv" / "file.bin").string()});
  std::string digest = sha.out.substr(0, 64);

  auto nginx = bench::start_static_nginx(dir, 4, true);
  std::string url = nginx.url("/file.bin");
  std::string self = fs::read_symlink("/proc/self/exe").string();

  auto fresh = [&](const char* name) {
    fs::path d = dir / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  };
  // One untimed download first. On a virtual machine, memory the guest has
  // not written for a few seconds may have gone back to the host, and the
  // first run to write 4 GiB then pays for bringing it back (here up to
  // twice its wall time): without this the client, which runs first, would
  // pay for the others.
  auto warm_dir = fresh("warm-up");
  Run warm = measure({"curl", "-s", "-o", (warm_dir / "file.bin").string(), url}, kShown);
  fs::remove_all(warm_dir);
  std::printf("warm-up download (not counted): %.2f s\n", warm.wall);
  std::fflush(stdout);
  auto ours_dir = fresh("ours");
  Run ours = measure({self, "--client", url, (ours_dir / "file.bin").string(), std::to_string(size), digest}, kShown);
  bool ours_ok = ours.status == 0 && fs::exists(ours_dir / "file.bin");
  fs::remove_all(ours_dir);
  auto aria_dir = fresh("aria2c");
  Run aria = measure({"aria2c", "-q", "-x16", "-s16", "--file-allocation=none", "--allow-overwrite=true", "-d",
                      aria_dir.string(), "-o", "file.bin", url},
                     kShown);
  fs::remove_all(aria_dir);
  auto curl_dir = fresh("curl");
  Run curl = measure({"curl", "-s", "-o", (curl_dir / "file.bin").string(), url}, kShown);
  fs::remove_all(curl_dir);

  std::printf("results (4 GiB tmpfs to tmpfs unless TL_BENCH_BYTES says otherwise):\n");
  print("tessellane client (ranges+sha256)", ours);
  print("aria2c -x16 -s16", aria);
  print("curl (one stream)", curl);
  print("openssl dgst -sha256 (one pass)", sha);
  double floor = std::max(curl.wall, sha.wall);
  std::printf(
      "ratios: client/aria2c %.2f (target <= 0.50)   client/max(curl, sha256) %.2f (target <= 1.15)   "
      "peak rss %.1f MiB (target <= 64)\n",
      ours.wall / aria.wall, ours.wall / floor, static_cast<double>(ours.max_rss_kib) / 1024.0);
  std::printf("client result: %s\n", ours_ok ? "verified and committed" : "FAILED");
  bench_line("tessellane", "tmpfs", size, ours);
  bench_line("aria2c", "tmpfs", size, aria);
  bench_line("curl", "tmpfs", size, curl);
  bench_line("openssl_sha256", "tmpfs", size, sha);
  std::fflush(stdout);

  // The same download onto the disk, for the record.
  const char* disk_env = std::getenv("TL_BENCH_DISK_DIR");
  fs::path disk_base = disk_env ? disk_env : "/var/tmp";
  std::string disk_tmpl = (disk_base / "tl-bench-disk-XXXXXX").string();
  if (::mkdtemp(disk_tmpl.data())) {
    fs::path disk = disk_tmpl;
    Run on_disk = measure({self, "--client", url, (disk / "file.bin").string(), std::to_string(size), digest}, kShown);
    print("client onto disk (for the record)", on_disk);
    bench_line("tessellane", "disk", size, on_disk);
    fs::remove_all(disk);
  }
  nginx.stop();
  fs::remove_all(dir);
  return ours_ok ? 0 : 1;
}
