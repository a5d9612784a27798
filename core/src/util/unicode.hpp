// Unicode properties from GNU libunistring's tables, the same whatever
// locale the process runs in (or none installed).
#pragma once

#include <string_view>

namespace tessellane::util {

// The White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end. Only whole valid
// UTF-8 sequences are trimmed: bytes that are not valid UTF-8 are never
// white space.
std::string_view trim_white_space(std::string_view text);

// The simple lower-case mapping of one code point (UnicodeData's, one
// code point for one).
char32_t to_lower(char32_t c);

}  // namespace tessellane::util
