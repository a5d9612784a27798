// The concurrency limiter of one transfer direction.
//
// A TransferLimiter lets at most `limit` transfers of its direction work at
// once. A transfer's task takes one TransferLimitPermit before it starts and
// keeps it until its worker returns; dropping the permit frees the slot.
//
//   TransferLimiter uploads(3);
//   auto permit = co_await uploads.acquire_owned();   // waits for a free slot
//   uploads.set_limit(1);                              // held permits stay valid
//
// How waiting works: waiters queue in arrival order in a list registered
// under the limiter's lock, and a freed slot is handed straight to the
// front waiter (the count of active permits does not drop in between), so
// no wake-up can get lost between a check and a wait. Raising the limit
// hands out as many slots as now fit; lowering it revokes nothing, the
// count simply has to fall below the new limit before the next waiter
// starts.
//
// Waiting for a transfer: the engine waits with a key (a hash of the
// transfer id), and `wake(key)` ends that waiter's wait with `Recheck`,
// leaving every other waiter where it is, so a cancelled transfer leaves the
// queue at once without disturbing the order of the others. A wait costs one
// small node in the queue and no timer.
//
// A wait need not hold a coroutine: `enqueue_keyed` queues a callback in
// place of a suspended frame, so a transfer that waits for its slot costs
// that node and the callback's captures until its turn comes.
//
// Limiters are handles: copies share one state. Thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "error.hpp"

namespace tessellane::engine {

namespace internal {
struct LimiterState;
}

// One held slot of a TransferLimiter; frees it when destroyed. Move-only.
class TransferLimitPermit {
 public:
  TransferLimitPermit() = default;
  TransferLimitPermit(TransferLimitPermit&& other) noexcept : st_(std::move(other.st_)) {}
  TransferLimitPermit& operator=(TransferLimitPermit&& other) noexcept;
  TransferLimitPermit(const TransferLimitPermit&) = delete;
  TransferLimitPermit& operator=(const TransferLimitPermit&) = delete;
  ~TransferLimitPermit() { release(); }

  explicit operator bool() const { return st_ != nullptr; }
  // Frees the slot now (also done by the destructor).
  void release();

 private:
  friend class TransferLimiter;
  explicit TransferLimitPermit(std::shared_ptr<internal::LimiterState> st) : st_(std::move(st)) {}
  std::shared_ptr<internal::LimiterState> st_;
};

class TransferLimiter {
 public:
  // A limit of 0 becomes 1; no upper bound here.
  explicit TransferLimiter(std::size_t limit);

  // 0 -> 1, above 64 -> 64; hands free slots to waiters as far as they fit.
  void set_limit(std::size_t limit) const;

  // Waits for a free slot (FIFO). None only when the wait itself was
  // cancelled (a lost race, an aborted task).
  [[nodiscard]] boost::asio::awaitable<std::optional<TransferLimitPermit>> acquire_owned() const;
  // A slot when one is free and nobody waits.
  [[nodiscard]] std::optional<TransferLimitPermit> try_acquire() const;

  enum class WaitEnd : std::uint8_t { Granted, Recheck, Cancelled };
  struct KeyedWait {
    WaitEnd end = WaitEnd::Cancelled;
    TransferLimitPermit permit;  // held when end is Granted
  };
  // The epoch to pass to acquire_keyed: read it before checking whatever a
  // wake(key) may change, so that a wake between that check and the wait is
  // not missed (the wait then ends at once with Recheck).
  std::uint64_t wake_epoch() const;
  // Waits for a slot like acquire_owned, but also ends with Recheck when
  // wake(key) is called (or was called since `epoch` was read).
  [[nodiscard]] boost::asio::awaitable<KeyedWait> acquire_keyed(std::uint64_t key, std::uint64_t epoch) const;
  // The slot wait of one transfer in one suspended frame: runs `check` first
  // and again whenever wake(key) ends the wait; an error from it ends the
  // wait with that error. A cancelled wait fails with cancelled_error().
  using Check = std::function<std::optional<CoreError>()>;
  [[nodiscard]] boost::asio::awaitable<Result<TransferLimitPermit>> acquire_checked(std::uint64_t key,
                                                                                    Check check) const;
  // acquire_keyed without a coroutine: `on_end` is posted to `ex` once, with
  // Granted (and the permit) or Recheck as acquire_keyed would end, or with
  // Cancelled when the limiter goes away while the node is queued.
  using OnWaitEnd = std::move_only_function<void(KeyedWait)>;
  void enqueue_keyed(std::uint64_t key, std::uint64_t epoch, boost::asio::any_io_executor ex, OnWaitEnd on_end) const;
  // Ends the waits queued with `key` with Recheck; others keep their place.
  void wake(std::uint64_t key) const;
  // wake() for every key of `keys`, in one pass over the queue.
  void wake_all(const std::unordered_set<std::uint64_t>& keys) const;
  // Ends every queued wait, keyed or not, with Recheck (a coroutine's
  // acquire_owned ends with none); for the owner going away, whose waiters
  // look at why on their recheck.
  void recheck_all() const;

  std::size_t limit() const;
  // Permits held now (may exceed the limit after it was lowered).
  std::size_t active() const;
  std::size_t waiter_count() const;

 private:
  static TransferLimitPermit make_permit(std::shared_ptr<internal::LimiterState> st);
  std::shared_ptr<internal::LimiterState> st_;
};

}  // namespace tessellane::engine
