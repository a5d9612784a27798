// How often the window reloads its page after the web process ended.
//
// A page that crashes its web process at once would otherwise reload in a
// loop. The guard allows `max_reloads` reloads within `window`; the next
// crash inside that time is answered with an error page instead.
//
//   CrashGuard guard;                       // 3 reloads per 60 s
//   if (guard.allow_reload(steady_clock::now())) reload(); else show_error_page();
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace tessellane::shell {

class CrashGuard {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CrashGuard(std::size_t max_reloads = 3, Clock::duration window = std::chrono::seconds(60))
      : max_reloads_(max_reloads), window_(window) {}

  bool allow_reload(Clock::time_point now) {
    while (!reloads_.empty() && now - reloads_.front() >= window_) reloads_.pop_front();
    if (reloads_.size() >= max_reloads_) return false;
    reloads_.push_back(now);
    return true;
  }

 private:
  std::size_t max_reloads_;
  Clock::duration window_;
  std::deque<Clock::time_point> reloads_;
};

}  // namespace tessellane::shell
