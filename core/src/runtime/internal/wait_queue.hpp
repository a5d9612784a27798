// The waiter queue every suspending primitive of the run time is built on.
//
// How a wait works: a primitive keeps its state and a FIFO list of waiters
// behind one short-held std::mutex (`WaitCore::mu`). A coroutine that must
// wait calls `WaitCore::wait(ready, tag)`: under the mutex `ready()` is asked
// whether the wait can end at once (and may take what it needs, a permit or a
// stored wake-up); if not, a small heap node holding the coroutine's
// continuation joins the back of `waiters` and the coroutine suspends. The
// mutex is never held across the suspension.
//
// A waker pops nodes under the mutex into a `WakeList` (changing the state on
// their behalf, e.g. handing over permits) and completes them after the mutex
// is released; completing posts the continuation to the waiting coroutine's
// own executor, so no waiter ever runs inside a waker's call.
//
// Cancellation: when the waiting coroutine's cancellation slot fires (a lost
// race, a time-out, an aborted task), the node is taken out of the queue if it
// is still there and the wait ends with operation_aborted. A node already
// popped by a waker completes normally; the waker's hand-over is then the
// waiter's (its RAII guard or permit gives it back when dropped).
//
// A queued waiter costs one node (under 100 bytes), the cancellation
// handler asio keeps in the coroutine's slot, and two small frames.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tessellane::runtime::internal {

// A non-owning reference to a callable, for callbacks run synchronously.
template <typename Sig>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F& f)
  noexcept  // NOLINT(google-explicit-constructor)
      : obj_(static_cast<void*>(std::addressof(f))),
        call_([](void* o, Args... a) -> R { return (*static_cast<F*>(o))(std::forward<Args>(a)...); }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

class Waiter;
// Drops one reference; the last one frees the node.
void release_waiter(Waiter* w) noexcept;

// One suspended wait. Primitives read and set `tag` and `value` under their
// mutex; everything else belongs to the queue machinery.
class Waiter {
 public:
  virtual ~Waiter() = default;

  std::uint64_t tag = 0;  // what the waiter asked for (permits, read/write, deadline, ...)
  // What a waker hands back with the wake-up. Read once when the waiting
  // coroutine resumes; until then a late cancellation may still change it
  // (see WaitCore::cancelled_after_wake).
  std::atomic<std::uint64_t> value{0};

 private:
  friend class WaiterList;
  friend class WakeList;
  friend class WaitCore;
  friend struct CancelWaiter;
  friend void release_waiter(Waiter* w) noexcept;

  // Posts the continuation with `ec` and drops the queue's reference.
  virtual void complete(boost::system::error_code ec) = 0;

  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool queued_ = false;
  std::atomic<std::uint32_t> refs_{1};
};

// Intrusive FIFO list of waiters. Not synchronised: guarded by the owner's mutex.
class WaiterList {
 public:
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  Waiter* front() const { return head_; }
  Waiter* next(Waiter* w) const { return w->next_; }

  void push_back(Waiter* w);
  Waiter* pop_front();
  void remove(Waiter* w);

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Waiters taken out of a queue under the lock, completed when this list is
// destroyed (or `complete` is called), i.e. after the lock is released.
// Declare it before the lock guard so that it outlives the guard.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { complete({}); }

  // Takes the front waiter of `from` (which must not be empty) with `value`.
  void take_front(WaiterList& from, std::uint64_t value = 0);
  // Takes a given queued waiter.
  void take(WaiterList& from, Waiter* w, std::uint64_t value = 0);
  // Takes every waiter of `from`.
  void take_all(WaiterList& from, std::uint64_t value = 0);
  bool empty() const { return head_ == nullptr; }

  // Completes every taken waiter with `ec`.
  void complete(boost::system::error_code ec);

 private:
  void add(Waiter* w, std::uint64_t value);
  // A chain through the waiters' links; a taken waiter is no longer
  // "queued", so a late cancellation leaves it alone.
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// What `Waiter::value` reads once its wake-up has been delivered.
inline constexpr std::uint64_t kValueDelivered = ~std::uint64_t{0};

struct WaitOutcome {
  boost::system::error_code ec;  // operation_aborted when cancelled or when the primitive went away
  std::uint64_t value = 0;       // the waker's `value`; 0 when the wait ended at once
};

// State shared by a primitive and its waiters. Always created with
// std::make_shared (cancellation handlers hold it weakly).
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  // Waiters still queued end with operation_aborted.
  virtual ~WaitCore();

  // Waits until a waker completes this waiter. `ready` runs under `mu`
  // (once before suspending and once more while queuing, so no wake-up is
  // missed in between); when it returns true the wait ends at once.
  boost::asio::awaitable<WaitOutcome> wait(FunctionRef<bool()> ready, std::uint64_t tag = 0);

  std::size_t waiter_count() const {
    std::lock_guard lk(mu);
    return waiters.size();
  }

  mutable std::mutex mu;
  WaiterList waiters;

 protected:
  // Runs under `mu` right after a cancelled waiter left `waiters`; a
  // primitive whose front waiter may have blocked others wakes them here.
  virtual void after_cancel(WakeList&) {}
  // Runs without the lock when a cancellation reaches a waiter that a waker
  // already took but whose coroutine has not resumed yet. A primitive whose
  // wake-ups must not be lost can take the wake-up back here by swapping
  // `w->value` (the resuming coroutine then sees the new value).
  virtual void cancelled_after_wake(Waiter& /*w*/) {}

 private:
  friend struct CancelWaiter;
  template <typename Handler>
  friend struct WaitInitiation;
  void cancel(Waiter* w);
};

// The messages of the run time's own errors (see runtime/errors.hpp).
}  // namespace tessellane::runtime::internal
