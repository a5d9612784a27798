// An io_context run by worker threads for as long as the object lives, and
// the ways the tests hand it a coroutine and wait for its value.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessellane::test {

namespace asio = boost::asio;

class Loop {
 public:
  explicit Loop(int threads = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& io() { return io_; }

  // Starts `op` on the loop; its value (or exception) arrives through the future.
  template <typename T>
  std::future<T> start(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(io_, deliver(std::move(op), promise), asio::detached);
    return future;
  }

  // Runs `op` and waits for its value. A coroutine that does not finish
  // within `limit` fails the test and ends the process: a hung wait would
  // otherwise hold the whole suite until its time-out.
  template <typename T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = start(std::move(op));
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish within " << limit.count() << " s";
      std::abort();
    }
    return f.get();
  }

  // A coroutine the test can cancel from its own thread, the way a lost
  // race or an aborted task cancels it.
  template <typename T>
  struct Cancellable {
    std::future<T> result;
    std::function<void()> cancel;
  };
  template <typename T>
  Cancellable<T> start_cancellable(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The coroutine runs on a strand and the signal is raised on it: a
    // cancellation slot is not safe to touch from another thread.
    auto strand = asio::make_strand(io_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, deliver(std::move(op), promise),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return {std::move(future),
            [strand, signal] { asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); }); }};
  }

 private:
  template <typename T>
  static asio::awaitable<void> deliver(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(op));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace tessellane::test
