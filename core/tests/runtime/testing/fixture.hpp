// Helpers for the run-time tests: drive coroutines on a single-threaded
// io_context deterministically, or on a real multi-threaded Runtime.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <optional>

namespace tessellane::runtime::testing {

namespace asio = boost::asio;

// Runs `op` alone on a fresh io_context until it and everything it started ends.
template <typename T>
T run_alone(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run();
  return fut.get();
}

// A coroutine started on `ctx` whose result is kept, and which the test can
// cancel through its slot.
template <typename T>
struct Started {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  bool done() const { return result->has_value(); }
  T& value() { return **result; }
  void cancel() { signal->emit(asio::cancellation_type::terminal); }
};

template <typename T>
Started<T> start(asio::io_context& ctx, asio::awaitable<T> op) {
  Started<T> s;
  asio::co_spawn(
      ctx, std::move(op),
      // The handler keeps the signal alive: its slot must outlive the coroutine.
      asio::bind_cancellation_slot(s.signal->slot(), [r = s.result, sig = s.signal](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        r->emplace(std::move(v));
      }));
  return s;
}

// poll()/run() that also work after the context ran out of work once (asio
// then leaves it stopped until restart()).
inline void poll(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}
inline void run(asio::io_context& ctx) {
  ctx.restart();
  ctx.run();
}

// Lets the current coroutine be suspended once and resumed later.
inline asio::awaitable<void> yield() { co_await asio::post(asio::use_awaitable); }

}  // namespace tessellane::runtime::testing
