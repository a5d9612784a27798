// Shared pieces of the session tests: an in-memory SecretsStore with
// injectable failures, an io_context on two threads, a wall clock the test
// can move, log helpers, and the development backend as a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "api_client/client.hpp"
#include "auth/secrets.hpp"
#include "log.hpp"
#include "session/auth_client.hpp"
#include "util/time.hpp"

extern char** environ;

namespace tessellane {
inline void PrintTo(const CoreError& e, std::ostream* os) { *os << e.display(); }
}  // namespace tessellane

namespace tessellane::auth::test {

namespace asio = boost::asio;
using json = nlohmann::json;

// SecretsStore kept in memory. Operations can be made to fail per entry
// name, and every call is recorded as "get:<name>", "set:<name>",
// "delete:<name>".
class FakeSecretsStore final : public SecretsStore {
 public:
  Result<std::optional<std::string>> get_secret(std::string_view name) override {
    std::lock_guard lock(mu_);
    calls_.push_back("get:" + std::string(name));
    if (fail_get_.contains(std::string(name))) return fail(CoreError::state("security keychain read failed: locked"));
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Result<void> set_secret(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    calls_.push_back("set:" + std::string(name));
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      return fail(CoreError::state("security keychain value cannot contain newlines"));
    }
    if (fail_set_.contains(std::string(name))) return fail(CoreError::state("security keychain write failed: locked"));
    entries_[std::string(name)] = std::string(value);
    return {};
  }
  Result<void> delete_secret(std::string_view name) override {
    std::lock_guard lock(mu_);
    calls_.push_back("delete:" + std::string(name));
    if (fail_delete_.contains(std::string(name))) {
      return fail(CoreError::state("security keychain delete failed: " + std::string(name)));
    }
    entries_.erase(std::string(name));
    return {};
  }

  void put(std::string_view name, std::string value) {
    std::lock_guard lock(mu_);
    entries_[std::string(name)] = std::move(value);
  }
  std::optional<std::string> value(std::string_view name) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  void fail_get(std::string_view name) {
    std::lock_guard lock(mu_);
    fail_get_.insert(std::string(name));
  }
  void fail_set(std::string_view name) {
    std::lock_guard lock(mu_);
    fail_set_.insert(std::string(name));
  }
  void fail_delete(std::string_view name) {
    std::lock_guard lock(mu_);
    fail_delete_.insert(std::string(name));
  }
  void fail_everything() {
    for (auto name : {kRefreshTokenEntry, kGlimmerholdSessionEntry}) {
      fail_get(name);
      fail_set(name);
      fail_delete(name);
    }
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
  std::set<std::string> fail_get_, fail_set_, fail_delete_;
  std::vector<std::string> calls_;
};

// An io_context run by two threads for the lifetime of the object.
class IoThreads {
 public:
  IoThreads() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  template <typename T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }
  // Starts without waiting; the future gives the result.
  template <typename T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future);
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// A wall clock that runs with real time plus an offset the test sets.
class MovableUtcClock {
 public:
  api::UtcClock clock() const {
    return [offset = offset_] { return util::now_utc() + std::chrono::nanoseconds(offset->load()); };
  }
  void advance(std::chrono::nanoseconds d) { offset_->fetch_add(d.count()); }
  void freeze_at(util::UtcTime t) { offset_->store((t - util::now_utc()).count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// Events of the auth target with this level and message.
inline std::vector<log::Record> events(const log::Capture& cap, log::Level level, std::string_view message) {
  std::vector<log::Record> out;
  for (auto& r : cap.records()) {
    if (r.target == kAuthLogTarget && r.level == level && r.message == message) out.push_back(r);
  }
  return out;
}

inline std::optional<std::string> field(const log::Record& r, std::string_view key) {
  for (auto& f : r.fields) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

inline bool holds_room_token(const api::AuthState& s, std::string_view token) {
  auto* room = std::get_if<api::RoomScoped>(&s);
  return room && room->access_token == token;
}

// The development backend, started once per test process and stopped at
// exit. Tests reset it instead of restarting it.
class DevBackend {
 public:
  static DevBackend& get() {
    static DevBackend backend;
    return backend;
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void reset() { post("/__control/reset", json::object()); }

  json post(const std::string& path, const json& body) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post(path, body.dump(), "application/json");
    if (!r || r->status / 100 != 2) {
      ADD_FAILURE() << "control request " << path << " failed";
      return json();
    }
    return json::parse(r->body);
  }

  // Recorded API requests whose path starts with `prefix`, oldest first.
  std::vector<json> requests(const std::string& prefix) {
    httplib::Client c("127.0.0.1", port_);
    // The prefixes are plain API paths; they need no encoding.
    auto r = c.Get("/__control/requests?pathPrefix=" + prefix);
    if (!r || r->status != 200) {
      ADD_FAILURE() << "listing requests failed";
      return {};
    }
    std::vector<json> out;
    const json listing = json::parse(r->body);
    for (auto& item : listing.at("requests")) out.push_back(item);
    return out;
  }

 private:
  DevBackend() {
    dir_ = std::filesystem::temp_directory_path() / ("tl-session-backend-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
    const std::string script = std::string(TL_SOURCE_DIR) + "/tools/dev-backend/server.py";
    const std::string port_file = (dir_ / "port").string();
    const std::string data_dir = (dir_ / "data").string();
    std::vector<std::string> args = {"/usr/bin/python3", script,       "--enable-control", "--port-file",
                                     port_file,          "--data-dir", data_dir,           "--exit-with-parent"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw std::runtime_error("could not start the development backend");
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(port_file);
      int port = 0;
      if (in >> port && port > 0) {
        port_ = static_cast<std::uint16_t>(port);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the development backend did not start");
  }
  ~DevBackend() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tessellane::auth::test
