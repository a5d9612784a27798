// When the window shows its page again after the web process ended.
//
// A new web process is never started at once: the reload waits, 1 s after
// the first crash and twice as long after each crash that follows (at most
// 30 s). A web process that dies before it has reported itself to WebKit
// ends the whole program (WebKit stops it with g_error, which GLib always
// turns into an abort), and one started straight into the memory shortage
// that ended the last is the likeliest to. A page that stayed up a minute
// since its last reload starts the count again. After `max_reloads` reloads
// in a row the next crash shows the error page instead (it too after its
// wait), so a page that crashes its process every time does not reload in
// a loop. A crash while a wait runs (a web process another load started)
// replaces that wait with the next, longer one.
//
//   CrashGuard guard(glib_timer, CrashGuard::Clock::now);
//   guard.web_process_ended([&](CrashGuard::Next next) {
//     next == CrashGuard::Next::Reload ? reload() : show_error_page();
//   });
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

namespace tessellane::shell {

struct CrashGuardPolicy {
  std::chrono::steady_clock::duration first_wait = std::chrono::seconds(1);
  std::chrono::steady_clock::duration longest_wait = std::chrono::seconds(30);
  std::chrono::steady_clock::duration settled_after = std::chrono::seconds(60);
  std::size_t max_reloads = 4;
};

class CrashGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // A one-shot timer of the event loop: runs `job` once after `delay` and
  // answers what cancels it (called only before the job has run).
  using Timer = std::function<std::function<void()>(Clock::duration delay, std::function<void()> job)>;
  using Policy = CrashGuardPolicy;

  enum class Next { Reload, ErrorPage };

  CrashGuard(Timer timer, std::function<Clock::time_point()> now, Policy policy = {})
      : timer_(std::move(timer)), now_(std::move(now)), policy_(policy) {}
  ~CrashGuard() { cancel(); }
  CrashGuard(const CrashGuard&) = delete;
  CrashGuard& operator=(const CrashGuard&) = delete;

  // The web process ended: `act` runs with what to show once the wait has
  // passed. Answers the wait.
  Clock::duration web_process_ended(std::function<void(Next)> act) {
    const Clock::time_point now = now_();
    if (crashes_ > 0 && !waiting() && now - last_shown_ >= policy_.settled_after) crashes_ = 0;
    Clock::duration wait = policy_.first_wait;
    for (std::size_t i = 0; i < crashes_ && wait < policy_.longest_wait; ++i) wait *= 2;
    wait = std::min(wait, policy_.longest_wait);
    const Next next = crashes_ < policy_.max_reloads ? Next::Reload : Next::ErrorPage;
    ++crashes_;
    cancel();
    cancel_ = timer_(wait, [this, next, act = std::move(act)] {
      cancel_ = nullptr;
      last_shown_ = now_();
      act(next);
    });
    return wait;
  }

  // Whether a reload or the error page is waiting to be shown.
  bool waiting() const { return static_cast<bool>(cancel_); }

 private:
  void cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }

  Timer timer_;
  std::function<Clock::time_point()> now_;
  Policy policy_;
  std::size_t crashes_ = 0;         // in a row, each answered with a reload or the error page
  Clock::time_point last_shown_{};  // when the last wait ended
  std::function<void()> cancel_;    // the wait that runs, if any
};

}  // namespace tessellane::shell
