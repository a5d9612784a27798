// Whole-queue commands at scale, through the command dispatcher with the
// program's background tasks running, the state file on a real disk:
//
//  - clear: "Clear finished" over 11,000 finished transfers (with their
//    events and error rows), and get_transfer_settings and queue_status
//    sent 20 ms after it, as the page's poll and a user's click would come:
//    how long the clear takes and how long each of the others waits for its
//    answer (they share the clear's command thread);
//  - retry: "Retry all failed" over a failed download batch of 1,000 files,
//    its storage answering 400 (every file fails again at once): the time to
//    the command's answer, how many manifest requests it cost, and the time
//    until every file had been started again;
//  - restore: the same batch interrupted by the end of the program, requeued
//    by the session restore at the next start.
//
// A small server on loopback stands in for the backend (the download
// manifest and the storage addresses) and counts the requests.
//
//   bench_queue_bulk                   all three
//   bench_queue_bulk clear|retry|restore
//   TL_BENCH_DISK_DIR=/var/tmp          where state folders go (default /var/tmp: ext4 here, not tmpfs)
//   TL_BENCH_CLEAR=11000 TL_BENCH_RETRY=1000   the sizes
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_rig.hpp"
#include "seed_store.hpp"
#include "support/listen_thread.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;
using namespace tessellane;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::stoul(v) : fallback;
}

fs::path fresh_dir(const std::string& name) {
  const char* base = std::getenv("TL_BENCH_DISK_DIR");
  fs::path dir = fs::path(base != nullptr && *base != '\0' ? base : "/var/tmp") /
                 fmt::format("tl-bench-queue-bulk-{}-{}", ::getpid(), name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- clear ----

// `n` finished transfers in jobs of 1,000, uploads and downloads, each with
// a started and an ending event, the failed ones with an error row, saved
// in one transaction.
void seed_finished(const fs::path& state_dir, std::size_t n) {
  auto store = state::SqliteStateStore::open(state_dir / "state.db").value();
  const std::string now = util::format_rfc3339(util::now_utc());
  std::vector<state::TransferRecord> records;
  std::vector<state::TransferError> errors;
  std::vector<state::TransferEvent> events;
  std::string job_id;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 1000 == 0) {
      state::TransferJobRecord job;
      job.id = util::new_uuid_v4();
      job.kind = state::TransferKind::Upload;
      job.room_id = "room-aurora";
      job.label = fmt::format("Batch {}", i / 1000);
      (void)store->save_transfer_job(job);
      job_id = job.id;
    }
    state::TransferRecord r;
    r.id = util::new_uuid_v4();
    r.kind = i % 2 == 0 ? state::TransferKind::Upload : state::TransferKind::Download;
    r.job_id = job_id;
    r.room_id = "room-aurora";
    r.remote_id = "remote-" + std::to_string(i / 1000);
    r.media_id = fmt::format("med-{:05d}", i);
    r.file_name = fmt::format("clip{:05d}.mov", i);
    r.local_path = (state_dir / "files" / r.file_name).string();
    r.total_bytes = 262144;
    const std::size_t kind = i % 10;
    r.state = kind < 8 ? state::PersistedTransferState::Completed
                       : (kind == 8 ? state::PersistedTransferState::Failed : state::PersistedTransferState::Cancelled);
    r.transferred_bytes = r.state == state::PersistedTransferState::Completed ? r.total_bytes : 4096;
    if (r.state == state::PersistedTransferState::Failed) {
      r.error = "network error: connection reset";
      state::TransferError e;
      e.transfer_id = r.id;
      e.occurred_at = now;
      e.attempt = 1;
      e.error_kind = "network";
      e.message = *r.error;
      errors.push_back(std::move(e));
    }
    state::TransferEvent started;
    started.transfer_id = r.id;
    started.direction = r.kind;
    started.event_type = state::TransferEventType::Started;
    state::TransferEvent ended = started;
    ended.event_type = r.state == state::PersistedTransferState::Completed ? state::TransferEventType::Completed
                                                                           : state::TransferEventType::Failed;
    ended.bytes_delta = static_cast<std::int64_t>(r.transferred_bytes);
    events.push_back(std::move(started));
    events.push_back(std::move(ended));
    records.push_back(std::move(r));
  }
  if (auto saved = store->save_transfers_with_history(records, errors, events); !saved) {
    std::fprintf(stderr, "seed: %s\n", saved.error().display().c_str());
    std::exit(2);
  }
}

