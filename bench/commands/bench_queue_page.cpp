// The queue as the page sees it, through the command dispatcher with the
// program's background tasks running:
//
//  - queue_status with 1,000 and with 10,000 queued transfers: the time from
//    the call to the answer text the page receives, and the answer's size;
//  - the same call as the page makes it between changes, with the revision
//    it holds: the time and size of the "unchanged" answer;
//  - idle with 10,000 finished transfers: signed in, the page polling
//    queue_status every 1.2 s with the revision it holds, CPU seconds per
//    minute of the process (and the same with an empty queue, and with a
//    page asking for the whole queue on every poll, as it did before it
//    sent its revision, for comparison);
//  - memory with 10,000 queued: the process's resident size once the page
//    has read the whole queue and polled a while, against the same with an
//    empty queue, with the allocator's own account of it (bytes in use and
//    bytes freed but kept).
//
//   bench_queue_page                 all of it, 60 s idle runs
//   bench_queue_page memory          only the memory figures
//   TL_BENCH_IDLE_SECONDS=20         shorter idle runs (the figure is per minute)
//   bench_queue_page --seed DIR N    only seeds DIR/state.db with N finished transfers
//
// Each case runs in a child process of its own on a fresh state folder.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_rig.hpp"
#include "seed_store.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace tessellane;
using namespace std::chrono_literals;

namespace {

constexpr auto kPagePoll = 1200ms;  // the page's queue_status poll

// `n` transfers of one upload job in `state`, saved in one batch as the
// engine's admission saves them.
void seed(const fs::path& state_dir, std::size_t n, state::PersistedTransferState st) {
  bench::seed_job(state_dir, state::TransferKind::Upload, "Shoot", n, [st](state::TransferRecord& r, std::size_t i) {
    r.file_name = fmt::format("clip{:05d}.mov", i);
    r.local_path = fmt::format("/home/user/Shoot/card{}/clip{:05d}.mov", i / 100, i);
    r.folder_path = "Shoot";
    r.total_bytes = 262144;
    r.transferred_bytes = st == state::PersistedTransferState::Completed ? r.total_bytes : 0;
    r.state = st;
    r.transfer_strategy = "direct_r2_single_put";
    r.storage_backend = "r2";
  });
}

// The revision in a queue_status answer ("revision":<n>, the first such
// member: no text in the answer can hold it unescaped); none when absent.
std::optional<std::uint64_t> revision_of(const std::string& text) {
  constexpr std::string_view kKey = R"("revision":)";
  const auto at = text.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  const char* begin = text.data() + at + kKey.size();
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return value;
}

// The page's poll: the revision it holds goes with the call, and a whole
// answer brings the next one. `whole` polls as the page did before it held
// a revision.
struct PagePoll {
  bool whole = false;
  std::optional<std::uint64_t> held;

