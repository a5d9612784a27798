// Lossy UTF-8: bytes that are not valid UTF-8 become U+FFFD, as when a
// path's raw bytes are shown as text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessellane::util {

// Each maximal invalid subsequence becomes one U+FFFD (the WHATWG/Unicode
// "substitution of maximal subparts" practice); valid text is unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// A path's native bytes, lossily decoded.
std::string path_to_utf8_lossy(const std::filesystem::path& p);

bool is_valid_utf8(std::string_view bytes);

}  // namespace tessellane::util
