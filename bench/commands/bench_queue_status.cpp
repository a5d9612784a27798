// queue_status on the program's side of the page bridge, at 1,000 and 10,000
// queued transfers: what the command and the reply envelope cost before the
// page parses the answer.
//
// For each queue size it prints the median of repeated runs of
//   store read   the engine's queue_status (two SELECTs over the state file)
//   tree         the answer built as a sorted value tree and written out,
//                then the envelope parsing that text and writing it again
//                (the way the answer used to be made)
//   direct       the answer written straight from the records, placed in the
//                envelope as it is (the way it is made now)
//   threads      the store read and the direct answer on this thread and
//                on a thread of their own
//   dispatched   the whole command through the dispatcher, from dispatch()
//                to the envelope, and how long dispatch() held the calling
//                thread (the GTK main thread in the program)
//   changes      the command as the page sends it between polls (`since`
//                its revision, `limit` 1000) with 150 rows spread over the
//                queue written since, through the dispatcher to the envelope
// and checks that both ways give the page the same value.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/engine_adapter.hpp"
#include "commands/queue_json.hpp"
#include "runtime/runtime.hpp"
#include "shell/ipc.hpp"
#include "state/records_json.hpp"
#include "state/sqlite_store.hpp"

namespace {

using namespace tessellane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

class MemorySecrets final : public auth::SecretsStore {
 public:
  Result<std::optional<std::string>> get_secret(std::string_view) override { return std::optional<std::string>{}; }
  Result<void> set_secret(std::string_view, std::string_view) override { return {}; }
  Result<void> delete_secret(std::string_view) override { return {}; }
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Median wall time of `runs` calls, after one warm-up call.
double median_ms(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string id_of(const char* prefix, std::size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%08zx-4b1c-9d2e-%012zx", prefix, i * 2654435761u % 0xffffffffu, i);
  return buf;
}

// A queue as a user builds it: downloads and uploads in jobs of 500, most
// files queued, some running, paused, failed or done.
void fill(const state::SqliteStateStore& store, std::size_t transfers) {
  const state::PersistedTransferState states[] = {
      state::PersistedTransferState::Queued,   state::PersistedTransferState::Queued,
      state::PersistedTransferState::Queued,   state::PersistedTransferState::Running,
      state::PersistedTransferState::Paused,   state::PersistedTransferState::Failed,
      state::PersistedTransferState::Completed};
  std::vector<state::TransferRecord> records;
  for (std::size_t j = 0; j * 500 < transfers; ++j) {
    state::TransferJobRecord job;
    job.id = id_of("job", j);
    job.kind = j % 2 ? state::TransferKind::Upload : state::TransferKind::Download;
    job.room_id = "room-aurora";
    job.label = "Footage/Day " + std::to_string(j + 1);
    if (job.kind == state::TransferKind::Download) job.destination_path = "/home/editor/Downloads/Aurora";
    (void)store.save_transfer_job(job);
    for (std::size_t k = 0; k < 500 && j * 500 + k < transfers; ++k) {
      const std::size_t i = j * 500 + k;
      state::TransferRecord r;
      r.id = id_of("tr", i);
      r.kind = job.kind;
      r.job_id = job.id;
      r.media_id = "med-aur-" + std::to_string(100000 + i);
      r.transfer_strategy = job.kind == state::TransferKind::Download ? "direct_r2_download" : "direct_r2_multipart";
      r.room_id = job.room_id;
      r.file_name = "A" + std::to_string(i % 999) + "_C" + std::to_string(i) + ".mov";
      r.local_path = "/home/editor/Downloads/Aurora/Footage/Day " + std::to_string(j + 1) + "/" + r.file_name;
      r.folder_path = "Footage/Day " + std::to_string(j + 1);
      r.total_bytes = 700'001 + i * 7919;
      r.state = states[i % std::size(states)];
      r.transferred_bytes = r.state == state::PersistedTransferState::Completed ? r.total_bytes : r.total_bytes / 3;
      if (r.state == state::PersistedTransferState::Failed) r.error = "network error: connection reset by peer";
      r.attempts = static_cast<std::uint32_t>(i % 3);
      records.push_back(std::move(r));
    }
  }
  (void)store.save_transfers(records);
}

// The answer as it used to be made: a sorted tree written out.
std::string tree_answer(const commands::QueueStatus& s) {
  json jobs = json::array();
  for (const auto& j : s.jobs) jobs.push_back(json(j));
  json transfers = json::array();
  for (const auto& t : s.transfers) transfers.push_back(json(t));
  return json{{"jobs", std::move(jobs)}, {"transfers", std::move(transfers)}}.dump(-1, ' ', false,
                                                                                   json::error_handler_t::replace);
}

// The envelope as it used to be made: the answer parsed and written again.
std::string tree_envelope(const std::string& value_json) {
  json value = json::parse(value_json, nullptr, false);
  return json{{"ok", true}, {"value", std::move(value)}}.dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tl-bench-queue-status-" + std::to_string(::getpid()));
  runtime::Runtime rt;
  std::printf("bench_queue_status: the command and the reply envelope, medians of 15 runs\n");
  for (const std::size_t n : {std::size_t{1000}, std::size_t{10000}}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto store = state::SqliteStateStore::open(dir / "state.db");
    auto api = api::ApiClient::create(rt, "http://127.0.0.1:9");
    if (!store || !api) {
      std::fprintf(stderr, "set-up failed\n");
      return 1;
    }
    fill(**store, n);
    net::OnlineProbe online;
    auto engine = engine::TransferEngine::new_with_probe(*api, *store, engine::kShellTuning, online);
    auto port = commands::make_engine_port(engine);
    auto state = std::make_shared<commands::AppState>(
        commands::AppState{*api, auth::AuthClient(*api, std::make_shared<MemorySecrets>()), port, online, *store,
                           std::make_shared<commands::ClaimSummarySlot>()});
    commands::CommandEnvironment env;
    env.state = state;
    env.executor = rt.executor();
    env.blocking = rt.blocking_executor();
    commands::Dispatcher dispatcher(std::move(env));

    const auto status = port->queue_status();
    if (!status) {
      std::fprintf(stderr, "queue_status failed: %s\n", status.error().display().c_str());
      return 1;
    }
    const std::string old_text = tree_answer(*status);
    const std::string new_text = commands::queue_status_json(*status);
    const bool same = json::parse(tree_envelope(old_text)) == json::parse(shell::envelope_ok(new_text));

    const double read = median_ms(15, [&] { (void)port->queue_status(); });
    std::string sink;
    const double tree_build = median_ms(15, [&] { sink = tree_answer(*status); });
    const double tree_env = median_ms(15, [&] { sink = tree_envelope(old_text); });
    const double direct_build = median_ms(15, [&] { sink = commands::queue_status_json(*status); });
    const double direct_env = median_ms(15, [&] { sink = shell::envelope_ok(new_text); });

    // The command's own steps, on this thread: what the command thread does.
    const double inline_steps = median_ms(15, [&] {
      auto fresh = port->queue_status();
      sink = shell::envelope_ok(commands::queue_status_json(*fresh));
    });

    // The same steps on a thread of their own, as the command thread runs
    // them: on this machine its malloc arena gives memory back between calls
    // and faults it in again, which the main arena does not.
    boost::asio::thread_pool other(1);
    const double other_thread = median_ms(15, [&] {
      std::promise<std::string> done;
      boost::asio::post(other, [&] {
        auto fresh = port->queue_status();
        done.set_value(shell::envelope_ok(commands::queue_status_json(*fresh)));
      });
      sink = done.get_future().get();
    });
    double held = 0;
    std::vector<double> held_runs;
    const double dispatched = median_ms(15, [&] {
      std::promise<std::string> answered;
      shell::CommandReply reply("queue_status", [&answered](bool ok, std::string text) {
        answered.set_value(ok ? shell::envelope_ok(text) : shell::envelope_error(text));
      });
      const auto start = Clock::now();
      dispatcher.dispatch("queue_status", json::object(), reply);
      held_runs.push_back(ms_since(start));
      sink = answered.get_future().get();
    });
    std::sort(held_runs.begin(), held_runs.end());
    held = held_runs[held_runs.size() / 2];

    // Between two of the page's polls: 150 rows written (outside the
    // timing), then the changes since the revision it held.
    constexpr std::size_t kMoved = 150;
    std::vector<double> changes_runs;
    std::size_t answered_rows = 0;
    for (std::size_t run = 0; run < 16; ++run) {
      auto since = (*store)->revision();
      std::vector<state::TransferRecord> moved;
      for (std::size_t k = 0; k < kMoved; ++k) {
        auto r = (*store)->load_transfer(id_of("tr", (run * 7919 + k * (n / kMoved)) % n));
        if (!r || !*r) continue;
        state::TransferRecord c = **r;
        c.transferred_bytes += 1;
        c.updated_at.clear();
        moved.push_back(std::move(c));
      }
      if (!since || !(*store)->save_transfers(moved)) {
        std::fprintf(stderr, "changes set-up failed\n");
        return 1;
      }
      std::promise<std::string> answered;
      shell::CommandReply reply("queue_status", [&answered](bool ok, std::string text) {
        answered.set_value(ok ? shell::envelope_ok(text) : shell::envelope_error(text));
      });
      const auto start = Clock::now();
      dispatcher.dispatch("queue_status", json{{"since", *since}, {"limit", 1000}}, reply);
      sink = answered.get_future().get();
      if (run > 0) changes_runs.push_back(ms_since(start));  // the first warms up
      answered_rows = json::parse(sink, nullptr, false).value("/value/transfers"_json_pointer, json::array()).size();
    }
    std::sort(changes_runs.begin(), changes_runs.end());
    const double changes = changes_runs[changes_runs.size() / 2];

    std::printf("  %zu transfers, answer %.2f MB (%zu bytes a transfer), both ways the same value: %s\n", n,
                static_cast<double>(new_text.size()) / 1e6, new_text.size() / n, same ? "yes" : "NO");
    std::printf("    store read                     %8.2f ms\n", read);
    std::printf("    tree:   answer %8.2f ms + envelope %8.2f ms = %8.2f ms\n", tree_build, tree_env,
                tree_build + tree_env);
    std::printf("    direct: answer %8.2f ms + envelope %8.2f ms = %8.2f ms\n", direct_build, direct_env,
                direct_build + direct_env);
    std::printf("    read + direct on this thread   %8.2f ms\n", inline_steps);
    std::printf("    read + direct on another thread %7.2f ms\n", other_thread);
    std::printf("    dispatched, store read included: %8.2f ms; dispatch() held its thread %8.3f ms\n", dispatched,
                held);
    std::printf("    changes since the page's revision (%zu rows written, %zu sent): %8.2f ms\n", kMoved, answered_rows,
                changes);
    std::printf("BENCH queue_status_changes transfers=%zu changed=%zu sent=%zu changes_ms=%.2f\n", n, kMoved,
                answered_rows, changes);
    std::printf(
        "BENCH queue_status_bridge transfers=%zu bytes=%zu store_ms=%.2f tree_ms=%.2f direct_ms=%.2f "
        "other_thread_ms=%.2f dispatched_ms=%.2f held_ms=%.3f same=%d\n",
        n, new_text.size(), read, tree_build + tree_env, direct_build + direct_env, other_thread, dispatched, held,
        same ? 1 : 0);
  }
  rt.shutdown();
  fs::remove_all(dir);
  return 0;
}
