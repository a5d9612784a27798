// Which addresses are this computer's, for requests that may not reach it
// (`Request::refuse_this_computer`).
//
// An address is this computer's when it is a loopback address (127.0.0.0/8,
// ::1), an unspecified one (0.0.0.0, ::; a connection to it reaches this
// computer), or an address of one of its network interfaces (a LAN address,
// a unique-local or global IPv6 address, a link-local one on its own
// interface); IPv4-mapped IPv6 forms count as their IPv4 address. The
// interface addresses change (a new network, a renewed lease), so they are
// read again whenever a connection is opened.
//
//   ThisComputer here;                       // reads getifaddrs
//   here.holds(sockaddr_of_peer, Read::Now)  // true for 192.0.2.2 on eth0
//   here.holds_literal("[::ffff:127.0.0.1]") // true
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellane::http {

// One IP address, as an interface holds it or a connection would go to it.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four
  // The interface index of a scoped (link-local) IPv6 address; 0: none.
  std::uint32_t scope = 0;

  // "192.0.2.7", "2001:db8::1", "fe80::1%2" or "fe80::1%eth0" (the zone
  // as it is, not percent-encoded), with or without brackets; none for
  // anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  static std::optional<IpAddress> of(const sockaddr* address);
  // Without brackets and without the scope.
  std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The addresses of this computer's network interfaces (getifaddrs); empty
// when they cannot be read.
std::vector<IpAddress> interface_addresses();
using InterfaceAddressSource = std::function<std::vector<IpAddress>()>;
// The time a reading is taken at; steady_clock::now unless a test sets its own.
using SteadyTimeSource = std::function<std::chrono::steady_clock::time_point()>;

class ThisComputer {
 public:
  // `source` empty: interface_addresses; `now` empty: steady_clock::now.
  explicit ThisComputer(InterfaceAddressSource source = {}, SteadyTimeSource now = {});

  // How fresh the interface addresses must be: read now (a connection is
  // being opened), or a reading of the last second will do (a request on a
  // connection that is already open, checked once more).
  enum class Read : std::uint8_t { Now, Recent };

  bool holds(const IpAddress& address, Read read);
  bool holds(const sockaddr* address, Read read);

  // Whether a URL host names this computer by itself, before any name is
  // looked up: an IP address of this computer (brackets, scope and one
  // trailing dot allowed), "localhost" or a name under ".localhost" (which
  // resolve to loopback), ASCII case ignored.
  bool holds_literal(std::string_view host);

 private:
  bool on_interface(const IpAddress& address, Read read);

  InterfaceAddressSource source_;
  SteadyTimeSource now_;
  std::mutex mutex_;
  std::vector<IpAddress> read_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
};

}  // namespace tessellane::http
