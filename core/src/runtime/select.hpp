// Racing two operations, and time limits built on it.
//
//   auto r = co_await race(request(), clock.sleep_for(100ms));
//   if (r.index() == 0) { ...std::get<0>(r) is the request's result... }
//
// Both operations run on a strand of the calling coroutine's executor (so
// that the two never run at once, whatever threads that executor has); the
// first to finish wins and the other is cancelled *and waited for*, so when race()
// returns nothing of the loser is still running. Which one starts first is
// chosen at random on every call, so that when both are ready at once neither
// side always wins. The loser must react to cancellation (every wait of this
// run time and every asio operation does; run_blocking does not, and a race
// against it lasts until the blocking work is done).
//
// When both finish at practically the same moment, the loser's value is
// dropped: RAII values (guards, permits) give back what they held.
//
// A void operation yields std::monostate. An exception thrown by the winner
// is rethrown; one thrown by the loser is dropped.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "error.hpp"
#include "runtime/clock.hpp"

namespace tessellane::runtime {

template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace internal {

bool coin_flip();

template <typename T>
boost::asio::awaitable<std::optional<RaceValue<T>>> race_wrap(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

// How a race ended: the sides in the order they ended, and what each gave.
template <typename RA, typename RB>
struct RaceEnd {
  std::array<std::size_t, 2> order{};
  std::exception_ptr e0, e1;
  std::optional<RA> r0;
  std::optional<RB> r1;
};

// One race's sides and its waiting caller. The sides run on a strand of the
// caller's executor, and everything here is touched on that strand only: a
// side's end, the cancel of the other side it causes, and a cancel from
// outside (sent on to the strand) never meet a side running on another
// thread. A side that has ended is never sent a cancel. Held by the sides'
// completions; the caller's cancellation slot holds it weakly, since the
// caller's frame is inside `waiter`.
template <typename RA, typename RB>
struct RaceState {
  using End = RaceEnd<RA, RB>;
  RaceState(boost::asio::any_io_executor caller, boost::asio::any_completion_handler<void(End)> w,
            boost::asio::cancellation_slot slot)
      : strand(boost::asio::make_strand(caller)), caller_ex(std::move(caller)), waiter(std::move(w)),
        caller_slot(slot) {}

  // Starts both sides, in that order; on the strand.
  template <typename A, typename B>
  void launch(const std::shared_ptr<RaceState>& self, boost::asio::awaitable<A> first,
              boost::asio::awaitable<B> second) {
    namespace asio = boost::asio;
    asio::co_spawn(strand, race_wrap(std::move(first)),
                   asio::bind_cancellation_slot(
                       cancel[0].slot(), asio::bind_executor(strand, [self](std::exception_ptr e, std::optional<RA> r) {
                         self->end.r0 = std::move(r);
                         self->ended(0, std::move(e));
                       })));
    asio::co_spawn(strand, race_wrap(std::move(second)),
                   asio::bind_cancellation_slot(
                       cancel[1].slot(), asio::bind_executor(strand, [self](std::exception_ptr e, std::optional<RB> r) {
                         self->end.r1 = std::move(r);
                         self->ended(1, std::move(e));
                       })));
    launched = true;
    // What came while the sides were being started: one of them ended at
    // once, or the caller was cancelled.
    if (count == 1) cancel_running(boost::asio::cancellation_type::all);
    if (outer_cancel) cancel_running(*outer_cancel);
  }

  // A cancel from outside; on the strand.
  void cancel_from_outside(boost::asio::cancellation_type type) {
    if (!launched) {
      outer_cancel = type;
      return;
    }
    cancel_running(type);
  }

 private:
  void cancel_running(boost::asio::cancellation_type type) {
    for (std::size_t side : {0u, 1u}) {
      if (!done[side]) cancel[side].emit(type);
    }
  }

  void ended(std::size_t side, std::exception_ptr e) {
    done[side] = true;
    (side == 0 ? end.e0 : end.e1) = std::move(e);
    end.order[count++] = side;
    if (count == 1) {
      if (launched) cancel_running(boost::asio::cancellation_type::all);
      return;
    }
    // Posted, never run here: this may still be inside the caller's own
    // start of the race.
    boost::asio::post(caller_ex, [h = std::move(waiter), out = std::move(end), slot = caller_slot]() mutable {
      slot.clear();
      std::move(h)(std::move(out));
    });
  }

 public:
  boost::asio::strand<boost::asio::any_io_executor> strand;

 private:
  boost::asio::any_io_executor caller_ex;
  boost::asio::any_completion_handler<void(End)> waiter;
  boost::asio::cancellation_slot caller_slot;
  boost::asio::cancellation_signal cancel[2];
  End end;
  std::size_t count = 0;
  bool done[2] = {false, false};
  bool launched = false;
  std::optional<boost::asio::cancellation_type> outer_cancel;
};

// Runs `first` and `second` (launched in that order); returns which one won
// (0 or 1) and its value.
template <typename A, typename B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race_ordered(boost::asio::awaitable<A> first,
                                                                              boost::asio::awaitable<B> second) {
  namespace asio = boost::asio;
  using RA = RaceValue<A>;
  using RB = RaceValue<B>;
  using State = RaceState<RA, RB>;
  using End = RaceEnd<RA, RB>;
  auto ex = co_await asio::this_coro::executor;
  // The first to end wins, with a value or an exception (an operation that
  // throws at once must not leave the race to the other).
  End out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(End)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto st = std::make_shared<State>(ex, std::move(handler), slot);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(st)](asio::cancellation_type type) {
            if (auto held = weak.lock()) {
              asio::dispatch(held->strand, [held, type] { held->cancel_from_outside(type); });
            }
          });
        }
        asio::dispatch(st->strand, [st, a = std::move(first), b = std::move(second)]() mutable {
          st->launch(st, std::move(a), std::move(b));
        });
      },
      asio::use_awaitable);
  auto& [order, e0, e1, r0, r1] = out;
  using V = std::variant<RA, RB>;
  auto pick = [&](std::size_t i) -> std::optional<V> {
    if (i == 0 && !e0 && r0) return V(std::in_place_index<0>, std::move(*r0));
    if (i == 1 && !e1 && r1) return V(std::in_place_index<1>, std::move(*r1));
    return std::nullopt;
  };
  const std::exception_ptr& winner_error = order[0] == 0 ? e0 : e1;
  if (winner_error) std::rethrow_exception(winner_error);
  if (auto v = pick(order[0])) co_return std::move(*v);
  // The winner ended without a value: it was cancelled from outside before
  // it finished; the other side may still have one.
  if (auto v = pick(order[1])) co_return std::move(*v);
  const std::exception_ptr& other_error = order[0] == 0 ? e1 : e0;
  if (other_error) std::rethrow_exception(other_error);
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace internal

