// Percent-encoding, form encoding and white-space trimming for URL text.
#include "url/encoding.hpp"

#include <cstdint>

#include "util/utf8.hpp"

namespace tessellane::url {

namespace {

bool in_c0_control(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_query(unsigned char c) { return in_c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }

bool in_path(unsigned char c) { return in_query(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }

bool in_userinfo(unsigned char c) {
  return in_path(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

bool in_component(unsigned char c) { return in_userinfo(c) || (c >= '$' && c <= '&') || c == '+' || c == ','; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances
// i past it, or returns -1 and advances one byte for an invalid sequence.
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const int len = b0 >= 0xC2 && b0 < 0xE0 ? 2 : b0 >= 0xE0 && b0 < 0xF0 ? 3 : b0 >= 0xF0 && b0 < 0xF5 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  std::int32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_white_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  switch (set) {
    case EncodeSet::C0Control: return in_c0_control(c);
    case EncodeSet::Fragment: return in_c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return in_query(c);
    case EncodeSet::SpecialQuery: return in_query(c) || c == '\'';
    case EncodeSet::Path: return in_path(c);
    case EncodeSet::PathSegment: return in_path(c) || c == '/' || c == '%' || c == '\\';
    case EncodeSet::Userinfo: return in_userinfo(c);
    case EncodeSet::Component: return in_component(c);
    case EncodeSet::FormUrlencoded: return in_component(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

void percent_encode_into(std::string& out, std::string_view input, EncodeSet set, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else if (in_encode_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(input.size());
  percent_encode_into(out, input, set, space_as_plus);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      const int hi = hex_value(input[i + 1]), lo = hex_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

QueryPairs form_urlencoded_parse(std::string_view input) {
  QueryPairs pairs;
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    std::string_view piece = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string name{piece.substr(0, eq)};
    std::string value{eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1)};
    for (char& c : name)
      if (c == '+') c = ' ';
    for (char& c : value)
      if (c == '+') c = ' ';
    pairs.emplace_back(util::to_utf8_lossy(percent_decode(name)), util::to_utf8_lossy(percent_decode(value)));
  }
  return pairs;
}

std::string form_urlencoded_serialize(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    percent_encode_into(out, name, EncodeSet::FormUrlencoded, true);
    out.push_back('=');
    percent_encode_into(out, value, EncodeSet::FormUrlencoded, true);
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const std::int32_t cp = next_code_point(text, next);
    if (next != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessellane::url
