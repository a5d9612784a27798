// The long-running background tasks of the program: the maintenance loop,
// the progress relay and the network-status relay. Each is a coroutine that
// the start-up code spawns once on the run time and never stops.
//
//   spawn(ex, background::run_maintenance_loop(engine, pool, clock), "maintenance");
//   spawn(ex, background::relay_transfer_progress(engine, hooks, clock), "progress relay");
//   spawn(ex, background::relay_network_status(probe, breaker, emit), "network relay");
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "net/health.hpp"
#include "runtime/clock.hpp"
#include "state/progress.hpp"

namespace tessellane::background {

using namespace std::chrono_literals;

// Emits an event with a JSON payload text to the page; failures are the emitter's to drop.
using Emit = std::function<void(std::string_view event, std::string payload_json)>;

// The event that tells the page its account session was ended by the
// program ({"reason": "authentication required"}): sign in again.
inline constexpr std::string_view kSessionEndedEvent = "session-ended";

// The event that tells the page how a session save the sign-in could not
// wait for ended, once the keyring answered ({"saved": true} or false).
inline constexpr std::string_view kSessionSavedEvent = "session-saved";

inline constexpr auto kMaintenancePeriod = 300s;
inline constexpr auto kProgressFlushPeriod = 100ms;

// Runs the engine's retention sweep on the blocking pool at once and then
// every period; a run that outlasts a period is followed by one more at
// once, then the grid resumes. Failures are logged and the loop goes on.
// `after_removal` runs after a sweep that deleted transfers (whoever counts
// transfers from their events learns of deletions no other way).
boost::asio::awaitable<void> run_maintenance_loop(engine::TransferEngine engine,
                                                  boost::asio::thread_pool::executor_type pool,
                                                  runtime::Clock clock = runtime::Clock::steady(),
                                                  runtime::Duration period = kMaintenancePeriod,
                                                  std::function<void()> after_removal = {});

struct ProgressHooks {
  // Called for every event as it arrives (tray counts, notifications).
  std::function<void(const state::ProgressEvent&)> on_event;
  Emit emit;
  // Called when the relay fell behind the broadcast and `missed` events are
  // gone: whoever keeps state from the events reads it again.
  std::function<void(std::uint64_t missed)> on_lag;
};

// Relays the engine's progress to the page as "transfer-progress": moving
// transfers at most once per flush tick (their newest event), pauses and
// final states at once. No event is lost silently: one received as the tick
// fires is still relayed, and when the relay falls behind the broadcast it
// logs the count, calls `on_lag` and emits "transfer-progress-lagged"
// ({"missed": n}) so the page reads the queue again. Ends only when the
// broadcast closes.
boost::asio::awaitable<void> relay_transfer_progress(engine::TransferEngine engine, ProgressHooks hooks,
                                                     runtime::Clock clock = runtime::Clock::steady(),
                                                     runtime::Duration flush = kProgressFlushPeriod);

// Emits "network-status-change" with the current values at once and again
// whenever the online state or the circuit state is published.
boost::asio::awaitable<void> relay_network_status(net::OnlineProbe probe, net::CircuitBreaker breaker, Emit emit);

// "closed", "open" or "halfOpen".
std::string_view circuit_text(net::CircuitState state);

}  // namespace tessellane::background
