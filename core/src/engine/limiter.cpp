// Concurrency limiter: FIFO waiters, slots handed over on release, keyed
// rechecks.
#include "engine/limiter.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "engine/settings.hpp"
#include "runtime/errors.hpp"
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

// A queued callback in place of a suspended coroutine. It holds the state
// weakly: a node waiting forever must not keep its limiter alive.
class CallbackWaiter final : public Waiter {
 public:
  using MakePermit = TransferLimitPermit (*)(std::shared_ptr<LimiterState>);
  CallbackWaiter(std::weak_ptr<LimiterState> st, boost::asio::any_io_executor ex, TransferLimiter::OnWaitEnd on_end,
                 MakePermit make)
      : st_(std::move(st)), ex_(std::move(ex)), on_end_(std::move(on_end)), make_(make) {}

 private:
  // Runs `on_end` on the calling thread (from the posted call).
  void finish(boost::system::error_code ec) {
    const std::uint64_t v = value.exchange(runtime::internal::kValueDelivered);
    TransferLimiter::KeyedWait w;
    if (!ec && v == kGranted) {
      if (auto st = st_.lock()) {
        w.end = TransferLimiter::WaitEnd::Granted;
        w.permit = make_(std::move(st));
      }
    } else if (!ec && v == kRecheck) {
      w.end = TransferLimiter::WaitEnd::Recheck;
    }
    auto on_end = std::move(on_end_);
    on_end(std::move(w));
  }

  void complete(boost::system::error_code ec) override {
    // The queue's reference moves into the posted call; a call dropped
    // unrun (its executor gone) still frees the node.
    struct Owner {
      CallbackWaiter* w;
      explicit Owner(CallbackWaiter* p) : w(p) {}
      Owner(Owner&& o) noexcept : w(std::exchange(o.w, nullptr)) {}
      Owner& operator=(Owner&&) = delete;
      ~Owner() {
        if (w != nullptr) runtime::internal::release_waiter(w);
      }
    };
    auto ex = ex_;
    boost::asio::post(ex, [owner = Owner(this), ec]() mutable { owner.w->finish(ec); });
  }

