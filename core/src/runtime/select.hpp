// Racing two operations, and time limits built on it.
//
//   auto r = co_await race(request(), clock.sleep_for(100ms));
//   if (r.index() == 0) { ...std::get<0>(r) is the request's result... }
//
// Both operations start on the calling coroutine's executor; the first to
// finish wins and the other is cancelled *and waited for*, so when race()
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

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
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

// Runs `first` and `second` (launched in that order); returns which one won
// (0 or 1) and its value.
template <typename A, typename B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race_ordered(boost::asio::awaitable<A> first,
                                                                              boost::asio::awaitable<B> second) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // wait_for_one: the first to end wins, with a value or an exception (an
  // operation that throws at once must not leave the race to the other).
  auto [order, e0, r0, e1, r1] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, race_wrap(std::move(first)), asio::deferred),
                                                       asio::co_spawn(ex, race_wrap(std::move(second)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  using V = std::variant<RaceValue<A>, RaceValue<B>>;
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
