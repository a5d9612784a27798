// Live progress of one transfer, as the engine broadcasts it and the shell
// emits it to the web UI ("transfer-progress").
//
// Unlike the stored records, the event's JSON uses snake_case keys and its
// own state enumeration, whose texts are capitalised and which has the extra
// live state Finalizing (bytes sent, backend assembling the upload).
//
//   ProgressEvent e{.transfer_id = id, .state = TransferState::Running,
//                   .bytes_transferred = 10, .total_bytes = 100};
//   to_json_text(e)  // {"transfer_id":"...","state":"Running",...,"eta_seconds":null,...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/records.hpp"

namespace tessellane::state {

enum class TransferState : std::uint8_t { Queued, Running, Finalizing, Paused, Completed, Failed, Cancelled };

// "Queued", "Running", "Finalizing", "Paused", "Completed", "Failed", "Cancelled".
std::string_view to_string(TransferState state);

// The live state matching a stored one (Finalizing has no stored counterpart).
TransferState live_state_of(PersistedTransferState state);

struct ProgressEvent {
  std::string transfer_id;
  TransferState state = TransferState::Queued;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> eta_seconds;
  std::uint32_t chunks_completed = 0;
  std::uint32_t chunks_total = 0;

  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

// Compact JSON, the eight members in declared order, "eta_seconds" null when absent.
std::string to_json_text(const ProgressEvent& e);

}  // namespace tessellane::state
