/*
 * Trims text by decoding one whole UTF-8 sequence at a time from each end and asking libunistring
 * about it. The result is a view into the caller's bytes, so it is valid only as long as they are.
 */
#include "util/unicode.hpp"

#include <unicase.h>
#include <unictype.h>

#include "util/utf8.hpp"

namespace tessellane::util {

bool is_white_space(char32_t c) { return uc_is_property_white_space(static_cast<ucs4_t>(c)); }

char32_t to_lower(char32_t c) { return static_cast<char32_t>(uc_tolower(static_cast<ucs4_t>(c))); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const int len = utf8_sequence_length(text, begin);
    if (len <= 0 || !is_white_space(utf8_decode(text, begin, len))) break;
    begin += static_cast<std::size_t>(len);
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last sequence starts at most three bytes before the end.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const int len = utf8_sequence_length(text, start);
    // The sequence found must end exactly at `end`. With "a" and a stray 0x80, start moves back to
    // "a", whose length 1 falls short of `end`, so trimming stops.
    if (len <= 0 || start + static_cast<std::size_t>(len) != end || !is_white_space(utf8_decode(text, start, len)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessellane::util
