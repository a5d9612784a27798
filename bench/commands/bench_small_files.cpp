// Thousands of small files, down and up, driven the way the page drives the
// program: sign-in, enqueue_download / enqueue_upload_many, and the page's
// queue_status poll every 1.2 s, through the command dispatcher, with the
// progress relay and the maintenance loop running.
//
// Down: 2,000 files of 256 KiB in one folder, served from tmpfs by Debian's
// nginx on loopback (the development backend hands out manifests whose
// addresses point there), written to tmpfs and SHA-256 verified; in the same
// run `aria2c -i <list> -j16` and `curl --parallel --parallel-max 16` fetch
// the same addresses. Up: 2,000 files of 256 KiB into the development
// backend at its default settings (one PUT each, the bodies stored by nginx
// with WebDAV on tmpfs).
// Each side runs in a child process of its own, so its CPU is its own.
//
//   bench_small_files                     both, 2,000 files
//   TL_BENCH_FILES=500 bench_small_files  fewer files
//   bench_small_files down|up             one side only
//   TL_BENCH_DIR=/var/tmp bench_small_files  work folder on that file system
//                                         (default /dev/shm)
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api_client/client.hpp"
#include "app_rig.hpp"
#include "dev_backend_rig.hpp"
#include "support/child_run.hpp"
#include "support/loopback.hpp"

namespace fs = std::filesystem;
using namespace tessellane;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using bench::child_figures;
using bench::http;
using bench::measure;
using bench::Run;

constexpr std::uint64_t kFileBytes = 256 * 1024;
constexpr auto kPagePoll = 1200ms;  // the page's queue_status poll
// The backend keeps a short record of requests: nothing here reads it.
const std::vector<std::string> kBackendOptions{"--record-limit", "100"};

// ---- the program's side (child processes) ----

