#include "download/visible_name.hpp"

#include <unictype.h>
#include <uninorm.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "util/unicode.hpp"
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

// The text in the normal form `form`; as it is when it is ASCII (its own
// normal form), not valid UTF-8, or when the library cannot make the form.
std::string normal_form(uninorm_t form, std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char b) { return (b & 0x80) == 0; });
  if (ascii || !util::is_valid_utf8(text)) return std::string(text);
  std::size_t length = 0;
  uint8_t* out = u8_normalize(form, reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, &length);
  if (out == nullptr) return std::string(text);
  std::string result(reinterpret_cast<const char*>(out), length);
  std::free(out);
  return result;
}

}  // namespace

bool is_default_ignorable(char32_t c) {
  return in_ranges(c, std::begin(kDefaultIgnorable), std::end(kDefaultIgnorable));
}

bool draws_nothing(char32_t c) { return is_default_ignorable(c) || (c >= 0xFFF9 && c <= 0xFFFB); }

bool is_combining_mark(char32_t c) { return uc_is_general_category(static_cast<ucs4_t>(c), UC_CATEGORY_M); }

bool is_joiner_or_variation_selector(char32_t c) {
  return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_control_character(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool is_blank(char32_t c) {
  return util::is_white_space(c) || c == 0x2800 || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
}

bool is_visible(char32_t c) { return !is_blank(c) && !is_control_character(c) && !draws_nothing(c); }

bool MarkBase::shows(char32_t c) {
  // First: the variation selectors are marks too, yet draw nothing. The
  // base stays the one before.
  if (draws_nothing(c)) return false;
  if (is_combining_mark(c)) return base_shows_;
  base_shows_ = is_visible(c);
  return base_shows_;
}

std::string visible_form(std::string_view segment) {
  const std::string normal = normal_form(UNINORM_NFKC, segment);
  // Characters drawn as nothing and marks on no base out, then blanks off
  // both ends, by whole sequences.
  std::string shown;
  shown.reserve(normal.size());
  std::size_t first_kept = std::string::npos, end_kept = 0;
  MarkBase marks;
  for (std::size_t i = 0; i < normal.size();) {
    const int n = util::utf8_sequence_length(normal, i);
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : static_cast<std::size_t>(-n);
    const bool valid = n > 0;
    const char32_t c = valid ? util::utf8_decode(normal, i, n) : 0xFFFD;  // an invalid byte shows
    if (!draws_nothing(c) && (marks.shows(c) || !is_combining_mark(c))) {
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

std::string canonical_form(std::string_view text) { return normal_form(UNINORM_NFC, text); }

std::string decomposed_form(std::string_view text) { return normal_form(UNINORM_NFD, text); }

}  // namespace tessellane::download
