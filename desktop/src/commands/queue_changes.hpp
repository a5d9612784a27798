// What changed in the queue between two answers of queue_status, so that a
// page holding the lists of one revision is sent only what differs.
//
//   QueueChangeLog log;                         // one per program
//   auto read = log.read(revision, since);      // the lists as read at `revision`
//   for (const auto& job : jobs) if (read.job(job)) ...;        // true: send it
//   for (const auto& t : transfers) if (auto after = read.transfer(t)) ...;
//   QueueChangeLog::Removed removed = read.finish();
//
// The log keeps, for every job and transfer of the last lists it saw, a
// digest of its record and the revision at which the record last differed;
// and the ids removed since, in a bounded ring. A page's revision can be
// answered with changes while it is one the log has seen and no removal it
// needs has left the ring; otherwise (`whole()`) the page gets everything.
//
// Each changed row is sent with the id of the row before it in the whole
// list (`after`), so a page that merges changes keeps the program's order.
//
// Answers too large for one reply are held here and handed out in slices:
//   std::uint64_t token = log.hold(std::move(pending));
//   auto next = log.take_slice(token, limit);   // std::nullopt: not held
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/records.hpp"

namespace tessellane::commands {

// Rows of an answer not sent yet: their JSON texts, in answer order.
struct QueueSlices {
  std::vector<std::string> jobs;
  std::vector<std::string> transfers;
};

class QueueChangeLog {
 public:
  // How many removals the log remembers before older revisions get the
  // whole queue again.
  static constexpr std::size_t kDefaultWindow = 20000;
  explicit QueueChangeLog(std::size_t window = kDefaultWindow) : window_(window) {}

  struct Removed {
    std::vector<std::string> jobs;
    std::vector<std::string> transfers;
  };

  // One read of the lists, in store order. Holds the log for its life.
  class Read {
   public:
    Read(Read&&) = default;
    ~Read();
    // Whether the page gets every row (its revision is none the log can
    // answer with changes).
    bool whole() const { return whole_; }
    // Whether this job goes into the answer.
    bool job(const state::TransferJobRecord& job);
    // Whether this transfer goes into the answer; `after` is then the id of
    // the transfer before it in the list (empty for the first).
    bool transfer(const state::TransferRecord& record, std::string* after = nullptr);
    // The ids gone since the page's revision (none for a whole answer).
    Removed finish();

   private:
    friend class QueueChangeLog;
    Read(QueueChangeLog& log, std::uint64_t revision, std::optional<std::uint64_t> since);
    struct Side;
    bool visit(Side& side, const std::string& id, std::uint64_t digest);

    std::unique_lock<std::mutex> lock_;
    QueueChangeLog* log_;
    std::uint64_t revision_;
    std::uint64_t since_;
    bool whole_;
    bool fresh_;  // the lists are read at a revision the log has not seen yet
    bool finished_ = false;
    std::string previous_transfer_;
    std::string previous_job_;
  };

  // Starts a read of the lists at store revision `revision` for a page
  // that holds `since` (none: it holds nothing).
  Read read(std::uint64_t revision, std::optional<std::uint64_t> since);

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
  struct Entry {
    std::uint64_t digest = 0;
    std::uint64_t changed = 0;  // revision at which the record last differed
    std::uint64_t seen = 0;     // the read that last saw it
  };
  struct Removal {
    std::uint64_t revision;
    bool job;
    std::string id;
  };

  std::mutex mutex_;
  std::size_t window_;
  std::unordered_map<std::string, Entry> jobs_;
  std::unordered_map<std::string, Entry> transfers_;
  std::deque<Removal> removals_;
  // Revisions below `floor_` are not answered with changes: the log began
  // after them, or removals they need have left the ring.
  std::uint64_t floor_ = 0;
  std::uint64_t last_revision_ = 0;
  bool started_ = false;
  std::uint64_t reads_ = 0;

  std::uint64_t held_token_ = 0;
  QueueSlices held_;
  std::size_t held_jobs_at_ = 0;
  std::size_t held_transfers_at_ = 0;
};

// A digest of every field of the record (equal records, equal digests).
std::uint64_t record_digest(const state::TransferRecord& record);
std::uint64_t record_digest(const state::TransferJobRecord& job);

}  // namespace tessellane::commands
