#pragma once
// The path of a file built beside the running test program: a child program
// or a preload library of the same test folder. Found from the running
// program rather than written in at compile time, so that a test's own units
// compile exactly alike in every build tree (and a compiler cache shares
// them).

#include <filesystem>
#include <string>

namespace tessellane::test {

inline std::string beside_this_program(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

}  // namespace tessellane::test
