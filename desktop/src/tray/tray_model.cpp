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

void TrayCounts::apply(const state::ProgressEvent& event) {
  auto [it, inserted] = newest_.try_emplace(event.transfer_id, event.state);
  if (!inserted) {
    if (is_active(it->second)) --active_;
    if (it->second == TransferState::Failed) --failed_;
    it->second = event.state;
  }
  if (is_active(event.state)) ++active_;
  if (event.state == TransferState::Failed) ++failed_;
  // Finished transfers leave the map, so it holds only what a count needs:
  // active ones and failed ones (a failure stays until it is retried).
  if (event.state == TransferState::Completed || event.state == TransferState::Cancelled ||
      event.state == TransferState::Paused) {
    newest_.erase(it);
  }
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
