// Start-up recovery with a large interrupted queue: 10,000 transfers left
// running or paused by an earlier run (beside 1,000 finished ones) are
// marked failed and retryable by open_store_at_startup, as the program's
// start does while its window loads its page. Prints the time of the
// recovery and of the whole opening, and a BENCH line for
// scripts/run-benchmarks.
//
//   bench_startup_recovery                 # the figures, in a fresh folder under $TMPDIR
//   bench_startup_recovery --seed <db>     # only writes the queue into <db> (for the window benchmark)
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "state/recovery.hpp"
#include "state/sqlite_store.hpp"

namespace {

using namespace tessellane;
using Clock = std::chrono::steady_clock;

constexpr int kInterrupted = 10'000;
constexpr int kFinished = 1'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

state::TransferRecord record(int i, state::PersistedTransferState s) {
  state::TransferRecord r;
  r.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
  r.kind = i % 2 ? state::TransferKind::Upload : state::TransferKind::Download;
  r.job_id = fmt::format("job-{}", i / 500);
  r.room_id = "room-1";
  r.file_name = fmt::format("clip-{:05}.mov", i);
  r.local_path = fmt::format("/home/user/Footage/Day {}/clip-{:05}.mov", i / 500, i);
  r.total_bytes = 1'000'000'000ull + static_cast<unsigned>(i);
  r.transferred_bytes = static_cast<unsigned>(i) * 1000u;
  r.state = s;
  r.attempts = static_cast<std::uint32_t>(i % 3);
  return r;
}

int seed(const std::filesystem::path& db) {
  auto store = state::SqliteStateStore::open(db);
  if (!store) {
    fmt::print(stderr, "open failed: {}\n", store.error().display());
    return 1;
  }
  std::vector<state::TransferRecord> rows;
  for (int i = 0; i < kInterrupted; ++i) {
    rows.push_back(
        record(i, i % 4 == 0 ? state::PersistedTransferState::Paused : state::PersistedTransferState::Running));
  }
  for (int i = 0; i < kFinished; ++i)
    rows.push_back(record(kInterrupted + i, state::PersistedTransferState::Completed));
  if (auto saved = (*store)->save_transfers(rows); !saved) {
    fmt::print(stderr, "seed failed: {}\n", saved.error().display());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--seed") == 0) return seed(argv[2]);
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tl-bench-startup-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  const auto db = dir / "state.db";
  if (int rc = seed(db); rc != 0) return rc;

  const auto started = Clock::now();
  auto opened = state::open_store_at_startup(db);
  const double total_ms = ms_since(started);
  if (!opened) {
    fmt::print(stderr, "start-up failed: {}\n", opened.error().display());
    return 1;
  }
  // What the first maintenance sweep of the store costs right after it.
  const auto swept_at = Clock::now();
  if (auto swept = opened->store->maintenance(); !swept) return 1;
  const double sweep_ms = ms_since(swept_at);
  const auto listed_at = Clock::now();
  auto listed = opened->store->list_transfers();
  const double list_ms = ms_since(listed_at);
  if (!listed) return 1;

  // The recovery alone, on a queue put back as it was.
  std::vector<state::TransferRecord> again;
  for (int i = 0; i < kInterrupted; ++i) again.push_back(record(i, state::PersistedTransferState::Running));
  if (!opened->store->save_transfers(again)) return 1;
  const auto marked_at = Clock::now();
  auto marked = state::mark_interrupted_transfers(*opened->store);
  const double mark_ms = ms_since(marked_at);
  if (!marked) return 1;

  fmt::print("start-up recovery, {} interrupted + {} finished transfers\n", kInterrupted, kFinished);
  fmt::print("  open_store_at_startup       {:8.1f} ms  (marked {})\n", total_ms, opened->interrupted);
  fmt::print("  mark_interrupted_transfers  {:8.1f} ms  (marked {})\n", mark_ms, *marked);
  fmt::print("  store maintenance after it  {:8.1f} ms\n", sweep_ms);
  fmt::print("  list_transfers              {:8.1f} ms  ({} records)\n", list_ms, listed->size());
  fmt::print("BENCH startup_recovery tool=tessellane items={} open_ms={:.1f} mark_ms={:.1f}\n", kInterrupted, total_ms,
             mark_ms);
  opened->store.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
