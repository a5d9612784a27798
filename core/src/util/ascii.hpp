// ASCII case folding for protocol text (schemes, hosts, header names, link
// parameters): never the locale's, which may fold other bytes too. Only
// 'A'..'Z' change; every other byte, UTF-8 ones included, stays as it is.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tessellane::util {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A copy of `text` with its ASCII letters in lower case.
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `a` and `b` are the same text but for the case of ASCII letters
// (of the same length, then).
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace tessellane::util
