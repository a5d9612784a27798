// Named points where a test can make the process die as if it were killed.
//
//   util::crash_point("download.manifest_saved");
//
// With TL_CRASH_POINT=<name>:<n> in the environment (read once, at start)
// the n-th pass through the point named <name> raises SIGKILL; ":<n>" may be
// left out for the first pass. Unset, a point is one load of a flag that is
// false. The crash tests use it to stop a transfer between two of its
// durable steps.
#pragma once

#include <string_view>

namespace tessellane::util {

namespace detail {
extern const bool crash_points_armed;
void crash_point_pass(std::string_view name);
}  // namespace detail

inline void crash_point(std::string_view name) {
  if (detail::crash_points_armed) [[unlikely]]
    detail::crash_point_pass(name);
}

}  // namespace tessellane::util
