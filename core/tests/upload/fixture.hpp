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
#include "upload/pipeline.hpp"

#ifndef TL_SOURCE_DIR
#error "TL_SOURCE_DIR must name the repository root"
#endif

namespace tessellane::upload::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;

inline constexpr std::uint64_t MiB = 1024 * 1024;

// An io_context run by four threads for as long as the object lives.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  template <typename T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = 60s) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(io_, deliver(std::move(op), promise), asio::detached);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish in time";
      std::abort();
    }
    return future.get();
  }

 private:
  template <typename T>
  static asio::awaitable<void> deliver(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(op));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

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

// The development backend, one process per test binary. With
// `s3_endpoint`, uploads go to that S3 server.
class DevBackend {
 public:
  static DevBackend& instance() {
    static DevBackend backend(std::getenv("TL_TEST_S3_ENDPOINT") ? std::getenv("TL_TEST_S3_ENDPOINT") : "");
    return backend;
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  json control(std::string method, std::string path, std::optional<json> body = std::nullopt) {
    http::Request req;
    req.method = std::move(method);
    req.url = origin() + "/__control" + path;
    req.timeout = 20s;
    if (body) {
      req.body = body->dump();
      req.headers.set("Content-Type", "application/json");
    }
    auto reply = loop_.run(client_->send(std::move(req), 64 << 20));
    if (!reply) {
      ADD_FAILURE() << "control call failed: " << reply.error().display();
      return nullptr;
    }
    return json::parse(reply->body);
  }
  void reset() {
    control("POST", "/reset");
    control("DELETE", "/faults");
    control("DELETE", "/requests");
    control("DELETE", "/upload-status");
  }
  json fault(json spec) { return control("POST", "/faults", std::move(spec)); }
  void config(json settings) { control("POST", "/config", std::move(settings)); }
  // Recorded requests whose path starts with `prefix` (and method, when given).
  std::vector<json> requests(const std::string& prefix, const std::string& method = "") {
    auto all = control("GET", "/requests");
    std::vector<json> out;
    for (auto& r : all["requests"])
      if (r["path"].get<std::string>().rfind(prefix, 0) == 0 && (method.empty() || r["method"] == method))
        out.push_back(r);
    return out;
  }
  json uploads() { return control("GET", "/uploads")["uploads"]; }

 private:
  explicit DevBackend(std::string s3_endpoint) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("tl-upload-test-{}", ::getpid());
    // A folder left by an earlier process with the same id would hand us its
    // stale port file.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto port_file = dir / "port";
    const auto data = dir / "data";
    const std::string server = std::string(TL_SOURCE_DIR) + "/tools/dev-backend/server.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!s3_endpoint.empty()) ::setenv("DEV_BACKEND_S3_ENDPOINT", s3_endpoint.c_str(), 1);
      ::execl("/usr/bin/python3", "python3", server.c_str(), "--enable-control", "--exit-with-parent", "--port-file",
              port_file.c_str(), "--data-dir", data.c_str(), "--record-limit", "20000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 400 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (in >> port_) break;
      port_ = 0;
      std::this_thread::sleep_for(50ms);
    }
    if (port_ == 0) {
      ADD_FAILURE() << "development backend did not start";
      std::abort();
    }
    client_.emplace(http::HttpClient::create(loop_.io()).value());
    dir_ = dir;
  }
  ~DevBackend() {
    client_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
  Loop loop_;
  std::optional<http::HttpClient> client_;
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
    engine_.reset();
    pipeline_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A fresh engine on the same database, as after a restart.
  void start_engine(RigOptions options = {}) {
    options_ = options;
    auto store = state::SqliteStateStore::open(dir_ / "state.db");
    ASSERT_TRUE(store) << store.error().display();
    store_ = *store;
    engine::EngineOptions eo;
    if (options.clock_factor != 1.0) eo.clock = runtime::Clock(std::make_shared<FastClockSource>(options.clock_factor));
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

  // The upload session the backend holds for `upload_id`.
  json session(const std::string& upload_id) {
    for (auto& u : backend().uploads())
      if (u["uploadId"] == upload_id) return u;
    return nullptr;
  }

  // The stored bytes of a completed upload, through a signed download.
  std::string stored_bytes(const std::string& name, const std::optional<std::string>& folder = std::nullopt);

  Loop loop_;
  asio::thread_pool pool_{2};
  std::filesystem::path dir_;
  RigOptions options_;
  std::optional<api::ApiClient> api_;
  state::StateStoreHandle store_;
  std::optional<engine::TransferEngine> engine_;
  std::shared_ptr<Pipeline> pipeline_;
};

}  // namespace tessellane::upload::test
