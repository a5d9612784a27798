// Upload benchmark: one large file sent as a multipart upload (8 MiB parts,
// 24 part workers, CRC-32 per part) to Debian's nginx with WebDAV PUT on
// loopback, serving from tmpfs, against 24 parallel curl processes putting
// the same parts to the same server in the same run. The development
// backend hands out the part addresses (pointing at nginx) and takes the
// completion. Prints wall time, CPU seconds and peak RSS of both and the
// ratios the client is held to (wall <= 1.1x curl, peak RSS <= 64 MiB).
//
//   bench_upload                 4 GiB (TL_BENCH_BYTES overrides the size)
//   TL_BENCH_DIR=/dev/shm        tmpfs folder for the files (default /dev/shm)
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_client/client.hpp"
#include "engine/engine.hpp"
#include "net/health.hpp"
#include "runtime/allocator.hpp"
#include "runtime/runtime.hpp"
#include "state/sqlite_store.hpp"
#include "support/child_run.hpp"
#include "support/loopback.hpp"
#include "upload/pipeline.hpp"

using namespace tessellane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bench::free_port;
using bench::port_open;

// The part files, the part count and the backend's partSizeBytes are all derived from this value,
// so both sides send the same parts. Changing it changes all three together, but the "parts of 8
// MiB" in the printed line is plain text.
constexpr std::uint64_t kPartBytes = 8ull << 20;
// Sets both the number of curl processes and the client's connections_per_file, which keeps the
// comparison even.
constexpr std::size_t kWorkers = 24;

// The result of one side. CPU adds up over its processes while the RSS is that of the largest one;
// ok starts true and one failed child clears it.
struct Run {
  double wall = 0;
  double cpu = 0;
  long max_rss_kib = 0;
  bool ok = true;
};

// Returns as soon as the child is forked, so the caller has to collect the pid later, through
// wait_all or waitpid.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, bool quiet = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // putenv keeps the pointer instead of copying the text. That works here because the child has
    // its own copy of `env`, which stays alive up to the exec.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    // Keeps a talkative child's output from mixing with the report on stdout.
    if (quiet) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    bench::exec_args(args);
  }
  return pid;
}

// Waits for the children; wall time from `start`, their summed CPU, their largest peak RSS.
Run wait_all(const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point start) {
  Run r;
  for (pid_t pid : pids) {
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    // wait4 reports the usage of this one child, so the curl figures do not leak into the client's
    // as they would with the running total of RUSAGE_CHILDREN.
    r.cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.max_rss_kib = std::max(r.max_rss_kib, ru.ru_maxrss);
    // A child killed by a signal counts as failed too, not just one with a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.ok = false;
  }
  // Read after the last child is reaped, so the wall time is that of the slowest one, whatever the
  // order of the pids.
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// Pseudo-random part files part-00001 ... of the file's layout.
void write_parts(const fs::path& dir, std::uint64_t size) {
  // 4 MiB held as 64-bit words, so two fills of the block make one full part.
  std::vector<std::uint64_t> block((4u << 20) / 8);
  // State of a xorshift generator. It must not be zero, or it would yield zeros for ever; the
  // fixed start gives the same bytes on each run, and since the state carries on from part to part
  // the parts differ.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  std::uint64_t done = 0;
  for (std::uint32_t n = 1; done < size; ++n) {
    int fd = ::open((dir / fmt::format("part-{:05d}", n)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The last part takes what is left: 20 MiB gives parts of 8, 8 and 4 MiB.
    const std::uint64_t len = std::min(kPartBytes, size - done);
    for (std::uint64_t in_part = 0; in_part < len;) {
      for (auto& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      // Cuts the last block of a part whose length is not a multiple of 4 MiB.
      auto k = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 8, len - in_part));
      // A short write, for example on a full tmpfs, ends the run here instead of leaving a
      // truncated part to be measured.
      if (::write(fd, block.data(), k) != static_cast<ssize_t>(k)) std::abort();
      in_part += k;
    }
    ::close(fd);
    done += len;
  }
}

// Concatenates the part files into `file` (removing them) and returns its CRC-32.
std::uint32_t join_parts(const fs::path& dir, const fs::path& file, std::uint32_t count) {
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(4u << 20);
  // zlib's start value. Feeding each chunk's result into the next call gives the same CRC-32 as
  // one pass over the whole file, provided the parts are read in number order.
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint32_t n = 1; n <= count; ++n) {
    auto p = dir / fmt::format("part-{:05d}", n);
    int in = ::open(p.c_str(), O_RDONLY);
    ssize_t k;
    while ((k = ::read(in, buf.data(), buf.size())) > 0) {
      if (::write(out, buf.data(), static_cast<std::size_t>(k)) != k) std::abort();
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(k));
    }
    ::close(in);
    // Removing each part once it is copied keeps the extra space down to about one part; keeping
    // them all would need twice the file size in tmpfs.
    fs::remove(p);
  }
  ::close(out);
  return static_cast<std::uint32_t>(crc);
}

