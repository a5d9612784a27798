// A state file filled before the program opens it, for the benchmarks that
// start with a large queue already on disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "state/sqlite_store.hpp"
#include "util/uuid.hpp"

namespace tessellane::bench {

// `n` transfers of one new job of `kind` in room-aurora, labelled `label`,
// saved into `state_dir`/state.db in one batch as the engine's admission
// saves them. Each record comes with its id, kind, job and room set;
// `fill(record, i)` gives it the rest.
template <typename Fill>
void seed_job(const std::filesystem::path& state_dir, state::TransferKind kind, const std::string& label, std::size_t n,
              Fill fill) {
  auto store = state::SqliteStateStore::open(state_dir / "state.db").value();
  state::TransferJobRecord job;
  job.id = util::new_uuid_v4();
  job.kind = kind;
  job.room_id = "room-aurora";
  job.label = label;
  (void)store->save_transfer_job(job);
  std::vector<state::TransferRecord> records;
  for (std::size_t i = 0; i < n; ++i) {
    state::TransferRecord r;
    r.id = util::new_uuid_v4();
    r.kind = kind;
    r.job_id = job.id;
    r.room_id = "room-aurora";
    fill(r, i);
    records.push_back(std::move(r));
  }
  (void)store->save_transfers(records);
}

}  // namespace tessellane::bench
