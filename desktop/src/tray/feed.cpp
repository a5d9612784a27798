// The tray and notification feed of the progress relay.
#include "tray/feed.hpp"

#include <algorithm>

namespace tessellane::tray {

struct TrayFeed::State {
  explicit State(TrayFeedHooks h) : hooks(std::move(h)), coalescer(hooks.quiet) {}
  TrayFeedHooks hooks;
  std::mutex mu;
  TrayCounts counts;                // guarded by mu
  NotificationCoalescer coalescer;  // guarded by mu
  std::string last_tooltip;         // guarded by mu
  bool flush_armed = false;         // guarded by mu
};

TrayFeed::TrayFeed(TrayFeedHooks hooks) : st_(std::make_shared<State>(std::move(hooks))) {
  st_->last_tooltip = st_->counts.tooltip();
}

void TrayFeed::publish_tooltip(State& st) {
  std::string text = st.counts.tooltip();
  if (text == st.last_tooltip) return;
  st.last_tooltip = text;
  // Sent under the lock so that two changes cannot pass each other; the
  // hook only posts.
  if (st.hooks.set_tooltip) st.hooks.set_tooltip(std::move(text));
}

void TrayFeed::arm_flush(const std::shared_ptr<State>& st) {
  const auto due = st->coalescer.due();
  if (!due || st->flush_armed || !st->hooks.schedule) return;
  st->flush_armed = true;
  const auto now = st->hooks.now();
  const auto delay = *due > now ? *due - now : std::chrono::steady_clock::duration::zero();
  std::weak_ptr<State> weak = st;
  st->hooks.schedule(delay, [weak] {
    if (auto st = weak.lock()) flush(st);
  });
}

void TrayFeed::announce(const std::shared_ptr<State>& st, Announcement a) {
  if (!st->hooks.show) return;
  if (!a.single) {
    // A burst with failures tells of a full disk among them: their records
    // are read on the blocking hook, like a single transfer's.
    if (a.failed_ids.empty() || !st->hooks.lookup || !st->hooks.run_blocking) {
      st->hooks.show(summary_notification(a.completed, a.failed));
      return;
    }
    st->hooks.run_blocking([st, a = std::move(a)] {
      const bool disk_full = std::any_of(a.failed_ids.begin(), a.failed_ids.end(), [&](const std::string& id) {
        auto record = st->hooks.lookup(id);
        return record && is_disk_full(record->error);
      });
      st->hooks.show(summary_notification(a.completed, a.failed, disk_full));
    });
    return;
  }
  // The relay must not wait for the store: the record is read on the
  // blocking hook (or, without one, not at all).
  std::string id = a.single->transfer_id;
  auto show = [st, event = std::move(*a.single)](const std::optional<state::TransferRecord>& record) {
    if (auto note = notification_for(event, record ? &*record : nullptr)) st->hooks.show(std::move(*note));
  };
  if (!st->hooks.lookup || !st->hooks.run_blocking) {
    show(std::nullopt);
    return;
  }
  st->hooks.run_blocking([st, show = std::move(show), id = std::move(id)] { show(st->hooks.lookup(id)); });
}

void TrayFeed::flush(const std::shared_ptr<State>& st) {
  std::optional<Announcement> due;
  {
    std::lock_guard lock(st->mu);
    st->flush_armed = false;
    due = st->coalescer.flush(st->hooks.now());
    if (!due) {
      arm_flush(st);  // woken early (a coarse timer): wait for the rest
      return;
    }
  }
  announce(st, std::move(*due));
}

void TrayFeed::on_event(const state::ProgressEvent& event) {
  std::optional<Announcement> now;
  {
    std::lock_guard lock(st_->mu);
    st_->counts.apply(event);
    publish_tooltip(*st_);
    now = st_->coalescer.on_event(event, st_->hooks.now());
    arm_flush(st_);
  }
  if (now) announce(st_, std::move(*now));
}

void TrayFeed::refresh() {
  if (!st_->hooks.run_blocking || !st_->hooks.snapshot) return;
  std::weak_ptr<State> weak = st_;
  st_->hooks.run_blocking([weak] {
    auto st = weak.lock();
    if (!st) return;
    std::uint64_t mark = 0;
    {
      std::lock_guard lock(st->mu);
      mark = st->counts.mark();
    }
    auto transfers = st->hooks.snapshot();
    if (!transfers) return;
    std::lock_guard lock(st->mu);
    st->counts.reconcile(*transfers, mark);
    publish_tooltip(*st);
  });
}

int TrayFeed::active() const {
  std::lock_guard lock(st_->mu);
  return st_->counts.active();
}

std::string TrayFeed::tooltip() const {
  std::lock_guard lock(st_->mu);
  return st_->counts.tooltip();
}

int TrayFeed::failed() const {
  std::lock_guard lock(st_->mu);
  return st_->counts.failed();
}

}  // namespace tessellane::tray
