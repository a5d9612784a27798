// Concurrency limiter: FIFO waiters, slots handed over on release, keyed
// rechecks.
#include "engine/limiter.hpp"

#include <algorithm>

#include "engine/settings.hpp"
#include "runtime/internal/wait_queue.hpp"

namespace tessellane::engine {

namespace internal {

using runtime::internal::WaitCore;
using runtime::internal::Waiter;
using runtime::internal::WakeList;

// Values a waker hands to a waiter.
enum : std::uint64_t { kGranted = 1, kRecheck = 2 };

struct LimiterState : WaitCore {
  std::size_t limit = 1;
  std::size_t active = 0;
  std::uint64_t epoch = 0;  // bumped by every wake(key)

  // Under mu: hands free slots to the front waiters while they fit. A
  // granted waiter's slot is counted here, on its behalf.
  void admit(WakeList& wake) {
    while (!waiters.empty() && active < limit) {
      ++active;
      wake.take_front(waiters, kGranted);
    }
  }

  void release_one() {
    WakeList wake;
    std::lock_guard lk(mu);
    if (active > 0) --active;
    admit(wake);
  }

  // A grant that reached a waiter cancelled before it resumed goes to the
  // next waiter instead of being lost.
  void cancelled_after_wake(Waiter& w) override {
    std::uint64_t expected = kGranted;
    if (w.value.compare_exchange_strong(expected, 0)) release_one();
  }
};

}  // namespace internal

TransferLimitPermit& TransferLimitPermit::operator=(TransferLimitPermit&& other) noexcept {
  if (this != &other) {
    release();
    st_ = std::move(other.st_);
  }
  return *this;
}

void TransferLimitPermit::release() {
  if (auto st = std::move(st_)) st->release_one();
}

TransferLimiter::TransferLimiter(std::size_t limit) : st_(std::make_shared<internal::LimiterState>()) {
  st_->limit = std::max<std::size_t>(limit, 1);
}

void TransferLimiter::set_limit(std::size_t limit) const {
  runtime::internal::WakeList wake;
  std::lock_guard lk(st_->mu);
  st_->limit = std::clamp<std::size_t>(limit, 1, kMaxConcurrentDownloads);
  st_->admit(wake);
}

boost::asio::awaitable<std::optional<TransferLimitPermit>> TransferLimiter::acquire_owned() const {
  auto st = st_;
  bool granted_now = false;
  auto ready = [&] {
    if (!st->waiters.empty() || st->active >= st->limit) return false;
    ++st->active;
    granted_now = true;
    return true;
  };
  auto out = co_await st->wait(ready, 0);
  // A grant taken back by a late cancellation reads as no grant.
  if (out.ec || !(granted_now || out.value == internal::kGranted)) co_return std::nullopt;
  co_return TransferLimitPermit(std::move(st));
}

std::optional<TransferLimitPermit> TransferLimiter::try_acquire() const {
  std::lock_guard lk(st_->mu);
  if (!st_->waiters.empty() || st_->active >= st_->limit) return std::nullopt;
  ++st_->active;
  return TransferLimitPermit(st_);
}

std::uint64_t TransferLimiter::wake_epoch() const {
  std::lock_guard lk(st_->mu);
  return st_->epoch;
}

boost::asio::awaitable<TransferLimiter::KeyedWait> TransferLimiter::acquire_keyed(std::uint64_t key,
                                                                                  std::uint64_t epoch) const {
  auto st = st_;
  enum class Now { Wait, Granted, Recheck } now = Now::Wait;
  auto ready = [&] {
    if (st->epoch != epoch) {
      now = Now::Recheck;
      return true;
    }
    if (!st->waiters.empty() || st->active >= st->limit) return false;
    ++st->active;
    now = Now::Granted;
    return true;
  };
  auto out = co_await st->wait(ready, key);
  KeyedWait result;
  if (out.ec) {
    result.end = WaitEnd::Cancelled;
  } else if (now == Now::Granted || out.value == internal::kGranted) {
    result.end = WaitEnd::Granted;
    result.permit = TransferLimitPermit(std::move(st));
  } else if (out.value == internal::kRecheck || now == Now::Recheck) {
    result.end = WaitEnd::Recheck;
  } else {
    result.end = WaitEnd::Cancelled;  // a grant taken back by a late cancellation
  }
  co_return result;
}

void TransferLimiter::wake(std::uint64_t key) const {
  runtime::internal::WakeList wake;
  std::lock_guard lk(st_->mu);
  ++st_->epoch;
  for (auto* w = st_->waiters.front(); w != nullptr;) {
    auto* next = st_->waiters.next(w);
    if (key != 0 && w->tag == key) wake.take(st_->waiters, w, internal::kRecheck);
    w = next;
  }
  // The woken waiters may have held back others behind them.
  st_->admit(wake);
}

std::size_t TransferLimiter::limit() const {
  std::lock_guard lk(st_->mu);
  return st_->limit;
}

std::size_t TransferLimiter::active() const {
  std::lock_guard lk(st_->mu);
  return st_->active;
}

std::size_t TransferLimiter::waiter_count() const { return st_->waiter_count(); }

}  // namespace tessellane::engine
