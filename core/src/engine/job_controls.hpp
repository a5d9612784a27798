// The state writes that the slot wait and the cancel check share with the
// whole-job actions (job_controls.cpp): a job's action stores the states
// of all its transfers in one transaction, and each transfer's own path
// then finds its write done and skips it instead of committing it again.
#pragma once

#include <string_view>

#include "error.hpp"
#include "state/records.hpp"

namespace tessellane::engine {
class TransferEngine;
}

namespace tessellane::engine::internal {

// set_state(id, `state`, no text), unless the record already has that
// state (paused: with no reason text; cancelled: with any text), in which
// case nothing is written.
[[nodiscard]] Result<void> store_state_once(const TransferEngine& engine, std::string_view id,
                                            state::PersistedTransferState state);

// For a start woken in the slot queue: when its transfer is not paused
// (any more) but its record reads paused with no reason (a job's pause
// stored it before the start could hold itself aside, and a resume came
// first), the record goes back to queued. Nothing otherwise.
void unhold_stored_pause(const TransferEngine& engine, std::string_view id);

}  // namespace tessellane::engine::internal
