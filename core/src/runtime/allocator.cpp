#include "runtime/allocator.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

namespace tessellane::runtime {

bool tune_allocator() {
  bool ok = ::mallopt(M_ARENA_MAX, 2) == 1;
  ok = ::mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1 && ok;
  ok = ::mallopt(M_TRIM_THRESHOLD, 8 << 20) == 1 && ok;
  return ok;
}

void give_back_freed_memory() { (void)::malloc_trim(0); }

namespace {
std::atomic<bool> pass_pending{false};
// Long enough for the frees that follow a large reply (the window's copy,
// the message to the web process) to have happened.
constexpr std::chrono::milliseconds kPassDelay{250};
}  // namespace

void give_back_freed_memory_soon() {
  if (pass_pending.exchange(true)) return;
  try {
    std::thread([] {
      std::this_thread::sleep_for(kPassDelay);
      pass_pending.store(false);
      give_back_freed_memory();
    }).detach();
  } catch (const std::system_error&) {
    pass_pending.store(false);  // no thread to spare: the memory stays until the next pass
  }
}

}  // namespace tessellane::runtime
