// The rules of where a request may go, without sockets: the lookup a
// request gets, and how it goes for each answer of that lookup.
#include "http/route.hpp"

#include <gtest/gtest.h>

#include "http/internal/errors.hpp"
#include "http/name_lookup.hpp"

namespace tessellane::http {
namespace {

using namespace std::chrono_literals;
using Outcome = Looked::Outcome;
using Way = Route::Way;

// The parse result is dereferenced unchecked, so each literal given here has to be a valid
// address; a zone suffix such as fe80::1%2 is accepted too.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// The interface addresses come from a callback, so the tests do not depend on the network set-up
// of the machine they run on. Loopback is not in the list, yet the cases below expect it to be
// refused as well.
ThisComputer here() {
  return ThisComputer([] { return std::vector{ip("203.0.113.9")}; });
}

const ProxyChoice kDirect{std::nullopt, true};
// Written as socks5 but expected back from route_of as socks5h: in curl's terms the proxy then
// resolves the host name, not the client.
const ProxyChoice kProxy{"socks5://127.0.0.1:1080", true};
const ProxyChoice kCurlsProxy{"http://127.0.0.1:3128", false};

// The port matters to the cases: 443 is what makes fixed.test match the fixed entry below, and it
// reappears in the expected resolve entries.
RouteTarget target(std::string host, bool refuse = true) { return {"https", std::move(host), "", 443, refuse}; }

TEST(RoutePlan, WhetherAndHowLongTheHostIsLookedUp) {
  // The connect time-out comes first, then the short bound used with a proxy. A request's own
  // time-out takes the place of the 5000 ms: 300 ms bounds a direct lookup at 300 ms, and 500 ms
  // with a proxy gives the smaller of 500 and 2000.
  const RouteTiming timing{5000ms, 2000ms};
  // In curl's host:port:address form. For a direct request this entry makes a lookup needless;
  // through a proxy one is still planned.
  const std::vector<std::string> fixed = {"fixed.test:443:192.0.2.3"};
  struct Case {
    const char* trace;
    RouteTarget target;
    ProxyChoice proxy;
    std::optional<std::chrono::milliseconds> timeout;
    bool look_up;
    std::chrono::milliseconds bound;
    // True only where the short bound cuts the wait before the connect time-out would: 2000 of
    // 5000 ms gives true, while an own time-out of 500 ms is used up by the lookup itself and
    // gives false.
    bool go_on;
  } cases[] = {
      {"direct name", target("s.test"), kDirect, std::nullopt, true, 5000ms, false},
      {"direct, the request's own time-out", target("s.test"), kDirect, 300ms, true, 300ms, false},
      {"direct address", target("192.0.2.1"), kDirect, std::nullopt, false, 0ms, false},
      {"direct IPv6 address", target("[2001:db8::1]"), kDirect, std::nullopt, false, 0ms, false},
      {"direct fixed entry", target("fixed.test"), kDirect, std::nullopt, false, 0ms, false},
      {"proxy: the short bound", target("s.test"), kProxy, std::nullopt, true, 2000ms, true},
      {"proxy, a shorter own time-out", target("s.test"), kProxy, 500ms, true, 500ms, false},
      {"proxy, a fixed entry is the lookup", target("fixed.test"), kProxy, std::nullopt, true, 2000ms, true},
      {"proxy address", target("192.0.2.1"), kProxy, std::nullopt, false, 0ms, false},
      {"curl's own proxy", target("s.test", false), kCurlsProxy, std::nullopt, false, 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    ThisComputer h = here();
    const LookupPlan plan = plan_lookup(c.target, c.proxy, timing, c.timeout, fixed, h);
    EXPECT_FALSE(plan.refused);
    EXPECT_EQ(plan.look_up, c.look_up);
    // The 0ms in rows without a lookup is a filler and is not compared.
    if (c.look_up) {
      EXPECT_EQ(plan.bound, c.bound);
    }
    EXPECT_EQ(plan.go_on_without_answer, c.go_on);
  }
  // With a connect time-out no longer than the short bound, nothing is
  // gained by going on without an answer.
  ThisComputer h = here();
  EXPECT_FALSE(plan_lookup(target("s.test"), kProxy, {1500ms, 2000ms}, std::nullopt, fixed, h).go_on_without_answer);
  // Hosts that name this computer by themselves are refused before any lookup.
  for (const char* host : {"localhost", "127.0.0.1", "[::1]", "203.0.113.9", "a.localhost"}) {
    SCOPED_TRACE(host);
    // The refusal must not depend on the way the request would take, so each host is tried both
    // directly and through the proxy.
    for (const ProxyChoice& proxy : {kDirect, kProxy}) {
      const LookupPlan plan = plan_lookup(target(host), proxy, timing, std::nullopt, fixed, h);
      // This has to be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(plan.refused);
      EXPECT_TRUE(is_this_computer_refused(*plan.refused));
    }
    // The same hosts pass once the target does not ask for refusal, which shows that the flag
    // decides and not the host alone.
    EXPECT_FALSE(plan_lookup(target(host, false), {}, timing, std::nullopt, fixed, h).refused);
  }
}

TEST(RouteDecision, HowTheRequestGoesForEachAnswer) {
  const CoreError resolve = internal::error_of(internal::kResolve);
  const CoreError timeout = internal::error_of(internal::kConnectTimeout);
  const CoreError for_now = lookup_failed_for_now_error();
  const CoreError loopback = this_computer_refused_error("127.0.0.1 is an address of this computer");
  const CoreError lan = this_computer_refused_error("203.0.113.9 is an address of this computer");
  const LookupPlan looked_up{.refused = std::nullopt, .look_up = true, .bound = 5000ms};
  // Differs from the plan above in going on without an answer. The same NoAnswerInTime therefore
  // goes to the proxy with this plan and ends in the time-out error with the other.
  const LookupPlan short_bound{.refused = std::nullopt, .look_up = true, .bound = 2000ms, .go_on_without_answer = true};
  struct Case {
    const char* trace;
    ProxyChoice proxy;
    LookupPlan plan;
    Looked looked;
    Way way;
    // The form is curl's: the leading + lets the entry expire like an ordinary cached name, and
    // IPv6 addresses stand in brackets. Expected only for direct requests that were looked up.
    std::optional<std::string> resolve_entry;
    // Empty and absent differ. In curl an empty proxy string turns proxies off, even those named
    // in the environment, while nullopt leaves curl's own choice alone.
    std::optional<std::string> curl_proxy;
    std::optional<CoreError> error;
  } cases[] = {
      {"direct, every address to curl", kDirect, looked_up, {Outcome::Found, {ip("192.0.2.1"), ip("2001:db8::1")}},
       Way::Direct, "+s.test:443:192.0.2.1,[2001:db8::1]", "", std::nullopt},
      {"direct, scoped addresses left out", kDirect, looked_up, {Outcome::Found, {ip("fe80::1%2"), ip("192.0.2.1")}},
       Way::Direct, "+s.test:443:192.0.2.1", "", std::nullopt},
      {"direct, no such name", kDirect, looked_up, {Outcome::NoSuchName, {}}, Way::Refused, std::nullopt,
       std::nullopt, resolve},
      {"direct, for now", kDirect, looked_up, {Outcome::TryLater, {}}, Way::Refused, std::nullopt, std::nullopt,
       for_now},
      {"direct, no answer", kDirect, looked_up, {Outcome::NoAnswerInTime, {}}, Way::Refused, std::nullopt,
       std::nullopt, timeout},
      {"direct, not looked up", kDirect, {}, {}, Way::Direct, std::nullopt, "", std::nullopt},
      {"proxy, addresses elsewhere", kProxy, short_bound, {Outcome::Found, {ip("192.0.2.1"), ip("2001:db8::1")}},
       Way::Proxy, std::nullopt, "socks5h://127.0.0.1:1080", std::nullopt},
      {"proxy, IPv6 only", kProxy, short_bound, {Outcome::Found, {ip("2001:db8::1")}}, Way::Proxy, std::nullopt,
       "socks5h://127.0.0.1:1080", std::nullopt},
      {"proxy, no such name", kProxy, short_bound, {Outcome::NoSuchName, {}}, Way::Proxy, std::nullopt,
       "socks5h://127.0.0.1:1080", std::nullopt},
      {"proxy, for now", kProxy, short_bound, {Outcome::TryLater, {}}, Way::Proxy, std::nullopt,
       "socks5h://127.0.0.1:1080", std::nullopt},
      {"proxy, no answer within the short bound", kProxy, short_bound, {Outcome::NoAnswerInTime, {}}, Way::Proxy,
       std::nullopt, "socks5h://127.0.0.1:1080", std::nullopt},
      {"proxy, no answer within the connect time-out", kProxy, looked_up, {Outcome::NoAnswerInTime, {}},
       Way::Refused, std::nullopt, std::nullopt, timeout},
      {"proxy, loopback among the addresses", kProxy, short_bound,
       {Outcome::Found, {ip("192.0.2.1"), ip("127.0.0.1")}}, Way::Refused, std::nullopt, std::nullopt, loopback},
      {"proxy, an interface address", kProxy, short_bound, {Outcome::Found, {ip("203.0.113.9")}}, Way::Refused,
       std::nullopt, std::nullopt, lan},
      {"curl's own proxy", kCurlsProxy, {}, {}, Way::Proxy, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    ThisComputer h = here();
    // The target asks for refusal exactly when the client handles the proxy choice itself, so the
    // row with curl's own proxy runs without it.
    const Route r = route_of(target("s.test", c.proxy.by_client), c.proxy, c.plan, c.looked, h);
    EXPECT_EQ(r.way, c.way);
    EXPECT_EQ(r.resolve_entry, c.resolve_entry);
    // Refused rows carry nullopt as a filler, so the proxy is compared only for requests that go
    // out.
    if (c.way != Way::Refused) {
      EXPECT_EQ(r.curl_proxy, c.curl_proxy);
    }
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(RouteRedirect, TheTargetIsJudgedAsCurlResolvesIt) {
  ThisComputer h = here();
  const std::string from = "https://s.test/a/b";
  EXPECT_EQ(redirect_refusal(from, "https://localhost:1/x", h), "localhost names this computer");
  // Without a scheme the location takes https from the page it came from, but the host is its own
  // and is judged.
  EXPECT_EQ(redirect_refusal(from, "//127.0.0.1/x", h), "127.0.0.1 is an address of this computer");
  EXPECT_EQ(redirect_refusal(from, "http://[::1]/", h), "::1 is an address of this computer");
  // The trailing dot must not hide the address; the message shows it without the dot.
  EXPECT_EQ(redirect_refusal(from, "https://203.0.113.9./", h), "203.0.113.9 is an address of this computer");
  // curl follows a location with a space in it, encoded.
  EXPECT_EQ(redirect_refusal(from, "http://127.0.0.1/a b", h), "127.0.0.1 is an address of this computer");
  EXPECT_EQ(redirect_refusal(from, "../c", h), std::nullopt);  // the same host
  EXPECT_EQ(redirect_refusal(from, "https://other.test/", h), std::nullopt);
}

// A link-local address is one per link: with the zone of another link it
// is another machine's; without a zone it cannot be told apart and counts.
TEST(RouteRefusal, ALinkLocalHostIsThisComputerOnItsOwnLinkOnly) {
  // The only interface address is on zone 2, and loopback plays no part here.
  ThisComputer h([] { return std::vector{ip("fe80::9%2")}; });
  const std::string why = "fe80::9 is an address of this computer";
  EXPECT_EQ(host_refusal("[fe80::9]", "2", h), why);
  EXPECT_EQ(host_refusal("[fe80::9]", "", h), why);
  EXPECT_EQ(host_refusal("[fe80::9]", "3", h), std::nullopt);
  const std::string from = "https://s.test/a";
  // In a URL the percent sign before a zone is itself encoded as %25, so %252 means zone 2 and
  // %253 below means zone 3.
  EXPECT_EQ(redirect_refusal(from, "http://[fe80::9%252]/x", h), why);
  EXPECT_EQ(redirect_refusal(from, "http://[fe80::9%253]/x", h), std::nullopt);
}

}  // namespace
}  // namespace tessellane::http
