// UTF-8 validation and lossy decoding.
#include "util/utf8.hpp"

#include <cstdint>

namespace tessellane::util {

// Returns the length of the valid sequence at i, or minus the number of bytes to skip as one
// invalid unit. It is never 0, so loops stepping by it always advance. i must be inside s.
int utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  int need = 0;
  // These bounds narrow the second byte only: after E0 and F0 they shut out overlong forms, after
  // ED the surrogates, after F4 anything above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + static_cast<std::size_t>(k) >= s.size()) return -k;
    const auto b = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted: E2 82 41 gives -2, so 41 is read afresh as "A".
    if (b < l || b > h) return -k;
  }
  return need + 1;
}

// len must be a positive result of utf8_sequence_length for the same i, as nothing is checked
// here. E2 82 AC gives U+20AC.
char32_t utf8_decode(std::string_view s, std::size_t i, int len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Cuts only between sequences, so a two-byte character with max_bytes 1 gives an empty view. An
// invalid byte counts as one and is kept.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < s.size()) {
    const int n = utf8_sequence_length(s, end);
    const std::size_t step = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (end + step > max_bytes) break;
    end += step;
  }
  return s.substr(0, end);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const int n = utf8_sequence_length(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const int n = utf8_sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      // One U+FFFD stands for the whole invalid unit, so E2 82 41 becomes U+FFFD and "A".
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string path_to_utf8_lossy(const std::filesystem::path& p) { return to_utf8_lossy(p.native()); }

}  // namespace tessellane::util
