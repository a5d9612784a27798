// Circuit breaker accounting and the online state.
#include "net/health.hpp"

#include <deque>

#include "runtime/mutex.hpp"

namespace tessellane::net {

// Refuses calls after repeated failures and publishes whether the backend is up. record_failure()
// keeps failure times and, at the threshold, sets opened_at, which allow() measures against
// open_duration before it lets a call pass; reset() wipes both. These three change the counters
// under the async lock and unlock it before they publish a state through emit(). The probe loop
// has no counters: it publishes the result of each check, which state() and subscribe() expose.
std::string_view to_string(CircuitState s) {
  switch (s) {
    case CircuitState::Closed: return "closed";
    case CircuitState::Open: return "open";
    case CircuitState::HalfOpen: return "halfopen";
  }
  return "closed";
}

std::string_view to_string(OnlineState s) { return s == OnlineState::Online ? "online" : "offline"; }

struct CircuitBreaker::Inner {
  Inner(CircuitBreakerConfig c, runtime::Clock clk, runtime::WatchSender<CircuitState> tx,
        runtime::WatchReceiver<CircuitState> rx)
      : config(c), clock(std::move(clk)), state_tx(std::move(tx)), state_rx(std::move(rx)) {}

  CircuitBreakerConfig config;
  runtime::Clock clock;
  runtime::AsyncMutex lock;  // guards failures and opened_at
  // Oldest first, since each failure is appended with the current time; pruning relies on this and
  // stops at the first entry still inside the window.
  std::deque<runtime::TimePoint> failures;
  // Empty means allow() passes calls at once; a value is the start of the open period.
  std::optional<runtime::TimePoint> opened_at;
  runtime::WatchSender<CircuitState> state_tx;
  runtime::WatchReceiver<CircuitState> state_rx;  // our own receiver keeps the channel alive
};

namespace {

// now - t, never negative.
runtime::Duration age(runtime::TimePoint now, runtime::TimePoint t) {
  return now > t ? now - t : runtime::Duration::zero();
}

}  // namespace

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config, runtime::Clock clock) {
  auto [tx, rx] = runtime::watch_channel<CircuitState>(CircuitState::Closed);
  inner_ = std::make_shared<Inner>(config, std::move(clock), std::move(tx), std::move(rx));
}

boost::asio::awaitable<Result<void>> CircuitBreaker::allow() const {
  // The local copy keeps Inner, and with it the mutex, alive while the coroutine is suspended.
  auto in = inner_;
  auto guard = co_await in->lock.lock();
  if (!guard) co_return fail(guard.error());
  if (!in->opened_at) co_return Result<void>{};
  // Strictly less: with open_duration at 60 s, a call 59 s after opening is refused and one at
  // exactly 60 s passes.
  if (age(in->clock.now(), *in->opened_at) < in->config.open_duration) co_return fail(CoreError::circuit_open());
  in->failures.clear();
  in->opened_at.reset();
  guard->unlock();
  emit(CircuitState::HalfOpen);
  co_return Result<void>{};
}

boost::asio::awaitable<void> CircuitBreaker::record_failure() const {
  auto in = inner_;
  auto guard = co_await in->lock.lock();
  if (!guard) co_return;  // cancelled before the lock: nothing recorded
  const runtime::TimePoint now = in->clock.now();
  // Strictly greater: with a 30 s window, a failure exactly 30 s old still counts.
  while (!in->failures.empty() && age(now, in->failures.front()) > in->config.failure_window) {
    in->failures.pop_front();
  }
  in->failures.push_back(now);
  // Calls already under way when the breaker opened may still fail; they leave opened_at alone, so
  // they don't stretch the open period.
  if (in->failures.size() >= in->config.failure_threshold && !in->opened_at) {
    in->opened_at = now;
    guard->unlock();
    emit(CircuitState::Open);
  }
}

// Wipes the history, so the threshold counts failures since the last reset: four failures, a reset
// and one more failure leave a count of one.
boost::asio::awaitable<void> CircuitBreaker::reset() const {
  auto in = inner_;
  auto guard = co_await in->lock.lock();
  if (!guard) co_return;
  in->failures.clear();
  in->opened_at.reset();
  guard->unlock();
  emit(CircuitState::Closed);
}

void CircuitBreaker::emit(CircuitState s) const { inner_->state_tx.send_if_changed(s); }
CircuitState CircuitBreaker::state() const { return inner_->state_rx.get(); }
runtime::WatchReceiver<CircuitState> CircuitBreaker::subscribe() const { return inner_->state_tx.subscribe(); }
const CircuitBreakerConfig& CircuitBreaker::config() const { return inner_->config; }

struct OnlineProbe::Inner {
  Inner(runtime::WatchSender<OnlineState> tx, runtime::WatchReceiver<OnlineState> rx)
      : state_tx(std::move(tx)), state_rx(std::move(rx)) {}
  runtime::WatchSender<OnlineState> state_tx;
  runtime::WatchReceiver<OnlineState> state_rx;
};

OnlineProbe::OnlineProbe() {
  auto [tx, rx] = runtime::watch_channel<OnlineState>(OnlineState::Online);
  inner_ = std::make_shared<Inner>(std::move(tx), std::move(rx));
}

OnlineState OnlineProbe::state() const { return inner_->state_rx.get(); }
void OnlineProbe::set_state(OnlineState s) const { inner_->state_tx.send_if_changed(s); }
runtime::WatchReceiver<OnlineState> OnlineProbe::subscribe() const { return inner_->state_tx.subscribe(); }

boost::asio::awaitable<void> OnlineProbe::run(Check check, runtime::Duration interval, runtime::Clock clock,
                                              std::optional<runtime::Duration> offline_interval) const {
  // The copy puts a share of the state in the coroutine frame, so the running loop doesn't depend
  // on the original handle.
  const OnlineProbe self = *this;
  for (;;) {
    const bool up = co_await check();
    self.set_state(up ? OnlineState::Online : OnlineState::Offline);
    const runtime::Duration next = up ? interval : offline_interval.value_or(interval);
    if (!co_await clock.sleep_for(next)) co_return;  // cancelled
  }
}

}  // namespace tessellane::net