// Returns whatever curl prints. When no connection is made that is empty text, which the caller's
// JSON check has to cope with.
std::string http_get(const std::string& url) {
  std::string out;
  FILE* p = ::popen(("curl -s " + url).c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The body is wrapped in single quotes for the shell, so it must not contain one itself; JSON's
// double quotes pass through unchanged. A failed call is reported and the run goes on.
void http_post(const std::string& url, const std::string& body) {
  std::string cmd = "curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data '" + body + "' " + url;
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "control call failed: %s\n", url.c_str());
}

// The client mode: one upload with the shell's tuning, as the program runs it.
int client(const std::string& origin, const fs::path& file, const fs::path& state_dir) {
  runtime::tune_allocator();
  boost::asio::io_context io;
  // Without the guard, run() would return at once in each thread, as nothing is queued yet.
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  const std::size_t n = runtime::default_worker_threads();
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
  boost::asio::thread_pool pool(std::max<std::size_t>(2, std::thread::hardware_concurrency()));  // the blocking pool
  int rc = 0;
  {
    // These objects live in an inner scope so that the engine, store and API client are destroyed
    // while the io threads still run, ahead of the stop and join below.
    auto api = api::ApiClient::create(io, origin).value();
    // Starts the coroutine on the io threads and blocks the calling thread for its result. Use it
    // from the main thread only: an io thread waiting here would be one fewer to run the work it
    // waits for.
    auto run = [&](auto op) { return boost::asio::co_spawn(io, std::move(op), boost::asio::use_future).get(); };
    auto session = run(api.login("demo@tessellane.test", "demo-password"));
    if (!session) return 2;
    run(api.set_user_tokens(*session->access_token, *session->refresh_token));
    auto store = state::SqliteStateStore::open(state_dir / "state.db").value();
    engine::TransferTuning tuning = engine::kShellTuning;
    // The one departure from the shell's tuning, to match the number of curl processes.
    tuning.connections_per_file = kWorkers;
    auto eng = engine::TransferEngine::new_with_probe(api, store, tuning, net::OnlineProbe());
    eng.set_upload_pipeline(upload::Pipeline::create(pool.get_executor()));
    auto q = run(upload::queue_upload(eng, upload::UploadRequest{"room-aurora", file, std::nullopt}));
    if (!q) {
      std::fprintf(stderr, "queue failed: %s\n", q.error().display().c_str());
      return 3;
    }
    for (;;) {
      // Queueing only hands back an id, so the end is read from the stored record. No record yet
      // simply means another round.
      auto r = store->load_transfer(q->transfer_id).value();
      if (r && r->state == state::PersistedTransferState::Completed) break;
      // Completed has already left the loop, so this catches the other final states. The exit code
      // 4 then makes wait_all mark the run as failed.
      if (r && state::is_terminal(r->state)) {
        std::fprintf(stderr, "upload ended %s: %s\n", std::string(state::to_string(r->state)).c_str(),
                     r->error.value_or("").c_str());
        rc = 4;
        break;
      }
      // The poll interval can add about 10 ms to the client's measured wall time.
      std::this_thread::sleep_for(10ms);
    }
  }
  guard.reset();
  io.stop();
  // The threads must be joined before the vector goes, since destroying a joinable std::thread
  // terminates the program. stop() lets run() return even if work is still pending.
  for (auto& t : threads) t.join();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts itself again in this mode: the program name, "client", the origin, the
  // file and the state folder make five arguments.
  if (argc == 5 && std::string(argv[1]) == "client") return client(argv[2], argv[3], argv[4]);
  const char* bytes_env = std::getenv("TL_BENCH_BYTES");
  const std::uint64_t size = bytes_env ? std::strtoull(bytes_env, nullptr, 10) : (4ull << 30);
  const fs::path base = std::getenv("TL_BENCH_DIR") ? std::getenv("TL_BENCH_DIR") : "/dev/shm";
  const fs::path work = base / fmt::format("tl-bench-upload-{}", ::getpid());
  // Rounds up so that a short last part counts: 20 MiB gives 3 parts, 4 GiB gives 512.
  const std::uint32_t parts = static_cast<std::uint32_t>((size + kPartBytes - 1) / kPartBytes);
  fs::create_directories(work / "dav");
  fs::create_directories(work / "tmp");
  fs::create_directories(work / "parts");
  fs::create_directories(work / "state");

  // nginx: WebDAV PUT into tmpfs, an ETag on every stored body.
  const int nginx_port = free_port();
  {
    // The inner scope closes the file, and so flushes it, before nginx starts. The body temp
    // folder shares a file system with the root, so nginx can rename a finished body into place
    // instead of copying it.
    std::ofstream conf(work / "nginx.conf");
    conf << "user root;\nworker_processes 4;\ndaemon off;\npid " << (work / "nginx.pid").string() << ";\nerror_log "
         << (work / "error.log").string() << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << (work / "tmp").string() << ";\n  proxy_temp_path " << (work / "tmp").string()
         << ";\n  fastcgi_temp_path " << (work / "tmp").string() << ";\n  uwsgi_temp_path " << (work / "tmp").string()
         << ";\n  scgi_temp_path " << (work / "tmp").string() << ";\n  client_max_body_size 0;\n"
         << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n    root " << (work / "dav").string()
         << ";\n    location / {\n      dav_methods PUT;\n      create_full_put_path on;\n"
         << "      add_header ETag \"\\\"$request_id\\\"\" always;\n    }\n  }\n}\n";
  }
  // "daemon off" in the configuration keeps this pid the nginx master, so the later kill and
  // waitpid reach it.
  pid_t nginx = spawn({"nginx", "-p", work.string(), "-c", (work / "nginx.conf").string()});
  // Number of 50 ms rounds, so both servers get about 20 s to come up.
  const int backend_port_file_wait = 400;
  const fs::path port_file = work / "backend.port";
  const std::string server = std::string(TL_SOURCE_DIR) + "/tools/dev-backend/server.py";
  pid_t backend = spawn({"/usr/bin/python3", server, "--enable-control", "--port-file", port_file.string(),
                         "--data-dir", (work / "backend").string(), "--record-limit", "100"},
                        {"DEV_BACKEND_PUT_ORIGIN=http://127.0.0.1:" + std::to_string(nginx_port)}, true);
  int backend_port = 0;
  for (int i = 0; i < backend_port_file_wait && (backend_port == 0 || !port_open(nginx_port)); ++i) {
    std::ifstream in(port_file);
    // A port file that is missing or still empty counts as not started and is read again in the
    // next round.
    if (!(in >> backend_port)) backend_port = 0;
    std::this_thread::sleep_for(50ms);
  }
  // Tested again because the loop also ends when its rounds run out.
  if (backend_port == 0 || !port_open(nginx_port)) {
    std::fprintf(stderr, "bench_upload: nginx or the development backend did not start\n");
    ::kill(nginx, SIGTERM);
    ::kill(backend, SIGTERM);
    return 1;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(backend_port);
  // Has to come before the client starts, so that the backend cuts the upload into the same parts
  // the curl processes put.
  http_post(origin + "/__control/config",
            fmt::format(R"({{"partSizeBytes":{},"multipartThresholdBytes":{},"maxPartBatchSize":100}})", kPartBytes,
                        kPartBytes));

  std::printf("bench_upload: %llu bytes, %u parts of 8 MiB, %zu workers, nginx WebDAV on %s\n",
              static_cast<unsigned long long>(size), parts, kWorkers, base.c_str());
  // Done before the clock starts, so generating the data is not part of either timing.
  write_parts(work / "parts", size);

  // Baseline: 24 curl processes, each putting its share of the parts on one connection.
  std::vector<pid_t> curls;
  auto start = std::chrono::steady_clock::now();
  for (std::size_t w = 0; w < kWorkers; ++w) {
    // The empty Expect header stops curl from waiting for a "100 Continue" before each body, and
    // -f turns an HTTP error into an exit code that wait_all can see.
    std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null", "-H", "Expect:"};
    // Deals the parts out in turn: worker 0 takes 1, 25, 49 and so on. With 512 parts the first 8
    // workers get 22 each and the other 16 get 21.
    for (std::uint32_t n = static_cast<std::uint32_t>(w) + 1; n <= parts; n += kWorkers) {
      args.push_back("-T");
      args.push_back((work / "parts" / fmt::format("part-{:05d}", n)).string());
      args.push_back(fmt::format("http://127.0.0.1:{}/curl/part-{:05d}", nginx_port, n));
    }
    // Seven arguments are the fixed ones, so a worker without a part starts no process; a file of
    // 3 parts runs 3 curls.
    if (args.size() > 7) curls.push_back(spawn(args));
  }
  Run curl_run = wait_all(curls, start);
  // Frees the space for the client's upload and keeps the curl copies out of the stored count
  // below.
  fs::remove_all(work / "dav" / "curl");

  // Must follow the curl run, because joining deletes the part files.
  const std::uint32_t crc = join_parts(work / "parts", work / "source.bin", parts);

  // The client, in a child process of its own for honest CPU and RSS figures.
  start = std::chrono::steady_clock::now();
  // The time covers the child's whole life: start-up, login and shutdown as well as the transfer.
  Run client_run = wait_all(
      {spawn({"/proc/self/exe", "client", origin, (work / "source.bin").string(), (work / "state").string()})}, start);
  (void)argv;

  // Check what arrived: every part stored at its length, and the CRC-32 sent.
  std::uint64_t stored = 0;
  std::uint32_t stored_parts = 0;
  // Counts files exactly one folder below the root, so a different depth of the part addresses
  // would need a change here.
  for (auto& dir : fs::directory_iterator(work / "dav"))
    if (dir.is_directory())
      for (auto& f : fs::directory_iterator(dir)) {
        stored += fs::file_size(f);
        ++stored_parts;
      }
  // Parsing without exceptions turns a bad reply into a value that is not an object; the CRC then
  // stays "none" and the check fails.
  auto uploads = nlohmann::json::parse(http_get(origin + "/__control/bench-uploads"), nullptr, false);
  std::string crc_sent = "none";
  if (uploads.is_object() && !uploads["uploads"].empty() && uploads["uploads"][0]["crc32Sent"].is_string())
    crc_sent = uploads["uploads"][0]["crc32Sent"];
  // Compared as text: eight lower-case hex digits with leading zeros, so 0x1a2b must arrive as
  // 00001a2b.
  const bool crc_ok = crc_sent == fmt::format("{:08x}", crc);

  ::kill(backend, SIGTERM);
  ::kill(nginx, SIGQUIT);
  ::waitpid(backend, nullptr, 0);
  ::waitpid(nginx, nullptr, 0);
  // Comes after both servers have been waited for, so neither still has files open in the folder.
  fs::remove_all(work);

  const double ratio = client_run.wall / std::max(curl_run.wall, 1e-9);
  std::printf("  curl x24   : wall %7.2f s  cpu %7.2f s  peak RSS %6.1f MiB (largest process)  %s\n", curl_run.wall,
              curl_run.cpu, static_cast<double>(curl_run.max_rss_kib) / 1024.0, curl_run.ok ? "ok" : "FAILED");
  std::printf("  client     : wall %7.2f s  cpu %7.2f s  peak RSS %6.1f MiB  %s\n", client_run.wall, client_run.cpu,
              static_cast<double>(client_run.max_rss_kib) / 1024.0, client_run.ok ? "ok" : "FAILED");
  std::printf("  stored     : %u parts, %llu bytes; CRC-32 sent %s, file %08x (%s)\n", stored_parts,
              static_cast<unsigned long long>(stored), crc_sent.c_str(), crc, crc_ok ? "match" : "MISMATCH");
  std::printf("  wall ratio : %.3f (target <= 1.10: %s)\n", ratio, ratio <= 1.10 ? "met" : "NOT met");
  std::printf("  peak RSS   : %.1f MiB (target <= 64 MiB: %s)\n", static_cast<double>(client_run.max_rss_kib) / 1024.0,
              client_run.max_rss_kib <= 64 * 1024 ? "met" : "NOT met");
  // The machine-readable form, for scripts/run-benchmarks.
  std::printf("BENCH upload tool=curl case=multipart bytes=%llu seconds=%.3f cpu_s=%.3f rss_mib=%.1f ok=%d\n",
              static_cast<unsigned long long>(size), curl_run.wall, curl_run.cpu,
              static_cast<double>(curl_run.max_rss_kib) / 1024.0, curl_run.ok ? 1 : 0);
  // ok needs a clean exit, the matching CRC and the full byte count; the number of stored parts is
  // only printed.
  std::printf("BENCH upload tool=tessellane case=multipart bytes=%llu seconds=%.3f cpu_s=%.3f rss_mib=%.1f ok=%d\n",
              static_cast<unsigned long long>(size), client_run.wall, client_run.cpu,
              static_cast<double>(client_run.max_rss_kib) / 1024.0, client_run.ok && crc_ok && stored == size ? 1 : 0);
  // The exit code reflects correctness alone: missing the wall or RSS target still returns 0.
  return curl_run.ok && client_run.ok && crc_ok && stored == size ? 0 : 1;
}
