// ASCII case folding for protocol text (schemes, hosts, header names, link
// parameters): never the locale's, which may fold other bytes too.
#pragma once

namespace tessellane::util {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace tessellane::util
