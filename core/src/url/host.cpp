// Host parsing and serialisation.
#include "url/host.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "url/encoding.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace tessellane::url {

namespace {

// Turns the host part of a URL into its serialised text, or into the ParseError that refuses it.
// parse_host picks the route: a leading '[' goes to the IPv6 parser, an opaque host is only
// checked and percent-encoded, and the rest is percent-decoded, mapped to ASCII and then examined
// for an IPv4 address. The order matters, because the mapping can itself produce digits, dots or
// forbidden characters, so the last check and the IPv4 test run on its output. Addresses pass
// through a numeric form and back, which gives equal addresses equal text. The ICU mapper is the
// only shared state.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_digit(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return util::ascii_lower(c) - 'a' + 10;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// parse_host applies this after percent-decoding, so a '%' still present belongs to the name
// itself and refuses the host.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Never returns an empty vector: "" gives one empty part and "a." gives "a" and "", so callers may
// use back() unchecked. The parts are views into `s` and must not outlive its characters.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal. Values beyond
// 2^32 are clamped (they fail later either way).
std::expected<std::uint64_t, ParseError> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::unexpected(ParseError::InvalidIpv4Address);
  int radix = 10;
  // The prefix needs two characters, so a lone "0" stays decimal. A bare "0x" leaves no digits and
  // yields 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_digit(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    // Still -1 when the character does not fit the radix: "08" fails because its leading zero
    // makes it octal.
    if (digit < 0) return std::unexpected(ParseError::InvalidIpv4Address);
    // The cap of 2^40 lies above the largest limit parse_ipv4 compares with, 2^32, so an oversized
    // part still fails there. Multiplying a capped value by 16 stays far below 64 bits.
    value = std::min<std::uint64_t>(value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit),
                                    std::uint64_t{1} << 40);
  }
  return value;
}

// Whether the last label decides that the host is meant as an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric, while the empty host does
  // not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, valid or not: "1.09" is sent to parse_ipv4, which refuses the octal
  // "09", instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
  return false;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The prefix test is case-sensitive, hence the lowered input. Such labels are ASCII already but
// still have to be validated by ICU.
bool has_xn_label(std::string_view lowered) {
  for (const std::string_view label : split_dots(lowered))
    if (label.starts_with("xn--")) return true;
  return false;
}

// The URL rules' mapping: UTS #46, non-transitional, with the joiner and
// bidirectional checks, without the STD3 rules. One instance serves every
// thread (ICU's mapper is immutable once made) for the life of the process:
// it is never closed, so that no parse during exit meets a closed one.
const UIDNA* url_idna() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    // A failed open is remembered as null for the rest of the process, and domain_to_ascii then
    // refuses each name that needs the mapping.
    return U_FAILURE(status) ? nullptr : made;
  }();
  return idna;
}

// What the URL rules leave unchecked (CheckHyphens and VerifyDnsLength are
// false): hyphens at the ends or in the third and fourth place, empty labels,
// and the DNS lengths. ICU reports them; they do not refuse a host.
constexpr std::uint32_t kUncheckedErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                           UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// UTS #46 ToASCII as the URL rules' domain-to-ASCII asks. Plain ASCII
// names take the short way: lower-casing is all the mapping does to them.
std::expected<std::string, ParseError> domain_to_ascii(const std::string& domain) {
  std::string lowered = util::ascii_lowered(domain);
  if (is_ascii(domain) && !has_xn_label(lowered)) return lowered;
  const UIDNA* idna = url_idna();
  // ICU takes int32_t lengths. This bound keeps both the name and the first buffer size, twice the
  // name plus 16, in range.
  if (idna == nullptr || domain.size() > INT32_MAX / 4)
    return std::unexpected(ParseError::InvalidInternationalDomainName);
  std::string out(domain.size() * 2 + 16, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so the next round has room. `status` is reset
    // each round because ICU functions do nothing when handed a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kUncheckedErrors) != 0)
      return std::unexpected(ParseError::InvalidInternationalDomainName);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
}

// The text is neither decoded nor lower-cased, and no IPv4 form is recognised: "1.2" stays an
// opaque name.
std::expected<Host, ParseError> parse_opaque_host(std::string_view input) {
  for (const char c : input)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
      return std::unexpected(ParseError::InvalidDomainCharacter);
  return Host{HostKind::Opaque, percent_encode(input, EncodeSet::C0Control)};
}

}  // namespace

// With fewer than four parts the last one fills all remaining bytes. For "0x7f.1" the parts are
// 127 and 1, the last must be below 2^24, and the address is (127 << 24) + 1 = 0x7F000001.
std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(ParseError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(n.error());
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(ParseError::InvalidIpv4Address);
  // With n parts the last spans 5 - n bytes: the limit is 2^32 for one part and 256 for four. The
  // shift by 32 needs the 64-bit type.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(ParseError::InvalidIpv4Address);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// `piece` is the next slot to fill; `compress` is the slot after "::", or -1 without one. Pieces
// behind "::" are first stored right after it and moved to the end once the input is used up.
std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view input) {
  const auto fail = std::unexpected(ParseError::InvalidIpv6Address);
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  const auto at_end = [&] { return p >= input.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // The "::" takes a slot of its own, so it stands for at least one zero piece, and eight
    // written pieces beside it are refused.
    compress = ++piece;
  }
  while (!at_end()) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !at_end() && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !at_end()) {
      // An IPv4 address written in the last 32 bits.
      if (length == 0) return fail;
      // The digits just read as hexadecimal are the first decimal part, so go back and read them
      // in base ten.
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (!at_end()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return fail;
        }
        if (at_end() || !is_ascii_digit(at(p))) return fail;
        while (!at_end() && is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          // -1 means no digit yet. A 0 followed by another digit is a leading zero, refused here
          // although parse_ipv4 would read it as octal.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return fail;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        // Two decimal parts share one piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    // A separator must have something after it, so "1:" fails. The second ':' of a "::" is left
    // for the top of the loop.
    if (!at_end() && at(p) == ':') {
      ++p;
      if (at_end()) return fail;
    } else if (!at_end()) {
      return fail;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // "1::2" has stored 1 in slot 0 and 2 in slot 2, with `compress` 2 and `piece` 3. One swap moves
  // the 2 to slot 7 and leaves zeros between.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of at least two zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After an earlier piece its ':' is already written, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written regardless: 0x0db8 gives "db8"
      // and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::InvalidIpv6Address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return Host{HostKind::Ipv6, "[" + serialize_ipv6(*address) + "]"};
  }
  if (is_opaque) return parse_opaque_host(input);

  const std::string domain = util::to_utf8_lossy(percent_decode(input));
  // This sees the decoded text, so "a%2Fb" is refused for its '/'.
  for (const char c : domain)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return std::unexpected(ParseError::InvalidDomainCharacter);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // A name can map to nothing, as a lone soft hyphen does.
  if (ascii->empty()) return std::unexpected(ParseError::EmptyHost);
  // Allowed characters can map to forbidden ones: a full-width percent sign becomes '%'.
  for (const char c : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
      return std::unexpected(ParseError::InvalidDomainCharacter);
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    return Host{HostKind::Ipv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

}  // namespace tessellane::url