  bench::Answer operator()(bench::AppRig& app) {
    nlohmann::json args = nlohmann::json::object();
    if (!whole && held) args["revision"] = *held;
    auto a = app.call("queue_status", std::move(args));
    if (a.ok) held = revision_of(a.text);
    return a;
  }
};

// queue_status `rounds` times, as the page calls it; median and worst.
int status_case(const fs::path& state_dir, std::size_t n) {
  seed(state_dir, n, state::PersistedTransferState::Queued);
  // No backend: the queued records stay queued (start-up recovery leaves
  // queued transfers alone); only the queue's reading is measured.
  bench::AppRig app(state_dir, "http://127.0.0.1:9");
  app.start_background();
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < 7; ++i) {
    auto a = app.call("queue_status");
    if (!a.ok) {
      std::fprintf(stderr, "queue_status: %s\n", a.text.c_str());
      return 1;
    }
    ms.push_back(a.ms);
    bytes = a.text.size();
  }
  std::sort(ms.begin(), ms.end());
  // The store's part of it: the rows read as the command reads them, one
  // at a time, with nothing written.
  std::vector<double> store_ms;
  for (int i = 0; i < 7; ++i) {
    std::size_t rows = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto read = app.engine().stream_queue_status([](const auto&, std::uint64_t) {},
                                                 [&](const state::TransferRecord&) { ++rows; });
    store_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!read || rows != n) return 1;
  }
  std::sort(store_ms.begin(), store_ms.end());
  // Between changes: the page holds the revision of its last whole answer.
  PagePoll poll;
  (void)poll(app);
  std::vector<double> same_ms;
  std::size_t same_bytes = 0;
  for (int i = 0; i < 7; ++i) {
    auto a = poll(app);
    if (!a.ok || a.text.find(R"("unchanged":true)") == std::string::npos) {
      std::fprintf(stderr, "queue_status with the held revision: %s\n", a.text.substr(0, 200).c_str());
      return 1;
    }
    same_ms.push_back(a.ms);
    same_bytes = a.text.size();
  }
  std::sort(same_ms.begin(), same_ms.end());
  std::printf(
      "  queue_status over %zu queued: median %.1f ms (reading the store %.1f ms), slowest %.1f ms, answer %zu bytes\n",
      n, ms[ms.size() / 2], store_ms[store_ms.size() / 2], ms.back(), bytes);
  std::printf(
      "BENCH queue_page tool=tessellane case=status_%zu items=%zu status_ms=%.1f store_ms=%.1f worst_ms=%.1f "
      "bytes=%zu\n",
      n, n, ms[ms.size() / 2], store_ms[store_ms.size() / 2], ms.back(), bytes);
  std::printf("  queue_status over %zu queued, unchanged since the page's revision: median %.2f ms, answer %zu bytes\n",
              n, same_ms[same_ms.size() / 2], same_bytes);
  std::printf("BENCH queue_page tool=tessellane case=unchanged_%zu items=%zu status_ms=%.2f worst_ms=%.2f bytes=%zu\n",
              n, n, same_ms[same_ms.size() / 2], same_ms.back(), same_bytes);
  return 0;
}

// Idle: background tasks running, the page polling, nothing moving.
// `whole`: every poll asks for the whole queue.
int idle_case(const fs::path& state_dir, std::size_t n, double seconds, bool whole) {
  if (n > 0) seed(state_dir, n, state::PersistedTransferState::Completed);
  bench::AppRig app(state_dir, "http://127.0.0.1:9");
  app.start_background();
  std::this_thread::sleep_for(2s);  // start-up and the first maintenance sweep settle
  const long rss0 = bench::rss_kib();
  const double cpu0 = bench::cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const auto end =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::size_t polls = 0;
  double worst = 0;
  // TL_BENCH_NO_POLL=1: no page, only the background tasks.
  const bool page = std::getenv("TL_BENCH_NO_POLL") == nullptr;
  PagePoll poll{whole, {}};
  while (std::chrono::steady_clock::now() < end) {
    if (page) {
      auto a = poll(app);
      worst = std::max(worst, a.ms);
      ++polls;
    }
    std::this_thread::sleep_for(kPagePoll);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = bench::cpu_seconds() - cpu0;
  const double per_minute = cpu * 60.0 / wall;
  std::printf(
      "  idle with %zu finished%s: %.2f CPU-s per minute over %.0f s (%zu polls, slowest %.1f ms), RSS %+.1f MiB\n", n,
      whole ? ", the whole queue on every poll (as before)" : "", per_minute, wall, polls, worst,
      static_cast<double>(bench::rss_kib() - rss0) / 1024.0);
  std::printf(
      "BENCH queue_page tool=tessellane case=idle_%zu%s items=%zu cpu_s_per_min=%.2f seconds=%.1f worst_ms=%.1f\n", n,
      whole ? "_whole" : "", n, per_minute, wall, worst);
  return 0;
}

// Memory of the process with `n` queued transfers (seeded beforehand by
// another process, so that the seeding leaves nothing here): read once
// whole, as the page does at start, then polled with the held revision.
int memory_case(const fs::path& state_dir, std::size_t n) {
  const long rss_start = bench::rss_kib();
  bench::AppRig app(state_dir, "http://127.0.0.1:9");
  app.start_background();
  std::this_thread::sleep_for(2s);  // start-up and the first maintenance sweep settle
  PagePoll poll;
  std::size_t bytes = 0;
  for (int i = 0; i < 6; ++i) {
    auto a = poll(app);
    if (!a.ok) {
      std::fprintf(stderr, "queue_status: %s\n", a.text.substr(0, 200).c_str());
      return 1;
    }
    bytes = std::max(bytes, a.text.size());
    std::this_thread::sleep_for(kPagePoll);
  }
  const long rss = bench::rss_kib();
  const struct mallinfo2 mi = ::mallinfo2();
  const double in_use = static_cast<double>(mi.uordblks + mi.hblkhd) / 1048576.0;
  const double kept = static_cast<double>(mi.fordblks) / 1048576.0;
  const auto trim0 = std::chrono::steady_clock::now();
  ::malloc_trim(0);
  const double trim_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - trim0).count();
  const long rss_trimmed = bench::rss_kib();
  std::printf(
      "  memory with %zu queued: RSS %.1f MiB (%.1f MiB at process start); heap in use %.1f MiB, freed but kept "
      "%.1f MiB; RSS after malloc_trim %.1f MiB (the trim took %.2f ms); largest answer %zu bytes\n",
      n, rss / 1024.0, rss_start / 1024.0, in_use, kept, rss_trimmed / 1024.0, trim_ms, bytes);
  std::printf(
      "BENCH queue_page tool=tessellane case=memory_%zu items=%zu rss_mib=%.1f heap_in_use_mib=%.1f "
      "heap_kept_mib=%.1f rss_trimmed_mib=%.1f\n",
      n, n, rss / 1024.0, in_use, kept, rss_trimmed / 1024.0);
  return 0;
}

