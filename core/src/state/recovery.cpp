// Start-up recovery of interrupted transfers.
#include "state/recovery.hpp"

#include "util/time.hpp"

namespace tessellane::state {

Result<std::size_t> mark_interrupted_transfers(const StateStore& store) {
  auto transfers = store.list_transfers();
  if (!transfers) return fail(transfers.error());
  std::size_t marked = 0;
  for (TransferRecord record : *transfers) {
    if (record.state != PersistedTransferState::Queued && record.state != PersistedTransferState::Running &&
        record.state != PersistedTransferState::Paused) {
      continue;
    }
    record.state = PersistedTransferState::Failed;
    record.error = std::string(kInterruptedTransferError);
    record.updated_at = util::now_rfc3339();
    if (auto saved = store.save_transfer(record); !saved) return fail(saved.error());

    TransferError entry;
    entry.transfer_id = record.id;
    entry.occurred_at = record.updated_at;
    entry.attempt = record.attempts == 0 ? 1 : record.attempts;
    entry.error_kind = std::string(kInterruptedErrorKind);
    entry.message = std::string(kInterruptedTransferError);
    (void)store.record_error(entry);
    (void)store.record_transfer_event(record.id, record.kind, TransferEventType::Failed, 0, std::nullopt);
    ++marked;
  }
  return marked;
}

}  // namespace tessellane::state
