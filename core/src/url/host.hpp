// Host parsing: domains (IDNA to ASCII), IPv4 in all its legacy forms,
// IPv6 with compression and embedded IPv4, and opaque hosts of
// non-special schemes.
//
//   parse_host("0x7f.1", false)        -> Ipv4, text "127.0.0.1"
//   parse_host("[0:0::1]", false)      -> Ipv6, text "[::1]"
//   parse_host("B\xC3\xBCcher.de", false) -> Domain, text "xn--bcher-kva.de"
//   parse_host("Login", true)          -> Opaque, text "Login"
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "url/parse_error.hpp"

namespace tessellane::url {

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
  HostKind kind = HostKind::Empty;
  // The serialised host: lower-case ASCII domain, dotted-decimal IPv4,
  // bracketed and compressed IPv6, or the percent-encoded opaque text.
  std::string text;
};

// Parses a host as the URL parser does after it has cut the authority.
// `is_opaque` is true for non-special schemes. The empty input is not
// handled here (the caller decides whether an empty host is allowed).
[[nodiscard]] std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque);

// The two address forms on their own, for callers and tests.
[[nodiscard]] std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input);
[[nodiscard]] std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);
// Without brackets; the first longest run of two or more zero pieces
// becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace tessellane::url
