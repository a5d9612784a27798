/*
 * Finds the rows a page lacks by comparing a digest of each record with the one kept from an
 * earlier read, and noting the revision at which they differed. A read locks the log and must be
 * given the complete lists in store order, because finish() takes rows not visited for removed
 * ones. The unsent rest of a large answer is kept apart from this, under a token, and moved out
 * slice by slice. One mutex guards both parts.
 */
#include "commands/queue_changes.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

namespace tessellane::commands {

namespace {

// A 64-bit digest built field by field: each value is hashed and folded in
// with its position, so that moving a value to another field changes it.
class Digest {
 public:
  // std::hash is only consistent within one run of the program, so digests must not be stored or
  // compared across runs.
  void add(const std::string& s) { fold(std::hash<std::string_view>{}(s)); }
  void add(const std::optional<std::string>& s) {
    // The presence flag keeps an empty string distinct from none.
    fold(s ? 1 : 0);
    if (s) add(*s);
  }
  void add(std::uint64_t n) { fold(n); }
  template <typename N>
  void add(const std::optional<N>& n) {
    fold(n ? 1 : 0);
    if (n) fold(static_cast<std::uint64_t>(*n));
  }
  std::uint64_t value() const { return h_; }

 private:
  void fold(std::uint64_t v) {
    // splitmix64's finaliser over the running value and the next one.
    std::uint64_t x = h_ ^ (v + 0x9e3779b97f4a7c15ULL + (h_ << 6) + (h_ >> 2));
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    h_ = x;
  }
  std::uint64_t h_ = 0x6a09e667f3bcc909ULL;
};

}  // namespace

// A field not folded in here could change without its row being sent again.
std::uint64_t record_digest(const state::TransferRecord& r) {
  Digest d;
  d.add(r.id);
  d.add(static_cast<std::uint64_t>(r.kind));
  d.add(r.job_id);
  d.add(r.remote_id);
  d.add(r.media_id);
  d.add(r.transfer_strategy);
  d.add(r.storage_backend);
  d.add(r.room_id);
  d.add(r.file_name);
  d.add(r.local_path);
  d.add(r.folder_path);
  d.add(r.total_bytes);
  d.add(r.source_modified_ns);
  d.add(r.transferred_bytes);
  d.add(static_cast<std::uint64_t>(r.state));
  d.add(r.error);
  d.add(r.updated_at);
  d.add(static_cast<std::uint64_t>(r.attempts));
  d.add(r.last_retry_at);
  return d.value();
}

std::uint64_t record_digest(const state::TransferJobRecord& j) {
  Digest d;
  d.add(j.id);
  d.add(static_cast<std::uint64_t>(j.kind));
  d.add(j.room_id);
  d.add(j.label);
  d.add(j.destination_path);
  d.add(j.folder_path);
  d.add(j.created_at);
  d.add(j.updated_at);
  return d.value();
}

// ---- one read --------------------------------------------------------------

struct QueueChangeLog::Read::Side {
  std::unordered_map<std::string, Entry>& entries;
};

QueueChangeLog::Read::Read(QueueChangeLog& log, std::uint64_t revision, std::optional<std::uint64_t> since)
    : lock_(log.mutex_), log_(&log), revision_(revision), since_(since.value_or(0)) {
  // With floor 5 and last revision 9, a page at 5 to 9 gets changes; one at 4 or 10 gets
  // everything.
  whole_ = !since || !log.started_ || *since < log.floor_ || *since > log.last_revision_;
  fresh_ = !log.started_ || revision != log.last_revision_;
  ++log.reads_;
}

QueueChangeLog::Read::~Read() = default;

bool QueueChangeLog::Read::visit(Side& side, const std::string& id, std::uint64_t digest) {
  auto [it, added] = side.entries.try_emplace(id);
  Entry& e = it->second;
  // A new entry's digest starts at 0, so `added` marks it changed even if the real digest is 0.
  if (added || e.digest != digest) {
    e.digest = digest;
    e.changed = revision_;
  }
  e.seen = log_->reads_;
  // A row that changed at 9 still goes to a page at 7 on later reads, though its digest then
  // matches.
  return whole_ || e.changed > since_;
}

bool QueueChangeLog::Read::job(const state::TransferJobRecord& job) {
  Side side{log_->jobs_};
  const bool send = visit(side, job.id, record_digest(job));
  previous_job_ = job.id;
  return send;
}

bool QueueChangeLog::Read::transfer(const state::TransferRecord& record, std::string* after) {
  Side side{log_->transfers_};
  const bool send = visit(side, record.id, record_digest(record));
  if (send && after) *after = previous_transfer_;
  // Unsent rows count too: in A, B, C with only C changed, `after` is B.
  previous_transfer_ = record.id;
  return send;
}

// Call once, after the last row. whole() may turn true here, after rows were already skipped, so
// its value is final only afterwards.
QueueChangeLog::Removed QueueChangeLog::Read::finish() {
  QueueChangeLog& log = *log_;
  finished_ = true;
  auto sweep = [&](std::unordered_map<std::string, Entry>& entries, bool job) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.seen == log.reads_) {
        ++it;
        continue;
      }
      log.removals_.push_back(Removal{revision_, job, it->first});
      it = entries.erase(it);
    }
  };
  sweep(log.jobs_, true);
  sweep(log.transfers_, false);
  while (log.removals_.size() > log.window_) {
    // Dropping a removal made at 5 sets the floor to 5: a page at 5 already lacks that row, but
    // one at 4 would miss the removal.
    log.floor_ = std::max(log.floor_, log.removals_.front().revision);
    log.removals_.pop_front();
  }
  if (!log.started_) log.floor_ = revision_;
  log.started_ = true;
  log.last_revision_ = std::max(log.last_revision_, revision_);
  // A page whose removals left the ring during this read gets everything.
  if (since_ < log.floor_) whole_ = true;

  Removed removed;
  if (!whole_) {
    for (auto it = log.removals_.rbegin(); it != log.removals_.rend() && it->revision > since_; ++it) {
      (it->job ? removed.jobs : removed.transfers).push_back(it->id);
    }
    // The backward walk gave newest first; this restores removal order. An id removed and added
    // again since the page's revision is both here and among the sent rows, so removals must be
    // applied first.
    std::reverse(removed.jobs.begin(), removed.jobs.end());
    std::reverse(removed.transfers.begin(), removed.transfers.end());
  }
  // hold() and take_slice() lock the same mutex, so the reading thread must not call them before
  // this point.
  lock_.unlock();
  return removed;
}

QueueChangeLog::Read QueueChangeLog::read(std::uint64_t revision, std::optional<std::uint64_t> since) {
  return Read(*this, revision, since);
}

// ---- held slices -------------------------------------------------------------

std::uint64_t QueueChangeLog::hold(QueueSlices rest) {
  std::lock_guard lock(mutex_);
  held_ = std::move(rest);
  held_jobs_at_ = 0;
  held_transfers_at_ = 0;
  static std::uint64_t tokens = 0;
  // Tokens start at 1, leaving 0 to mean that nothing is held.
  held_token_ = ++tokens;
  return held_token_;
}

std::optional<QueueChangeLog::Slice> QueueChangeLog::take_slice(std::uint64_t token, std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (token == 0 || token != held_token_) return std::nullopt;
  Slice slice;
  // A limit of 0 would give empty slices with `more` set forever.
  limit = std::max<std::size_t>(limit, 1);
  auto take = [&](std::vector<std::string>& from, std::size_t& at, std::vector<std::string>& to) {
    // The limit spans both lists: 3 jobs and 4 transfers at limit 5 give 3 and 2, then the last 2
    // transfers.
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
