/*
 * Reads the soft RLIMIT_NOFILE and raises it towards the hard one. The raise ends by reading the
 * limit back, so its result is what the kernel holds, not what was asked for.
 */
#include "util/open_files.hpp"

#include <sys/resource.h>

#include <fstream>
#include <limits>

namespace tessellane::util {

namespace {

std::uint64_t as_count(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t open_files_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 1024;
  return as_count(now.rlim_cur);
}

std::uint64_t raise_open_files_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 1024;
  if (now.rlim_cur == now.rlim_max) return as_count(now.rlim_cur);
  rlimit wanted = now;
  wanted.rlim_cur = now.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0 && now.rlim_max == RLIM_INFINITY) {
    // An unlimited hard limit: the kernel takes no more than fs.nr_open.
    std::uint64_t most = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> most;
    // If the file cannot be opened, `most` stays 0 and this test skips the second try; it also
    // keeps that try from lowering the limit.
    if (most > now.rlim_cur) {
      wanted.rlim_cur = static_cast<rlim_t>(most);
      (void)::setrlimit(RLIMIT_NOFILE, &wanted);
    }
  }
  return open_files_limit();
}

}  // namespace tessellane::util
