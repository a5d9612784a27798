// Server-origin and transfer-address rules, request paths.
#include "url/origin.hpp"

#include <fmt/format.h>

#include "url/encoding.hpp"
#include "util/ascii.hpp"

namespace tessellane::url {

// Decides which server and storage URLs are accepted, and builds request addresses from an
// accepted origin. Each check parses the text first and judges the parsed components, so
// differences in letter case or in the spelling of an IPv4 address are gone before the comparison
// with the loopback hosts. The transfer checks are layered: the one taking an origin reduces it to
// a flag, and the one taking the flag runs the basic check before adding its own refusals.
// Failures are returned as InvalidInput errors.
bool is_loopback_host(const Url& url) {
  const auto host = url.host();
  if (!host) return false;
  return util::ascii_iequals(*host, "localhost") || *host == "127.0.0.1" || *host == "[::1]";
}

Result<Url> normalize_server_origin(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) return fail(CoreError::invalid_input(std::string{describe(parsed.error())}));
  const Url& url = *parsed;
  if (url.scheme() == "http") {
    if (!is_loopback_host(url))
      return fail(CoreError::invalid_input("Server URLs require HTTPS outside this computer"));
  } else if (url.scheme() != "https") {
    return fail(CoreError::invalid_input(fmt::format("unsupported server scheme '{}'", url.scheme())));
  }
  if (!url.host() || url.host()->empty()) return fail(CoreError::invalid_input("Server URL must include a host"));
  if (!url.username().empty() || !url.password().empty())
    return fail(CoreError::invalid_input("Server URL cannot include credentials"));
  if (url.pathname() != "/" || url.query() || url.fragment())
    return fail(CoreError::invalid_input("Server URL must be a root origin"));
  return std::move(*parsed);
}

Result<Url> validate_transfer_target_url(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) return fail(CoreError::invalid_input(std::string{describe(parsed.error())}));
  const Url& url = *parsed;
  if (url.scheme() == "http") {
    if (!is_loopback_host(url))
      return fail(CoreError::invalid_input("Transfer URLs require HTTPS outside this computer"));
  } else if (url.scheme() != "https") {
    return fail(CoreError::invalid_input(fmt::format("unsupported transfer URL scheme '{}'", url.scheme())));
  }
  if (!url.host() || url.host()->empty() || !url.username().empty() || !url.password().empty())
    return fail(CoreError::invalid_input("Transfer URL must have a host and cannot include credentials"));
  if (url.fragment()) return fail(CoreError::invalid_input("Transfer URL cannot include a fragment"));
  return std::move(*parsed);
}

Result<Url> validate_transfer_target_url(std::string_view text, const Url& server_origin) {
  return validate_transfer_target_url(text, is_loopback_host(server_origin));
}

Result<Url> validate_transfer_target_url(std::string_view text, bool backend_on_this_computer) {
  auto checked = validate_transfer_target_url(text);
  if (!checked) return checked;
  if (backend_on_this_computer) return checked;
  // The basic check lets http through only for a loopback host, so any http address that gets here
  // points at this computer.
  if (checked->scheme() == "http") {
    return fail(CoreError::invalid_input("Transfer URLs require HTTPS outside this computer"));
  }
  if (is_loopback_host(*checked)) {
    // The refusal names the host it refused, an address without brackets.
    std::string_view host = *checked->host();
    // The serialised IPv6 host carries brackets: "[::1]" is reported as "::1".
    if (checked->host_kind() == HostKind::Ipv6) host = host.substr(1, host.size() - 2);
    const bool address = checked->host_kind() != HostKind::Domain;
    return fail(
        CoreError::invalid_input(fmt::format("{}: {} {}", kThisComputerTransferRefused, host,
                                             address ? "is an address of this computer" : "names this computer")));
  }
  return checked;
}

std::string origin_key(const Url& url) {
  std::string key = url.scheme();
  key += "://";
  key += url.host().value_or("");
  // The parser stores no port equal to the scheme's default, so ":443" on https does not show up
  // in the key.
  if (url.port()) key += fmt::format(":{}", *url.port());
  return key;
}

// A path with a single leading slash keeps the origin's scheme, host and port and replaces its
// path.
Result<Url> join_path(const Url& origin, std::string_view path) {
  auto joined = origin.join(path);
  if (!joined) return fail(CoreError::invalid_input(std::string{describe(joined.error())}));
  return std::move(*joined);
}

Result<std::string> encode_path_segment(std::string_view id) {
  if (id.empty()) return fail(CoreError::invalid_input("identifier cannot be empty"));
  // Dots are not escaped by the encoding, and the URL parser would resolve these two as dot
  // segments, which changes the path.
  if (id == "." || id == "..")
    return fail(CoreError::invalid_input(fmt::format("identifier '{}' cannot be a path segment", id)));
  return percent_encode(id, EncodeSet::PathSegment);
}

}  // namespace tessellane::url
