// What a fuzz target asserts: a broken property ends the run as a crash, so
// libFuzzer keeps the input that broke it.
#pragma once

#include <cstdlib>

inline void require(bool ok) {
  if (!ok) std::abort();
}
