// Allocator settings for a process that moves large files through many
// threads.
//
// By default glibc gives nearly every thread an arena of its own and hands
// free memory at the top of an arena back to the system once it passes
// 128 KiB (and serves 128 KiB and more straight from mmap). Transfer buffers
// of 128-512 KiB, allocated on one thread and freed on another, then keep
// coming back as fresh pages: every one faults in again, and every return
// flushes the TLBs of all threads. Two arenas, buffers below 1 MiB from the
// heap and 8 MiB kept before trimming end that churn: a verified 4 GiB
// download on loopback takes about a tenth less CPU and less peak memory.
#pragma once

namespace tessellane::runtime {

// Applies the settings; call once at start-up, before other threads run.
// False when the C library refused one of them (the defaults then stay).
bool tune_allocator();

// Hands the free memory held in the allocator's arenas back to the system.
// After a large piece of work (thousands of records read, a megabyte answer
// written and sent) the arenas keep its freed pages resident, scattered
// below memory still in use where no automatic trim reaches them.
void give_back_freed_memory();

// The same, shortly after, on a thread of its own: for a caller that must
// not wait for the pass (the window's main thread) or whose frees are still
// under way. A call while a pass is pending is folded into that pass.
void give_back_freed_memory_soon();

}  // namespace tessellane::runtime