// Waits until `n` transfers have ended, polling queue_status as the page does.
// The poll's answer times and sizes are reported.
void wait_for_all(bench::AppRig& app, std::uint64_t n, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  auto next_poll = std::chrono::steady_clock::now();
  double poll_ms_max = 0;
  std::size_t polls = 0;
  std::size_t last_bytes = 0;
  while (app.completed() + app.failed() < n && std::chrono::steady_clock::now() < give_up) {
    if (std::chrono::steady_clock::now() >= next_poll) {
      auto a = app.call("queue_status");
      poll_ms_max = std::max(poll_ms_max, a.ms);
      last_bytes = a.text.size();
      ++polls;
      next_poll = std::chrono::steady_clock::now() + kPagePoll;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::printf("  page polls: %zu, slowest queue_status %.1f ms, last answer %zu bytes\n", polls, poll_ms_max,
              last_bytes);
}

int client_down(const std::string& origin, const fs::path& dest, const fs::path& state_dir, const fs::path& ids_file) {
  std::vector<std::string> ids;
  {
    std::ifstream in(ids_file);
    std::string id;
    while (in >> id) ids.push_back(id);
  }
  bench::AppRig app(state_dir, origin);
  app.start_background();
  if (!app.login()) return 2;
  {
    // The development backend works out each file's SHA-256 the first time
    // a manifest names it (512 MiB of Python hashing for 2,000 files); a
    // real backend has them stored. One manifest beforehand, not counted,
    // so that the run measures this program rather than that first hashing.
    const auto warm = std::chrono::steady_clock::now();
    auto manifest = runtime::block_on(app.runtime().executor(), app.engine().api().create_download("room-aurora", ids));
    if (!manifest) {
      std::fprintf(stderr, "warm-up manifest: %s\n", manifest.error().display().c_str());
      return 3;
    }
    std::printf("  backend warm-up manifest (not counted) answered in %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - warm).count());
  }
  const double cpu0 = bench::cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto q = app.call("enqueue_download",
                    {{"input", {{"roomId", "room-aurora"}, {"mediaIds", ids}, {"destinationDir", dest.string()}}}});
  if (!q.ok) {
    std::fprintf(stderr, "enqueue_download: %s\n", q.text.c_str());
    return 3;
  }
  std::printf("  enqueue_download answered in %.0f ms\n", q.ms);
  wait_for_all(app, ids.size(), 600s);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = bench::cpu_seconds() - cpu0;
  std::printf("CHILD completed=%llu failed=%llu seconds=%.3f cpu_s=%.3f\n",
              static_cast<unsigned long long>(app.completed()), static_cast<unsigned long long>(app.failed()), wall,
              cpu);
  return app.completed() == ids.size() ? 0 : 1;
}

int client_up(const std::string& origin, const fs::path& folder, const fs::path& state_dir, std::size_t n) {
  bench::AppRig app(state_dir, origin);
  app.start_background();
  if (!app.login()) return 2;
  const double cpu0 = bench::cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto q = app.call("enqueue_upload_many", {{"input", {{"roomId", "room-aurora"}, {"paths", {folder.string()}}}}});
  if (!q.ok) {
    std::fprintf(stderr, "enqueue_upload_many: %s\n", q.text.c_str());
    return 3;
  }
  std::printf("  enqueue_upload_many answered in %.0f ms\n", q.ms);
  wait_for_all(app, n, 600s);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = bench::cpu_seconds() - cpu0;
  std::printf("CHILD completed=%llu failed=%llu seconds=%.3f cpu_s=%.3f\n",
              static_cast<unsigned long long>(app.completed()), static_cast<unsigned long long>(app.failed()), wall,
              cpu);
  return app.completed() == n ? 0 : 1;
}

// The program's command line, behind TL_BENCH_CLIENT_WRAP when that is set
// (for example "strace -f -c -o /tmp/s.txt" or "perf record -g -o /tmp/p.data").
std::vector<std::string> client_command(std::vector<std::string> args) {
  const char* wrap = std::getenv("TL_BENCH_CLIENT_WRAP");
  if (wrap == nullptr || *wrap == '\0') return args;
  std::vector<std::string> out;
  std::string w(wrap);
  for (std::size_t pos = 0; pos < w.size();) {
    auto end = w.find(' ', pos);
    if (end == std::string::npos) end = w.size();
    if (end > pos) out.push_back(w.substr(pos, end - pos));
    pos = end + 1;
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && it->file_size() == kFileBytes) ++n;
  return n;
}

void print_line(const char* side, const char* tool, std::size_t files, const Run& r, double seconds, double cpu,
                bool ok) {
  const double fps = seconds > 0 ? static_cast<double>(files) / seconds : 0;
  std::printf("  %-28s %5zu files  %7.2f s  %7.1f files/s  cpu %6.2f s (%.2f ms/file)  peak rss %6.1f MiB  %s\n", tool,
              files, seconds, fps, cpu, files ? cpu * 1000.0 / static_cast<double>(files) : 0,
              static_cast<double>(r.max_rss_kib) / 1024.0, ok ? "ok" : "FAILED");
  std::printf(
      "BENCH small_files tool=%s case=%s files=%zu bytes=%llu seconds=%.3f files_per_s=%.1f cpu_s=%.3f "
      "cpu_ms_per_file=%.3f rss_mib=%.1f ok=%d\n",
      tool, side, files, static_cast<unsigned long long>(kFileBytes), seconds, fps, cpu,
      files ? cpu * 1000.0 / static_cast<double>(files) : 0, static_cast<double>(r.max_rss_kib) / 1024.0, ok ? 1 : 0);
  std::fflush(stdout);
}

bool run_down(const fs::path& work, const std::string& self, std::size_t n) {
  const fs::path srv = work / "down" / "srv";
  fs::create_directories(srv);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    names.push_back(fmt::format("still-{:05d}.jpg", i));
    bench::write_source(srv / names.back(), kFileBytes, kFileBytes);
    // Different bytes in each file (the source is the same stream from the start).
    int fd = ::open((srv / names.back()).c_str(), O_WRONLY);
    (void)::pwrite(fd, names.back().data(), names.back().size(), 0);
    ::close(fd);
  }
  auto nginx = bench::start_static_nginx(work / "down", 4, true);
  const std::string nginx_origin = nginx.url("");
  auto backend = bench::start_backend(work / "down", {"DEV_BACKEND_GET_ORIGIN=" + nginx_origin}, kBackendOptions);
  if (backend.origin.empty() || !bench::port_open(nginx.port)) {
    std::fprintf(stderr, "bench_small_files: nginx or the development backend did not start\n");
    nginx.stop();
    backend.stop();
    return false;
  }
  auto added = json::parse(
      http("POST", backend.origin + "/__control/bench-files",
           json{{"roomId", "room-aurora"}, {"folderPath", "Stills"}, {"dir", srv.string()}, {"names", names}}.dump()),
      nullptr, false);
  if (!added.is_object() || added["mediaIds"].size() != n) {
    std::fprintf(stderr, "bench_small_files: the backend did not take the files\n");
    nginx.stop();
    backend.stop();
    return false;
  }
  {
    std::ofstream ids(work / "down" / "ids.txt");
    for (const auto& id : added["mediaIds"]) ids << id.get<std::string>() << "\n";
    std::ofstream list(work / "down" / "urls.txt");
    for (const auto& name : names) list << nginx_origin << "/" << name << "\n";
    std::ofstream curl_cfg(work / "down" / "curl.cfg");
    for (const auto& name : names)
      curl_cfg << "url = \"" << nginx_origin << "/" << name << "\"\noutput = \"" << name << "\"\n";
  }
  std::printf("small files down: %zu x %llu KiB, nginx on loopback from tmpfs, into tmpfs\n", n,
              static_cast<unsigned long long>(kFileBytes / 1024));
  // A warm-up fetch of every file, not counted: pages and sockets are then as warm for each tool.
  (void)measure({"curl", "-s", "--parallel", "--parallel-max", "16", "-K", (work / "down" / "curl.cfg").string(),
                 "--output-dir", (work / "down").string() + "/warm", "--create-dirs"},
                {.quiet_stderr = true});
  fs::remove_all(work / "down" / "warm");

  const fs::path ours_dir = work / "down" / "ours";
  fs::create_directories(ours_dir);
  fs::create_directories(work / "down" / "state");
  Run ours = measure(client_command({self, "--client-down", backend.origin, ours_dir.string(),
                                     (work / "down" / "state").string(), (work / "down" / "ids.txt").string()}));
  std::fputs(bench::child_text(ours.out).c_str(), stdout);
  const json f = child_figures(ours.out);
  const std::size_t ours_files = count_files(ours_dir);
  print_line("down", "tessellane", ours_files, ours, f.value("seconds", ours.wall), f.value("cpu_s", ours.cpu),
             ours.status == 0 && ours_files == n);
  fs::remove_all(ours_dir);

  const fs::path aria_dir = work / "down" / "aria2c";
  Run aria = measure({"aria2c", "-q", "-j16", "--file-allocation=none", "--allow-overwrite=true", "-d",
                      aria_dir.string(), "-i", (work / "down" / "urls.txt").string()});
  const std::size_t aria_files = count_files(aria_dir);
  print_line("down", "aria2c", aria_files, aria, aria.wall, aria.cpu, aria.status == 0 && aria_files == n);
  fs::remove_all(aria_dir);

  const fs::path curl_dir = work / "down" / "curl";
  Run curl = measure({"curl", "-s", "--parallel", "--parallel-max", "16", "-K", (work / "down" / "curl.cfg").string(),
                      "--output-dir", curl_dir.string(), "--create-dirs"},
                     {.quiet_stderr = true});
  const std::size_t curl_files = count_files(curl_dir);
  print_line("down", "curl", curl_files, curl, curl.wall, curl.cpu, curl.status == 0 && curl_files == n);
  fs::remove_all(curl_dir);

  nginx.stop();
  backend.stop();
  return ours.status == 0 && ours_files == n;
}

// nginx taking WebDAV PUTs into `dir`/dav on a free port, an ETag on every
// stored body (the object storage of the upload side).
bench::StaticNginx start_dav_nginx(const fs::path& dir) {
  bench::StaticNginx n;
  n.port = bench::free_port();
  fs::create_directories(dir / "dav");
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "logs");
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << "user root;\nworker_processes 4;\ndaemon off;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
         << (dir / "logs" / "error.log").string() << ";\nevents { worker_connections 1024; }\nhttp {\n"
         << "  access_log off;\n  client_body_temp_path " << (dir / "tmp").string() << ";\n"
         << "  client_max_body_size 0;\n  keepalive_requests 100000;\n"
         << "  server {\n    listen 127.0.0.1:" << n.port << ";\n    root " << (dir / "dav").string()
         << ";\n    location / {\n      dav_methods PUT;\n      create_full_put_path on;\n"
         << "      add_header ETag \"\\\"$request_id\\\"\" always;\n    }\n  }\n}\n";
  }
  n.pid = ::fork();
  if (n.pid == 0) {
    ::execlp("nginx", "nginx", "-q", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !bench::port_open(n.port); ++i) std::this_thread::sleep_for(20ms);
  return n;
}

bool run_up(const fs::path& work, const std::string& self, std::size_t n) {
  const fs::path folder = work / "up" / "Batch";
  fs::create_directories(folder);
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path p = folder / fmt::format("frame-{:05d}.dpx", i);
    bench::write_source(p, kFileBytes, kFileBytes);
    int fd = ::open(p.c_str(), O_WRONLY);
    const std::string tag = p.filename().string();
    (void)::pwrite(fd, tag.data(), tag.size(), 0);
    ::close(fd);
  }
  // The control calls go to the development backend at its default
  // settings; the bodies to nginx, so that the storage peer is not what is
  // measured (the backend's own storage is a Python process).
  auto dav = start_dav_nginx(work / "up");
  auto backend = bench::start_backend(work / "up", {"DEV_BACKEND_PUT_ORIGIN=" + dav.url("")}, kBackendOptions);
  if (backend.origin.empty() || !bench::port_open(dav.port)) {
    std::fprintf(stderr, "bench_small_files: nginx or the development backend did not start\n");
    dav.stop();
    backend.stop();
    return false;
  }
  std::printf(
      "small files up: %zu x %llu KiB, control calls to the development backend (default settings), "
      "bodies to nginx WebDAV on tmpfs\n",
      n, static_cast<unsigned long long>(kFileBytes / 1024));
  fs::create_directories(work / "up" / "state");
  Run ours = measure(client_command(
      {self, "--client-up", backend.origin, folder.string(), (work / "up" / "state").string(), std::to_string(n)}));
  std::fputs(bench::child_text(ours.out).c_str(), stdout);
  const json f = child_figures(ours.out);
  const auto done = static_cast<std::size_t>(f.value("completed", 0.0));
  std::size_t stored = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(work / "up" / "dav", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->file_size() == kFileBytes) ++stored;
  print_line("up", "tessellane", done, ours, f.value("seconds", ours.wall), f.value("cpu_s", ours.cpu),
             ours.status == 0 && done == n && stored == n);
  dav.stop();
  backend.stop();
  return ours.status == 0 && done == n && stored == n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--client-down") return client_down(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 6 && std::string(argv[1]) == "--client-up")
    return client_up(argv[2], argv[3], argv[4], std::stoul(argv[5]));
  const std::string which = argc > 1 ? argv[1] : "both";
  std::size_t n = 2000;
  if (const char* s = std::getenv("TL_BENCH_FILES")) n = std::stoul(s);
  const char* dir = std::getenv("TL_BENCH_DIR");
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/dev/shm") + "/tl-bench-small-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  ::chmod(work.c_str(), 0755);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  bool ok = true;
  if (which == "both" || which == "down") ok = run_down(work, self, n) && ok;
  if (which == "both" || which == "up") ok = run_up(work, self, n) && ok;
  fs::remove_all(work);
  return ok ? 0 : 1;
}
