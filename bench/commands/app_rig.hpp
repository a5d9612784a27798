// The program's services without its window, for the benchmarks that drive
// it the way the page does: the run time, the store opened as at start-up,
// the engine with both pipelines, the command dispatcher and the background
// tasks (maintenance loop and progress relay), built as the program builds
// them. Commands go through Dispatcher::dispatch with the arguments the page
// sends, and their answers come back as the page's reply text.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "background/tasks.hpp"
#include "commands/dispatcher.hpp"
#include "commands/engine_adapter.hpp"
#include "download/pipeline.hpp"
#include "log.hpp"
#include "runtime/allocator.hpp"
#include "runtime/runtime.hpp"
#include "state/recovery.hpp"
#include "upload/pipeline.hpp"

namespace tessellane::bench {

// A secret store that keeps nothing, as on a desktop without a keyring.
class NoSecrets final : public auth::SecretsStore {
 public:
  Result<std::optional<std::string>> get_secret(std::string_view) override { return std::optional<std::string>{}; }
  Result<void> set_secret(std::string_view, std::string_view) override { return {}; }
  Result<void> delete_secret(std::string_view) override { return {}; }
};

// User + system CPU seconds of this process so far.
inline double cpu_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One figure of /proc/self/status in KiB, by its key ("VmRSS:", "VmHWM:").
inline long status_kib(const char* wanted) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == wanted) {
      long v = 0;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

inline long rss_kib() { return status_kib("VmRSS:"); }

struct Answer {
  bool ok = false;
  std::string text;
  double ms = 0;  // from the call to the answer
};

class AppRig {
 public:
  // `state_dir` holds state.db; `origin` is the backend; `secrets` what the
  // desktop's secret store holds (nothing by default).
  AppRig(const std::filesystem::path& state_dir, const std::string& origin,
         std::shared_ptr<auth::SecretsStore> secrets = std::make_shared<NoSecrets>()) {
    runtime::tune_allocator();
    // TL_BENCH_LOG=<filter> (for example "debug") writes the program's log to stderr.
    if (const char* spec = std::getenv("TL_BENCH_LOG")) {
      if (auto filter = log::Filter::parse(spec)) {
        log::install([](log::Record&& r) { std::fprintf(stderr, "%s\n", log::format_line(r).c_str()); }, *filter);
      }
    }
    auto opened = state::open_store_at_startup(state_dir / "state.db");
    if (!opened) throw std::runtime_error("store: " + opened.error().display());
    store_ = opened->store;
    interrupted_ = opened->interrupted;
    auto api = api::ApiClient::create(rt_, origin);
    if (!api) throw std::runtime_error("api: " + api.error().display());
    api_.emplace(std::move(*api));
    engine_.emplace(engine::TransferEngine::new_with_probe(*api_, store_, engine::kShellTuning, online_));
    engine_->set_upload_pipeline(upload::Pipeline::create(rt_.blocking_executor()));
    engine_->set_download_pipeline(
        std::make_shared<download::Pipeline>(download::PipelineOptions(rt_.blocking_executor())));
    auto state = std::make_shared<commands::AppState>(
        commands::AppState{*api_, auth::AuthClient(*api_, std::move(secrets)), commands::make_engine_port(*engine_),
                           online_, store_, std::make_shared<commands::ClaimSummarySlot>()});
    commands::CommandEnvironment env;
    env.state = state;
    env.executor = rt_.executor();
    env.blocking = rt_.blocking_executor();
    env.state_dir = state_dir;
    env.secrets_available = [] { return false; };
    dispatcher_.emplace(std::move(env));
  }
  ~AppRig() { rt_.shutdown(); }

  // The background tasks the program starts once its state exists. The
  // relay's events are parsed as the shell's emitter parses them.
  void start_background() {
    runtime::spawn(rt_.executor(), background::run_maintenance_loop(*engine_, rt_.blocking_executor()),
                   "transfer maintenance");
    background::ProgressHooks hooks;
    hooks.emit = [this](std::string_view, std::string payload) {
      auto value = nlohmann::json::parse(payload, nullptr, false);
      if (!value.is_discarded()) emitted_.fetch_add(1, std::memory_order_relaxed);
    };
    hooks.on_event = [this](const state::ProgressEvent& e) {
      if (e.state == state::TransferState::Completed) completed_.fetch_add(1);
      if (e.state == state::TransferState::Failed || e.state == state::TransferState::Cancelled) failed_.fetch_add(1);
    };
    runtime::spawn(rt_.executor(), background::relay_transfer_progress(*engine_, std::move(hooks)),
                   "transfer progress relay");
  }

  // One command as the page calls it; waits for its answer.
  Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return send(command, std::move(args)).get();
  }
  // One command as the page sends it, without waiting: its answer (with the
  // time from the call) arrives through the future. Send from one thread,
  // as the page's calls all arrive on the main thread.
  std::future<Answer> send(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto done = std::make_shared<std::promise<Answer>>();
    const auto start = std::chrono::steady_clock::now();
    shell::CommandReply reply(command, [done, start](bool ok, std::string text) {
      done->set_value({ok, std::move(text),
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()});
    });
    dispatcher_->dispatch(command, std::move(args), reply);
    return done->get_future();
  }

  bool login() {
    auto a = call("login", {{"input", {{"email", "demo@tessellane.test"}, {"password", "demo-password"}}}});
    if (!a.ok) std::fprintf(stderr, "login failed: %s\n", a.text.c_str());
    return a.ok;
  }

  runtime::Runtime& runtime() { return rt_; }
  engine::TransferEngine& engine() { return *engine_; }
  const state::StateStoreHandle& store() const { return store_; }
  std::size_t interrupted() const { return interrupted_; }
  std::uint64_t completed() const { return completed_.load(); }
  std::uint64_t failed() const { return failed_.load(); }
  std::uint64_t emitted() const { return emitted_.load(); }

 private:
  runtime::Runtime rt_;
  state::StateStoreHandle store_;
  std::size_t interrupted_ = 0;
  net::OnlineProbe online_;
  std::optional<api::ApiClient> api_;
  std::optional<engine::TransferEngine> engine_;
  std::optional<commands::Dispatcher> dispatcher_;
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> emitted_{0};
};

}  // namespace tessellane::bench
