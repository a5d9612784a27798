// Random UUIDs from getrandom(2).
#include "util/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace tessellane::util {

// Fills 16 bytes from the kernel's generator, overwrites the version and variant bits, then prints
// hex; the checker tests only the shape of a text, not those bits.
std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    // EINTR: try again; getrandom never fails otherwise for 16 bytes.
  }
  // Keeps the low nibble: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // 0xFF becomes 0xBF, so this byte's first digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Puts hyphens at text positions 8, 13, 18 and 23, where is_uuid_text requires them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tessellane::util
