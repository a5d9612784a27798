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

}  // namespace tessellane::runtime
