// Upload admission at its limit: a folder of 10,000 files dropped on the
// window, admitted and queued through the enqueue_upload_many command.
// Prints the wall time (target: at most 3 s) and the resident-memory growth.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "commands/engine_adapter.hpp"
#include "runtime/runtime.hpp"
#include "state/sqlite_store.hpp"
#include "upload/pipeline.hpp"

namespace {

using namespace tessellane;
namespace fs = std::filesystem;

// Holds no secrets at all: a read succeeds with an empty optional, which means "nothing stored"
// rather than an error, and writes and deletes report success without keeping anything.
class MemorySecrets final : public auth::SecretsStore {
 public:
  Result<std::optional<std::string>> get_secret(std::string_view) override { return std::optional<std::string>{}; }
  Result<void> set_secret(std::string_view, std::string_view) override { return {}; }
  Result<void> delete_secret(std::string_view) override { return {}; }
};

// Resident memory of this process in KiB, taken from the "VmRSS:" line of the kernel's status
// text; 0 when that line is not found.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    // Drops the rest of the line, so that the next word read is again the key at the start of a
    // line.
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

}  // namespace

int main() {
  constexpr int kFiles = 10000;
  // The process id keeps concurrent runs apart; the removal below clears what an earlier process
  // with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("tl-bench-admission-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path tree = dir / "Shoot";
  for (int i = 0; i < kFiles; ++i) {
    const fs::path sub = tree / ("card" + std::to_string(i / 100));
    // An output stream does not create folders, so the first file of each hundred does: clip200
    // creates card2, and clip201 to clip299 then land in it.
    if (i % 100 == 0) fs::create_directories(sub);
    std::ofstream(sub / ("clip" + std::to_string(i) + ".mov")) << "frame";
  }

  runtime::Runtime rt;
  auto store = state::SqliteStateStore::open(dir / "state.db");
  auto api = api::ApiClient::create(rt, "http://127.0.0.1:9");
  if (!store || !api) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  net::OnlineProbe online;
  auto engine = engine::TransferEngine::new_with_probe(*api, *store, engine::kShellTuning, online);
  // The uploads themselves wait for a backend that is not there; only the
  // admission and queueing are measured.
  engine.set_upload_pipeline(upload::Pipeline::create(rt.blocking_executor()));
  auto state = std::make_shared<commands::AppState>(commands::AppState{
      *api, auth::AuthClient(*api, std::make_shared<MemorySecrets>()), commands::make_engine_port(engine), online,
      *store, std::make_shared<commands::ClaimSummarySlot>()});
  commands::CommandEnvironment env;
  env.state = state;
  env.executor = rt.executor();
  env.blocking = rt.blocking_executor();
  commands::Dispatcher dispatcher(std::move(env));

  // Read after the file tree, store and dispatcher exist, so that their set-up does not count as
  // growth, and before the clock starts, so that reading it is not timed.
  const long rss_before = rss_kib();
  const auto start = std::chrono::steady_clock::now();
  std::promise<std::pair<bool, std::string>> done;
  // The callback holds `done` by reference and must run only once, since a second set_value would
  // throw.
  shell::CommandReply reply("enqueue_upload_many", [&done](bool ok, std::string text) {
    done.set_value({ok, std::move(text)});
  });
  dispatcher.dispatch("enqueue_upload_many",
                      nlohmann::json{{"input", {{"roomId", "room-aurora"}, {"paths", {tree.string()}}}}}, reply);
  // Blocks without a time limit until the reply arrives, which also keeps `done` alive for the
  // callback.
  auto [ok, text] = done.get_future().get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = rss_kib();

  std::size_t queued = 0, failed = 0;
  std::map<std::string, std::size_t> reasons;
  // Only a successful answer is parsed as JSON; otherwise both counts stay 0 and the text is
  // printed as it came.
  if (ok) {
    auto v = nlohmann::json::parse(text);
    queued = v["queued"].size();
    failed = v["failed"].size();
    // Equal messages are tallied together: three files refused for one reason give a single
    // "refused 3 x" line.
    for (const auto& f : v["failed"]) ++reasons[f["error"].get<std::string>()];
  }
  std::printf("bench_upload_admission: %d files in 100 folders\n", kFiles);
  std::printf("  answered: %s\n", ok ? "ok" : text.c_str());
  std::printf("  admitted and queued: %zu queued, %zu refused\n", queued, failed);
  for (const auto& [reason, n] : reasons) std::printf("    refused %zu x: %s\n", n, reason.c_str());
  std::printf("  time: %.3f s (target <= 3 s)\n", seconds);
  std::printf("  resident memory growth: %ld KiB\n", rss_after - rss_before);
  // The machine-readable form, for scripts/run-benchmarks.
  std::printf(
      "BENCH admission tool=tessellane items=%d queued=%zu refused=%zu seconds=%.3f rss_growth_mib=%.1f ok=%d\n",
      kFiles, queued, failed, seconds, static_cast<double>(rss_after - rss_before) / 1024.0, ok ? 1 : 0);
  // Comes before the removal, because the queued uploads refer to files in that folder and the
  // store's database lies there too.
  rt.shutdown();
  fs::remove_all(dir);
  // The exit status does not reflect refusals or a missed time target; those show only in the
  // printed figures.
  return 0;
}
