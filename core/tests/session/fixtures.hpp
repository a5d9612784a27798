// Shared pieces of the session tests: an in-memory SecretsStore with
// injectable failures, a wall clock the test can move, log helpers, and the
// io loop and development backend every integration test shares.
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
#include <condition_variable>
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
#include "support/dev_backend.hpp"
#include "support/loop.hpp"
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
    hold();
    std::lock_guard lock(mu_);
    calls_.push_back("get:" + std::string(name));
    if (fail_get_.contains(std::string(name))) return fail(CoreError::state("security keychain read failed: locked"));
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Result<void> set_secret(std::string_view name, std::string_view value) override {
    hold(/*write=*/true);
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
    hold();
    std::lock_guard lock(mu_);
    calls_.push_back("delete:" + std::string(name));
    if (fail_delete_.contains(std::string(name))) {
      return fail(CoreError::state("security keychain delete failed: " + std::string(name)));
    }
    entries_.erase(std::string(name));
    return {};
  }

  // The refresh-token entry in its stored form, and read back from it
  // ("<unreadable>" for text of another form).
  void put_refresh_token(std::string token, std::string origin) {
    put(kRefreshTokenEntry, to_text(StoredRefreshToken{std::move(token), std::move(origin)}));
  }
  std::optional<std::string> refresh_token() const {
    auto v = value(kRefreshTokenEntry);
    if (!v) return std::nullopt;
    auto parsed = read_stored_refresh_token(*v);
    return parsed ? parsed->refresh_token : std::string("<unreadable>");
  }
  std::optional<std::string> refresh_origin() const {
    auto v = value(kRefreshTokenEntry);
    if (!v) return std::nullopt;
    auto parsed = read_stored_refresh_token(*v);
    return parsed ? std::optional<std::string>(parsed->server_origin) : std::nullopt;
  }

  // A keyring that takes calls and does not answer: every operation waits
  // until release() (or `limit`, after which it answers as usual).
  void stall(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::lock_guard lock(hold_mu_);
    stalled_ = true;
    writes_only_ = false;
    stall_limit_ = limit;
  }
  // The same for writes alone: reads and deletes answer at once.
  void stall_writes(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    stall(limit);
    std::lock_guard lock(hold_mu_);
    writes_only_ = true;
  }
  void release() {
    {
      std::lock_guard lock(hold_mu_);
      stalled_ = false;
    }
    hold_cv_.notify_all();
  }
  // Operations that have started waiting in a stall so far.
  int held() const { return held_.load(); }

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
  void hold(bool write = false) {
    std::unique_lock lock(hold_mu_);
    if (!stalled_ || (writes_only_ && !write)) return;
    ++held_;
    hold_cv_.wait_for(lock, stall_limit_, [this] { return !stalled_; });
  }

  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool stalled_ = false;
  bool writes_only_ = false;
  std::chrono::milliseconds stall_limit_{0};
  std::atomic<int> held_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
  std::set<std::string> fail_get_, fail_set_, fail_delete_;
  std::vector<std::string> calls_;
};

using ::tessellane::test::DevBackend;
using ::tessellane::test::Loop;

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

}  // namespace tessellane::auth::test
