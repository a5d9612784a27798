// Tray counts, tooltip, notification texts and the bulk menu actions.
#include "tray/tray_model.hpp"

#include <fmt/format.h>

#include <array>

#include "download/plan.hpp"
#include "logging.hpp"

namespace tessellane::tray {
namespace {

using state::TransferState;

// Turns transfer states into what the tray shows: counts with a tooltip, and notifications that
// are thinned out during bursts. TrayCounts maps each transfer to its newest counted state and
// moves its counters in step with that map, so a state must be taken off before its entry is
// replaced. NotificationCoalescer works from times passed in by the caller: on_event announces or
// holds, and flush releases what was held once due. Nothing here takes a lock; TrayFeed guards
// both with its mutex.
bool is_active(TransferState s) {
  return s == TransferState::Queued || s == TransferState::Running || s == TransferState::Finalizing;
}

}  // namespace

// Failures hide activity: 3 active and 1 failed reads "1 failed".
std::string tooltip_text(int active, int failed) {
  if (failed > 0) return fmt::format("{} \u2014 {} failed", kProductTitle, failed);
  if (active > 0) return fmt::format("{} \u2014 {} active", kProductTitle, active);
  return std::string(kProductTitle);
}

// Paused, completed and cancelled transfers change neither counter.
void TrayCounts::count(TransferState s, int delta) {
  if (is_active(s)) active_ += delta;
  if (s == TransferState::Failed) failed_ += delta;
}

// Takes the old state off before adding the new one, so Running to Failed moves active from 1 to 0
// and failed from 0 to 1. The sequence stamp lets reconcile tell which entries changed after its
// mark.
void TrayCounts::apply(const state::ProgressEvent& event) {
  ++sequence_;
  auto [it, inserted] = newest_.try_emplace(event.transfer_id, Entry{event.state, sequence_});
  if (!inserted) {
    count(it->second.state, -1);
    it->second = Entry{event.state, sequence_};
  }
  count(event.state, +1);
  // Finished transfers leave the map, so it holds only what a count needs:
  // active ones and failed ones (a failure stays until it is retried or
  // deleted).
  if (event.state == TransferState::Completed || event.state == TransferState::Cancelled ||
      event.state == TransferState::Paused) {
    // These states added nothing to the counters, so the entry can go without a correction.
    newest_.erase(it);
  }
}

// The mark must be taken before the snapshot is read. With mark 7, an entry stamped 8 keeps its
// state, while one stamped 7 or lower takes the stored state, or is dropped if the snapshot has no
// counted state for it.
void TrayCounts::reconcile(const std::vector<state::TransferRecord>& transfers, std::uint64_t mark) {
  using P = state::PersistedTransferState;
  // The keys are views into the records' ids, so the records must outlive this map.
  std::unordered_map<std::string_view, TransferState> stored;
  stored.reserve(transfers.size());
  for (const auto& r : transfers) {
    if (r.state == P::Queued) stored.emplace(r.id, TransferState::Queued);
    if (r.state == P::Running) stored.emplace(r.id, TransferState::Running);
    if (r.state == P::Failed) stored.emplace(r.id, TransferState::Failed);
  }
  for (auto it = newest_.begin(); it != newest_.end();) {
    if (it->second.sequence > mark) {  // newer than the snapshot
      // Removed so that the last loop does not count this transfer a second time.
      stored.erase(it->first);
      ++it;
      continue;
    }
    count(it->second.state, -1);
    auto found = stored.find(it->first);
    if (found == stored.end()) {
      it = newest_.erase(it);
      continue;
    }
    it->second = Entry{found->second, mark};
    count(found->second, +1);
    stored.erase(found);
    ++it;
  }
  // What remains was stored but absent from the map, such as a transfer whose events were missed.
  for (const auto& [id, s] : stored) {
    newest_.emplace(std::string(id), Entry{s, mark});
    count(s, +1);
  }
}

// Announces at once only when the quiet period is over and nothing is held. With a 10 s period and
// a notice at 0 s, a failure at 4 s is held until 10 s. If something is still held after that, a
// new event joins it rather than overtaking it.
std::optional<Announcement> NotificationCoalescer::on_event(const state::ProgressEvent& event, Clock::time_point now) {
  if (event.state != TransferState::Completed && event.state != TransferState::Failed) return std::nullopt;
  const bool quiet = !last_shown_ || now - *last_shown_ >= quiet_;
  if (quiet && held_completed_ + held_failed_ == 0) {
    last_shown_ = now;
    return Announcement{.single = event};
  }
  if (held_completed_ + held_failed_ == 0) {
    held_first_ = event;
  } else {
    // The event itself is kept only while it is the sole one held; from the second on, flush
    // reports counts.
    held_first_.reset();
  }
  (event.state == TransferState::Failed ? held_failed_ : held_completed_) += 1;
  if (event.state == TransferState::Failed) held_failed_ids_.push_back(event.transfer_id);
  return std::nullopt;
}

std::optional<NotificationCoalescer::Clock::time_point> NotificationCoalescer::due() const {
  if (held_completed_ + held_failed_ == 0) return std::nullopt;
  return last_shown_ ? *last_shown_ + quiet_ : Clock::time_point{};
}

// Called too early, it returns nothing and keeps what is held, so the caller can arm its timer
// again. A successful flush starts a new quiet period.
std::optional<Announcement> NotificationCoalescer::flush(Clock::time_point now) {
  const auto when = due();
  if (!when || now < *when) return std::nullopt;
  Announcement out;
  if (held_first_) {
    out.single = std::move(held_first_);
  } else {
    out.completed = held_completed_;
    out.failed = held_failed_;
    out.failed_ids = std::move(held_failed_ids_);
  }
  // Needed in both cases: a single event leaves the ids unmoved, and a moved-from vector has no
  // promised content.
  held_failed_ids_.clear();
  held_completed_ = held_failed_ = 0;
  held_first_.reset();
  last_shown_ = now;
  return out;
}

Notification summary_notification(std::uint64_t completed, std::uint64_t failed, bool disk_full) {
  auto transfers = [](std::uint64_t n) { return fmt::format("{} transfer{}", n, n == 1 ? "" : "s"); };
  if (failed == 0) return {"Transfers complete", fmt::format("{} finished.", transfers(completed))};
  std::string body = completed == 0 ? fmt::format("{} failed.", transfers(failed))
                                    : fmt::format("{} finished, {} failed.", transfers(completed), failed);
  // Zero selects the sentence without sizes, as a burst has no one file size to name.
  if (disk_full) body += " " + disk_full_sentence(0);
  return {"Transfers failed", std::move(body)};
}

std::string format_bytes(std::uint64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  if (bytes == 0) return "0 B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return fmt::format("{:.{}f} {}", value, decimals, kUnits[unit]);
}

std::string disk_full_sentence(std::uint64_t download_bytes) {
  if (download_bytes == 0) return "The disk is full. Free up space, then retry.";
  const std::uint64_t margin = download::download_space_margin(download_bytes);
  return fmt::format(
      "The disk is full. Downloading this file needs {} free ({} plus {} of working room): free up space, then "
      "retry.",
      format_bytes(download_bytes + margin), format_bytes(download_bytes), format_bytes(margin));
}

// A stored error of the disk-full kind: its display text begins "disk full: ".
bool is_disk_full(const std::optional<std::string>& error) {
  return error && error->starts_with(CoreError::disk_full({}).display());
}

// A null record still gives a notice, under the name "A transfer" and without the disk-full
// advice.
std::optional<Notification> notification_for(const state::ProgressEvent& event, const state::TransferRecord* record) {
  const std::string name = record && !record->file_name.empty() ? record->file_name : "A transfer";
  switch (event.state) {
    case TransferState::Completed: return Notification{"Transfer complete", fmt::format("{} finished.", name)};
    case TransferState::Failed: {
      if (record && is_disk_full(record->error)) {
        const bool download = record->kind == state::TransferKind::Download;
        // Only a download passes its size; other kinds pass 0 and get the short sentence.
        return Notification{"Transfer failed",
                            fmt::format("{}: {}", name, disk_full_sentence(download ? record->total_bytes : 0))};
      }
      return Notification{"Transfer failed", fmt::format("{} failed.", name)};
    }
    default: return std::nullopt;
  }
}

// Goes through the input once, so inserted entities are not escaped again. Text that is already
// escaped would be: "&lt;" becomes "&amp;lt;".
std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// True means the id was one of the two bulk entries, not that the action worked; a failure is only
// logged.
bool act_on_all_transfers(std::string_view menu_id, const AllTransfersActions& actions) {
  const bool pause = menu_id == "tray_pause_all";
  if (!pause && menu_id != "tray_resume_all") return false;
  // The chosen action is copied into the job, which may run after the caller's actions are gone.
  actions.run_off_main([op = pause ? actions.pause_all : actions.resume_all, pause] {
    if (auto done = op(); !done) {
      log::warn(app::kDesktopTarget, pause ? "pause all failed" : "resume all failed", {{"error", done.error()}});
    }
  });
  return true;
}

}  // namespace tessellane::tray