int run_child(const std::string& self, const std::vector<std::string>& args) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--status") return status_case(argv[2], std::stoul(argv[3]));
  // --seed <state dir> <n>: n finished transfers for the real window's idle run (bench/idle/idle_window.py).
  if (argc == 4 && std::string(argv[1]) == "--seed") {
    seed(argv[2], std::stoul(argv[3]), state::PersistedTransferState::Completed);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--seed-queued") {
    seed(argv[2], std::stoul(argv[3]), state::PersistedTransferState::Queued);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--memory") return memory_case(argv[2], std::stoul(argv[3]));
  if (argc == 6 && std::string(argv[1]) == "--idle") {
    return idle_case(argv[2], std::stoul(argv[3]), std::stod(argv[4]), std::string(argv[5]) == "whole");
  }
  double idle_seconds = 60;
  if (const char* s = std::getenv("TL_BENCH_IDLE_SECONDS")) idle_seconds = std::stod(s);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path base = fs::temp_directory_path() / fmt::format("tl-bench-queue-page-{}", ::getpid());
  std::printf("bench_queue_page: the queue through the command dispatcher, background tasks running\n");
  int rc = 0;
  int k = 0;
  auto fresh = [&] {
    fs::path d = base / std::to_string(k++);
    fs::create_directories(d);
    return d.string();
  };
  const bool memory_only = argc == 2 && std::string(argv[1]) == "memory";
  // Memory first: the same program with an empty queue and with 10,000
  // queued; the difference is the queue's cost.
  for (std::size_t n : {0u, 10000u}) {
    const std::string dir = fresh();
    if (n > 0) rc |= run_child(self, {"--seed-queued", dir, std::to_string(n)});
    rc |= run_child(self, {"--memory", dir, std::to_string(n)});
  }
  if (memory_only) {
    fs::remove_all(base);
    return rc;
  }
  for (std::size_t n : {1000u, 10000u}) rc |= run_child(self, {"--status", fresh(), std::to_string(n)});
  const auto idle = [&](std::size_t n, const char* polling) {
    rc |= run_child(self, {"--idle", fresh(), std::to_string(n), fmt::format("{}", idle_seconds), polling});
  };
  idle(0, "page");
  idle(10000, "page");
  // Before the page sent its revision: the whole queue every 1.2 s.
  idle(10000, "whole");
  fs::remove_all(base);
  return rc;
}
