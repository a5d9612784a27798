// Version-4 (random) UUIDs in lower-case hyphenated text.
#pragma once

#include <string>
#include <string_view>

namespace tessellane::util {

// "3f2b8c1e-9a4d-4e7f-b2c5-0d1e2f3a4b5c": 122 random bits from the OS's
// generator, version nibble 4, variant bits 10.
std::string new_uuid_v4();

// True for any well-formed hyphenated UUID text (any version, either case).
bool is_uuid_text(std::string_view text);

}  // namespace tessellane::util
