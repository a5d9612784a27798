// Asynchronous locks: a fair mutex and a reader-writer lock.
//
// Both suspend the calling coroutine instead of blocking its thread, serve
// waiters strictly in arrival order, and hand the lock directly to the next
// waiter on release (so a late arrival never overtakes a queued one). The
// guards are RAII values: the lock is released when the guard is destroyed
// or `unlock()` is called, from any thread.
//
//   AsyncMutex m;
//   auto guard = co_await m.lock();
//   if (!guard) co_return fail(guard.error());   // only when cancelled
//   ... critical section, may co_await ...
//
// Locks are handles: copies share one lock. A wait that is cancelled leaves
// the queue and ends with `cancelled_error()` (runtime/errors.hpp); if the
// lock had already been handed over, the wait succeeds and the guard releases
// it when dropped. Holding a guard across co_await is what these locks are
// for; holding a std::mutex across one is never allowed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "error.hpp"

namespace tessellane::runtime {

namespace internal {
struct MutexState;
struct RwLockState;
}  // namespace internal

// Ownership of an AsyncMutex. Default-constructed or moved-from: owns nothing.
class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  // Releases early; does nothing when nothing is owned.
  void unlock();
  bool owns_lock() const { return st_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

 private:
  friend class AsyncMutex;
  explicit MutexGuard(std::shared_ptr<internal::MutexState> st) : st_(std::move(st)) {}
  std::shared_ptr<internal::MutexState> st_;
};

class AsyncMutex {
 public:
  AsyncMutex();

  // Waits for the lock (FIFO). Fails only with cancelled_error().
  [[nodiscard]] boost::asio::awaitable<Result<MutexGuard>> lock() const;
  // The lock when it is free and nobody waits; none otherwise.
  [[nodiscard]] std::optional<MutexGuard> try_lock() const;

  bool is_locked() const;
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<internal::MutexState> st_;
};

// Shared (read) ownership of an AsyncRwLock.
class ReadGuard {
 public:
  ReadGuard() = default;
  ReadGuard(ReadGuard&&) noexcept = default;
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { unlock(); }
  void unlock();
  bool owns_lock() const { return st_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

 private:
  friend class AsyncRwLock;
  explicit ReadGuard(std::shared_ptr<internal::RwLockState> st) : st_(std::move(st)) {}
  std::shared_ptr<internal::RwLockState> st_;
};

// Exclusive (write) ownership of an AsyncRwLock.
class WriteGuard {
 public:
  WriteGuard() = default;
  WriteGuard(WriteGuard&&) noexcept = default;
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { unlock(); }
  void unlock();
  bool owns_lock() const { return st_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

 private:
  friend class AsyncRwLock;
  explicit WriteGuard(std::shared_ptr<internal::RwLockState> st) : st_(std::move(st)) {}
  std::shared_ptr<internal::RwLockState> st_;
};

// Many readers or one writer. Fair: a reader arriving while a writer waits
// queues behind that writer, so writers never starve; when a writer leaves,
// every reader queued before the next writer enters together.
class AsyncRwLock {
 public:
  AsyncRwLock();

  [[nodiscard]] boost::asio::awaitable<Result<ReadGuard>> read() const;
  [[nodiscard]] boost::asio::awaitable<Result<WriteGuard>> write() const;
  [[nodiscard]] std::optional<ReadGuard> try_read() const;
  [[nodiscard]] std::optional<WriteGuard> try_write() const;

  std::size_t reader_count() const;
  bool is_write_locked() const;
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<internal::RwLockState> st_;
};

}  // namespace tessellane::runtime
