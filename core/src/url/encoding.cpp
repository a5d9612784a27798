// Percent-encoding, form encoding and white-space trimming for URL text.
#include "url/encoding.hpp"

#include <cstdint>

#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace tessellane::url {

namespace {

// Decides byte by byte which characters must be escaped, and builds the percent and form codecs on
// that decision. The private predicates nest, so a character added to a smaller set also reaches
// the larger sets built on it. Encoding runs through one appending loop, which the form serializer
// shares; the form parser splits first and decodes afterwards.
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
  // Zero is a valid digit, so -1 marks a non-digit and callers test for >= 0.
  return -1;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  switch (set) {
    case EncodeSet::C0Control: return in_c0_control(c);
    // Spelled out rather than built on in_query, because a fragment leaves '#' as it is and
    // encodes the backtick.
    case EncodeSet::Fragment: return in_c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return in_query(c);
    case EncodeSet::SpecialQuery: return in_query(c) || c == '\'';
    case EncodeSet::Path: return in_path(c);
    // Encoding '%' means existing escapes are escaped again: "%20" becomes "%2520" here but stays
    // "%20" under Path.
    case EncodeSet::PathSegment: return in_path(c) || c == '/' || c == '%' || c == '\\';
    case EncodeSet::Userinfo: return in_userinfo(c);
    case EncodeSet::Component: return in_component(c);
    case EncodeSet::FormUrlencoded: return in_component(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  // Reached only for a value outside the enumerators; encoding is the fallback.
  return true;
}

void percent_encode_into(std::string& out, std::string_view input, EncodeSet set, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : input) {
    // Bytes above 0x7F may be negative as plain char, which would break both the range tests and
    // the kHex index. Byte 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    // Tested before the set, since a set that contains the space would write "%20" instead.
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
    // Both digits must lie inside the input, so a cut-off "%4" at the end is copied as it stands.
    if (input[i] == '%' && i + 2 < input.size()) {
      const int hi = hex_value(input[i + 1]), lo = hex_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment passes the '%'. Decoded output is not
        // scanned again, so "%2541" gives "%41".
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
    // Without '=', eq is npos and substr takes the whole piece, so "flag" becomes the name with an
    // empty value.
    std::string name{piece.substr(0, eq)};
    std::string value{eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1)};
    // Plus signs must be replaced before decoding: "a+b%2Bc" gives "a b+c", while the other order
    // would lose the escaped plus.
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
    // After the first pair out holds at least "=", so even an empty name and value get a separator
    // after them.
    if (!out.empty()) out.push_back('&');
    percent_encode_into(out, name, EncodeSet::FormUrlencoded, true);
    out.push_back('=');
    percent_encode_into(out, value, EncodeSet::FormUrlencoded, true);
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) { return util::trim_white_space(text); }

}  // namespace tessellane::url
