// What queue_status keeps between a page's polls: the rest of an answer
// too large for one reply, handed out in slices, and how far behind a page
// may fall before it is sent the whole queue again.
//
// What changed since a page's revision is the store's to say
// (StateStore::changes_since: every row carries the revision it was last
// written at, and deletions are recorded), so nothing here remembers the
// lists.
//
//   QueuePolls polls;                                  // one per program
//   auto changes = store->changes_since(since, polls.removal_window());
//   std::uint64_t token = polls.hold(std::move(rest)); // rows beyond the reply's limit
//   auto next = polls.take_slice(token, limit);        // std::nullopt: not held
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/store.hpp"

namespace tessellane::commands {

// Rows of an answer not sent yet: their JSON texts, in answer order.
struct QueueSlices {
  std::vector<std::string> jobs;
  std::vector<std::string> transfers;
};

class QueuePolls {
 public:
  // A page that more than `removal_window` removals have passed since its
  // revision gets the whole queue (beyond the store's own record of
  // removals it would anyway).
  explicit QueuePolls(std::size_t removal_window = state::kQueueRemovalWindow) : removal_window_(removal_window) {}

  std::size_t removal_window() const { return removal_window_; }

  // Keeps the rest of an answer for the page to fetch; replaces any held
  // before. Returns the token that fetches it.
  std::uint64_t hold(QueueSlices rest);
  // Up to `limit` rows of the held answer (jobs first), and whether more
  // remain; std::nullopt when `token` is not the answer held.
  struct Slice {
    QueueSlices rows;
    bool more = false;
  };
  std::optional<Slice> take_slice(std::uint64_t token, std::size_t limit);

 private:
  const std::size_t removal_window_;

  std::mutex mutex_;
  std::uint64_t held_token_ = 0;
  QueueSlices held_;
  std::size_t held_jobs_at_ = 0;
  std::size_t held_transfers_at_ = 0;
};

}  // namespace tessellane::commands
