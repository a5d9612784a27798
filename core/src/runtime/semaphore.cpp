// Counting semaphore: FIFO waiters, permits handed over on release.
#include "runtime/semaphore.hpp"

#include <algorithm>

#include "runtime/errors.hpp"
#include "runtime/internal/wait_queue.hpp"

namespace tessellane::runtime {

namespace asio = boost::asio;

namespace internal {

// Wake values handed to a queued waiter; acquire_impl takes a wake without an error as a grant
// unless the value is kClosed.
enum : std::uint64_t { kGranted = 1, kClosed = 2 };

struct SemaphoreState : WaitCore {
  std::int64_t permits = 0;
  bool closed = false;

  // Under mu: hands permits to the front waiters while they fit.
  void admit(WakeList& wake) {
    // Stops at the first waiter that does not fit: with 4 permits and requests for 3, 1 and 2
    // queued, the first two are let in and the third waits at 0. The permits are deducted here on
    // the waiter's behalf, so it must not take them again once resumed.
    while (!waiters.empty()) {
      auto need = static_cast<std::int64_t>(waiters.front()->tag);
      if (permits < need) return;
      permits -= need;
      wake.take_front(waiters, kGranted);
    }
  }

  // A waiter that leaves may have been holding back smaller ones: with 2 permits free and 3 and 1
  // queued, the 1 fits once the 3 is gone.
  void after_cancel(WakeList& wake) override { admit(wake); }

  void give_back(std::size_t n) {
    // Declared before the lock, so it is destroyed only after `mu` is released.
    WakeList wake;
    std::lock_guard lk(mu);
    permits += static_cast<std::int64_t>(n);
    if (!closed) admit(wake);
  }

  // Call with `mu` held. A non-empty queue refuses even a request that would fit, so a newcomer
  // cannot overtake.
  bool try_take(std::size_t n) {
    if (closed || !waiters.empty() || permits < static_cast<std::int64_t>(n)) return false;
    permits -= static_cast<std::int64_t>(n);
    return true;
  }
};

}  // namespace internal

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    st_ = std::move(other.st_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Permit::release() {
  // Emptying the members first makes a repeated release, or the destructor after it, give back
  // nothing.
  auto st = std::move(st_);
  std::size_t n = std::exchange(count_, 0);
  if (st && n != 0) st->give_back(n);
}

void Permit::forget() {
  st_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<internal::SemaphoreState>()) {
  st_->permits = static_cast<std::int64_t>(permits);
}

namespace {

// `make` is passed in because Permit's constructor is private and only Semaphore is its friend.
asio::awaitable<Result<Permit>> acquire_impl(std::shared_ptr<internal::SemaphoreState> st, std::size_t n,
                                             Permit (*make)(std::shared_ptr<internal::SemaphoreState>, std::size_t)) {
  bool closed = false;
  // Returns true for two outcomes, permits taken or semaphore closed; the `closed` flag tells them
  // apart afterwards.
  auto ready = [&] {
    if (st->closed) {
      closed = true;
      return true;
    }
    return st->try_take(n);
  };
  auto out = co_await st->wait(ready, n);
  if (out.ec) co_return fail(cancelled_error());
  if (closed || out.value == internal::kClosed) co_return fail(semaphore_closed_error());
  co_return make(std::move(st), n);
}

}  // namespace

asio::awaitable<Result<Permit>> Semaphore::acquire(std::size_t n) const {
  n = std::max<std::size_t>(n, 1);
  return acquire_impl(
      st_, n, [](std::shared_ptr<internal::SemaphoreState> s, std::size_t k) { return Permit(std::move(s), k); });
}

std::optional<Permit> Semaphore::try_acquire(std::size_t n) const {
  n = std::max<std::size_t>(n, 1);
  std::lock_guard lk(st_->mu);
  if (!st_->try_take(n)) return std::nullopt;
  return Permit(st_, n);
}

void Semaphore::add_permits(std::size_t n) const { st_->give_back(n); }

void Semaphore::remove_permits(std::size_t n) const {
  std::lock_guard lk(st_->mu);
  // May go negative: with 0 free and 3 held, removing 2 leaves -2, and only the third permit
  // returned makes one free.
  st_->permits -= static_cast<std::int64_t>(n);
}

std::size_t Semaphore::forget_permits(std::size_t n) const {
  std::lock_guard lk(st_->mu);
  // A negative count is treated as 0 here, so a debt is never deepened: a count of 3 with n = 5
  // takes 3, and -2 takes none.
  auto k = std::min<std::int64_t>(std::max<std::int64_t>(st_->permits, 0), static_cast<std::int64_t>(n));
  st_->permits -= k;
  return static_cast<std::size_t>(k);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(st_->mu);
  return static_cast<std::size_t>(std::max<std::int64_t>(st_->permits, 0));
}

std::int64_t Semaphore::balance() const {
  std::lock_guard lk(st_->mu);
  return st_->permits;
}

std::size_t Semaphore::waiter_count() const { return st_->waiter_count(); }

void Semaphore::close() const {
  internal::WakeList wake;
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  wake.take_all(st_->waiters, internal::kClosed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed;
}

}  // namespace tessellane::runtime
