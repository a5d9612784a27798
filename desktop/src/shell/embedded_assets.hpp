// The UI bundle embedded at build time (generated source, see desktop/cmake/embed_assets.cmake).
#pragma once

#include <span>
#include <string_view>

#include "shell/assets.hpp"

namespace tessellane::shell {

std::span<const Asset> embedded_assets();
// The folder the bundle was taken from when the program was built.
std::string_view embedded_assets_source();

}  // namespace tessellane::shell
