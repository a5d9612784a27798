// What the progress relay feeds the tray and the notifications with, and
// how it reaches them without holding up the relay or the GTK main thread.
//
// The feed owns the tray counts and the notification coalescer behind one
// mutex. Every progress event updates both; the tooltip goes out only when
// its text changes, a notification only as the coalescer allows (one per
// quiet period at most), and a held burst is shown when its period ends
// through a timer the owner provides. A notification about one transfer
// names its file: the stored transfer is read off the caller's thread first.
// Deletions and missed events are followed by refresh(), which re-reads the
// stored transfers off the caller's thread.
//
//   tray::TrayFeed feed(hooks);                 // hooks: see TrayFeedHooks
//   feed.on_event(event);                       // relay task, every event
//   feed.refresh();                             // after "Clear finished" or a lag
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/progress.hpp"
#include "state/records.hpp"
#include "tray/tray_model.hpp"

namespace tessellane::tray {

struct TrayFeedHooks {
  // Sets the tray's tooltip (the owner moves it to the main thread).
  std::function<void(std::string tooltip)> set_tooltip;
  // Shows one notification (the owner keeps it off the main thread).
  std::function<void(Notification)> show;
  // Runs `job` once after `delay`, on any thread, never inside the call.
  std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> job)> schedule;
  // Runs `job` soon on a thread where blocking is fine.
  std::function<void(std::function<void()> job)> run_blocking;
  // The stored transfers; none when they cannot be read.
  std::function<std::optional<std::vector<state::TransferRecord>>()> snapshot;
  // One stored transfer; none when it is gone or cannot be read. Called on
  // the blocking hook.
  std::function<std::optional<state::TransferRecord>(const std::string& id)> lookup;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::duration quiet = kNotificationQuietPeriod;
};

class TrayFeed {
 public:
  explicit TrayFeed(TrayFeedHooks hooks);

  // Any thread; events of one transfer in their order.
  void on_event(const state::ProgressEvent& event);
  // Sets the counts again from the stored transfers (on the blocking hook).
  void refresh();

  int active() const;
  int failed() const;
  std::string tooltip() const;

 private:
  struct State;
  // Both under the state's mutex.
  static void publish_tooltip(State& st);
  static void arm_flush(const std::shared_ptr<State>& st);
  static void flush(const std::shared_ptr<State>& st);
  // Shows what `a` announces; one transfer's notice after reading its record.
  static void announce(const std::shared_ptr<State>& st, Announcement a);

  std::shared_ptr<State> st_;
};

}  // namespace tessellane::tray
