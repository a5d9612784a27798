// Shared pieces of the engine tests: a sandbox with a real store file, an
// engine on a manual clock driven from one thread, and sample records.
//
// The engine's backend client is built in one place (make_client) so that a
// change in how clients are constructed touches only this file. Its server is
// a loopback port nobody serves: these tests make no successful backend call.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_client/client.hpp"
#include "engine/engine.hpp"
#include "runtime/clock.hpp"
#include "state/sqlite_store.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace tessellane::engine::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using state::PersistedTransferState;
using state::TransferKind;
using state::TransferRecord;

// A coroutine started on the test's context whose result is kept.
template <typename T>
struct Started {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  bool done() const { return result->has_value(); }
  T& value() { return **result; }
  void cancel() { signal->emit(asio::cancellation_type::terminal); }
};

inline api::ApiClient make_client(asio::io_context& io, const net::CircuitBreaker& breaker, runtime::Clock clock,
                                  std::string origin = "http://127.0.0.1:9") {
  api::ApiClientOptions options;
  options.clock = std::move(clock);
  auto client = api::ApiClient::create_with_breaker(io, origin, breaker, std::move(options));
  if (!client) {
    ADD_FAILURE() << client.error().display();
    std::abort();
  }
  return std::move(*client);
}

// A failed upload record, the usual subject of the store-backed tests.
inline TransferRecord sample_record(TransferKind kind = TransferKind::Upload,
                                    PersistedTransferState state = PersistedTransferState::Failed) {
  TransferRecord r;
  r.id = util::new_uuid_v4();
  r.kind = kind;
  r.room_id = "room-1";
  r.file_name = "clip.mov";
  r.local_path = "/tmp/clip.mov";
  r.total_bytes = 1000;
  r.transferred_bytes = 250;
  r.state = state;
  r.error = state == PersistedTransferState::Failed ? std::optional<std::string>("network error: reset") : std::nullopt;
  return r;
}

// The start of a queued transfer in the tests of many transfers at once:
// one that gets its slot stores running and keeps the slot (a body that is
// sending) until the test lets it go; one that never will keeps the reason.
inline TransferEngine::PermitStart sending_start(TransferEngine engine, std::string id,
                                                 std::vector<std::string>& granted,
                                                 std::map<std::string, TransferLimitPermit>& permits,
                                                 std::map<std::string, CoreError>& ended) {
  return [engine, id = std::move(id), &granted, &permits, &ended](Result<TransferLimitPermit> p,
                                                                  const asio::any_io_executor&) {
    if (p) {
      granted.push_back(id);
      EXPECT_TRUE(engine.set_state(id, PersistedTransferState::Running, std::nullopt));
      permits.emplace(id, std::move(*p));
    } else {
      ended.emplace(id, p.error());
    }
  };
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tl-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto opened = state::SqliteStateStore::open(dir_ / "state.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
    breaker_.emplace(net::CircuitBreakerConfig{}, manual_.clock());
    engine_.emplace(build_engine());
  }
  void TearDown() override {
    engine_.reset();
    // Whatever is still suspended is dropped with the context.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  TransferEngine build_engine(TransferTuning tuning = kShellTuning, std::string origin = "http://127.0.0.1:9") {
    EngineOptions options;
    options.clock = manual_.clock();
    options.utc_now = [this] { return utc_; };
    options.random = [this] { return random_word_; };
    return TransferEngine::new_with_probe(make_client(client_io_, *breaker_, manual_.clock(), std::move(origin)),
                                          store_, tuning, probe_, std::move(options));
  }

  TransferEngine& engine() { return *engine_; }
  const state::StateStoreHandle store() const { return store_; }
  net::CircuitBreaker& breaker() { return *breaker_; }

  template <typename T>
  Started<T> start(asio::awaitable<T> op) {
    Started<T> s;
    asio::co_spawn(
        io_, std::move(op),
        asio::bind_cancellation_slot(s.signal->slot(), [r = s.result, sig = s.signal](std::exception_ptr e, T v) {
          if (e) std::rethrow_exception(e);
          r->emplace(std::move(v));
        }));
    return s;
  }
  Started<bool> start(asio::awaitable<void> op) {
    return start([](asio::awaitable<void> o) -> asio::awaitable<bool> {
      co_await std::move(o);
      co_return true;
    }(std::move(op)));
  }
  // Runs whatever is ready, repeatedly, until nothing is left to run.
  void poll() {
    for (int i = 0; i < 50; ++i) {
      io_.restart();
      if (io_.poll() == 0) return;
    }
  }
  // Moves the manual clock in steps (so every tick on the way fires) and runs what woke.
  void advance(runtime::Duration d, runtime::Duration step = 10ms) {
    poll();
    while (d > runtime::Duration::zero()) {
      const auto s = std::min(d, step);
      manual_.advance(s);
      d -= s;
      poll();
    }
  }
  template <typename T>
  T run(asio::awaitable<T> op) {
    auto s = start(std::move(op));
    poll();
    for (int i = 0; i < 100000 && !s.done(); ++i) advance(10ms);
    EXPECT_TRUE(s.done());
    return std::move(s.value());
  }

  void run(asio::awaitable<void> op) {
    auto s = start(std::move(op));
    poll();
    for (int i = 0; i < 100000 && !s.done(); ++i) advance(10ms);
    EXPECT_TRUE(s.done());
  }

  TransferRecord save(TransferRecord r) {
    EXPECT_TRUE(store_->save_transfer(r));
    return *load(r.id);
  }
  std::optional<TransferRecord> load(const std::string& id) {
    auto r = store_->load_transfer(id);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  }
  PersistedTransferState state_of(const std::string& id) { return load(id).value().state; }

  std::filesystem::path dir_;
  // The backend client's context; run only by a test that serves its requests.
  asio::io_context client_io_;
  runtime::ManualClock manual_;
  state::StateStoreHandle store_;
  net::OnlineProbe probe_;
  std::optional<net::CircuitBreaker> breaker_;
  util::UtcTime utc_ = util::parse_rfc3339("2026-12-15T08:00:00+00:00").value();
  std::uint64_t random_word_ = ~std::uint64_t{0};  // draws the largest delay
  std::optional<TransferEngine> engine_;
  // Declared last: destroyed first, with every coroutine still suspended on it.
  asio::io_context io_;
};

}  // namespace tessellane::engine::testing
