// The backend's health as two published states: the circuit breaker over
// control-plane calls, and the online state set by a periodic probe.
//
// CircuitBreaker counts recent failures of control-plane calls; when
// `failure_threshold` of them fall within `failure_window` it opens and
// refuses calls (CircuitOpen, no traffic) for `open_duration`. The first
// call after that goes through on trial (HalfOpen), and any success closes
// it again (reset()).
//
//   CircuitBreaker breaker(CircuitBreakerConfig{}, clock);
//   if (auto ok = co_await breaker.allow(); !ok) co_return fail(ok.error());
//   ... send ...
//   failed ? co_await breaker.record_failure() : co_await breaker.reset();
//
// Both classes are handles: copies share the state and the published value.
// States are published after the inner lock is released, so an observer may
// see the change of the counters a moment before the new state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

namespace tessellane::net {

enum class CircuitState { Closed, Open, HalfOpen };
enum class OnlineState { Online, Offline };

// "closed", "open", "halfopen"
std::string_view to_string(CircuitState s);
// "online", "offline"
std::string_view to_string(OnlineState s);

struct CircuitBreakerConfig {
  std::chrono::nanoseconds failure_window = std::chrono::seconds(30);
  std::chrono::nanoseconds open_duration = std::chrono::seconds(60);
  std::uint32_t failure_threshold = 5;
};

class CircuitBreaker {
 public:
  explicit CircuitBreaker(CircuitBreakerConfig config = {}, runtime::Clock clock = runtime::Clock::steady());

  // Succeeds when a call may go ahead; CircuitOpen while the breaker is open.
  // The first call once the open period is over moves it to HalfOpen.
  [[nodiscard]] boost::asio::awaitable<Result<void>> allow() const;
  // Records one failure now; opens the breaker at the threshold.
  boost::asio::awaitable<void> record_failure() const;
  // Forgets every failure and closes the breaker.
  boost::asio::awaitable<void> reset() const;

  // Publishes `s` when it differs from the current state.
  void emit(CircuitState s) const;
  CircuitState state() const;
  runtime::WatchReceiver<CircuitState> subscribe() const;
  const CircuitBreakerConfig& config() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

class OnlineProbe {
 public:
  OnlineProbe();

  OnlineState state() const;
  // Publishes `s` when it differs from the current state.
  void set_state(OnlineState s) const;
  runtime::WatchReceiver<OnlineState> subscribe() const;

  // One health check: true when the backend answered with a status from 200
  // to 499, false when the request failed or answered below 200 or from 500.
  using Check = std::function<boost::asio::awaitable<bool>()>;

  // The probe loop: checks at once, then `interval` after each check has
  // finished (`offline_interval` after one that found the backend down, so
  // that a return is noticed soon), publishing each outcome. Runs until
  // cancelled.
  boost::asio::awaitable<void> run(Check check, runtime::Duration interval, runtime::Clock clock,
                                   std::optional<runtime::Duration> offline_interval = std::nullopt) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// Whether a health reply's status means the backend is up.
constexpr bool is_healthy_status(long status) { return status >= 200 && status < 500; }

}  // namespace tessellane::net
