// Why a URL text did not parse.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessellane::url {

enum class ParseError : std::uint8_t {
  RelativeUrlWithoutBase,          // "relative URL without a base"
  RelativeUrlWithOpaqueBase,       // "relative URL with a cannot-be-a-base base"
  EmptyHost,                       // "empty host"
  InvalidPort,                     // "invalid port number"
  InvalidIpv4Address,              // "invalid IPv4 address"
  InvalidIpv6Address,              // "invalid IPv6 address"
  InvalidDomainCharacter,          // "invalid domain character"
  InvalidInternationalDomainName,  // "invalid international domain name"
  TooLong,                         // "URLs more than 4 GB are not supported"
};

// The fixed, lower-case description of a parse failure.
std::string_view describe(ParseError error);

}  // namespace tessellane::url
