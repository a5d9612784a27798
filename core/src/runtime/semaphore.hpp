// A counting semaphore with RAII permits and an adjustable count.
//
// Waiters are served strictly in arrival order: a request for 3 permits at
// the front holds back a request for 1 behind it, so large requests never
// starve. Permits return to the semaphore when their `Permit` is destroyed.
//
//   Semaphore slots(3);
//   auto permit = co_await slots.acquire();
//   if (!permit) co_return fail(permit.error());  // cancelled or closed
//   ... at most three coroutines here at once ...
//
// Dynamic limits: `add_permits` raises the count; `remove_permits` lowers it
// even below zero, so permits still held are taken back as they return (a
// limit lowered from 3 to 1 while 3 are held lets the next waiter in only
// after all three came back). `Permit::forget` keeps a permit's count out of
// the semaphore for good.
//
// `close()` ends every current and future acquisition with
// `semaphore_closed_error()`; permits held stay valid. A cancelled waiter
// leaves the queue and ends with `cancelled_error()`.
//
// Semaphores are handles: copies share one count and one queue. A queued
// waiter costs about 400 bytes on top of the waiting task itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "error.hpp"

namespace tessellane::runtime {

namespace internal {
struct SemaphoreState;
}

// Permits taken from a Semaphore. Default-constructed or moved-from: none.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : st_(std::move(other.st_)), count_(std::exchange(other.count_, 0)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  std::size_t count() const { return count_; }
  explicit operator bool() const { return count_ != 0; }
  // Gives the permits back now.
  void release();
  // Drops the permits without giving them back: the semaphore's count
  // shrinks by `count()` for good.
  void forget();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<internal::SemaphoreState> st, std::size_t n) : st_(std::move(st)), count_(n) {}
  std::shared_ptr<internal::SemaphoreState> st_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits until `n` permits (n >= 1) are free and no earlier waiter is
  // queued. Fails with cancelled_error() or semaphore_closed_error().
  [[nodiscard]] boost::asio::awaitable<Result<Permit>> acquire(std::size_t n = 1) const;
  // `n` permits when they are free and nobody waits; none otherwise (also when closed).
  [[nodiscard]] std::optional<Permit> try_acquire(std::size_t n = 1) const;

  // Adds permits and lets waiters in as far as they now fit.
  void add_permits(std::size_t n) const;
  // Takes `n` permits away; what is not free now is taken from permits as
  // they are released.
  void remove_permits(std::size_t n) const;
  // Takes away up to `n` of the free permits; returns how many.
  std::size_t forget_permits(std::size_t n) const;

  // Free permits (0 while the count is below zero).
  std::size_t available_permits() const;
  // The raw count: free permits, negative while permits are owed back.
  std::int64_t balance() const;
  std::size_t waiter_count() const;

  void close() const;
  bool is_closed() const;

 private:
  std::shared_ptr<internal::SemaphoreState> st_;
};

}  // namespace tessellane::runtime