// The result of whichever of `a` and `b` finishes first: index 0 for `a`,
// 1 for `b`.
template <typename A, typename B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                      boost::asio::awaitable<B> b) {
  if (internal::coin_flip()) co_return co_await internal::race_ordered(std::move(a), std::move(b));
  auto r = co_await internal::race_ordered(std::move(b), std::move(a));
  using V = std::variant<RaceValue<A>, RaceValue<B>>;
  if (r.index() == 0) co_return V(std::in_place_index<1>, std::move(std::get<0>(r)));
  co_return V(std::in_place_index<0>, std::move(std::get<1>(r)));
}

// `op`'s value, or none when `limit` passed first on `clock` (`op` is then
// cancelled and waited for). Also none when this wait itself is cancelled.
template <typename T>
boost::asio::awaitable<std::optional<RaceValue<T>>> timeout(Clock clock, Duration limit, boost::asio::awaitable<T> op) {
  auto r = co_await race(std::move(op), clock.sleep_for(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// `op`'s result, or `on_timeout` when `limit` passed first on `clock`
// (`op` is then cancelled and waited for); cancelled_error() when this wait
// itself is cancelled before either ended.
template <typename T>
boost::asio::awaitable<Result<T>> with_timeout(Clock clock, Duration limit, boost::asio::awaitable<Result<T>> op,
                                               CoreError on_timeout = CoreError::timeout("operation timed out")) {
  auto r = co_await race(std::move(op), clock.sleep_for(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (auto& slept = std::get<1>(r); !slept) co_return fail(slept.error());
  co_return fail(std::move(on_timeout));
}

}  // namespace tessellane::runtime
