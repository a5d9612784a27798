// The background tasks.
#include "background/tasks.hpp"

#include <boost/asio/this_coro.hpp>

#include "background/relay_logic.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace tessellane::background {
namespace {

constexpr std::string_view kTarget = "tessellane_link_desktop";
constexpr std::string_view kProgressEvent = "transfer-progress";
constexpr std::string_view kNetworkEvent = "network-status-change";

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
                                                  runtime::Duration period) {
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
    } catch (const std::exception& e) {
      log::warn(kTarget, "transfer maintenance task failed", {{"error", log::shown(e.what())}});
    }
  }
}

boost::asio::awaitable<void> relay_transfer_progress(engine::TransferEngine engine, ProgressHooks hooks,
                                                     runtime::Clock clock, runtime::Duration flush) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto rx = engine.subscribe_progress();
  ProgressCoalescer coalescer;
  TickGrid grid(clock.now(), flush);
  auto emit = [&](const state::ProgressEvent& e) {
    if (hooks.emit) hooks.emit(kProgressEvent, state::to_json_text(e));
  };
  for (;;) {
    auto next = co_await runtime::race(rx.recv(), clock.sleep_until(grid.due()));
    if (next.index() == 1) {
      if (!std::get<1>(next)) co_return;  // cancelled
      grid.taken(clock.now());
      for (const auto& e : coalescer.on_tick()) emit(e);
      continue;
    }
    auto& received = std::get<0>(next);
    if (!received) {
      using Kind = runtime::RecvError::Kind;
      if (received.error().kind == Kind::Lagged) {
        log::warn(kTarget, "transfer-progress subscriber lagged", {{"lagged", received.error().missed}});
        continue;
      }
      // Cancelled: the relay itself is being stopped (a receive that merely
      // lost the race to the tick is never looked at). Closed: no sender left.
      co_return;
    }
    if (hooks.on_event) hooks.on_event(*received);
    if (auto now = coalescer.on_event(std::move(*received))) emit(*now);
  }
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
