// The background tasks.
#include "background/tasks.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>

#include "background/relay_logic.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace tessellane::background {
namespace {

constexpr std::string_view kTarget = "tessellane_link_desktop";
constexpr std::string_view kProgressEvent = "transfer-progress";
constexpr std::string_view kNetworkEvent = "network-status-change";
constexpr std::string_view kProgressLagEvent = "transfer-progress-lagged";

}  // namespace

std::string_view circuit_text(net::CircuitState state) {
  switch (state) {
    case net::CircuitState::Closed: return "closed";
    case net::CircuitState::Open: return "open";
    case net::CircuitState::HalfOpen: return "halfOpen";
  }
  return "closed";
}

boost::asio::awaitable<void> run_maintenance_loop(engine::TransferEngine engine,
                                                  boost::asio::thread_pool::executor_type pool, runtime::Clock clock,
                                                  runtime::Duration period, std::function<void()> after_removal) {
  // A stop arrives as cancellation; let every wait answer it as an error
  // (ending the loop) rather than as an exception.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  TickGrid grid(clock.now(), period);
  for (;;) {
    if (!co_await clock.sleep_until(grid.due())) co_return;  // cancelled: the process is ending
    grid.taken(clock.now());
    try {
      // A named function object: g++ 12 destroys the captures of a lambda
      // temporary inside a co_await expression twice, and this one owns a
      // reference to the engine's state.
      auto sweep = [copy = engine] { return copy.maintenance(); };
      auto result = co_await runtime::run_blocking(pool, std::move(sweep));
      if (!result) log::warn(kTarget, "transfer maintenance failed", {{"error", result.error()}});
      if (result && *result > 0 && after_removal) after_removal();
    } catch (const std::exception& e) {
      log::warn(kTarget, "transfer maintenance task failed", {{"error", log::shown(e.what())}});
    }
  }
}

namespace {

// What the relay's receive loop and its tick loop share. The mutex is held
// while emitting, so a tick can never send a transfer's older event after
// the final one the receive loop sent.
struct RelayShared {
  std::mutex mu;
  ProgressCoalescer coalescer;  // guarded by mu
  boost::asio::cancellation_signal stop_ticks;
};

boost::asio::awaitable<void> relay_ticks(std::shared_ptr<RelayShared> shared, runtime::Clock clock,
                                         runtime::Duration flush,
                                         std::function<void(const state::ProgressEvent&)> emit) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  TickGrid grid(clock.now(), flush);
  for (;;) {
    if (!co_await clock.sleep_until(grid.due())) co_return;  // the relay ended
    grid.taken(clock.now());
    std::lock_guard lock(shared->mu);
    for (const auto& e : shared->coalescer.on_tick()) emit(e);
  }
}

}  // namespace

boost::asio::awaitable<void> relay_transfer_progress(engine::TransferEngine engine, ProgressHooks hooks,
                                                     runtime::Clock clock, runtime::Duration flush) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto rx = engine.subscribe_progress();
  auto emit = [emit = hooks.emit](const state::ProgressEvent& e) {
    if (emit) emit(kProgressEvent, state::to_json_text(e));
  };
  // The ticks run as a task of their own beside the receive loop, so the
  // receive never races a timer: a receive that loses a race has already
  // taken its event off the broadcast, and that event would be gone.
  auto shared = std::make_shared<RelayShared>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, relay_ticks(shared, clock, flush, emit),
                        boost::asio::bind_cancellation_slot(shared->stop_ticks.slot(), boost::asio::detached));
  for (;;) {
    auto received = co_await rx.recv();
    if (!received) {
      if (received.error().kind != runtime::RecvError::Kind::Lagged) break;  // cancelled, or no sender left
      const std::uint64_t missed = received.error().missed;
      log::warn(kTarget, "transfer-progress subscriber lagged", {{"lagged", missed}});
      // What was missed can only be re-read: the tray and the page are told,
      // and read the queue again.
      if (hooks.on_lag) hooks.on_lag(missed);
      if (hooks.emit) hooks.emit(kProgressLagEvent, fmt::format(R"({{"missed":{}}})", missed));
      continue;
    }
    if (hooks.on_event) hooks.on_event(*received);
    std::lock_guard lock(shared->mu);
    if (auto now = shared->coalescer.on_event(std::move(*received))) emit(*now);
  }
  shared->stop_ticks.emit(boost::asio::cancellation_type::terminal);
}

boost::asio::awaitable<void> relay_network_status(net::OnlineProbe probe, net::CircuitBreaker breaker, Emit emit) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto online_rx = probe.subscribe();
  auto circuit_rx = breaker.subscribe();
  for (;;) {
    const bool online = online_rx.get_and_mark_seen() == net::OnlineState::Online;
    const auto circuit = circuit_rx.get_and_mark_seen();
    if (emit) emit(kNetworkEvent, network_status_json(circuit_text(circuit), online));
    auto woke = co_await runtime::race(online_rx.changed(), circuit_rx.changed());
    const bool ok = woke.index() == 0 ? std::get<0>(woke).has_value() : std::get<1>(woke).has_value();
    if (!ok) co_return;  // cancelled or closed: the process is ending
  }
}

}  // namespace tessellane::background
