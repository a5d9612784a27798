// Wake-up notifier: one stored wake-up, generation count for wake-all.
#include "runtime/notify.hpp"

#include <boost/asio/this_coro.hpp>

#include "runtime/errors.hpp"
#include "runtime/internal/wait_queue.hpp"

namespace tessellane::runtime {

namespace asio = boost::asio;

namespace internal {

enum : std::uint64_t { kWokeOne = 1, kWokeAll = 2, kWokeOneForwarded = 3, kDelivered = 4 };

struct NotifyState : WaitCore {
  std::uint64_t generation = 0;  // notify_waiters() calls so far
  bool stored = false;           // a notify_one() nobody has taken yet

  void notify_one() {
    WakeList wake;
    std::lock_guard lk(mu);
    if (waiters.empty()) {
      stored = true;
    } else {
      wake.take_front(waiters, kWokeOne);
    }
  }

  // A wake-one whose waiter was cancelled before it resumed goes to the
  // next waiter (or is stored) instead of being lost with the cancelled one.
  void cancelled_after_wake(Waiter& w) override {
    std::uint64_t expected = kWokeOne;
    if (w.value.compare_exchange_strong(expected, kWokeOneForwarded)) notify_one();
  }
};

}  // namespace internal

namespace {

asio::awaitable<Result<void>> wait_impl(std::shared_ptr<internal::NotifyState> st, std::uint64_t gen) {
  auto ready = [&] {
    if (st->generation != gen) return true;
    if (st->stored) {
      st->stored = false;
      return true;
    }
    return false;
  };
  auto out = co_await st->wait(ready);
  if (out.ec || out.value == internal::kWokeOneForwarded) co_return fail(cancelled_error());
  if (out.value == internal::kWokeOne) {
    // Popped by notify_one(), but the coroutine may have been cancelled
    // before it resumed (the other side of a race won): pass it on.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      st->notify_one();
      co_return fail(cancelled_error());
    }
  }
  co_return Result<void>{};
}

}  // namespace

Notify::Notify() : st_(std::make_shared<internal::NotifyState>()) {}

asio::awaitable<Result<void>> Notify::Notified::wait() const { return wait_impl(st_, gen_); }

Notify::Notified Notify::notified() const {
  std::lock_guard lk(st_->mu);
  return Notified(st_, st_->generation);
}

asio::awaitable<Result<void>> Notify::wait() const { return notified().wait(); }

void Notify::notify_one() const { st_->notify_one(); }

void Notify::notify_waiters() const {
  internal::WakeList wake;
  std::lock_guard lk(st_->mu);
  ++st_->generation;
  wake.take_all(st_->waiters, internal::kWokeAll);
}

std::size_t Notify::waiter_count() const { return st_->waiter_count(); }

bool Notify::has_stored_wakeup() const {
  std::lock_guard lk(st_->mu);
  return st_->stored;
}

}  // namespace tessellane::runtime
