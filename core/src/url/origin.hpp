// Which addresses the client may talk to, and how request addresses are
// built from the server origin.
//
// The server origin must be a bare https origin (or http on this computer
// only); presigned storage addresses must be https (or http on this
// computer), without credentials or a fragment. Identifiers put into a
// request path are encoded so that each stays exactly one path segment.
//
//   auto origin = normalize_server_origin("https://Files.Example.com:443/");
//   origin_key(*origin) == "https://files.example.com"
//   auto room = encode_path_segment("a/b?c");          // "a%2Fb%3Fc"
//   join_path(*origin, "/api/desktop-transfer/v1/rooms/" + *room + "/files");
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "url/url.hpp"

namespace tessellane::url {

// True when the host is this computer: "localhost" or "127.0.0.1" (ASCII
// letter case ignored) or the IPv6 loopback address [::1]. No other name
// and no other address of 127.0.0.0/8 counts. False without a host.
bool is_loopback_host(const Url& url);

// Checks a server address and returns it parsed. Failures are InvalidInput
// with the URL parser's description, or one of:
//   "Server URLs require HTTPS outside this computer"
//   "unsupported server scheme '<scheme>'"
//   "Server URL must include a host"
//   "Server URL cannot include credentials"
//   "Server URL must be a root origin"   (a path other than "/", a query
//                                          or a fragment, even empty ones)
[[nodiscard]] Result<Url> normalize_server_origin(std::string_view text);

// Checks a presigned storage address before any byte is sent to or read
// from it; path and query are kept exactly. Failures are InvalidInput with
// the parser's description, or one of:
//   "Transfer URLs require HTTPS outside this computer"
//   "unsupported transfer URL scheme '<scheme>'"
//   "Transfer URL must have a host and cannot include credentials"
//   "Transfer URL cannot include a fragment"
[[nodiscard]] Result<Url> validate_transfer_target_url(std::string_view text);

// The same check for an address handed out by the backend at `server_origin`,
// as every byte request to storage makes it: an address on this computer is
// storage of a local setup only when the backend is on this computer too. A
// backend elsewhere cannot aim the program's PUTs and GETs at services of
// this computer that way: plain http fails with "Transfer URLs require HTTPS
// outside this computer", https on a host of this computer with
// `kThisComputerTransferRefused`, ": " and the reason ("127.0.0.1 is an
// address of this computer", "localhost names this computer"). (Any other
// address of this computer, and a name that resolves to one, is refused by
// the HTTP client when the request is sent; see ApiClient's transfer
// requests.)
inline constexpr std::string_view kThisComputerTransferRefused =
    "Transfer URLs on this computer are accepted only from a backend on this computer";
[[nodiscard]] Result<Url> validate_transfer_target_url(std::string_view text, const Url& server_origin);
// The same, told whether the backend is on this computer (by its host: a
// loopback host, or any address of this computer, which the caller knows).
[[nodiscard]] Result<Url> validate_transfer_target_url(std::string_view text, bool backend_on_this_computer);

// "scheme://host" plus ":port" when the port is not the scheme's default;
// no trailing "/". For an accepted server origin this is the ASCII
// serialisation of its origin.
std::string origin_key(const Url& url);

// Resolves a path (normally absolute, "/api/...") against the server
// origin by URL reference resolution. Failure: InvalidInput with the
// parser's description.
[[nodiscard]] Result<Url> join_path(const Url& origin, std::string_view path);

// Percent-encodes an identifier so that it is exactly one path segment:
// "/", "\", "?", "#" and "%" (and everything the path set holds, and every
// non-ASCII byte) become %XX. "", "." and ".." cannot be one segment and
// are refused with InvalidInput.
[[nodiscard]] Result<std::string> encode_path_segment(std::string_view id);

}  // namespace tessellane::url
