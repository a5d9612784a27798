// Steady and manual clocks.
#include "runtime/clock.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "runtime/errors.hpp"
#include "runtime/internal/wait_queue.hpp"

namespace tessellane::runtime {

namespace asio = boost::asio;

namespace {

// Provides two time sources behind Clock: one reads the steady clock and sleeps on asio timers,
// the other holds a time that changes only through move(). A manual sleeper queues in Core with
// its deadline as the tag; move() sets the new time under the mutex, then wakes the waiters whose
// tags are due. Both report a cancelled sleep as cancelled_error().
class SteadySource final : public ClockSource {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<Result<void>> sleep_until(TimePoint deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::deferred));
    if (ec) co_return fail(cancelled_error());
    co_return Result<void>{};
  }
};

// The cast to unsigned and back preserves negative times: -1 becomes 2^64 - 1 and returns as -1.
// Compare deadlines after from_tag(), not as raw tags.
std::uint64_t as_tag(TimePoint t) { return static_cast<std::uint64_t>(t.time_since_epoch().count()); }
TimePoint from_tag(std::uint64_t tag) { return TimePoint(Duration(static_cast<Duration::rep>(tag))); }

}  // namespace

Clock Clock::steady() {
  static const auto source = std::make_shared<const SteadySource>();
  return Clock(source);
}

struct ManualClock::Source final : ClockSource {
  struct Core : internal::WaitCore {
    TimePoint now;
  };

  explicit Source(TimePoint start) : core(std::make_shared<Core>()) { core->now = start; }

  TimePoint now() const override {
    std::lock_guard lk(core->mu);
    return core->now;
  }

  asio::awaitable<Result<void>> sleep_until(TimePoint deadline) const override {
    // The sleeper's own share keeps the mutex and the waiter list alive while it is suspended.
    auto c = core;
    auto ready = [&] { return c->now >= deadline; };
    auto out = co_await c->wait(ready, as_tag(deadline));
    if (out.ec) co_return fail(cancelled_error());
    // The time needs no second look here: move() wakes only sleepers that are due, and the time
    // never goes back.
    co_return Result<void>{};
  }

  // Moves to `t`, or by `d` when `t` is none.
  void move(std::optional<TimePoint> t, Duration d) const {
    // Declared before the guard, so it is destroyed after the mutex is released.
    internal::WakeList wake;
    std::lock_guard lk(core->mu);
    // Time can't run backwards: a negative step counts as zero, and an earlier target leaves now
    // unchanged.
    core->now = t ? std::max(core->now, *t) : core->now + std::max(d, Duration::zero());
    for (auto* w = core->waiters.front(); w != nullptr;) {
      auto* next = core->waiters.next(w);
      if (from_tag(w->tag) <= core->now) wake.take(core->waiters, w);
      w = next;
    }
  }

  std::shared_ptr<Core> core;
};

ManualClock::ManualClock(TimePoint start) : src_(std::make_shared<Source>(start)) {}

Clock ManualClock::clock() const { return Clock(src_); }
TimePoint ManualClock::now() const { return src_->now(); }
void ManualClock::advance(Duration d) const { src_->move(std::nullopt, d); }
void ManualClock::advance_to(TimePoint t) const { src_->move(t, Duration::zero()); }
std::size_t ManualClock::sleeper_count() const { return src_->core->waiter_count(); }

asio::awaitable<Result<void>> sleep_for(Duration d) { return Clock::steady().sleep_for(d); }

}  // namespace tessellane::runtime