int clear_case(std::size_t n) {
  const fs::path dir = fresh_dir("clear");
  seed_finished(dir, n);
  bench::AppRig app(dir, "http://127.0.0.1:9");
  app.start_background();
  std::this_thread::sleep_for(300ms);
  const auto before = app.call("queue_status");
  const std::size_t listed = json::parse(before.text)["transfers"].size();

  auto clear = app.send("clear_completed_transfers");
  std::this_thread::sleep_for(20ms);
  auto settings = app.send("get_transfer_settings");
  auto status = app.send("queue_status", {{"revision", 0}});
  const auto cleared = clear.get();
  const auto settings_answer = settings.get();
  const auto status_answer = status.get();
  const bool ok = cleared.ok && cleared.text == std::to_string(n) && settings_answer.ok && status_answer.ok;
  std::printf("clear finished over %zu finished transfers (%zu listed), state on %s:\n", n, listed, dir.c_str());
  std::printf("  clear_completed_transfers answered %s in %.1f ms\n", cleared.text.c_str(), cleared.ms);
  std::printf("  get_transfer_settings sent 20 ms later answered in %.1f ms\n", settings_answer.ms);
  std::printf("  queue_status sent 20 ms later answered in %.1f ms\n", status_answer.ms);
  std::printf(
      "BENCH queue_bulk tool=tessellane case=clear_%zu items=%zu clear_ms=%.1f settings_ms=%.1f status_ms=%.1f "
      "ok=%d\n",
      n, n, cleared.ms, settings_answer.ms, status_answer.ms, ok ? 1 : 0);
  std::fflush(stdout);
  fs::remove_all(dir);
  return ok ? 0 : 1;
}

// ---- retry and restore ----

// The backend's manifest of one download batch, and storage that refuses
// every object with 400. Counts both.
class BatchServer {
 public:
  explicit BatchServer(std::size_t files) : files_(files) {
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    json list = json::array();
    for (std::size_t i = 0; i < files; ++i) {
      list.push_back({{"mediaId", fmt::format("med-{:05d}", i)},
                      {"fileName", fmt::format("still-{:05d}.jpg", i)},
                      {"sizeBytes", 262144},
                      {"rangeSupported", false},
                      {"url", fmt::format("{}/objects/still-{:05d}.jpg", origin(), i)},
                      {"signedForSeconds", 900}});
    }
    manifest_ = json{{"downloadId", "dl-bench"},
                     {"roomId", "room-aurora"},
                     {"reviewRoomId", "room-aurora"},
                     {"fileCount", files},
                     {"files", std::move(list)}}
                    .dump();
    server_.Get("/api/desktop-transfer/v1/downloads/dl-bench/manifest",
                [this](const httplib::Request&, httplib::Response& res) {
                  manifest_gets_.fetch_add(1);
                  res.set_content(manifest_, "application/json");
                });
    server_.Get(R"(/objects/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        objects_.insert(req.matches[1]);
      }
      res.status = 400;
      res.set_content("<Error><Code>InvalidRequest</Code></Error>", "application/xml");
    });
    listener_.emplace(server_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int manifest_gets() const { return manifest_gets_.load(); }
  std::size_t objects_asked() const {
    std::lock_guard lock(mu_);
    return objects_.size();
  }

 private:
  std::size_t files_;
  httplib::Server server_;
  int port_ = 0;
  std::optional<tessellane::test::ListenThread> listener_;  // after server_: stops first
  std::string manifest_;
  std::atomic<int> manifest_gets_{0};
  mutable std::mutex mu_;
  std::set<std::string> objects_;
};

