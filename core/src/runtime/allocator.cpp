#include "runtime/allocator.hpp"

#include <malloc.h>

namespace tessellane::runtime {

bool tune_allocator() {
  bool ok = ::mallopt(M_ARENA_MAX, 2) == 1;
  ok = ::mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1 && ok;
  ok = ::mallopt(M_TRIM_THRESHOLD, 8 << 20) == 1 && ok;
  return ok;
}

}  // namespace tessellane::runtime
