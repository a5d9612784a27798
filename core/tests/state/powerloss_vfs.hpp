// A SQLite VFS for tests that models a power cut.
//
// It sits over the default VFS and passes every call through. Each write
// (and truncation) is remembered with the bytes it replaced until its file
// is synced; a sync makes the file's current content durable. When the
// armed write comes, the cut happens instead of it: every file is put back
// to its content at its last sync, as a device losing its cache would
// leave it, and the process ends at once with kPowerCutExit. Syncs are not
// passed to the device (the model decides what is durable), which keeps
// runs fast.
//
// One process, one connection at a time; meant for a forked child.
#pragma once

namespace tessellane::state::testing {

inline constexpr int kPowerCutExit = 42;

// Registers the VFS (once) and returns its name, for SqliteOpenOptions::vfs.
const char* powerloss_vfs();

// The cut happens at the `writes`-th write from now (1 = the next one).
void arm_power_cut(long writes);

// Syncs of named files asked for through the VFS so far (unarmed, the VFS
// can count the syncs of a store used in the test's own process).
long sync_count();

}  // namespace tessellane::state::testing
