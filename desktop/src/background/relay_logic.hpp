// The timing and coalescing rules of the background tasks, apart from the
// tasks themselves so that they can be tested with plain numbers.
//
// Progress of moving transfers (Queued, Running, Finalizing) is held back
// and sent at most once per flush tick, newest event only; a pause or a
// final state goes out at once and drops what was held for that transfer.
//
//   ProgressCoalescer c;
//   c.on_event(running);          // none: held
//   c.on_event(completed);        // the Completed event, at once; the Running one is dropped
//   c.on_tick();                  // nothing left
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/progress.hpp"

namespace tessellane::background {

class ProgressCoalescer {
 public:
  // The event to emit now, or none when it is held for the next tick.
  std::optional<state::ProgressEvent> on_event(state::ProgressEvent event);
  // Every held event, emptying the holding map.
  std::vector<state::ProgressEvent> on_tick();
  std::size_t pending() const { return pending_.size(); }

 private:
  std::unordered_map<std::string, state::ProgressEvent> pending_;
};

// An interval timer's grid with late ticks collapsed: the first tick is due
// at `first`; a tick that fell due while the task was busy is taken at
// once, once, and the next one falls on the grid point after it.
class TickGrid {
 public:
  using Clock = std::chrono::steady_clock;
  TickGrid(Clock::time_point first, Clock::duration period) : first_(first), period_(period), due_(first) {}

  Clock::time_point due() const { return due_; }
  // Marks the tick taken at `now` (at or after due()) and moves to the next.
  void taken(Clock::time_point now);

 private:
  Clock::time_point first_;
  Clock::duration period_;
  Clock::time_point due_;
};

// The payload of "network-status-change": {"circuit": "closed"|"open"|"halfOpen", "online": "online"|"offline"}.
std::string network_status_json(std::string_view circuit, bool online);

}  // namespace tessellane::background
