// A bounded broadcast channel: every receiver gets every value sent after it
// subscribed, unless it falls too far behind.
//
// The channel keeps the last `capacity` values in a ring. Sending never
// blocks and never fails: it overwrites the oldest value. A receiver more
// than `capacity` values behind gets one `Lagged` result carrying how many
// values it missed, then continues from the oldest value still kept.
//
//   auto [tx, rx0] = broadcast_channel<ProgressEvent>(2048);
//   auto rx = tx.subscribe();          // sees values sent from now on
//   tx.send(event);                    // returns how many receivers it reached
//   auto r = co_await rx.recv();
//   if (!r && r.error().kind == RecvError::Kind::Lagged) { ... r.error().missed ... }
//
// With no receiver at all a value is dropped (send returns 0). When the last
// sender copy is destroyed, receivers drain what is kept and then get
// `Closed`. A cancelled recv() returns `Cancelled` and loses no value.
// Receivers are values: a copy is a new receiver at the same position. T
// must be copyable (each receiver gets its own copy).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/internal/wait_queue.hpp"

namespace tessellane::runtime {

struct RecvError {
  enum class Kind { Lagged, Closed, Empty, Cancelled };
  Kind kind;
  std::uint64_t missed = 0;  // for Lagged: values skipped
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <typename T>
using RecvResult = std::expected<T, RecvError>;

namespace internal {

template <typename T>
struct BroadcastState : WaitCore {
  explicit BroadcastState(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t receivers = 0;
  bool closed = false;

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }

  // Under mu.
  RecvResult<T> take(std::uint64_t& next) {
    if (next < oldest()) {
      auto missed = oldest() - next;
      next = oldest();
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (next < tail) return *ring[next++ % ring.size()];
    if (closed) return std::unexpected(RecvError{RecvError::Kind::Closed});
    return std::unexpected(RecvError{RecvError::Kind::Empty});
  }
};

template <typename T>
struct BroadcastSenderLife {
  explicit BroadcastSenderLife(std::shared_ptr<BroadcastState<T>> s) : st(std::move(s)) {}
  BroadcastSenderLife(const BroadcastSenderLife&) = delete;
  BroadcastSenderLife& operator=(const BroadcastSenderLife&) = delete;
  ~BroadcastSenderLife() {
    WakeList wake;
    std::lock_guard lk(st->mu);
    st->closed = true;
    wake.take_all(st->waiters);
  }
  std::shared_ptr<BroadcastState<T>> st;
};

}  // namespace internal

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity);

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& other) : st_(other.st_), next_(other.next_) { attach(); }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : st_(std::move(other.st_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(st_, other.st_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (st_) {
      std::lock_guard lk(st_->mu);
      --st_->receivers;
    }
  }

  // The next value, or Lagged / Closed / Empty, without waiting.
  RecvResult<T> try_recv() {
    std::lock_guard lk(st_->mu);
    return st_->take(next_);
  }

  // The next value, waiting for one; Lagged, Closed or Cancelled otherwise.
  // The receiver must outlive the wait.
  [[nodiscard]] boost::asio::awaitable<RecvResult<T>> recv() {
    auto st = st_;
    for (;;) {
      std::optional<RecvResult<T>> got;
      auto ready = [&] {
        auto r = st->take(next_);
        if (!r && r.error().kind == RecvError::Kind::Empty) return false;
        got.emplace(std::move(r));
        return true;
      };
      auto out = co_await st->wait(ready);
      if (out.ec) co_return std::unexpected(RecvError{RecvError::Kind::Cancelled});
      if (got) co_return std::move(*got);
      // Woken by a send or a close: take what is there now.
    }
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t capacity);
  explicit BroadcastReceiver(std::shared_ptr<internal::BroadcastState<T>> st) : st_(std::move(st)) {
    std::lock_guard lk(st_->mu);
    next_ = st_->tail;
    ++st_->receivers;
  }
  void attach() {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }

  std::shared_ptr<internal::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <typename T>
class BroadcastSender {
 public:
  // Sends to every current receiver; returns how many there are (0: the
  // value was dropped). Never blocks.
  std::size_t send(T v) const {
    internal::WakeList wake;
    std::lock_guard lk(st()->mu);
    if (st()->receivers == 0) return 0;
    st()->ring[st()->tail % st()->ring.size()] = std::move(v);
    ++st()->tail;
    wake.take_all(st()->waiters);
    return st()->receivers;
  }
  // A new receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st()); }
  std::size_t receiver_count() const {
    std::lock_guard lk(st()->mu);
    return st()->receivers;
  }
  std::size_t capacity() const { return st()->ring.size(); }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<internal::BroadcastState<T>> st)
      : life_(std::make_shared<internal::BroadcastSenderLife<T>>(std::move(st))) {}
  const std::shared_ptr<internal::BroadcastState<T>>& st() const { return life_->st; }

  std::shared_ptr<internal::BroadcastSenderLife<T>> life_;
};

// A new channel keeping the last `capacity` values (at least 1), with its
// first receiver. Drop that receiver when nobody listens yet.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto st = std::make_shared<internal::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(st);
  BroadcastReceiver<T> rx(st);
  return {std::move(tx), std::move(rx)};
}

}  // namespace tessellane::runtime
