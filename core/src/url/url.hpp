// A parsed URL with browser (WHATWG) parsing rules.
//
// Special schemes (http, https, ws, wss, ftp, file) get hierarchical
// parsing: a backslash counts as a slash, hosts are IDNA-mapped, IPv4
// shorthands are expanded, default ports are dropped, "." and ".." path
// segments are resolved. Other schemes (such as "tessellane") keep an
// opaque host with its letter case, or an opaque path.
//
//   auto u = Url::parse("HTTPS://Example.COM:443/a/./b/../c?x#y");
//   u->href()   == "https://example.com/a/c?x#y"
//   u->origin() == "https://example.com"
//   auto api = u->join("/api/desktop-transfer/v1/health");
//   api->href() == "https://example.com/api/desktop-transfer/v1/health"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/host.hpp"
#include "url/parse_error.hpp"

namespace tessellane::url {

class Url {
 public:
  // Parses an absolute URL. Text that is not valid UTF-8 is read with
  // each invalid sequence replaced by U+FFFD.
  [[nodiscard]] static std::expected<Url, ParseError> parse(std::string_view input);
  // Parses `input` as a reference relative to `base`.
  [[nodiscard]] static std::expected<Url, ParseError> parse(std::string_view input, const Url& base);

  // Resolves a reference against this URL: parse(reference, *this).
  [[nodiscard]] std::expected<Url, ParseError> join(std::string_view reference) const {
    return parse(reference, *this);
  }

  // Lower-case scheme without the ":".
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  // Percent-encoded user name and password; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]", or an opaque
  // host as written); none when the URL has no authority. An empty host
  // (as in "file:///x" or "tessellane:///x") is an empty text.
  std::optional<std::string_view> host() const;
  HostKind host_kind() const { return host_kind_; }
  // The port when one is written and it is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // port(), else the scheme's default port; none for schemes without one.
  std::optional<std::uint16_t> port_or_known_default() const;
  // True for URLs like "mailto:x" whose path is one opaque text.
  bool has_opaque_path() const { return opaque_path_; }
  // The serialised path: "/a/b" for hierarchical URLs, the text itself
  // for an opaque path.
  std::string pathname() const;
  // The path segments of a hierarchical URL (empty for an opaque path).
  const std::vector<std::string>& path_segments() const { return path_; }
  // Query and fragment without their "?" and "#"; none when absent,
  // empty when the URL ends in a bare "?" or "#".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole URL as text.
  std::string href() const;
  // The ASCII serialisation of the origin: "scheme://host[:port]" for
  // http, https, ws, wss and ftp; "null" for every other URL.
  std::string origin() const;

  // The scheme's default port: 80 for http and ws, 443 for https and wss,
  // 21 for ftp; none for other schemes.
  static std::optional<std::uint16_t> default_port(std::string_view scheme);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  bool has_host_ = false;
  HostKind host_kind_ = HostKind::Empty;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  std::string opaque_path_text_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace tessellane::url
