// A watched value: one current value, many receivers woken on change.
//
// The sender stores a value and wakes every receiver; receivers read the
// latest value whenever they like and wait for the next change with
// `changed()`. Values in between may be skipped: a receiver sees the latest,
// not every one.
//
//   auto [tx, rx] = watch_channel<OnlineState>(OnlineState::Online);
//   tx.send_if_changed(OnlineState::Offline);     // wakes receivers once
//   auto status = co_await rx.changed();          // ends at once: unseen change
//   OnlineState now = rx.get_and_mark_seen();
//
// Each receiver remembers the version it has seen; a new receiver (from
// `subscribe()` or the channel's first one) has seen the current value. A
// copy of a receiver is a new receiver that has seen what the original had.
// When the last sender copy is destroyed the channel closes: `changed()`
// reports an unseen change first, then fails with channel_closed_error().
// A cancelled `changed()` fails with cancelled_error().
//
// T must be copyable; `send_if_changed` also needs operator==.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "error.hpp"
#include "runtime/errors.hpp"
#include "runtime/internal/wait_queue.hpp"

namespace tessellane::runtime {

namespace internal {

template <typename T>
struct WatchState : WaitCore {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receivers = 0;
};

template <typename T>
struct WatchSenderLife {
  explicit WatchSenderLife(std::shared_ptr<WatchState<T>> s) : st(std::move(s)) {}
  WatchSenderLife(const WatchSenderLife&) = delete;
  WatchSenderLife& operator=(const WatchSenderLife&) = delete;
  ~WatchSenderLife() {
    WakeList wake;
    std::lock_guard lk(st->mu);
    st->closed = true;
    wake.take_all(st->waiters);
  }
  std::shared_ptr<WatchState<T>> st;
};

}  // namespace internal

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : st_(other.st_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept : st_(std::move(other.st_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(st_, other.st_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (st_) {
      std::lock_guard lk(st_->mu);
      --st_->receivers;
    }
  }

  // A copy of the current value.
  T get() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  // A copy of the current value, which from now on counts as seen.
  T get_and_mark_seen() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  // Whether a value was published since this receiver last saw one.
  bool has_changed() const {
    std::lock_guard lk(st_->mu);
    return st_->version != seen_;
  }
  // Waits for a value this receiver has not seen and marks it seen. The
  // receiver must outlive the wait.
  [[nodiscard]] boost::asio::awaitable<Result<void>> changed() {
    auto st = st_;
    for (;;) {
      auto ready = [&] { return st->version != seen_ || st->closed; };
      auto out = co_await st->wait(ready);
      if (out.ec) co_return fail(cancelled_error());
      std::lock_guard lk(st->mu);
      if (st->version != seen_) {
        seen_ = st->version;
        co_return Result<void>{};
      }
      if (st->closed) co_return fail(channel_closed_error());
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T initial);

  explicit WatchReceiver(std::shared_ptr<internal::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    ++st_->receivers;
  }
  void attach() {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }

  std::shared_ptr<internal::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
 public:
  // Stores `v` and wakes every receiver, even when the value is unchanged.
  void send(T v) const {
    modify([&](T& cur) {
      cur = std::move(v);
      return true;
    });
  }
  // Stores `v` and wakes receivers only when it differs from the current
  // value; returns whether it did.
  bool send_if_changed(T v) const {
    return modify([&](T& cur) {
      if (cur == v) return false;
      cur = std::move(v);
      return true;
    });
  }
  // Runs `f(T&)` under the channel's lock (keep it short; no waits) and
  // publishes when it returns true.
  template <typename F>
  bool modify(F&& f) const {
    internal::WakeList wake;
    std::lock_guard lk(st()->mu);
    if (!f(st()->value)) return false;
    ++st()->version;
    wake.take_all(st()->waiters);
    return true;
  }

  T get() const {
    std::lock_guard lk(st()->mu);
    return st()->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st()); }
  std::size_t receiver_count() const {
    std::lock_guard lk(st()->mu);
    return st()->receivers;
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T initial);
  explicit WatchSender(std::shared_ptr<internal::WatchState<T>> st)
      : life_(std::make_shared<internal::WatchSenderLife<T>>(std::move(st))) {}
  const std::shared_ptr<internal::WatchState<T>>& st() const { return life_->st; }

  std::shared_ptr<internal::WatchSenderLife<T>> life_;
};

// A new channel holding `initial`, with its first receiver.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto st = std::make_shared<internal::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(st);
  WatchReceiver<T> rx(st);
  return {std::move(tx), std::move(rx)};
}

}  // namespace tessellane::runtime
