/*
 * Reads the armed name and pass from the environment once, then counts passes through that point
 * until one raises SIGKILL.
 */
#include "util/crash_point.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

namespace tessellane::util::detail {

namespace {

struct Armed {
  std::string name;
  long long pass = 1;
};

Armed read_armed() {
  Armed a;
  const char* v = std::getenv("TL_CRASH_POINT");
  if (v == nullptr) return a;
  std::string text(v);
  auto colon = text.rfind(':');
  // The last colon splits, so "a:b:3" gives name "a:b" and pass 3; without one, npos makes substr
  // take the whole text.
  a.name = text.substr(0, colon);
  if (colon != std::string::npos) a.pass = std::atoll(text.c_str() + colon + 1);
  if (a.pass < 1) a.pass = 1;
  return a;
}

const Armed& armed() {
  static const Armed a = read_armed();
  return a;
}

std::atomic<long long> passes{0};

}  // namespace

const bool crash_points_armed = !armed().name.empty();

void crash_point_pass(std::string_view name) {
  if (name != armed().name) return;
  if (passes.fetch_add(1) + 1 == armed().pass) std::raise(SIGKILL);
}

}  // namespace tessellane::util::detail
