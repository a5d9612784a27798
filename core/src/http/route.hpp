// Where a request may go: straight to its host (with the addresses the
// client looked up), to a proxy by name, or nowhere, refused with its
// reason. The rules of requests that may not reach this computer
// (`Request::refuse_this_computer`), of the proxy choice and of the
// client's own lookup of the host live here; the transport (http/client.cpp)
// asks them in two steps and applies the answer to its curl handle:
//
//   LookupPlan plan = plan_lookup(target, proxy, timing, request_timeout, fixed_entries, here);
//   if (plan.refused) fail(*plan.refused);
//   Looked looked = plan.look_up ? <the client's lookup within plan.bound> : Looked{};
//   Route route = route_of(target, proxy, plan, looked, here);
//
// Through a proxy the client chose, the proxy is asked for the host by name
// (CONNECT name:port), as curl and browsers ask: the proxy resolves names
// in its own network, where this computer often cannot. Before that, the
// client's own lookup refuses a name it sees resolving to an address of
// this computer; it waits for that lookup a short bound only, and every
// other outcome (addresses elsewhere, no such name, a failure for now, no
// answer in time) sends the request on to the proxy. TLS checks the
// certificate against the name, so a name the proxy resolves to this
// computer meets a service that cannot show the name's certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http/proxy.hpp"
#include "http/this_computer.hpp"

namespace tessellane::http {

// The host a request goes to, as curl parses its URL.
struct RouteTarget {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // IPv6 in brackets
  std::string zone;    // an IPv6 host's zone id; empty: none
  int port = 0;
  bool refuse_this_computer = false;
};

// The proxy of a request. The client chooses the proxy of a request that
// may not reach this computer (by the client's environment reading) and
// hands curl that choice, so that it knows where each connection goes;
// every other request goes where curl chooses from the process
// environment, which the client reads only to know whether the host is
// looked up here (a proxy resolves it itself).
struct ProxyChoice {
  std::optional<std::string> proxy;  // none: the request goes directly
  bool by_client = false;
};
ProxyChoice choose_proxy(const RouteTarget& target, const EnvironmentReader& client_environment);
// Whether every connection of the request goes to the proxy the client
// chose (none is then checked against this computer: the user chose the
// proxy, wherever it runs).
bool through_clients_proxy(const ProxyChoice& proxy);

struct RouteTiming {
  std::chrono::milliseconds connect_timeout{15000};
  // The longest a request through a proxy waits for the client's own lookup.
  std::chrono::milliseconds proxy_lookup_bound{2000};
};

// Whether and for how long the client looks the host up before curl sees
// the request.
struct LookupPlan {
  // The host names this computer by itself (an address of it, "localhost"):
  // the request is refused before anything else.
  std::optional<CoreError> refused;
  // False: curl needs nothing from the client (the host is an address, a
  // fixed entry gives it to a direct request, or curl's own proxy resolves
  // it).
  bool look_up = false;
  std::chrono::milliseconds bound{0};
  // No answer within `bound` lets the request go on to its proxy, by name,
  // instead of failing it; a lookup of the name that has already outrun
  // the bound need not be waited for again.
  bool go_on_without_answer = false;
};
LookupPlan plan_lookup(const RouteTarget& target, const ProxyChoice& proxy, const RouteTiming& timing,
                       std::optional<std::chrono::milliseconds> request_timeout,
                       const std::vector<std::string>& fixed_entries, ThisComputer& here);

// What the client's lookup of the host gave.
struct Looked {
  enum class Outcome : std::uint8_t {
    NotAsked,        // the plan asked for no lookup
    Found,           // `addresses` holds at least one address
    NoSuchName,      // the name has no address
    TryLater,        // the name server failed for now
    NoAnswerInTime,  // no answer within the plan's bound
  };
  Outcome outcome = Outcome::NotAsked;
  std::vector<IpAddress> addresses;
};

// How the request goes.
struct Route {
  enum class Way : std::uint8_t { Direct, Proxy, Refused };
  Way way = Way::Direct;
  // Direct: the looked-up addresses of the host, in curl's "+host:port:a,b"
  // form, to hand curl so that it asks no name server itself; none when the
  // client looked nothing up.
  std::optional<std::string> resolve_entry;
  // The proxy setting handed to curl for a request whose proxy the client
  // chose: the proxy (one that resolves names itself) for `Way::Proxy`,
  // "" (none, whatever the environment says) for `Way::Direct`. None: curl
  // chooses from the process environment.
  std::optional<std::string> curl_proxy;
  // Refused: why (this computer, no such name, a failure for now, a time-out).
  std::optional<CoreError> error;
};
// `plan` is one that was not refused: a refused plan fails its request
// before any lookup.
Route route_of(const RouteTarget& target, const ProxyChoice& proxy, const LookupPlan& plan, const Looked& looked,
               ThisComputer& here);

// The entry that hands curl `addresses` for `host` at `port`
// ("+host:port:a,[b]", for CURLOPT_RESOLVE); none when every address is a
// scoped one, which curl's lists cannot carry.
std::optional<std::string> resolve_entry_of(std::string_view host, int port, const std::vector<IpAddress>& addresses);

// "<address> is an address of this computer", the reason of a refusal.
std::string why_this_computer(const IpAddress& address);

// Why `host` (with its zone id) names this computer by itself; none when it
// does not.
std::optional<std::string> host_refusal(std::string_view host, std::string_view zone, ThisComputer& here);

// The same for the target of a redirect to `location` from `from_url`,
// resolved as curl resolves it when it follows; none for a target curl
// cannot resolve (it is not followed at all).
std::optional<std::string> redirect_refusal(std::string_view from_url, std::string_view location, ThisComputer& here);

}  // namespace tessellane::http
