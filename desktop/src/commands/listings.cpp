#include "commands/listings.hpp"

#include <algorithm>

#include "runtime/task.hpp"

namespace tessellane::commands {

namespace {

boost::asio::awaitable<Outcome> in_a_slot(runtime::Semaphore slots, boost::asio::awaitable<Outcome> listing) {
  auto permit = co_await slots.acquire();
  if (!permit) co_return refuse(permit.error().display());
  co_return co_await std::move(listing);
}

}  // namespace

boost::asio::awaitable<Outcome> Listings::run(boost::asio::any_io_executor ex, std::optional<std::string> request_id,
                                              boost::asio::awaitable<Outcome> listing) {
  if (request_id) {
    std::lock_guard lock(mu_);
    if (take_early_cancel(*request_id)) co_return refuse(std::string(kListingCancelled));
  }
  // The task may run at once on this thread, up to its first wait, before
  // it is known by its id; a cancel meanwhile is remembered, and is looked
  // for again as the task is made known, under the same lock.
  auto task = runtime::spawn_joinable(runtime::base_executor(ex), in_a_slot(slots_, std::move(listing)));
  std::optional<std::pair<std::string, std::uint64_t>> key;
  bool cancelled_at_start = false;
  if (request_id) {
    std::lock_guard lock(mu_);
    if (take_early_cancel(*request_id)) {
      cancelled_at_start = true;
    } else {
      key.emplace(std::move(*request_id), next_++);
      running_.emplace(*key, [task] { task.abort(); });
    }
  }
  if (cancelled_at_start) task.abort();
  auto joined = co_await task.join();
  bool cancelled = cancelled_at_start;
  if (key) {
    std::lock_guard lock(mu_);
    // Still registered unless a cancel took it out.
    cancelled = running_.erase(*key) == 0;
  }
  if (cancelled) co_return refuse(std::string(kListingCancelled));
  if (!joined) co_return refuse(joined.error().display());
  co_return std::move(*joined);
}

bool Listings::take_early_cancel(std::string_view request_id) {
  auto early = std::ranges::find(early_cancels_, request_id);
  if (early == early_cancels_.end()) return false;
  early_cancels_.erase(early);
  return true;
}

void Listings::cancel(std::string_view request_id) {
  std::vector<std::function<void()>> aborts;
  {
    std::lock_guard lock(mu_);
    auto it = running_.lower_bound(std::make_pair(std::string(request_id), std::uint64_t{0}));
    while (it != running_.end() && it->first.first == request_id) {
      aborts.push_back(std::move(it->second));
      it = running_.erase(it);
    }
    if (aborts.empty()) {
      early_cancels_.emplace_back(request_id);
      if (early_cancels_.size() > kEarlyCancelsKept) early_cancels_.pop_front();
    }
  }
  for (auto& abort : aborts) abort();
}

}  // namespace tessellane::commands
