// Where a request may go, decided from its host, its proxy and the
// client's lookup; applied to curl by the transport.
#include "http/route.hpp"

#include <algorithm>
#include <cassert>

#include "http/internal/curl_url.hpp"
#include "http/internal/errors.hpp"
#include "http/name_lookup.hpp"
#include "util/ascii.hpp"

namespace tessellane::http {

namespace {

using internal::error_of;
using internal::parse_url;
using internal::url_part;

bool is_address(std::string_view host) { return host.starts_with('[') || IpAddress::parse(host).has_value(); }

// An address as curl's host lists write it: IPv6 in brackets. None for a
// scoped address, which those lists cannot carry.
std::optional<std::string> curl_host_of(const IpAddress& a) {
  if (a.scope != 0) return std::nullopt;
  return a.v6 ? "[" + a.text() + "]" : a.text();
}

Route refused(CoreError e) {
  Route r;
  r.way = Route::Way::Refused;
  r.error = std::move(e);
  return r;
}

}  // namespace

std::string why_this_computer(const IpAddress& address) { return address.text() + " is an address of this computer"; }

std::optional<std::string> host_refusal(std::string_view host, std::string_view zone, ThisComputer& here) {
  std::string literal(host);
  if (!zone.empty() && literal.ends_with(']')) literal.insert(literal.size() - 1, "%" + std::string(zone));
  if (!here.holds_literal(literal)) return std::nullopt;
  if (literal.ends_with('.')) literal.pop_back();
  if (auto ip = IpAddress::parse(literal)) return why_this_computer(*ip);
  return util::ascii_lowered(host) + " names this computer";
}

std::optional<std::string> redirect_refusal(std::string_view from_url, std::string_view location, ThisComputer& here) {
  if (location.find('\0') != std::string_view::npos) return std::nullopt;
  internal::CurluPtr u = parse_url(from_url);
  if (!u) return std::nullopt;
  // Resolved as curl resolves it when it follows.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
      CURLUE_OK)
    return std::nullopt;
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host) return std::nullopt;
  return host_refusal(*host, url_part(u.get(), CURLUPART_ZONEID).value_or(""), here);
}

bool through_clients_proxy(const ProxyChoice& proxy) { return proxy.by_client && proxy.proxy.has_value(); }

ProxyChoice choose_proxy(const RouteTarget& target, const EnvironmentReader& client_environment) {
  if (target.refuse_this_computer) return {proxy_for(target.scheme, target.host, client_environment), true};
  return {proxy_for(target.scheme, target.host, process_environment), false};
}

LookupPlan plan_lookup(const RouteTarget& target, const ProxyChoice& proxy, const RouteTiming& timing,
                       std::optional<std::chrono::milliseconds> request_timeout,
                       const std::vector<std::string>& fixed_entries, ThisComputer& here) {
  LookupPlan plan;
  if (target.refuse_this_computer) {
    if (auto why = host_refusal(target.host, target.zone, here)) {
      plan.refused = this_computer_refused_error(*why);
      return plan;
    }
  }
  if (is_address(target.host)) return plan;
  std::chrono::milliseconds bound = timing.connect_timeout;
  if (request_timeout) bound = std::min(bound, *request_timeout);
  if (through_clients_proxy(proxy)) {
    // Only the check against this computer waits, and only a short time.
    plan.look_up = true;
    plan.go_on_without_answer = timing.proxy_lookup_bound < bound;
    plan.bound = std::min(bound, timing.proxy_lookup_bound);
  } else if (!proxy.proxy && !fixed_addresses(target.host, target.port, fixed_entries)) {
    plan.look_up = true;
    plan.bound = bound;
  }
  return plan;
}

Route route_of(const RouteTarget& target, const ProxyChoice& proxy, const LookupPlan& plan, const Looked& looked,
               ThisComputer& here) {
  using Outcome = Looked::Outcome;
  assert(!plan.refused);  // the caller has failed the request with it
  if (through_clients_proxy(proxy)) {
    if (looked.outcome == Outcome::NoAnswerInTime && !plan.go_on_without_answer)
      return refused(error_of(internal::kConnectTimeout));
    bool first = true;
    for (const IpAddress& a : looked.addresses) {
      if (here.holds(a, first ? ThisComputer::Read::Now : ThisComputer::Read::Recent))
        return refused(this_computer_refused_error(why_this_computer(a)));
      first = false;
    }
    Route r;
    r.way = Route::Way::Proxy;
    r.curl_proxy = proxy_resolving_names(*proxy.proxy);
    return r;
  }
  Route route;
  route.way = proxy.proxy ? Route::Way::Proxy : Route::Way::Direct;
  if (proxy.by_client) route.curl_proxy = "";
  switch (looked.outcome) {
    case Outcome::NotAsked: return route;
    case Outcome::NoSuchName: return refused(error_of(internal::kResolve));
    case Outcome::TryLater: return refused(lookup_failed_for_now_error());
    case Outcome::NoAnswerInTime: return refused(error_of(internal::kConnectTimeout));
    case Outcome::Found: break;
  }
  if (looked.addresses.empty()) return refused(error_of(internal::kResolve));
  // (Scoped addresses alone, which curl's lists cannot carry, are left to
  // curl's own lookup.)
  route.resolve_entry = resolve_entry_of(target.host, target.port, looked.addresses);
  return route;
}

// Added after the fixed entries ("+"), as one that ages in curl's cache like
// a name curl looked up itself.
std::optional<std::string> resolve_entry_of(std::string_view host, int port, const std::vector<IpAddress>& addresses) {
  std::string listed;
  for (const IpAddress& a : addresses) {
    if (auto text = curl_host_of(a)) listed += (listed.empty() ? "" : ",") + *text;
  }
  if (listed.empty()) return std::nullopt;
  return "+" + std::string(host) + ":" + std::to_string(port) + ":" + listed;
}

}  // namespace tessellane::http