// `n` downloads of the batch in `st` (failed, or running as a run that
// ended left them), saved in one transaction.
void seed_batch(const fs::path& state_dir, std::size_t n, state::PersistedTransferState st) {
  fs::create_directories(state_dir / "Stills");
  bench::seed_job(state_dir, state::TransferKind::Download, "Stills", n,
                  [&state_dir, st](state::TransferRecord& r, std::size_t i) {
                    r.remote_id = "dl-bench";
                    r.media_id = fmt::format("med-{:05d}", i);
                    r.file_name = fmt::format("still-{:05d}.jpg", i);
                    r.local_path = (state_dir / "Stills" / r.file_name).string();
                    r.total_bytes = 262144;
                    r.state = st;
                    r.attempts = 1;
                    if (st == state::PersistedTransferState::Failed) {
                      r.error = "http error 400: storage refused the request";
                    }
                  });
}

// What the restore finds in the secret store: the room session of a launch
// claim against `origin`, valid for an hour.
class LaunchSession final : public auth::SecretsStore {
 public:
  explicit LaunchSession(const std::string& origin) {
    value_ = json{{"serverOrigin", origin},
                  {"accessToken", "room-token"},
                  {"accessExpiresAt", util::format_rfc3339(util::now_utc() + 1h)},
                  {"roomId", "room-aurora"},
                  {"label", "Stills"}}
                 .dump();
  }
  Result<std::optional<std::string>> get_secret(std::string_view key) override {
    if (key == auth::kGlimmerholdSessionEntry) return std::optional<std::string>(value_);
    return std::optional<std::string>{};
  }
  Result<void> set_secret(std::string_view, std::string_view) override { return {}; }
  Result<void> delete_secret(std::string_view) override { return {}; }

 private:
  std::string value_;
};

int requeue_case(std::size_t n, bool restore) {
  const char* name = restore ? "restore" : "retry";
  const fs::path dir = fresh_dir(name);
  BatchServer server(n);
  // A restore finds the transfers the last run left running; start-up marks
  // them failed as interrupted.
  seed_batch(dir, n, restore ? state::PersistedTransferState::Running : state::PersistedTransferState::Failed);
  bench::AppRig app(dir, server.origin(), std::make_shared<LaunchSession>(server.origin()));
  app.start_background();
  if (!restore) (void)runtime::block_on(app.runtime().executor(), app.engine().api().set_room_token("room-token"));

  const auto t0 = std::chrono::steady_clock::now();
  const auto answer = app.call(restore ? "restore_session" : "retry_all_failed");
  std::uint64_t requeued = 0;
  if (answer.ok) {
    auto v = json::parse(answer.text, nullptr, false);
    if (v.is_number_unsigned()) requeued = v.get<std::uint64_t>();
    if (v.is_object()) requeued = v.value("resumedTransfers", std::uint64_t{0});
  }
  const int gets_at_answer = server.manifest_gets();
  // Every file started again (asked of storage) and ended again.
  const auto give_up = std::chrono::steady_clock::now() + 300s;
  while ((server.objects_asked() < n || app.failed() < n) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  const double all_ms = ms_since(t0);
  const bool ok = answer.ok && requeued == n && server.objects_asked() == n;
  std::printf("%s over a failed download batch of %zu files, storage answering 400, state on %s:\n",
              restore ? "session restore requeue" : "retry_all_failed", n, dir.c_str());
  std::printf("  answered %s in %.1f ms (%d manifest requests by then)\n", answer.text.c_str(), answer.ms,
              gets_at_answer);
  std::printf("  every file asked of storage again after %.1f ms, %zu ended; %d manifest requests in all\n", all_ms,
              static_cast<std::size_t>(app.failed()), server.manifest_gets());
  std::printf(
      "BENCH queue_bulk tool=tessellane case=%s_%zu items=%zu answer_ms=%.1f all_started_ms=%.1f "
      "manifest_gets=%d ok=%d\n",
      name, n, n, answer.ms, all_ms, server.manifest_gets(), ok ? 1 : 0);
  std::fflush(stdout);
  fs::remove_all(dir);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const std::size_t clear_n = env_size("TL_BENCH_CLEAR", 11000);
  const std::size_t retry_n = env_size("TL_BENCH_RETRY", 1000);
  int rc = 0;
  if (only.empty() || only == "clear") rc |= clear_case(clear_n);
  if (only.empty() || only == "retry") rc |= requeue_case(retry_n, false);
  if (only.empty() || only == "restore") rc |= requeue_case(retry_n, true);
  return rc;
}
