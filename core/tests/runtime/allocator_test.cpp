// Giving freed memory back: the pages of freed heap blocks that lie below
// memory still in use leave the process's resident set.
#include "runtime/allocator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "support/sanitizer.hpp"

namespace tessellane::runtime {
namespace {

double resident_mib() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0 : -1;
}

// 96 MiB in 64 KiB blocks (below the mmap threshold, so from the heap),
// every one written; all freed but the last, which pins the heap's top so
// that free() alone cannot shrink it.
struct FreedBelowTheTop {
  std::unique_ptr<char[]> pin;
  FreedBelowTheTop() {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 96 * 16; ++i) {
      blocks.emplace_back(new char[64 * 1024]);
      std::fill_n(blocks.back().get(), 64 * 1024, static_cast<char>(i));
    }
    pin = std::move(blocks.back());
    blocks.pop_back();
  }
};

TEST(Allocator, FreedPagesLeaveTheResidentSetAtOnceAndSoon) {
  if (test::on_address_sanitizer()) GTEST_SKIP() << "the sanitizer's allocator keeps its own free lists";
  (void)tune_allocator();
  for (const bool soon : {false, true}) {
    SCOPED_TRACE(soon ? "soon" : "now");
    const double before = resident_mib();
    FreedBelowTheTop freed;
    const double held = resident_mib();
    ASSERT_GT(held - before, 64.0) << "the freed blocks should still be resident";
    if (soon) {
      give_back_freed_memory_soon();
      give_back_freed_memory_soon();  // folded into the pending pass
    } else {
      give_back_freed_memory();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (resident_mib() - before > 32.0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LT(resident_mib() - before, 32.0) << "held " << held - before << " MiB";
  }
}

}  // namespace
}  // namespace tessellane::runtime