  std::weak_ptr<LimiterState> st_;
  boost::asio::any_io_executor ex_;
  TransferLimiter::OnWaitEnd on_end_;
  MakePermit make_;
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

namespace {
boost::asio::awaitable<std::optional<TransferLimitPermit>> acquire_owned_impl(
    std::shared_ptr<internal::LimiterState> st, TransferLimitPermit (*make)(std::shared_ptr<internal::LimiterState>));
boost::asio::awaitable<TransferLimiter::KeyedWait> acquire_keyed_impl(
    std::shared_ptr<internal::LimiterState> st, std::uint64_t key, std::uint64_t epoch,
    TransferLimitPermit (*make)(std::shared_ptr<internal::LimiterState>));
boost::asio::awaitable<Result<TransferLimitPermit>> acquire_checked_impl(
    std::shared_ptr<internal::LimiterState> st, std::uint64_t key, TransferLimiter::Check check,
    TransferLimitPermit (*make)(std::shared_ptr<internal::LimiterState>));
}  // namespace

// The coroutines take the state by value: a limiter handle may be a
// temporary that is gone before the coroutine first runs.
boost::asio::awaitable<std::optional<TransferLimitPermit>> TransferLimiter::acquire_owned() const {
  return acquire_owned_impl(st_, &TransferLimiter::make_permit);
}

boost::asio::awaitable<TransferLimiter::KeyedWait> TransferLimiter::acquire_keyed(std::uint64_t key,
                                                                                  std::uint64_t epoch) const {
  return acquire_keyed_impl(st_, key, epoch, &TransferLimiter::make_permit);
}

boost::asio::awaitable<Result<TransferLimitPermit>> TransferLimiter::acquire_checked(std::uint64_t key,
                                                                                     Check check) const {
  return acquire_checked_impl(st_, key, std::move(check), &TransferLimiter::make_permit);
}

TransferLimitPermit TransferLimiter::make_permit(std::shared_ptr<internal::LimiterState> st) {
  return TransferLimitPermit(std::move(st));
}

namespace {

boost::asio::awaitable<std::optional<TransferLimitPermit>> acquire_owned_impl(
    std::shared_ptr<internal::LimiterState> st, TransferLimitPermit (*make)(std::shared_ptr<internal::LimiterState>)) {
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
  co_return make(std::move(st));
}

boost::asio::awaitable<TransferLimiter::KeyedWait> acquire_keyed_impl(
    std::shared_ptr<internal::LimiterState> st, std::uint64_t key, std::uint64_t epoch,
    TransferLimitPermit (*make)(std::shared_ptr<internal::LimiterState>)) {
  using WaitEnd = TransferLimiter::WaitEnd;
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
  TransferLimiter::KeyedWait result;
  if (out.ec) {
    result.end = WaitEnd::Cancelled;
  } else if (now == Now::Granted || out.value == internal::kGranted) {
    result.end = WaitEnd::Granted;
    result.permit = make(std::move(st));
  } else if (out.value == internal::kRecheck || now == Now::Recheck) {
    result.end = WaitEnd::Recheck;
  } else {
    result.end = WaitEnd::Cancelled;  // a grant taken back by a late cancellation
  }
  co_return result;
}

boost::asio::awaitable<Result<TransferLimitPermit>> acquire_checked_impl(
    std::shared_ptr<internal::LimiterState> st, std::uint64_t key, TransferLimiter::Check check,
    TransferLimitPermit (*make)(std::shared_ptr<internal::LimiterState>)) {
  for (;;) {
    // The epoch is read before the check: a wake landing between the check
    // and the wait bumps it, and the wait then ends at once.
    std::uint64_t epoch = 0;
    {
      std::lock_guard lk(st->mu);
      epoch = st->epoch;
    }
    if (auto stop = check()) co_return fail(std::move(*stop));
    bool granted_now = false;
    bool recheck_now = false;
    auto ready = [&] {
      if (st->epoch != epoch) return recheck_now = true;
      if (!st->waiters.empty() || st->active >= st->limit) return false;
      ++st->active;
      return granted_now = true;
    };
    auto out = co_await st->wait(ready, key);
    if (out.ec) co_return fail(runtime::cancelled_error());
    if (granted_now || out.value == internal::kGranted) co_return make(std::move(st));
    if (!(recheck_now || out.value == internal::kRecheck)) co_return fail(runtime::cancelled_error());
  }
}

}  // namespace

void TransferLimiter::enqueue_keyed(std::uint64_t key, std::uint64_t epoch, boost::asio::any_io_executor ex,
                                    OnWaitEnd on_end) const {
  auto* w = new internal::CallbackWaiter(st_, std::move(ex), std::move(on_end), &TransferLimiter::make_permit);
  w->tag = key;
  runtime::internal::WakeList now;
  std::lock_guard lk(st_->mu);
  if (st_->epoch != epoch) {
    w->value.store(internal::kRecheck);
  } else if (st_->waiters.empty() && st_->active < st_->limit) {
    ++st_->active;
    w->value.store(internal::kGranted);
  } else {
    st_->waiters.push_back(w);
    return;
  }
  // Ends at once, still through a post.
  st_->waiters.push_back(w);
  now.take(st_->waiters, w, w->value.load());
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

void TransferLimiter::wake_all(const std::unordered_set<std::uint64_t>& keys) const {
  if (keys.empty()) return;
  runtime::internal::WakeList wake;
  std::lock_guard lk(st_->mu);
  ++st_->epoch;
  for (auto* w = st_->waiters.front(); w != nullptr;) {
    auto* next = st_->waiters.next(w);
    if (w->tag != 0 && keys.contains(w->tag)) wake.take(st_->waiters, w, internal::kRecheck);
    w = next;
  }
  st_->admit(wake);
}

void TransferLimiter::recheck_all() const {
  runtime::internal::WakeList wake;
  std::lock_guard lk(st_->mu);
  ++st_->epoch;
  wake.take_all(st_->waiters, internal::kRecheck);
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
