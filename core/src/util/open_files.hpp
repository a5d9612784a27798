// The process's limit of open descriptors.
//
// A desktop session starts programs with a soft limit of 1,024 on most
// systems, far below the hard one; a program holding many connections and
// files at once raises it at start:
//
//   util::raise_open_files_limit();            // soft up to the hard limit
//   std::uint64_t n = util::open_files_limit(); // what is in force now
#pragma once

#include <cstdint>

namespace tessellane::util {

// Raises the soft limit of open descriptors to the hard one (when the hard
// one is unlimited, to the kernel's most, fs.nr_open); returns the soft
// limit in force afterwards. Never lowers it.
std::uint64_t raise_open_files_limit();

// The soft limit of open descriptors in force (unlimited reads as the
// largest value).
std::uint64_t open_files_limit();

}  // namespace tessellane::util
