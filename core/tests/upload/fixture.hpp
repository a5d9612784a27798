// The upload integration rig: the development backend (one process per test
// binary), a real SQLite store, a signed-in ApiClient, an engine with the
// upload pipeline installed, and files on disk.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api_client/client.hpp"
#include "engine/engine.hpp"
#include "http/client.hpp"
#include "runtime/clock.hpp"
#include "state/sqlite_store.hpp"
#include "support/dev_backend.hpp"
#include "support/loop.hpp"
#include "upload/pipeline.hpp"

namespace tessellane::upload::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;

inline constexpr std::uint64_t MiB = 1024 * 1024;

using ::tessellane::test::DevBackend;
using ::tessellane::test::Loop;

// A clock that runs `factor` times faster than the steady clock, so the
// engine's fixed limits (a 300 s stall, back-off sleeps) pass in seconds.
class FastClockSource : public runtime::ClockSource {
 public:
  explicit FastClockSource(double factor) : factor_(factor), base_(std::chrono::steady_clock::now()) {}
  runtime::TimePoint now() const override {
    auto real = std::chrono::steady_clock::now() - base_;
    return base_ + std::chrono::duration_cast<runtime::Duration>(real * factor_);
  }
  asio::awaitable<Result<void>> sleep_until(runtime::TimePoint deadline) const override {
    auto scaled = std::chrono::duration_cast<runtime::Duration>((deadline - base_) / factor_);
    co_return co_await runtime::Clock::steady().sleep_until(base_ + scaled);
  }

 private:
  double factor_;
  runtime::TimePoint base_;
};

// Generated file contents: the same seed gives the same bytes.
inline std::string file_bytes(std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(rng());
  return data;
}

struct RigOptions {
  engine::EngineTimings engine_timings = {};
  double clock_factor = 1.0;
  UploadTimings timings = [] {
    UploadTimings t;
    t.finalize_poll = 50ms;
    t.pause_poll = 50ms;
    t.progress_interval = 20ms;
    t.part_retry = {20, 100, 3};
    return t;
  }();
  std::uint64_t connections_per_file = 24;
};

class UploadTest : public ::testing::Test {
 protected:
  DevBackend& backend() { return DevBackend::instance(); }

  void SetUp() override {
    backend().reset();
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("tl-upload-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    api_.emplace(api::ApiClient::create(loop_.io(), backend().origin()).value());
    auto session = loop_.run(api_->login("demo@tessellane.test", "demo-password"));
    ASSERT_TRUE(session) << session.error().display();
    loop_.run(api_->set_user_tokens(*session->access_token, *session->refresh_token));
    start_engine();
  }
  void TearDown() override {
    // Every task of the engine ends (an upload that failed may still be
    // winding down its helpers) before the loop goes away.
    if (engine_) loop_.run(engine_->stop());
    engine_.reset();
    pipeline_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A fresh engine on the same database, as after a restart.
  void start_engine(RigOptions options = {}) {
    // The engine before it stops as a quitting program stops it.
    if (engine_) loop_.run(engine_->stop());
    options_ = options;
    auto store = state::SqliteStateStore::open(dir_ / "state.db");
    ASSERT_TRUE(store) << store.error().display();
    store_ = *store;
    engine::EngineOptions eo;
    if (options.clock_factor != 1.0) eo.clock = runtime::Clock(std::make_shared<FastClockSource>(options.clock_factor));
    eo.timings = options.engine_timings;
    engine::TransferTuning tuning = engine::kShellTuning;
    tuning.connections_per_file = options.connections_per_file;
    engine_.emplace(engine::TransferEngine::new_with_probe(*api_, store_, tuning, net::OnlineProbe(), eo));
    pipeline_ = Pipeline::create(pool_.get_executor(), options.timings);
    engine_->set_upload_pipeline(pipeline_);
  }

  std::filesystem::path write_file(const std::string& name, std::uint64_t size, std::uint64_t seed = 1) {
    auto p = dir_ / name;
    auto data = file_bytes(size, seed);
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return p;
  }

  Result<QueuedUpload> queue(const std::filesystem::path& path, std::optional<std::string> folder = std::nullopt,
                             std::optional<std::uint64_t> limit = std::nullopt) {
    return loop_.run(
        queue_upload_tagged(*engine_, UploadRequest{"room-aurora", path, std::move(folder)}, limit, std::nullopt));
  }

  state::TransferRecord record(const std::string& id) { return store_->load_transfer(id).value().value(); }

  // Waits until the record is in `state` (or any terminal state when it
  // reaches one first); the record.
  state::TransferRecord wait_for(const std::string& id, state::PersistedTransferState want,
                                 std::chrono::milliseconds limit = 30000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = store_->load_transfer(id).value();
      if (r && (r->state == want || (state::is_terminal(r->state) && !state::is_terminal(want)))) return *r;
      if (r && state::is_terminal(r->state) && r->state != want) {
        ADD_FAILURE() << "transfer ended " << state::to_string(r->state) << " (" << r->error.value_or("") << ")";
        return *r;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "transfer did not reach " << state::to_string(want) << "; it is "
                      << (r ? state::to_string(r->state) : "missing") << " (" << (r ? r->error.value_or("") : "")
                      << ")";
        return r.value_or(state::TransferRecord{});
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // wait_for a terminal `want`, then for the transfer's task to end: the
  // record is written before the task winds down, and a retry meanwhile is
  // skipped as the task's own.
  state::TransferRecord wait_for_end(const std::string& id, state::PersistedTransferState want) {
    auto r = wait_for(id, want);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (engine_->task_alive(id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(engine_->task_alive(id)) << "the task of the ended transfer is still alive";
    return r;
  }

  // The upload session the backend holds for `upload_id`.
  json session(const std::string& upload_id) {
    for (auto& u : backend().uploads())
      if (u["uploadId"] == upload_id) return u;
    return nullptr;
  }

  // The stored bytes of a completed upload, through a signed download.
  std::string stored_bytes(const std::string& name, const std::optional<std::string>& folder = std::nullopt);

  Loop loop_{4};
  asio::thread_pool pool_{2};
  std::filesystem::path dir_;
  RigOptions options_;
  std::optional<api::ApiClient> api_;
  state::StateStoreHandle store_;
  std::optional<engine::TransferEngine> engine_;
  std::shared_ptr<Pipeline> pipeline_;
};

}  // namespace tessellane::upload::test
