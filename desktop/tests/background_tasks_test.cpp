// The background tasks on a real engine over a real store, driven by a
// manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "background/tasks.hpp"
#include "engine/fixture.hpp"
#include "log.hpp"
#include "util/time.hpp"

namespace {

using namespace tessellane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using engine::testing::EngineTest;
using state::ProgressEvent;
using state::TransferState;

ProgressEvent ev(std::string id, TransferState s, std::uint64_t bytes = 0) {
  ProgressEvent e;
  e.transfer_id = std::move(id);
  e.state = s;
  e.bytes_transferred = bytes;
  return e;
}

class BackgroundTasks : public EngineTest {
 protected:
  std::vector<std::pair<std::string, nlohmann::json>> emitted;
  std::vector<ProgressEvent> seen;

  background::Emit emit() {
    return [this](std::string_view name, std::string payload) {
      emitted.emplace_back(std::string(name), nlohmann::json::parse(payload));
    };
  }
  void start_relay() {
    auto relay = start(
        [](engine::TransferEngine e, background::ProgressHooks hooks, runtime::Clock clock) -> asio::awaitable<int> {
          co_await background::relay_transfer_progress(std::move(e), std::move(hooks), clock);
          co_return 0;
        }(engine(), {[this](const ProgressEvent& e) { seen.push_back(e); }, emit(), {}}, manual_.clock()));
    relay_ = relay.signal;
    poll();
  }
  void TearDown() override {
    if (relay_) relay_->emit(asio::cancellation_type::terminal);
    poll();
    EngineTest::TearDown();
  }
  std::shared_ptr<asio::cancellation_signal> relay_;
};

TEST_F(BackgroundTasks, ProgressRelayCoalescesAndSendsFinalStatesAtOnce) {
  start_relay();
  emitted.clear();  // the first tick is due at once and finds nothing
  engine().emit_progress(ev("a", TransferState::Running, 1));
  engine().emit_progress(ev("a", TransferState::Running, 2));
  engine().emit_progress(ev("a", TransferState::Running, 3));
  poll();
  EXPECT_EQ(seen.size(), 3u);  // every event reaches the tray hooks on arrival
  EXPECT_TRUE(emitted.empty());
  advance(100ms);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "transfer-progress");
  EXPECT_EQ(emitted[0].second["bytes_transferred"], 3);
  EXPECT_EQ(emitted[0].second["state"], "Running");

  emitted.clear();
  engine().emit_progress(ev("b", TransferState::Running, 7));
  engine().emit_progress(ev("b", TransferState::Completed, 9));
  poll();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].second["state"], "Completed");
  advance(200ms);
  EXPECT_EQ(emitted.size(), 1u);
}

TEST_F(BackgroundTasks, ProgressRelayReportsLag) {
  start_relay();
  log::Capture capture;
  for (int i = 0; i < 2048 + 5; ++i) engine().emit_progress(ev("x" + std::to_string(i), TransferState::Paused));
  poll();
  EXPECT_NE(capture.text().find("transfer-progress subscriber lagged lagged=5"), std::string::npos) << capture.text();
  EXPECT_EQ(seen.size(), 2048u);
  EXPECT_EQ(seen.front().transfer_id, "x5");
}

