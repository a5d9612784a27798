// Racing operations: the per-thread coin that picks which side starts first.
#include "runtime/select.hpp"

#include <random>

namespace tessellane::runtime::internal {

bool coin_flip() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1U) != 0;
}

}  // namespace tessellane::runtime::internal
