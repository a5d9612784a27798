// The proxy of a request, from the environment.
#include "http/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "util/ascii.hpp"

namespace tessellane::http {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Ip> parse_ip(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// `host` within `network` of `bits` leading bits (0: the whole address;
// more bits than the address has: nothing).
bool in_network(const Ip& host, const Ip& network, unsigned bits) {
  if (host.family != network.family) return false;
  const unsigned width = host.family == AF_INET ? 32 : 128;
  if (bits > width) return false;
  if (bits == 0) bits = width;
  const unsigned whole = bits / 8;
  if (std::memcmp(host.bytes.data(), network.bytes.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (host.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

// One no_proxy entry against the host: an address (with an optional
// "/prefix-length") against an IPv4 host, else a name or a parent domain of
// it, compared as text.
bool entry_matches(std::string_view name, const std::optional<Ip>& ip, std::string_view entry) {
  if (ip) {
    // An entry this long is no address.
    if (entry.size() >= 128) return false;
    unsigned bits = 0;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
      // Read as atoi reads it: "-1" is a length no address has.
      bits = static_cast<unsigned>(std::atoi(std::string(entry.substr(slash + 1)).c_str()));
      entry = entry.substr(0, slash);
    }
    const auto network = parse_ip(entry);
    return network && in_network(*ip, *network, bits);
  }
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  const std::string e = util::ascii_lowered(entry);
  if (e.size() == name.size()) return e == name;
  return e.size() < name.size() && name[name.size() - e.size() - 1] == '.' && name.ends_with(e);
}

// A variable as libcurl reads the environment: an empty value counts as
// not set.
std::optional<std::string> read_set(const EnvironmentReader& read, const std::string& name) {
  auto value = read(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> process_environment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool no_proxy_matches(std::string_view host, std::string_view list) {
  if (host.empty() || list.empty()) return false;
  if (list == "*") return true;
  // An IPv6 host is compared without its brackets, as a name is: only an
  // IPv4 host is matched against addresses and networks.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::optional<Ip> ip = parse_ip(host);
  std::string name;
  if (!ip || ip->family != AF_INET) {
    ip.reset();
    name = util::ascii_lowered(host);
    if (name.ends_with('.')) name.pop_back();
  }
  // Entries are separated by commas and blanks, any number of them.
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (blank(list[i]) || list[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < list.size() && !blank(list[i]) && list[i] != ',') ++i;
    if (i > start && entry_matches(name, ip, list.substr(start, i - start))) return true;
  }
  return false;
}

std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host, const EnvironmentReader& env) {
  const EnvironmentReader read = env ? env : EnvironmentReader(process_environment);
  const std::string s = util::ascii_lowered(scheme);
  std::optional<std::string> proxy = read_set(read, s + "_proxy");
  // HTTP_PROXY is never read: a CGI program finds a request's "Proxy:"
  // header there.
  if (!proxy && s != "http") proxy = read_set(read, upper(s) + "_PROXY");
  if (!proxy) proxy = read_set(read, "all_proxy");
  if (!proxy) proxy = read_set(read, "ALL_PROXY");
  if (!proxy) return std::nullopt;
  std::optional<std::string> exempt = read_set(read, "no_proxy");
  if (!exempt) exempt = read_set(read, "NO_PROXY");
  if (exempt && no_proxy_matches(host, *exempt)) return std::nullopt;
  return proxy;
}

std::string proxy_resolving_names(std::string proxy) {
  const auto sep = proxy.find("://");
  if (sep == std::string::npos) return proxy;
  const std::string scheme = util::ascii_lowered(std::string_view(proxy).substr(0, sep));
  if (scheme == "socks" || scheme == "socks4") return "socks4a" + proxy.substr(sep);
  if (scheme == "socks5") return "socks5h" + proxy.substr(sep);
  return proxy;
}

}  // namespace tessellane::http
