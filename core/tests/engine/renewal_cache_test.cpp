// The shared cache of renewed download manifests drops what can serve no
// request any more, and never a slot a download is using.
#include <gtest/gtest.h>

#include "engine/pipelines.hpp"

namespace tessellane::engine {
namespace {

using namespace std::chrono_literals;

TEST(RenewalCache, PruningDropsOnlyLapsedOrEmptySlotsThatNobodyUses) {
  DownloadRenewalCache cache;
  const runtime::TimePoint t0{};
  auto fill = [&](const char* id, runtime::Duration window) {
    auto slot = cache.slot(id);
    slot->value = CachedDownloadRenewal{{}, t0, window};
  };
  fill("lapsed", 60s);
  fill("fresh", 600s);
  (void)cache.slot("empty");
  fill("held", 60s);
  auto held = cache.slot("held");  // a download still has it
  fill("locked", 60s);
  auto locked_slot = cache.slot("locked");
  auto guard = locked_slot->lock.try_lock();
  ASSERT_TRUE(guard);
  locked_slot.reset();  // only the guard keeps it busy now

  EXPECT_EQ(cache.prune_expired(t0 + 120s), 2u);  // "lapsed" and "empty"
  EXPECT_EQ(cache.size(), 3u);
  // What stayed is the same slot as before, with its value.
  EXPECT_EQ(cache.slot("held"), held);
  ASSERT_TRUE(cache.slot("fresh")->value);

  held.reset();
  guard->unlock();
  EXPECT_EQ(cache.prune_expired(t0 + 120s), 2u);  // now "held" and "locked" go too
  EXPECT_EQ(cache.prune_expired(t0 + 600s), 1u);  // "fresh" at the end of its window
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace tessellane::engine
