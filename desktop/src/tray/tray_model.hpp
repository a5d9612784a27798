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
//   notification_for(event);       // {"Transfer complete", "Transfer <id> finished."} for Completed
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

class TrayCounts {
 public:
  void apply(const state::ProgressEvent& event);
  int active() const { return active_; }
  int failed() const { return failed_; }
  std::string tooltip() const { return tooltip_text(active_, failed_); }

 private:
  std::unordered_map<std::string, state::TransferState> newest_;
  int active_ = 0;
  int failed_ = 0;
};

struct Notification {
  std::string title;
  std::string body;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// "Transfer complete" / "Transfer failed" for the two final states that
// deserve a notification; none for every other state.
std::optional<Notification> notification_for(const state::ProgressEvent& event);

// Escapes text for a notification server that reads a body as markup
// (& < > ' " become entities), so a name cannot inject formatting.
std::string escape_notification_markup(std::string_view text);

// What "Pause all" and "Resume all" need of the engine.
struct TransferControls {
  std::function<std::optional<std::vector<state::TransferRecord>>()> list;  // none when the snapshot fails
  std::function<void(const std::string& id)> act;                           // pause or resume one
};

// Calls `act` for every transfer of the snapshot, in its order, that is not
// in a final state (completed, failed, cancelled). Returns how many.
std::size_t act_on_unfinished(const TransferControls& controls);

}  // namespace tessellane::tray
