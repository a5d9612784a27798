// Memory of 10,000 queued transfers waiting for their upload slot, and the
// time of queue_status over them.
//
// Each queued transfer is what upload queueing leaves behind: its record in
// the store, its control, its queue slot and its place in the upload slot
// wait, started as upload queueing starts it (spawn_with_permit: the task's
// coroutine exists only once it holds a slot; the three upload slots are
// taken, so nobody gets that far). The figure is the growth of the resident
// set over the idle process (engine, run time and store already up).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api_client/client.hpp"
#include "engine/engine.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "state/sqlite_store.hpp"
#include "util/uuid.hpp"

namespace asio = boost::asio;
using namespace tessellane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kQueued = 10000;

// Bytes handed out by malloc and not yet freed.
std::size_t heap_bytes() { return ::mallinfo2().uordblks; }

std::size_t resident_bytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages_total = 0;
  std::size_t pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

asio::awaitable<void> queued_transfer(engine::TransferEngine engine, Result<engine::TransferLimitPermit> permit,
                                      engine::QueueSlot slot, state::TransferRecord record) {
  if (!permit) engine.finalize_error(record.id, permit.error());
  slot.release();  // the queue slot is held for the task's whole life
  co_return;
}

state::TransferRecord queued_record(std::size_t i) {
  state::TransferRecord r;
  r.id = util::new_uuid_v4();
  r.kind = state::TransferKind::Upload;
  r.room_id = "room-bench";
  r.file_name = "shot_" + std::to_string(i) + ".mov";
  r.local_path = "/home/editor/projects/bench/footage/" + r.file_name;
  r.folder_path = "/dailies/day-01";
  r.total_bytes = 1'000'000'000 + i;
  r.source_modified_ns = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i);
  r.state = state::PersistedTransferState::Queued;
  return r;
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tl-bench-engine-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  int rc = 0;
  {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    auto opened = state::SqliteStateStore::open(dir / "state.db");
    if (!opened) {
      std::fprintf(stderr, "store: %s\n", opened.error().display().c_str());
      return 1;
    }
    state::StateStoreHandle store = *opened;
    asio::io_context client_io;  // the client is never used for a request here
    auto client = api::ApiClient::create(client_io, "http://127.0.0.1:9");
    if (!client) return 1;
    auto engine = engine::TransferEngine::new_with_probe(*client, store, engine::kShellTuning, net::OnlineProbe());
    std::vector<engine::TransferLimitPermit> running;
    for (int i = 0; i < 3; ++i) running.push_back(std::move(*engine.upload_limiter().try_acquire()));

    const std::size_t idle = resident_bytes();
    const std::size_t idle_heap = heap_bytes();

    {
      std::vector<state::TransferRecord> records;
      records.reserve(kQueued);
      for (std::size_t i = 0; i < kQueued; ++i) records.push_back(queued_record(i));
      if (auto saved = store->save_transfers(records); !saved) {
        std::fprintf(stderr, "save: %s\n", saved.error().display().c_str());
        return 1;
      }
      for (auto& r : records) {
        auto slots = engine.reserve_queue_slots(1);
        if (!slots) return 1;
        (void)engine.upsert_control(r.id, engine::TransferControl{});
        std::string id = r.id;
        engine.spawn_with_permit(
            rt.executor(), engine.upload_limiter(), std::move(id),
            [engine, slot = std::move(slots->front()),
             r = std::move(r)](Result<engine::TransferLimitPermit> permit) mutable {
              return queued_transfer(engine, std::move(permit), std::move(slot), std::move(r));
            },
            "queued transfer");
      }
    }
    while (engine.upload_limiter().waiter_count() < kQueued) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t queued = resident_bytes();
    const double grown = static_cast<double>(queued) - static_cast<double>(idle);
    const double heap_grown = static_cast<double>(heap_bytes()) - static_cast<double>(idle_heap);

    std::vector<double> ms;
    std::size_t listed = 0;
    for (int i = 0; i < 7; ++i) {
      const auto t0 = Clock::now();
      auto status = engine.queue_status();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!status) return 1;
      listed = status->transfers.size();
    }
    std::sort(ms.begin(), ms.end());

    std::printf(
        "engine queue: %zu queued transfers use %.1f MiB above the idle process (%.0f bytes each; target <= 30 MiB)\n",
        kQueued, mib(grown), grown / static_cast<double>(kQueued));
    std::printf(
        "engine queue: of which heap %.1f MiB (%.0f bytes each: wait node, record, control, slot, store cache)\n",
        mib(heap_grown), heap_grown / static_cast<double>(kQueued));
    std::printf("engine queue: queue_status over %zu transfers: median %.1f ms, best %.1f ms (target <= 100 ms)\n",
                listed, ms[ms.size() / 2], ms.front());
    if (mib(grown) > 30.0) std::printf("engine queue: memory is over its target\n");
    if (ms[ms.size() / 2] > 100.0) std::printf("engine queue: queue_status is over its target\n");

    // Let them all through: each takes a slot and gives it back at once.
    const auto t0 = Clock::now();
    running.clear();
    while (engine.upload_limiter().waiter_count() > 0 || engine.upload_limiter().active() > 0 ||
           engine.queue_slots().available_permits() < engine::kQueueCapacity) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double drained_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("engine queue: %zu waiting transfers drained through 3 slots in %.1f ms\n", kQueued, drained_ms);
    // The machine-readable form, for scripts/run-benchmarks.
    std::printf(
        "BENCH queue_scale tool=tessellane items=%zu rss_growth_mib=%.2f bytes_each=%.0f heap_growth_mib=%.2f "
        "status_ms=%.2f status_best_ms=%.2f drain_ms=%.1f\n",
        kQueued, mib(grown), grown / static_cast<double>(kQueued), mib(heap_grown), ms[ms.size() / 2], ms.front(),
        drained_ms);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