// A real clock with a very short tick, a multi-threaded context and a
// producer that keeps the broadcast full: an event taken from the broadcast as the tick fired used
// to vanish without a lag report (and with it a Completed or Failed state).
// Every event must reach the hooks, or be counted by a lag report that the
// page also receives.
TEST_F(BackgroundTasks, ProgressRelayLosesNoEventSilentlyAtASaturatingRate) {
  asio::io_context relay_io;
  auto work = asio::make_work_guard(relay_io);  // a wait on the broadcast is no asio work
  std::atomic<std::uint64_t> seen_count{0};
  std::atomic<std::uint64_t> missed{0};
  std::atomic<std::uint64_t> missed_told_page{0};
  background::ProgressHooks hooks;
  hooks.on_event = [&](const ProgressEvent&) { seen_count.fetch_add(1); };
  hooks.on_lag = [&](std::uint64_t n) { missed.fetch_add(n); };
  hooks.emit = [&](std::string_view name, std::string payload) {
    if (name == "transfer-progress-lagged") {
      missed_told_page.fetch_add(nlohmann::json::parse(payload)["missed"].get<std::uint64_t>());
    }
  };
  // On a strand of its own, as the program spawns its tasks.
  asio::co_spawn(asio::make_strand(relay_io),
                 background::relay_transfer_progress(engine(), std::move(hooks), runtime::Clock::steady(), 50us),
                 [](std::exception_ptr e) {
                   if (!e) return ADD_FAILURE() << "the relay ended";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     ADD_FAILURE() << "the relay failed: " << x.what();
                   }
                 });
  // Several threads, as the program's run time has: the receive and the tick
  // can then finish at the same moment.
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { relay_io.run(); });
  // The relay subscribes when it first runs: wait until it hears events.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       seen_count.load() == 0 && std::chrono::steady_clock::now() < until;) {
    engine().emit_progress(ev("warm-up", TransferState::Paused));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(seen_count.load(), 0u);
  std::this_thread::sleep_for(50ms);
  const std::uint64_t base = seen_count.load();

  constexpr std::uint64_t kEvents = 100'000;
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    engine().emit_progress(ev("t" + std::to_string(i % 64), i % 2 ? TransferState::Completed : TransferState::Running));
    if (i % 256 == 0) std::this_thread::yield();
  }
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       seen_count.load() - base + missed.load() < kEvents && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  const std::uint64_t arrived = seen_count.load() - base;
  const std::uint64_t reported = missed.load();
  relay_io.stop();
  for (auto& t : runners) t.join();

  EXPECT_EQ(arrived + reported, kEvents) << "seen " << arrived << ", reported missed " << reported;
  EXPECT_EQ(missed_told_page.load(), reported);
}

TEST_F(BackgroundTasks, NetworkRelayEmitsAtOnceAndOnEveryChange) {
  auto task = start([](net::OnlineProbe p, net::CircuitBreaker b, background::Emit e) -> asio::awaitable<int> {
    co_await background::relay_network_status(std::move(p), std::move(b), std::move(e));
    co_return 0;
  }(probe_, breaker(), emit()));
  poll();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "network-status-change");
  EXPECT_EQ(emitted[0].second.dump(), R"({"circuit":"closed","online":"online"})");
  breaker().emit(net::CircuitState::HalfOpen);
  poll();
  probe_.set_state(net::OnlineState::Offline);
  poll();
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[1].second["circuit"], "halfOpen");
  EXPECT_EQ(emitted[2].second["online"], "offline");
  task.cancel();
  poll();
}

TEST_F(BackgroundTasks, MaintenanceRunsAtOnceThenEveryPeriod) {
  asio::thread_pool pool(1);
  auto old_completed = [&] {
    auto r = engine::testing::sample_record(state::TransferKind::Upload, state::PersistedTransferState::Completed);
    r.error.reset();
    r.updated_at = util::format_rfc3339(utc_ - std::chrono::hours(24 * 31));
    EXPECT_TRUE(store()->save_transfer(r));
    return r.id;
  };
  auto gone = [&](const std::string& id) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      poll();
      auto r = store()->load_transfer(id);
      if (r && !*r) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  const auto first = old_completed();
  auto loop =
      start([](engine::TransferEngine e, asio::thread_pool::executor_type p, runtime::Clock c) -> asio::awaitable<int> {
        co_await background::run_maintenance_loop(std::move(e), p, c);
        co_return 0;
      }(engine(), pool.get_executor(), manual_.clock()));
  EXPECT_TRUE(gone(first));
  const auto second = old_completed();
  advance(299s, 1s);
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_TRUE(store()->load_transfer(second).value().has_value());
  advance(1s);
  EXPECT_TRUE(gone(second));
  loop.cancel();
  poll();
}

}  // namespace
