/*
 * Keeps the unsent rows of one answer behind a token and gives them out in order, jobs before
 * transfers, moving each text out as it goes. A new hold drops the rows held before, so the
 * earlier token stops working; the last slice frees them. Both calls take the mutex.
 */
#include "commands/queue_polls.hpp"

#include <algorithm>
#include <utility>

namespace tessellane::commands {

std::uint64_t QueuePolls::hold(QueueSlices rest) {
  std::lock_guard lock(mutex_);
  held_ = std::move(rest);
  held_jobs_at_ = 0;
  held_transfers_at_ = 0;
  static std::uint64_t tokens = 0;
  held_token_ = ++tokens;
  return held_token_;
}

std::optional<QueuePolls::Slice> QueuePolls::take_slice(std::uint64_t token, std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (token == 0 || token != held_token_) return std::nullopt;
  Slice slice;
  // A limit of 0 counts as 1, so a slice still moves forward.
  limit = std::max<std::size_t>(limit, 1);
  auto take = [&](std::vector<std::string>& from, std::size_t& at, std::vector<std::string>& to) {
    while (at < from.size() && slice.rows.jobs.size() + slice.rows.transfers.size() < limit) {
      to.push_back(std::move(from[at++]));
    }
  };
  take(held_.jobs, held_jobs_at_, slice.rows.jobs);
  take(held_.transfers, held_transfers_at_, slice.rows.transfers);
  slice.more = held_jobs_at_ < held_.jobs.size() || held_transfers_at_ < held_.transfers.size();
  if (!slice.more) {
    held_ = QueueSlices();
    held_token_ = 0;
  }
  return slice;
}

}  // namespace tessellane::commands
