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

// The sequence starting at bytes[i] (i < size): its length (1 to 4) when it
// is valid UTF-8, else the length of its maximal invalid prefix, negated.
int utf8_sequence_length(std::string_view bytes, std::size_t i);

// The code point of the valid sequence of `len` bytes (from
// utf8_sequence_length) starting at bytes[i].
char32_t utf8_decode(std::string_view bytes, std::size_t i, int len);

// The longest start of `bytes` of at most `max_bytes` bytes that does not
// end inside a valid sequence (invalid bytes count one by one).
std::string_view utf8_prefix(std::string_view bytes, std::size_t max_bytes);

}  // namespace tessellane::util
