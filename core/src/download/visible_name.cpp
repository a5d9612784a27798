#include "download/visible_name.hpp"

#include <uninorm.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

#include "util/utf8.hpp"

namespace tessellane::download {

namespace {

struct Range {
  char32_t first, last;
};

// Default_Ignorable_Code_Point, Unicode 15.0, with neighbouring entries
// merged: the soft hyphen, the combining grapheme joiner, the Arabic letter
// mark, the Hangul fillers, the Khmer inherent vowels, the Mongolian free
// variation selectors and vowel separator, the zero-width characters and
// directional marks, the embeddings and overrides, the word joiner,
// invisible operators, isolates and deprecated format characters (with the
// reserved U+2065), the variation selectors, the zero-width no-break space,
// the reserved U+FFF0..U+FFF8, the shorthand format controls, the musical
// beam and phrase controls, and the tag and supplementary variation selector
// plane block U+E0000..U+E0FFF (reserved code points included).
constexpr Range kDefaultIgnorable[] = {
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool in_ranges(char32_t c, const Range* begin, const Range* end) {
  const Range* r = std::upper_bound(begin, end, c, [](char32_t v, const Range& x) { return v < x.first; });
  return r != begin && c <= std::prev(r)->last;
}

// Compatibility normal form; none when the library cannot make it.
std::optional<std::string> nfkc(std::string_view text) {
  std::size_t length = 0;
  uint8_t* out =
      u8_normalize(UNINORM_NFKC, reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, &length);
  if (out == nullptr) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(out), length);
  std::free(out);
  return result;
}

}  // namespace

bool is_default_ignorable(char32_t c) {
  return in_ranges(c, std::begin(kDefaultIgnorable), std::end(kDefaultIgnorable));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_joiner_or_variation_selector(char32_t c) {
  return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_control_character(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool is_blank(char32_t c) {
  return is_white_space(c) || c == 0x2800 || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
}

bool is_visible(char32_t c) { return !is_blank(c) && !is_control_character(c) && !is_default_ignorable(c); }

std::string visible_form(std::string_view segment) {
  // ASCII is its own normal form.
  const bool ascii = std::all_of(segment.begin(), segment.end(), [](char b) { return (b & 0x80) == 0; });
  std::string normal;
  if (!ascii && util::is_valid_utf8(segment)) {
    auto folded = nfkc(segment);
    normal = folded ? std::move(*folded) : std::string(segment);
  } else {
    normal = std::string(segment);
  }
  // Ignorables out, then blanks off both ends, by whole sequences.
  std::string shown;
  shown.reserve(normal.size());
  std::size_t first_kept = std::string::npos, end_kept = 0;
  for (std::size_t i = 0; i < normal.size();) {
    const int n = util::utf8_sequence_length(normal, i);
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : static_cast<std::size_t>(-n);
    const bool valid = n > 0;
    const char32_t c = valid ? util::utf8_decode(normal, i, n) : 0;
    if (!valid || !is_default_ignorable(c)) {
      const bool blank = valid && is_blank(c);
      if (!blank && first_kept == std::string::npos) first_kept = shown.size();
      shown.append(normal, i, len);
      if (!blank) end_kept = shown.size();
    }
    i += len;
  }
  if (first_kept == std::string::npos) return {};
  return shown.substr(first_kept, end_kept - first_kept);
}

}  // namespace tessellane::download
