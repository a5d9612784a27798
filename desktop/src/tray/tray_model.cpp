// Tray counts, tooltip, notification texts and the bulk menu actions.
#include "tray/tray_model.hpp"

#include <fmt/format.h>

namespace tessellane::tray {
namespace {

using state::TransferState;

bool is_active(TransferState s) {
  return s == TransferState::Queued || s == TransferState::Running || s == TransferState::Finalizing;
}

}  // namespace

std::string tooltip_text(int active, int failed) {
  if (failed > 0) return fmt::format("{} \u2014 {} failed", kProductTitle, failed);
  if (active > 0) return fmt::format("{} \u2014 {} active", kProductTitle, active);
  return std::string(kProductTitle);
}

void TrayCounts::count(TransferState s, int delta) {
  if (is_active(s)) active_ += delta;
  if (s == TransferState::Failed) failed_ += delta;
}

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
    newest_.erase(it);
  }
}

void TrayCounts::reconcile(const std::vector<state::TransferRecord>& transfers, std::uint64_t mark) {
  using P = state::PersistedTransferState;
  std::unordered_map<std::string_view, TransferState> stored;
  stored.reserve(transfers.size());
  for (const auto& r : transfers) {
    if (r.state == P::Queued) stored.emplace(r.id, TransferState::Queued);
    if (r.state == P::Running) stored.emplace(r.id, TransferState::Running);
    if (r.state == P::Failed) stored.emplace(r.id, TransferState::Failed);
  }
  for (auto it = newest_.begin(); it != newest_.end();) {
    if (it->second.sequence > mark) {  // newer than the snapshot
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
  for (const auto& [id, s] : stored) {
    newest_.emplace(std::string(id), Entry{s, mark});
    count(s, +1);
  }
}

std::optional<Notification> NotificationCoalescer::on_event(const state::ProgressEvent& event, Clock::time_point now) {
  if (event.state != TransferState::Completed && event.state != TransferState::Failed) return std::nullopt;
  const bool quiet = !last_shown_ || now - *last_shown_ >= quiet_;
  if (quiet && held_completed_ + held_failed_ == 0) {
    last_shown_ = now;
    return notification_for(event);
  }
  if (held_completed_ + held_failed_ == 0) {
    held_first_ = event;
  } else {
    held_first_.reset();
  }
  (event.state == TransferState::Failed ? held_failed_ : held_completed_) += 1;
  return std::nullopt;
}

std::optional<NotificationCoalescer::Clock::time_point> NotificationCoalescer::due() const {
  if (held_completed_ + held_failed_ == 0) return std::nullopt;
  return last_shown_ ? *last_shown_ + quiet_ : Clock::time_point{};
}

std::optional<Notification> NotificationCoalescer::flush(Clock::time_point now) {
  const auto when = due();
  if (!when || now < *when) return std::nullopt;
  std::optional<Notification> out;
  if (held_first_) {
    out = notification_for(*held_first_);
  } else {
    out = summary_notification(held_completed_, held_failed_);
  }
  held_completed_ = held_failed_ = 0;
  held_first_.reset();
  last_shown_ = now;
  return out;
}

Notification summary_notification(std::uint64_t completed, std::uint64_t failed) {
  auto transfers = [](std::uint64_t n) { return fmt::format("{} transfer{}", n, n == 1 ? "" : "s"); };
  if (failed == 0) return {"Transfers complete", fmt::format("{} finished.", transfers(completed))};
  if (completed == 0) return {"Transfers failed", fmt::format("{} failed.", transfers(failed))};
  return {"Transfers failed", fmt::format("{} finished, {} failed.", transfers(completed), failed)};
}

std::optional<Notification> notification_for(const state::ProgressEvent& event) {
  switch (event.state) {
    case TransferState::Completed:
      return Notification{"Transfer complete", fmt::format("Transfer {} finished.", event.transfer_id)};
    case TransferState::Failed:
      return Notification{"Transfer failed", fmt::format("Transfer {} failed.", event.transfer_id)};
    default: return std::nullopt;
  }
}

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

std::size_t act_on_unfinished(const TransferControls& controls) {
  auto records = controls.list();
  if (!records) return 0;
  std::size_t n = 0;
  for (const auto& r : *records) {
    if (state::is_terminal(r.state)) continue;
    controls.act(r.id);
    ++n;
  }
  return n;
}

}  // namespace tessellane::tray
