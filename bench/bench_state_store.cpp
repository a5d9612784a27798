// The state store with a large queue: 10,000 transfer records saved as one
// batch, then read back the ways the queue snapshot and start-up read them.
// Prints one line per step; the database lives in a fresh folder under
// $TMPDIR (else /tmp), removed at the end.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "state/records_json.hpp"
#include "state/sqlite_store.hpp"

namespace {

using namespace tessellane;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 10'000;
// Must not exceed kRecords, because the single-save loop indexes the records vector up to this
// count.
constexpr int kSingles = 1'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Builds the same record for the same i on every call, with an id unique to i: 42 ends in
// 000000000042. Integer division puts 500 files in each folder, so record 1234 lands in "Day 2"
// and 10,000 records span days 0 to 19.
state::TransferRecord record(int i, const std::string& job) {
  state::TransferRecord r;
  r.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
  r.kind = state::TransferKind::Upload;
  r.job_id = job;
  r.transfer_strategy = "direct_r2_multipart";
  r.room_id = "room-1";
  r.file_name = fmt::format("clip-{:05}.mov", i);
  r.local_path = fmt::format("/home/user/Footage/Day {}/clip-{:05}.mov", i / 500, i);
  r.folder_path = fmt::format("Dailies/Day {}", i / 500);
  r.total_bytes = 1'000'000'000ull + static_cast<unsigned>(i);
  r.source_modified_ns = 1'700'000'000'000'000'000 + i;
  r.state = state::PersistedTransferState::Queued;
  return r;  // blank updated_at: stamped by the store
}

// Returns 1 so that main can report a failure and leave in a single statement.
int fail(const std::string& what, const CoreError& e) {
  fmt::print(stderr, "bench_state_store: {}: {}\n", what, e.display());
  return 1;
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so the template has to
  // be a writable string, which afterwards holds the real folder name.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tl-bench-state-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  // Removes the folder on every return from here on, including the failures. It is declared before
  // the store, so it is destroyed after it, and the database files go only once main's handle is
  // released. The error_code overload keeps a failed removal from throwing out of the destructor.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  auto opened = state::SqliteStateStore::open(dir / "state.db");
  if (!opened) return fail("open", opened.error());
  const auto& store = *opened;

  state::TransferJobRecord job{"job-1", state::TransferKind::Upload, "room-1", "10000 files", {}, "Dailies", "", ""};
  if (auto r = store->save_transfer_job(job); !r) return fail("save job", r.error());
  std::vector<state::TransferRecord> records;
  records.reserve(kRecords);
  // The records are built before the clock starts, so the insert figure leaves out formatting
  // their strings.
  for (int i = 0; i < kRecords; ++i) records.push_back(record(i, job.id));

  fmt::print("state store, {} transfer records ({})\n", kRecords, dir.string());

  auto t = Clock::now();
  if (auto r = store->save_transfers(records); !r) return fail("batch insert", r.error());
  const double insert_ms = ms_since(t);
  fmt::print("  save_transfers, one batch of {} new records        {:9.1f} ms\n", kRecords, insert_ms);

  // The ids stay the same while state and byte count change, so the next batch meets rows that
  // already exist and measures updates rather than inserts.
  for (auto& r : records) {
    r.state = state::PersistedTransferState::Running;
    r.transferred_bytes = 4096;
  }
  t = Clock::now();
  if (auto r = store->save_transfers(records); !r) return fail("batch update", r.error());
  const double update_ms = ms_since(t);
  fmt::print("  save_transfers, one batch of {} updates            {:9.1f} ms\n", kRecords, update_ms);

  t = Clock::now();
  auto listed = store->list_transfers();
  if (!listed) return fail("list", listed.error());
  const double list_ms = ms_since(t);
  fmt::print("  list_transfers ({} rows)                           {:9.1f} ms\n", listed->size(), list_ms);

  // What a queue snapshot does: jobs and transfers as one sorted value tree,
  // written as text.
  t = Clock::now();
  auto jobs = store->list_transfer_jobs();
  auto transfers = store->list_transfers();
  // Reports the jobs error first if both lists failed; error() may only be asked of the result
  // that holds one.
  if (!jobs || !transfers) return fail("snapshot", !jobs ? jobs.error() : transfers.error());
  // nlohmann::json keeps object keys sorted by default. Building this tree and dumping it both
  // fall inside the timed span, along with the two list calls.
  nlohmann::json snapshot = {{"jobs", *jobs}, {"transfers", *transfers}};
  const std::string text = snapshot.dump();
  const double snapshot_ms = ms_since(t);
  fmt::print("  queue snapshot (lists + value tree + text, {} KiB)  {:9.1f} ms\n", text.size() / 1024, snapshot_ms);

  t = Clock::now();
  for (const auto& r : records) {
    auto loaded = store->load_transfer(r.id);
    // Two cases end the run: the load itself failed, or it succeeded but found no record. The
    // second has no error of its own, so one is made here.
    if (!loaded || !*loaded) return fail("load", loaded ? CoreError::state("missing") : loaded.error());
  }
  const double load_ms = ms_since(t);
  fmt::print("  load_transfer x {}                                 {:9.1f} ms\n", kRecords, load_ms);

  t = Clock::now();
  for (int i = 0; i < kSingles; ++i) {
    // Differs from the 4096 stored by the batch update, so each save carries a changed value.
    records[static_cast<std::size_t>(i)].transferred_bytes = 8192;
    if (auto r = store->save_transfer(records[static_cast<std::size_t>(i)]); !r) return fail("single", r.error());
  }
  const double singles = ms_since(t);
  // Scales the measured time up to the full queue: 250 ms for 1,000 saves is shown as about 2500
  // ms per 10,000. The BENCH line gives the cost of one save instead, here 0.25 ms.
  fmt::print("  save_transfer x {} (one commit each)                {:9.1f} ms  (~{:.0f} ms per {})\n", kSingles,
             singles, singles * kRecords / kSingles, kRecords);
  // The machine-readable form, for scripts/run-benchmarks.
  fmt::print(
      "BENCH state_store tool=tessellane items={} insert_ms={:.1f} update_ms={:.1f} list_ms={:.1f} snapshot_ms={:.1f} "
      "load_ms={:.1f} single_save_ms={:.2f}\n",
      kRecords, insert_ms, update_ms, list_ms, snapshot_ms, load_ms, singles / kSingles);
  return 0;
}
