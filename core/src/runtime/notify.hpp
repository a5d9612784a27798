// A wake-up notifier for coroutines that wait for "something changed".
//
// Exact semantics:
//  - `notify_one()` wakes the longest-waiting coroutine. When nobody waits it
//    stores one wake-up (at most one; further calls add nothing), and the next
//    wait of anyone ends at once, consuming it.
//  - `notify_waiters()` wakes every coroutine waiting now and every wait
//    handle created by `notified()` before the call, even one whose wait()
//    has not been started yet. It stores nothing for later handles and does
//    not touch a stored notify_one wake-up.
//  - A wait handle ends its wait at once when notify_waiters() was called
//    after the handle was made; otherwise it consumes a stored wake-up if
//    there is one; otherwise it queues (FIFO).
//  - A wait that is cancelled while queued ends with `cancelled_error()` and
//    leaves the queue. A notify_one() that had already been handed to a waiter
//    whose cancellation arrives before it resumes (the typical lost race) is
//    passed on as a fresh notify_one(), not swallowed.
//  - Limit: when both sides of a race() finish at practically the same moment,
//    asio may resume the Notify side with success and still report the other
//    side as the winner; that wake-one is then spent. Code that must not lose a
//    single wake-one across races should count with a Semaphore (a dropped
//    Permit comes back) or re-check its condition after every race, which is
//    the pattern below.
//
// The usual way to not miss a wake-up is to make the handle before checking
// the condition:
//
//   auto handle = notify.notified();      // from here on, notify_waiters() counts
//   if (condition_holds()) co_return;
//   co_await handle.wait();
//
// Notifiers are handles: copies share one notifier.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "error.hpp"

namespace tessellane::runtime {

namespace internal {
struct NotifyState;
}

class Notify {
 public:
  // One wait, counting notify_waiters() calls from its creation on.
  class Notified {
   public:
    // Ends when woken (see above). Fails only with cancelled_error(). The
    // handle may be destroyed while the wait runs; call wait() once.
    [[nodiscard]] boost::asio::awaitable<Result<void>> wait() const;

   private:
    friend class Notify;
    Notified(std::shared_ptr<internal::NotifyState> st, std::uint64_t gen) : st_(std::move(st)), gen_(gen) {}
    std::shared_ptr<internal::NotifyState> st_;
    std::uint64_t gen_;
  };

  Notify();

  [[nodiscard]] Notified notified() const;
  // notified().wait()
  [[nodiscard]] boost::asio::awaitable<Result<void>> wait() const;

  void notify_one() const;
  void notify_waiters() const;

  std::size_t waiter_count() const;
  bool has_stored_wakeup() const;

 private:
  std::shared_ptr<internal::NotifyState> st_;
};

}  // namespace tessellane::runtime
