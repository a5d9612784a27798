// The proxy a request goes through, chosen from the environment by the
// rules libcurl applies to it, for the requests whose proxy the client must
// know (those that may not reach this computer: a socket to the proxy the
// user configured is allowed even when the proxy runs on this computer).
//
// The rules, libcurl's own (it reads them for the requests whose proxy it
// chooses itself, so both kinds of request take one route): for an https
// URL the first of https_proxy, HTTPS_PROXY; for an http URL http_proxy
// only (the upper-case HTTP_PROXY can be set by a CGI request's Proxy header
// and is never read); then all_proxy, ALL_PROXY. A variable with an empty
// value counts as not set. No proxy either when no_proxy (else NO_PROXY)
// matches the host: "*", a name that is the host or one of its parent
// domains (leading and trailing dots ignored, ASCII case ignored), or for
// an IPv4 host an address with an optional "/prefix-length"; an IPv6 host
// is compared as a name is, by its text without brackets. Entries are
// separated by commas, blanks or both.
//
//   env: https_proxy=http://127.0.0.1:3128  no_proxy=.internal.example
//   proxy_for("https", "files.example.com", env) == "http://127.0.0.1:3128"
//   proxy_for("https", "a.internal.example", env) == std::nullopt
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessellane::http {

// Reads one environment variable; none when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_environment(const std::string& name);

// `host` as a URL has it (IPv6 in brackets). None: the request goes
// directly.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host, const EnvironmentReader& env);

// Whether a no_proxy list names `host` (see above).
bool no_proxy_matches(std::string_view host, std::string_view list);

// The proxy as the client hands it to curl: a SOCKS proxy that would leave
// the name of the destination to this computer's resolver (socks://,
// socks4://, socks5://) is asked to resolve it itself (socks4a://,
// socks5h://), as an HTTP proxy does, so that no name is looked up here
// whose address nobody checks. Every other proxy is kept as it is.
std::string proxy_resolving_names(std::string proxy);

}  // namespace tessellane::http
