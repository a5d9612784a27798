// The listings the page asks for (list_files, list_manifest): a few run at
// once and the rest wait their turn, so that what the listings at once hold
// of a backend's long answers stays within a few listings' bounds however
// many folders the page opens; each may carry a request id the page gives
// it, by which it can be cancelled while it waits or runs.
//
//   Outcome out = co_await listings.run(executor, request_id, list_manifest_body(ctx));
//   listings.cancel("req-7");   // that listing ends with kListingCancelled
//
// Thread-safe. A listing starts as a task of the run time, so a cancel the
// page sends right after asking may arrive before the listing is known:
// the ids of the last cancels that found no listing are remembered, and a
// listing that then starts under one of them ends at once as cancelled (the
// page gives each listing an id of its own).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/command_impl.hpp"
#include "runtime/semaphore.hpp"

namespace tessellane::commands {

// Listings running at once; the rest wait in arrival order.
inline constexpr std::size_t kListingsAtOnce = 4;
// Cancels remembered that found no listing.
inline constexpr std::size_t kEarlyCancelsKept = 256;
// What a cancelled listing answers.
inline constexpr std::string_view kListingCancelled = "the listing was cancelled";

class Listings {
 public:
  explicit Listings(std::size_t at_once = kListingsAtOnce) : slots_(at_once) {}

  // Runs `listing` as a task of its own on `ex` once a slot is free, under
  // `request_id` when given (several listings may share one id: a cancel
  // ends them all).
  boost::asio::awaitable<Outcome> run(boost::asio::any_io_executor ex, std::optional<std::string> request_id,
                                      boost::asio::awaitable<Outcome> listing);
  // Ends the listings of `request_id`, waiting or running, or the one that
  // starts under it next.
  void cancel(std::string_view request_id);

 private:
  // Takes `request_id` out of the cancels remembered; whether it was there.
  // Called with `mu_` held.
  bool take_early_cancel(std::string_view request_id);

  runtime::Semaphore slots_;
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;
  // Request id and serial -> how to abort that listing's task.
  std::map<std::pair<std::string, std::uint64_t>, std::function<void()>, std::less<>> running_;
  // Ids of the last cancels that found no listing, oldest first.
  std::deque<std::string> early_cancels_;
};

}  // namespace tessellane::commands
