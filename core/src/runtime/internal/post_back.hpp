// Handing a continuation back to its executor from a thread that is none of
// that executor's (a thread of the blocking pool, a keyring call's thread):
//
//   post_back(asio::get_associated_executor(handler), [h = std::move(handler)]() mutable { std::move(h)(); });
//
// Once the continuation is posted it may run, and its program may end and
// destroy its io_context, before this thread returns from the post. The
// last copy of a strand reaches into its io_context when it is released,
// so this thread must hold none by then: the call is posted to the
// innermost executor that is no strand, carrying the strand with it, and
// enters the strand from there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <type_traits>
#include <utility>

namespace tessellane::runtime::internal {

// What `ex` runs on beneath every strand it is wrapped in.
inline boost::asio::any_io_executor innermost_executor(const boost::asio::any_io_executor& ex) {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  if (const Strand* s = ex.target<Strand>()) return innermost_executor(s->get_inner_executor());
  return ex;
}

template <typename Executor, typename Fn>
void post_back(Executor ex, Fn fn) {
  namespace asio = boost::asio;
  if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    if (ex.template target<asio::strand<asio::any_io_executor>>() != nullptr) {
      asio::any_io_executor base = innermost_executor(ex);
      asio::post(base, [ex = std::move(ex), fn = std::move(fn)]() mutable { asio::dispatch(ex, std::move(fn)); });
      return;
    }
  }
  asio::post(ex, std::move(fn));
}

}  // namespace tessellane::runtime::internal
