// What the tray icon and the desktop notifications show, apart from how
// they are shown.
//
// The tooltip counts transfers by their newest state, learned from the
// progress events: active = Queued, Running or Finalizing; failed = Failed.
// A transfer that moves on (a retried failure that runs again, a finished
// one) leaves its old count, so the numbers are numbers of transfers.
//
//   TrayCounts counts;
//   counts.apply(event);
//   counts.tooltip();              // "Tessellane Glimmerhold — 2 active"
//   notification_for(event, &record);  // {"Transfer complete", "A001.mov finished."} for Completed
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "state/progress.hpp"
#include "state/records.hpp"

namespace tessellane::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kProductTitle = "Tessellane Glimmerhold";

struct MenuEntry {
  std::string_view id;  // empty for the separator
  std::string_view label;
};

// The tray menu, in order: open, pause all, resume all, a separator, quit.
inline constexpr MenuEntry kMenu[] = {
    {"tray_open", "Open Tessellane Glimmerhold"},
    {"tray_pause_all", "Pause all transfers"},
    {"tray_resume_all", "Resume all"},
    {"", ""},
    {"tray_quit", "Quit"},
};

// The tooltip for two counts: failures win over active transfers.
std::string tooltip_text(int active, int failed);

// Counts follow deletions and missed events through reconcile(): events
// say nothing when a transfer is deleted ("Clear finished", the retention
// sweep) or when the relay fell behind, so the counts are then set again
// from a snapshot of the stored transfers.
//
//   auto mark = counts.mark();                 // before the snapshot is read
//   counts.reconcile(store->list_transfers(), mark);
class TrayCounts {
 public:
  void apply(const state::ProgressEvent& event);
  int active() const { return active_; }
  int failed() const { return failed_; }
  std::string tooltip() const { return tooltip_text(active_, failed_); }

  // The point in the event sequence a snapshot read after this call
  // reflects at least.
  std::uint64_t mark() const { return sequence_; }
  // Sets the counts from `transfers` (read after `mark`): a transfer counted
  // but no longer stored leaves its count, a stored one counts by its stored
  // state. Transfers whose events arrived after `mark` keep what those
  // events said, being newer than the snapshot.
  void reconcile(const std::vector<state::TransferRecord>& transfers, std::uint64_t mark);

 private:
  struct Entry {
    state::TransferState state;
    std::uint64_t sequence;  // of the event (or snapshot) that set it
  };
  void count(state::TransferState s, int delta);

  std::unordered_map<std::string, Entry> newest_;
  std::uint64_t sequence_ = 0;
  int active_ = 0;
  int failed_ = 0;
};

struct Notification {
  std::string title;
  std::string body;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// "Transfer complete" / "Transfer failed" for the two final states that
// deserve a notification; none for every other state. The body names the
// file of `record` (the stored transfer the event is about), never the
// transfer's id, and says why a failure happened where the user can act on
// it (a full disk: how much room the download needs, its working margin
// included). Without a record (deleted meanwhile) it says "A transfer".
std::optional<Notification> notification_for(const state::ProgressEvent& event, const state::TransferRecord* record);

// The sentence of a failure on a full disk, the words the page uses: for a
// download of `download_bytes` (0: unknown, or an upload) the room it needs
// to run again, margin included.
std::string disk_full_sentence(std::uint64_t download_bytes);

// A size as the page writes it: 1024-based, "0 B", "512 B", "1.50 KB",
// "12.0 MB", "640 GB".
std::string format_bytes(std::uint64_t bytes);

// What one notification is about: one transfer (`single`), or a burst of
// `completed` finished and `failed` failed transfers (`failed_ids`: the
// failures, for what they tell of the burst).
struct Announcement {
  std::optional<state::ProgressEvent> single{};
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> failed_ids{};
  friend bool operator==(const Announcement&, const Announcement&) = default;
};

// Desktop notifications without a flood: a finished or failed transfer is
// announced at once on its own when nothing was shown within the quiet
// period; what finishes or fails inside the period is held and announced as
// one summary when it ends ("12 transfers finished, 2 failed."), a lone held
// transfer on its own. Failures are counted apart and always named, so
// coalescing never hides one.
//
//   NotificationCoalescer c;
//   c.on_event(completed, now);     // {single: completed} at once
//   c.on_event(failed, now + 1s);   // none: held
//   c.due();                        // now + 5s
//   c.flush(now + 5s);              // {single: failed}
inline constexpr std::chrono::seconds kNotificationQuietPeriod{5};

class NotificationCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit NotificationCoalescer(Clock::duration quiet = kNotificationQuietPeriod) : quiet_(quiet) {}

  // What to announce now for `event`, or none (held, or a state that
  // raises none).
  std::optional<Announcement> on_event(const state::ProgressEvent& event, Clock::time_point now);
  // When the held announcements are due; none when nothing is held.
  std::optional<Clock::time_point> due() const;
  // The held announcements as one, once due() has come; none before.
  std::optional<Announcement> flush(Clock::time_point now);

 private:
  Clock::duration quiet_;
  std::optional<Clock::time_point> last_shown_;
  std::uint64_t held_completed_ = 0;
  std::uint64_t held_failed_ = 0;
  std::vector<std::string> held_failed_ids_;
  std::optional<state::ProgressEvent> held_first_;  // the only one, when exactly one is held
};

// The text of a burst: `completed` finished and `failed` failed transfers
// (more than one in all); with `disk_full`, one of the failures was on a full
// disk, told in the words of a single failure's notification.
Notification summary_notification(std::uint64_t completed, std::uint64_t failed, bool disk_full = false);

// Whether a stored error text is a failure on a full disk.
bool is_disk_full(const std::optional<std::string>& error);

// Escapes text for a notification server that reads a body as markup
// (& < > ' " become entities), so a name cannot inject formatting.
std::string escape_notification_markup(std::string_view text);

// What "Pause all" and "Resume all" need: the engine's operations on every
// unfinished transfer at once, and a place to run them that is not the
// window's main thread (they read and write the store), taking its jobs one
// after another so that a Resume clicked after a Pause lands after it.
struct AllTransfersActions {
  std::function<void(std::function<void()>)> run_off_main;
  std::function<Result<std::uint64_t>()> pause_all;
  std::function<Result<std::uint64_t>()> resume_all;
};

// For the menu items "tray_pause_all" and "tray_resume_all": hands the
// engine's bulk operation to `run_off_main` and returns true at once; a
// failure is logged there. False, doing nothing, for any other item.
bool act_on_all_transfers(std::string_view menu_id, const AllTransfersActions& actions);

}  // namespace tessellane::tray
