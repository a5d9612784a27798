// Coalescing of progress events and the tick grid of the background tasks.
#include "background/relay_logic.hpp"

#include <fmt/format.h>

namespace tessellane::background {

std::optional<state::ProgressEvent> ProgressCoalescer::on_event(state::ProgressEvent event) {
  using state::TransferState;
  switch (event.state) {
    case TransferState::Queued:
    case TransferState::Running:
    case TransferState::Finalizing: pending_.insert_or_assign(event.transfer_id, std::move(event)); return std::nullopt;
    default: pending_.erase(event.transfer_id); return event;
  }
}

std::vector<state::ProgressEvent> ProgressCoalescer::on_tick() {
  std::vector<state::ProgressEvent> out;
  out.reserve(pending_.size());
  for (auto& [id, event] : pending_) out.push_back(std::move(event));
  pending_.clear();
  return out;
}

void TickGrid::taken(Clock::time_point now) {
  // An early call keeps the first point due; the division below truncates toward zero, so 50 ms
  // before it would skip it.
  if (now < first_) {
    due_ = first_;
    return;
  }
  // Whole periods elapsed, rounded down; with a 100 ms period, taken at 250 ms gives 2 and a next
  // due time of 300 ms. Taken exactly on 200 ms also gives 300, so the result lies strictly after
  // `now`.
  const auto periods = (now - first_) / period_;
  due_ = first_ + (periods + 1) * period_;
}

std::string network_status_json(std::string_view circuit, bool online) {
  return fmt::format(R"({{"circuit":"{}","online":"{}"}})", circuit, online ? "online" : "offline");
}

}  // namespace tessellane::background
