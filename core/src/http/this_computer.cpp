// The addresses of this computer: loopback, unspecified and the interfaces'.
#include "http/this_computer.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "util/ascii.hpp"

namespace tessellane::http {

namespace {

// A reading of the interface addresses this old still counts as recent.
constexpr std::chrono::seconds kRecentRead{1};

IpAddress from_v4(const in_addr& a) {
  IpAddress out;
  std::memcpy(out.bytes.data(), &a, 4);
  return out;
}

IpAddress from_v6(const in6_addr& a, std::uint32_t scope) {
  IpAddress out;
  out.v6 = true;
  std::memcpy(out.bytes.data(), &a, 16);
  out.scope = scope;
  return out;
}

bool v4_mapped(const IpAddress& a) {
  static constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.v6 && std::equal(kPrefix.begin(), kPrefix.end(), a.bytes.begin());
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; any other
// address as it is.
IpAddress unmapped(const IpAddress& a) {
  if (!v4_mapped(a)) return a;
  IpAddress out;
  std::copy_n(a.bytes.begin() + 12, 4, out.bytes.begin());
  return out;
}

bool link_local_v6(const IpAddress& a) { return a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80; }

// Loopback and unspecified addresses, which are this computer on every
// machine.
bool fixed_this_computer(const IpAddress& a) {
  if (!a.v6) return a.bytes[0] == 127 || (a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0);
  const bool zero_head = std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](std::uint8_t b) { return b == 0; });
  return zero_head && (a.bytes[15] == 0 || a.bytes[15] == 1);
}

// Whether a connection to `target` reaches the interface address `own`. A
// link-local address is one per link: on another interface it is another
// machine's. A target without a scope cannot be told apart and counts.
bool same_address(const IpAddress& own, const IpAddress& target) {
  if (own.v6 != target.v6 || own.bytes != target.bytes) return false;
  if (!link_local_v6(own)) return true;
  return own.scope == 0 || target.scope == 0 || own.scope == target.scope;
}

std::uint32_t scope_of(std::string_view zone) {
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
  if (ec == std::errc{} && end == zone.data() + zone.size()) return n;
  // An interface this computer does not have: scope unknown, which counts
  // as any (see same_address).
  return ::if_nametoindex(std::string(zone).c_str());
}

bool is_localhost_name(std::string_view host) {
  std::string h = util::ascii_lowered(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"));
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 128) return std::nullopt;
  std::uint32_t scope = 0;
  if (const auto pct = text.find('%'); pct != std::string_view::npos) {
    const std::string_view zone = text.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
    scope = scope_of(zone);
    text = text.substr(0, pct);
  }
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (scope != 0) return std::nullopt;
    return from_v4(v4);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return from_v6(v6, scope);
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::of(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) return from_v4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  if (address->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    return from_v6(a->sin6_addr, a->sin6_scope_id);
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::vector<IpAddress> interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<IpAddress> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (auto a = IpAddress::of(i->ifa_addr)) out.push_back(*a);
  }
  ::freeifaddrs(list);
  return out;
}

ThisComputer::ThisComputer(InterfaceAddressSource source, SteadyTimeSource now)
    : source_(std::move(source)), now_(std::move(now)) {
  if (!source_) source_ = interface_addresses;
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

bool ThisComputer::on_interface(const IpAddress& address, Read read) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (read == Read::Now || !read_at_ || now - *read_at_ >= kRecentRead) {
    read_ = source_();
    read_at_ = now;
  }
  for (const IpAddress& own : read_) {
    if (same_address(unmapped(own), address)) return true;
  }
  return false;
}

bool ThisComputer::holds(const IpAddress& address, Read read) {
  const IpAddress a = unmapped(address);
  return fixed_this_computer(a) || on_interface(a, read);
}

bool ThisComputer::holds(const sockaddr* address, Read read) {
  const auto a = IpAddress::of(address);
  return a && holds(*a, read);
}

bool ThisComputer::holds_literal(std::string_view host) {
  if (is_localhost_name(host)) return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto a = IpAddress::parse(host);
  return a && holds(*a, Read::Now);
}

}  // namespace tessellane::http
