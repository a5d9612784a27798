// Requests that may not reach this computer: which addresses are this
// computer's, which proxy the environment names, and the requests
// themselves, directly and through a CONNECT proxy on this computer.
#include "http/this_computer.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>

#include "http/name_lookup.hpp"
#include "http/proxy.hpp"
#include "http_fixture.hpp"
#include "lookup_fixture.hpp"
#include "retry.hpp"

namespace tessellane::http::test {
namespace {

IpAddress ip(std::string_view text) {
  auto a = IpAddress::parse(text);
  if (!a) ADD_FAILURE() << "not an address: " << text;
  return a.value_or(IpAddress{});
}

// ---- which addresses are this computer's ------------------------------------------

TEST(ThisComputerRule, LoopbackUnspecifiedInterfaceAndMappedAddresses) {
  // Three interface addresses this machine does not really have, so that
  // the table holds on any machine; scope 3 stands for one interface.
  ThisComputer here([] { return std::vector{ip("198.51.100.7"), ip("2001:db8::7"), ip("fe80::7%3")}; });
  struct Case {
    const char* address;
    bool here;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.9", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.9.9", true},
      {"::ffff:0.0.0.0", true},
      {"198.51.100.7", true},
      {"::ffff:198.51.100.7", true},
      {"2001:db8::7", true},
      {"[2001:db8::7]", true},
      {"fe80::7%3", true},
      {"fe80::7", true},  // no scope: it may be ours
      // Close to the rule and not this computer's.
      {"198.51.100.8", false},
      {"198.51.100.70", false},
      {"::ffff:198.51.100.8", false},
      {"2001:db8::8", false},
      {"2001:db8::7:0", false},
      {"fe80::7%4", false},  // the same link-local address on another link
      {"fe80::8%3", false},
      {"::2", false},
      {"::127.0.0.1", false},  // not a mapped form
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.1", false},
      {"10.0.0.1", false},
      {"192.0.2.200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(here.holds(ip(c.address), ThisComputer::Read::Now), c.here);
    EXPECT_EQ(here.holds_literal(c.address), c.here);
  }
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "198.51.100.7", &v4.sin_addr);
  EXPECT_TRUE(here.holds(reinterpret_cast<const sockaddr*>(&v4), ThisComputer::Read::Now));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::7", &v6.sin6_addr);
  v6.sin6_scope_id = 4;
  EXPECT_FALSE(here.holds(reinterpret_cast<const sockaddr*>(&v6), ThisComputer::Read::Now));
  v6.sin6_scope_id = 3;
  EXPECT_TRUE(here.holds(reinterpret_cast<const sockaddr*>(&v6), ThisComputer::Read::Now));
}

TEST(ThisComputerRule, HostsThatNameThisComputerByThemselves) {
  ThisComputer here([] { return std::vector{ip("198.51.100.7"), ip("fe80::7%3")}; });
  for (const char* host : {"localhost", "LocalHost", "localhost.", "a.localhost", "storage.dev.localhost", "127.0.0.1.",
                           "[::1]", "[::ffff:7f00:1]", "198.51.100.7", "[fe80::7%3]"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(here.holds_literal(host));
  }
  for (const char* host : {"localhost.example.com", "notlocalhost", "localhostx", "xlocalhost", ".localhost.com",
                           "storage.example.com", "198.51.100.8", "[2001:db8::1]", "[fe80::7%4]", ""}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(here.holds_literal(host));
  }
}

// The interface addresses are read again for each connection: an address
// the machine has just gained counts at once. A request on a connection
// that is already open may use a reading of the last second.
TEST(ThisComputerRule, InterfaceAddressesAreReadWhenAConnectionIsOpened) {
  std::mutex m;
  std::vector<IpAddress> now{ip("198.51.100.7")};
  int reads = 0;
  ThisComputer here([&] {
    std::lock_guard lock(m);
    ++reads;
    return now;
  });
  EXPECT_FALSE(here.holds(ip("203.0.113.5"), ThisComputer::Read::Now));
  {
    std::lock_guard lock(m);
    now.push_back(ip("203.0.113.5"));
  }
  EXPECT_TRUE(here.holds(ip("203.0.113.5"), ThisComputer::Read::Now));
  EXPECT_TRUE(here.holds(ip("203.0.113.5"), ThisComputer::Read::Recent));
  EXPECT_EQ(reads, 2);
  // Loopback needs no reading at all.
  EXPECT_TRUE(here.holds(ip("127.0.0.1"), ThisComputer::Read::Now));
  EXPECT_EQ(reads, 2);
}

// A reading serves Read::Recent for one second: within it the source is not
// asked again, and from the second on it is, so an address gained since
// counts.
TEST(ThisComputerRule, ARecentReadingLastsOneSecond) {
  std::mutex m;
  std::vector<IpAddress> now{ip("198.51.100.7")};
  int reads = 0;
  auto at = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ThisComputer here(
      [&] {
        std::lock_guard lock(m);
        ++reads;
        return now;
      },
      [&] { return at; });
  EXPECT_FALSE(here.holds(ip("203.0.113.5"), ThisComputer::Read::Recent));
  EXPECT_EQ(reads, 1);
  {
    std::lock_guard lock(m);
    now.push_back(ip("203.0.113.5"));
  }
  at += 999ms;
  EXPECT_FALSE(here.holds(ip("203.0.113.5"), ThisComputer::Read::Recent));
  EXPECT_EQ(reads, 1);
  at += 1ms;
  EXPECT_TRUE(here.holds(ip("203.0.113.5"), ThisComputer::Read::Recent));
  EXPECT_EQ(reads, 2);
  // The new reading starts the second again.
  at += 500ms;
  EXPECT_TRUE(here.holds(ip("198.51.100.7"), ThisComputer::Read::Recent));
  EXPECT_EQ(reads, 2);
}

// The real interfaces of this machine: every address getifaddrs lists is
// this computer's, loopback included.
TEST(ThisComputerRule, TheMachinesOwnAddressesCount) {
  const auto own = interface_addresses();
  ASSERT_FALSE(own.empty());
  ThisComputer here;
  bool loopback = false;
  for (const IpAddress& a : own) {
    SCOPED_TRACE(a.text());
    EXPECT_TRUE(here.holds(a, ThisComputer::Read::Now));
    loopback = loopback || a.text() == "127.0.0.1";
  }
  EXPECT_TRUE(loopback);
}

// ---- the proxy the environment names ------------------------------------------------

EnvironmentReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// The proxy variables of the process, cleared for a test and restored
// afterwards.
struct SavedProxyEnvironment {
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  SavedProxyEnvironment() {
    for (const char* n : kNames) saved.emplace_back(n, process_environment(n));
    clear();
  }
  ~SavedProxyEnvironment() {
    for (const auto& [n, v] : saved) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }
  static void clear() {
    for (const char* n : kNames) ::unsetenv(n);
  }
};

// Where libcurl itself goes for `url` when the process environment is `env`
// and the request leaves the proxy to it: the address of the first socket it
// opens (the proxies below are written as addresses, so none is looked up),
// or "direct" when that is the host's own. No connection is made.
std::string curls_choice(const std::string& url, const std::map<std::string, std::string>& env) {
  SavedProxyEnvironment::clear();
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  struct Seen {
    std::optional<IpAddress> first;
  } seen;
  auto opensocket = +[](void* clientp, curlsocktype, curl_sockaddr* address) -> curl_socket_t {
    auto* s = static_cast<Seen*>(clientp);
    if (!s->first) s->first = IpAddress::of(&address->addr);
    return CURL_SOCKET_BAD;
  };
  CURL* easy = curl_easy_init();
  // Host names of the table resolve without asking a name server.
  curl_slist* names = nullptr;
  for (const char* entry : {"storage.example.com:443:192.0.2.80", "storage.example.com:80:192.0.2.80",
                            "storage.example.com.:443:192.0.2.80"})
    names = curl_slist_append(names, entry);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, names);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, opensocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&seen));
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(names);
  SavedProxyEnvironment::clear();
  if (!seen.first) return rc == CURLE_COULDNT_RESOLVE_HOST ? "direct" : fmt::format("no socket ({})", int(rc));
  const std::string at = seen.first->text();
  return at.starts_with("127.") ? at : "direct";
}

// The same question put to our own reading of the environment.
std::string our_choice(std::string_view scheme, std::string_view host, const std::map<std::string, std::string>& env) {
  const auto proxy = proxy_for(scheme, host, env_of(env));
  if (!proxy) return "direct";
  // "http://127.0.0.2:1" -> "127.0.0.2"
  const auto start = proxy->find("://") + 3;
  return proxy->substr(start, proxy->rfind(':') - start);
}

// Storage requests and backend calls take one route: the client's own
// choice is libcurl's for every row, which the test asks libcurl for, and
// the table states it too.
TEST(ProxyChoice, VariablesAreReadAsLibcurlReadsThem) {
  SavedProxyEnvironment restore;
  const std::string a = "http://127.0.0.1:1";
  const std::string b = "http://127.0.0.2:1";
  const std::string c = "http://127.0.0.3:1";
  struct Case {
    const char* trace;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* choice;
  };
  const std::vector<Case> cases = {
      {"none", {}, "https", "direct"},
      {"https_proxy", {{"https_proxy", a}}, "https", "127.0.0.1"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", a}}, "https", "127.0.0.1"},
      {"lower case first", {{"https_proxy", a}, {"HTTPS_PROXY", b}}, "https", "127.0.0.1"},
      {"all_proxy", {{"all_proxy", a}}, "https", "127.0.0.1"},
      {"ALL_PROXY", {{"ALL_PROXY", a}}, "https", "127.0.0.1"},
      {"all_proxy before ALL_PROXY", {{"all_proxy", a}, {"ALL_PROXY", b}}, "https", "127.0.0.1"},
      {"scheme before all", {{"all_proxy", b}, {"https_proxy", a}}, "https", "127.0.0.1"},
      {"HTTPS_PROXY before all", {{"all_proxy", b}, {"HTTPS_PROXY", a}}, "https", "127.0.0.1"},
      // An empty variable counts as not set.
      {"empty https_proxy, HTTPS_PROXY", {{"https_proxy", ""}, {"HTTPS_PROXY", a}}, "https", "127.0.0.1"},
      {"empty https_proxy, all_proxy", {{"https_proxy", ""}, {"all_proxy", b}}, "https", "127.0.0.2"},
      {"empty all_proxy, ALL_PROXY", {{"all_proxy", ""}, {"ALL_PROXY", c}}, "https", "127.0.0.3"},
      {"every one empty", {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""}}, "https", "direct"},
      {"empty no_proxy, NO_PROXY",
       {{"https_proxy", a}, {"no_proxy", ""}, {"NO_PROXY", "storage.example.com"}},
       "https",
       "direct"},
      {"http_proxy is not for https", {{"http_proxy", a}}, "https", "direct"},
      {"http_proxy", {{"http_proxy", a}}, "http", "127.0.0.1"},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", a}}, "http", "direct"},
      {"https_proxy is not for http", {{"https_proxy", a}}, "http", "direct"},
      {"http falls back to all_proxy", {{"HTTP_PROXY", b}, {"all_proxy", a}}, "http", "127.0.0.1"},
      {"no_proxy exempts", {{"https_proxy", a}, {"no_proxy", "storage.example.com"}}, "https", "direct"},
      {"NO_PROXY exempts", {{"https_proxy", a}, {"NO_PROXY", "example.com"}}, "https", "direct"},
      {"no_proxy before NO_PROXY",
       {{"https_proxy", a}, {"no_proxy", "other.test"}, {"NO_PROXY", "*"}},
       "https",
       "127.0.0.1"},
      {"no_proxy exempts from all_proxy", {{"all_proxy", a}, {"no_proxy", "*"}}, "https", "direct"},
      {"other host", {{"https_proxy", a}, {"no_proxy", "other.example.com"}}, "https", "127.0.0.1"},
      {"blank-separated no_proxy", {{"https_proxy", a}, {"no_proxy", "a.test storage.example.com"}}, "https", "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(curls_choice(fmt::format("{}://storage.example.com/", c.scheme), c.env), c.choice);
    EXPECT_EQ(our_choice(c.scheme, "storage.example.com", c.env), c.choice);
  }
}

// Each no_proxy row is put to libcurl as well: with https_proxy set and the
// list as no_proxy, it goes directly exactly when the list names the host.
TEST(ProxyChoice, NoProxyListsMatchHostsDomainsAndNetworks) {
  SavedProxyEnvironment restore;
  struct Case {
    const char* host;
    const char* list;
    bool match;
  };
  const Case cases[] = {
      {"storage.example.com", "*", true},
      {"storage.example.com", "storage.example.com", true},
      {"storage.example.com", "STORAGE.Example.COM", true},
      {"storage.example.com", "example.com", true},
      {"storage.example.com", ".example.com", true},
      {"storage.example.com", "example.com.", true},
      {"storage.example.com.", "example.com", true},
      {"storage.example.com", "a.test, b.test,example.com", true},
      {"storage.example.com", "a.test example.com", true},  // blanks separate entries too
      {"storage.example.com", "a.test\texample.com", true},
      {"storage.example.com", "a.test  b.test,example.com", true},
      {"storage.example.com", "example.com a.test", true},
      {"storage.example.com", "a.test ,  example.com", true},
      {"storage.example.com", " example.com", true},
      {"storage.example.com", "a.test;example.com", false},
      {"storage.example.com", "le.com", false},
      {"storage.example.com", "ample.com", false},
      {"storage.example.com", "w.storage.example.com", false},
      {"storage.example.com", "*.example.com", false},
      {"storage.example.com", "", false},
      {"storage.example.com", ",,", false},
      {"storage.example.com", "*,a.test", false},
      {"storage.example.com", " *", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.1.2.0/24", true},
      {"10.1.2.3", "10.1.3.0/24", false},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.1.2.3/33", false},
      {"10.1.2.3", "10.1.2.3/32", true},
      {"10.1.2.3", "10.1.2.3/-1", false},
      {"10.1.2.3", "0.0.0.0/0", false},  // no prefix length: the whole address
      {"10.1.2.3", "2.3", false},        // an IP host is matched as an address only
      // Prefixes that end inside a byte.
      {"10.200.0.1", "10.128.0.0/9", true},
      {"10.128.0.0", "10.128.0.0/9", true},
      {"10.255.255.255", "10.128.0.0/9", true},
      {"10.100.0.1", "10.128.0.0/9", false},
      {"10.127.255.255", "10.128.0.0/9", false},
      {"192.168.2.9", "192.168.2.0/23", true},
      {"192.168.3.200", "192.168.2.0/23", true},
      {"192.168.1.9", "192.168.2.0/23", false},
      {"192.168.4.1", "192.168.2.0/23", false},
      {"172.16.5.4", "172.16.0.0/12", true},
      {"172.32.0.1", "172.16.0.0/12", false},
      // An IPv6 host is compared as its text, as a name is: no networks.
      {"[2001:db8::5]", "2001:db8::5", true},
      {"[2001:db8::5]", "2001:DB8::5", true},
      {"[2001:db8::5]", "2001:db8::/32", false},
      {"[2001:db8::5]", "2001:db8::6", false},
      {"[2001:db8::5]", "[2001:db8::5]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} in '{}'", c.host, c.list));
    EXPECT_EQ(no_proxy_matches(c.host, c.list), c.match);
    const std::string curl =
        curls_choice(fmt::format("https://{}/", c.host), {{"https_proxy", "http://127.0.0.1:1"}, {"no_proxy", c.list}});
    EXPECT_EQ(curl, c.match ? "direct" : "127.0.0.1");
  }
}

TEST(ProxyChoice, SocksProxiesResolveTheDestinationThemselves) {
  EXPECT_EQ(proxy_resolving_names("socks5://127.0.0.1:1080"), "socks5h://127.0.0.1:1080");
  EXPECT_EQ(proxy_resolving_names("SOCKS5://u:p@127.0.0.1:1080"), "socks5h://u:p@127.0.0.1:1080");
  EXPECT_EQ(proxy_resolving_names("socks4://10.0.0.1:1080"), "socks4a://10.0.0.1:1080");
  EXPECT_EQ(proxy_resolving_names("socks://10.0.0.1:1080"), "socks4a://10.0.0.1:1080");
  for (const char* kept : {"socks5h://127.0.0.1:1080", "socks4a://10.0.0.1:1080", "http://127.0.0.1:3128",
                           "https://proxy.example.com", "127.0.0.1:3128", "socks5.example.com:1080"}) {
    EXPECT_EQ(proxy_resolving_names(kept), kept);
  }
}

// ---- names looked up before a request goes through a proxy --------------------------

TEST(NameLookup, FixedEntriesComeFirstInCurlsForm) {
  const std::vector<std::string> entries = {"a.test:443:192.0.2.1", "+B.test:443:192.0.2.2,[2001:db8::2]",
                                            "-c.test:443", "c.test:80:192.0.2.3", "a.test:8443:192.0.2.4"};
  struct Case {
    const char* host;
    int port;
    std::optional<std::vector<std::string>> addresses;
  };
  const std::vector<Case> cases = {
      {"a.test", 443, std::vector<std::string>{"192.0.2.1"}},
      {"A.TEST", 443, std::vector<std::string>{"192.0.2.1"}},
      {"a.test", 8443, std::vector<std::string>{"192.0.2.4"}},
      {"b.test", 443, std::vector<std::string>{"192.0.2.2", "2001:db8::2"}},
      {"c.test", 80, std::vector<std::string>{"192.0.2.3"}},
      {"c.test", 443, std::nullopt},
      {"a.test", 80, std::nullopt},
      {"aa.test", 443, std::nullopt},
      {"test", 443, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}", c.host, c.port));
    const auto found = fixed_addresses(c.host, c.port, entries);
    ASSERT_EQ(found.has_value(), c.addresses.has_value());
    if (!found) continue;
    std::vector<std::string> texts;
    for (const IpAddress& a : *found) texts.push_back(a.text());
    EXPECT_EQ(texts, *c.addresses);
  }
}

// Names without a fixed entry go to the client's resolver, except
// "localhost" and the names under it, which are loopback and asked of
// nobody. A fixed entry comes before both.
TEST(NameLookup, OtherNamesGoToTheResolverAndLocalhostToNobody) {
  asio::io_context io;
  HeldNameServer names({}, {{"far.test", found({"192.0.2.7", "2001:db8::7"})}});
  auto lookup = NameLookup::create(io, names.resolver());
  auto run = [&](std::string host) {
    auto guard = asio::make_work_guard(io);
    std::optional<Result<std::vector<IpAddress>>> out;
    asio::co_spawn(io, lookup->addresses_of(host, 10s, CoreError::network("slow")),
                   [&](std::exception_ptr, Result<std::vector<IpAddress>> r) {
                     out.emplace(std::move(r));
                     io.stop();
                   });
    io.restart();
    io.run();
    return out.value_or(fail(CoreError::network("no answer")));
  };
  auto texts = [](const std::vector<IpAddress>& found) {
    std::vector<std::string> out;
    for (const IpAddress& a : found) out.push_back(a.text());
    return out;
  };
  for (const char* host : {"localhost", "LocalHost", "localhost.", "s3.localhost"}) {
    SCOPED_TRACE(host);
    auto local = run(host);
    ASSERT_TRUE(local) << local.error().display();
    EXPECT_EQ(texts(*local), (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(names.asked(host), 0);
  }
  auto far = run("far.test");
  ASSERT_TRUE(far) << far.error().display();
  EXPECT_EQ(texts(*far), (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  for (const char* host : {"notlocalhost", "localhost.test"}) {
    SCOPED_TRACE(host);
    auto none = run(host);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(names.asked(host), 1);
  }
}

// ---- requests ------------------------------------------------------------------------

// A certificate for the storage host (and the names after it), trusted by
// the test's clients alone.
struct StorageIdentity {
  explicit StorageIdentity(const char* name, std::vector<std::string> more = {}) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::string san = fmt::format("DNS:{}", name);
    for (const auto& other : more) san += fmt::format(",DNS:{}", other);
    const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, san.c_str()},
                                                      {NID_basic_constraints, "critical,CA:TRUE"}};
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(out);
  }
  ~StorageIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
};

// A CONNECT proxy: tunnels to the named host (looked up in its own table,
// as a proxy resolves names itself) and notes each CONNECT line.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::map<std::string, std::string> names) : names_(std::move(names)) {
    server_ = std::make_unique<RawServer>([this](int fd) { serve(fd); });
  }
  int port() const { return server_->port(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }
  int connections() const { return server_->connections(); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve(int fd) {
    const std::string head = read_request_head(fd);
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(line);
    }
    // "CONNECT host:port HTTP/1.1"
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (line.rfind("CONNECT ", 0) != 0 || sp2 <= sp1) {
      write_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto colon = target.rfind(':');
    const auto it = names_.find(target.substr(0, colon));
    if (it == names_.end()) {
      write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    inet_pton(AF_INET, it->second.c_str(), &a.sin_addr);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(up);
      return;
    }
    write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    relay(fd, up);
    ::close(up);
  }

  void relay(int client, int up) {
    char buf[16384];
    while (!server_->stopping()) {
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        write_all(i == 0 ? up : client, std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
  }

  std::map<std::string, std::string> names_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::unique_ptr<RawServer> server_;
};

BodySource body_of(std::string data) {
  auto left = std::make_shared<std::string>(std::move(data));
  return [left]() -> asio::awaitable<Result<BodyChunk>> {
    if (left->empty()) co_return BodyChunk{};
    // In two pieces, as a file is read.
    const std::size_t n = std::max<std::size_t>(1, left->size() / 2);
    std::string piece = left->substr(0, n);
    left->erase(0, n);
    co_return BodyChunk{std::move(piece)};
  };
}

Request storage_put(std::string url, std::string body) {
  Request r;
  r.method = "PUT";
  r.url = std::move(url);
  r.body_length = body.size();
  r.body_source = body_of(std::move(body));
  r.refuse_this_computer = true;
  return r;
}

Request storage_get(std::string url) {
  Request r = get(std::move(url));
  r.refuse_this_computer = true;
  return r;
}

// Storage reached by a name, over TLS, as a remote backend hands it out.
class StorageTest : public HttpTest {
 protected:
  void SetUp() override {
    http_ = std::make_unique<HttplibServer>(std::make_unique<httplib::SSLServer>(identity.cert, identity.key));
    http_->svr->Put("/obj", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(stored_mutex);
        stored = req.body;
      }
      ++hits;
      res.set_content("stored", "text/plain");
    });
    http_->svr->Get("/obj", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      std::lock_guard lock(stored_mutex);
      res.set_content(stored, "application/octet-stream");
    });
    // Sends the client on to this computer by name.
    http_->svr->Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fmt::format("https://localhost:{}/obj", http_->port()));
    });
    http_->start();
    HttpTest::SetUp();
  }

  std::string url(std::string_view host) const { return fmt::format("https://{}:{}/obj?sig=abc", host, http_->port()); }

  // The storage name storage.test is known to the proxy alone (it does not
  // resolve here); the names below resolve here, each to this computer
  // (203.0.113.9 stands for an interface address), one of them beside an
  // address elsewhere.
  ClientOptions options() const {
    ClientOptions o;
    o.trusted_ca_pem = identity.pem;
    o.interface_addresses = [] { return std::vector{ip("203.0.113.9")}; };
    o.resolver = answers({});
    const int port = http_->port();
    o.resolve = {fmt::format("here.storage.test:{}:127.0.0.1", port), fmt::format("here6.storage.test:{}:[::1]", port),
                 fmt::format("mapped.storage.test:{}:[::ffff:127.0.0.1]", port),
                 fmt::format("lan.storage.test:{}:203.0.113.9", port),
                 fmt::format("mixed.storage.test:{}:192.0.2.1,127.0.0.1", port)};
    return o;
  }

  // A client whose environment is `env`.
  void client_with(std::map<std::string, std::string> env) {
    ClientOptions o = options();
    o.environment = env_of(std::move(env));
    start_client(std::move(o));
  }

  StorageIdentity identity{"storage.test",
                           {"here.storage.test", "far.storage.test", "far6.storage.test", "again.storage.test",
                            "fail.storage.test", "hang.storage.test"}};
  std::mutex stored_mutex;
  std::string stored;
  std::atomic<int> hits{0};
};

// A proxy on this computer is the user's choice: storage transfers go
// through it. The storage name, which does not resolve here, is handed to
// the proxy.
TEST_F(StorageTest, TransfersGoThroughAProxyOnThisComputer) {
  ConnectProxy proxy(std::map<std::string, std::string>{{"storage.test", "127.0.0.1"}});
  client_with({{"https_proxy", proxy.url()}});
  const std::string body = pattern(0, 300'000);
  auto put = send(storage_put(url("storage.test"), body));
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->body, "stored");
  auto got = send(storage_get(url("storage.test")));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, body);
  EXPECT_EQ(hits.load(), 2);
  const auto targets = proxy.targets();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) EXPECT_EQ(t, fmt::format("CONNECT storage.test:{} HTTP/1.1", http_->port()));

  // all_proxy serves as well, with the proxy named by a name of this
  // computer.
  client_with({{"ALL_PROXY", fmt::format("localhost:{}", proxy.port())}});
  auto again = send(storage_get(url("storage.test")));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->body, body);
}

// A name that resolves here to an address of this computer is refused,
// with or without the proxy (which would otherwise connect where the name
// points), and so is a URL whose own host is this computer; nothing is sent.
// The refusal says what was refused.
TEST_F(StorageTest, StorageOnThisComputerIsRefusedWithAndWithoutTheProxy) {
  ConnectProxy proxy({{"storage.test", "127.0.0.1"},
                      {"here.storage.test", "127.0.0.1"},
                      {"here6.storage.test", "127.0.0.1"},
                      {"mapped.storage.test", "127.0.0.1"},
                      {"lan.storage.test", "127.0.0.1"},
                      {"mixed.storage.test", "127.0.0.1"},
                      {"localhost", "127.0.0.1"},
                      {"127.0.0.1", "127.0.0.1"}});
  struct Case {
    const char* trace;
    std::map<std::string, std::string> env;
    std::string host;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no proxy", {}, "here.storage.test", "127.0.0.1 is an address of this computer"},
      {"http_proxy is not for https",
       {{"http_proxy", proxy.url()}},
       "here.storage.test",
       "127.0.0.1 is an address of this computer"},
      {"exempt from the proxy",
       {{"https_proxy", proxy.url()}, {"no_proxy", ".test"}},
       "here.storage.test",
       "127.0.0.1 is an address of this computer"},
      {"name of loopback through the proxy",
       {{"https_proxy", proxy.url()}},
       "here.storage.test",
       "127.0.0.1 is an address of this computer"},
      {"name of IPv6 loopback through the proxy",
       {{"https_proxy", proxy.url()}},
       "here6.storage.test",
       "::1 is an address of this computer"},
      {"name of a mapped address through the proxy",
       {{"all_proxy", proxy.url()}},
       "mapped.storage.test",
       "::ffff:127.0.0.1 is an address of this computer"},
      {"name of an interface address through the proxy",
       {{"https_proxy", proxy.url()}},
       "lan.storage.test",
       "203.0.113.9 is an address of this computer"},
      {"name of an address elsewhere and one here through the proxy",
       {{"https_proxy", proxy.url()}},
       "mixed.storage.test",
       "127.0.0.1 is an address of this computer"},
      {"literal through the proxy",
       {{"https_proxy", proxy.url()}},
       "127.0.0.1",
       "127.0.0.1 is an address of this computer"},
      {"other loopback through the proxy",
       {{"https_proxy", proxy.url()}},
       "127.0.0.2",
       "127.0.0.2 is an address of this computer"},
      {"IPv6 through the proxy", {{"https_proxy", proxy.url()}}, "[::1]", "::1 is an address of this computer"},
      {"mapped through the proxy",
       {{"https_proxy", proxy.url()}},
       "[::ffff:127.0.0.1]",
       "::ffff:127.0.0.1 is an address of this computer"},
      {"unspecified through the proxy",
       {{"https_proxy", proxy.url()}},
       "0.0.0.0",
       "0.0.0.0 is an address of this computer"},
      {"localhost through the proxy", {{"https_proxy", proxy.url()}}, "localhost", "localhost names this computer"},
      {"under localhost through the proxy",
       {{"https_proxy", proxy.url()}},
       "s3.LOCALHOST",
       "s3.localhost names this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    client_with(c.env);
    for (Request req : {storage_put(url(c.host), "abc"), storage_get(url(c.host))}) {
      SCOPED_TRACE(req.method);
      auto r = send(std::move(req));
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_this_computer_refused(r.error())) << r.error().display();
      EXPECT_EQ(this_computer_refusal_reason(r.error()), c.reason);
      EXPECT_EQ(r.error().message(), c.reason + ", which this request may not reach");
    }
  }
  EXPECT_EQ(hits.load(), 0);
  EXPECT_EQ(proxy.connections(), 0);

  // A redirect through the proxy to a host of this computer is refused
  // before the request is sent on.
  client_with({{"https_proxy", proxy.url()}});
  Request moved = storage_get(fmt::format("https://storage.test:{}/moved", http_->port()));
  moved.follow_redirects = true;
  auto redirected = send(std::move(moved));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(this_computer_refusal_reason(redirected.error()), "localhost names this computer")
      << redirected.error().display();
  EXPECT_EQ(hits.load(), 0);
  EXPECT_EQ(proxy.targets(), std::vector{fmt::format("CONNECT storage.test:{} HTTP/1.1", http_->port())});

  // The same requests without the rule (storage of a backend on this
  // computer) go out.
  client_with({});
  Request local = storage_get(url("here.storage.test"));
  local.refuse_this_computer = false;
  auto r = send(std::move(local));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
}

// The default environment is the process's own: a user's https_proxy takes
// the transfer through the proxy. The variables are restored afterwards.
TEST_F(StorageTest, TheProcessEnvironmentNamesTheProxy) {
  SavedProxyEnvironment restore;
  ConnectProxy proxy(std::map<std::string, std::string>{{"storage.test", "127.0.0.1"}});
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  start_client(options());
  auto put = send(storage_put(url("storage.test"), "abc"));
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(proxy.targets().size(), 1u);

  ::setenv("no_proxy", "here.storage.test", 1);
  auto direct = send(storage_get(url("here.storage.test")));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(is_this_computer_refused(direct.error())) << direct.error().display();
  EXPECT_EQ(proxy.targets().size(), 1u);
}

// A proxy the client chose from its own environment reading is used for
// every host: the process's no_proxy, which curl would read as well, does
// not send the request past it. A URL whose host is this computer stays
// refused.
TEST_F(StorageTest, TheClientsProxyChoiceIsNotUndoneByTheProcessNoProxy) {
  SavedProxyEnvironment restore;
  ::setenv("no_proxy", "storage.test,127.0.0.1", 1);
  ConnectProxy proxy(std::map<std::string, std::string>{{"storage.test", "127.0.0.1"}});
  client_with({{"https_proxy", proxy.url()}});
  auto put = send(storage_put(url("storage.test"), "abc"));
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(proxy.targets(), std::vector{fmt::format("CONNECT storage.test:{} HTTP/1.1", http_->port())});
  auto literal = send(storage_put(url("127.0.0.1"), "abc"));
  ASSERT_FALSE(literal);
  EXPECT_EQ(this_computer_refusal_reason(literal.error()), "127.0.0.1 is an address of this computer");
  EXPECT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(hits.load(), 1);
}

// Through the proxy the host goes by name (CONNECT name:port), whatever the
// lookup here gave short of an address of this computer: addresses
// elsewhere (an IPv6 one only, through a proxy reached over IPv4, too), no
// such name, or a name server that fails for now (one that cannot be
// reached, one that answers SERVFAIL: getaddrinfo's EAI_AGAIN, or EAI_FAIL).
// The proxy tunnels only to the names on its list, as one with an
// allow-list does. TLS checks the certificate against the name.
TEST_F(StorageTest, ThroughAProxyTheHostGoesByName) {
  ConnectProxy proxy({{"storage.test", "127.0.0.1"},
                      {"far6.storage.test", "127.0.0.1"},
                      {"far.storage.test", "127.0.0.1"},
                      {"again.storage.test", "127.0.0.1"},
                      {"fail.storage.test", "127.0.0.1"},
                      {"other.test", "127.0.0.1"}});
  ClientOptions o = options();
  o.environment = env_of({{"https_proxy", proxy.url()}});
  o.resolver = answers({{"storage.test", found({"192.0.2.7", "2001:db8::7"})},
                        {"far6.storage.test", found({"2001:db8::7"})},
                        {"again.storage.test", {outcome_of_getaddrinfo_error(EAI_AGAIN), {}}},
                        {"fail.storage.test", {outcome_of_getaddrinfo_error(EAI_FAIL), {}}},
                        {"other.test", found({"192.0.2.7"})}});
  start_client(std::move(o));
  const int port = http_->port();
  for (const char* host :
       {"storage.test", "far6.storage.test", "far.storage.test", "again.storage.test", "fail.storage.test"}) {
    SCOPED_TRACE(host);
    const std::size_t before = proxy.targets().size();
    auto put = send(storage_put(url(host), "abc"));
    ASSERT_TRUE(put) << put.error().display();
    EXPECT_EQ(put->body, "stored");
    auto got = send(storage_get(url(host)));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->body, "abc");
    const auto targets = proxy.targets();
    ASSERT_GT(targets.size(), before);
    for (std::size_t i = before; i < targets.size(); ++i)
      EXPECT_EQ(targets[i], fmt::format("CONNECT {}:{} HTTP/1.1", host, port));
  }
  EXPECT_EQ(hits.load(), 10);

  // The certificate names storage.test and its neighbours, not other.test.
  auto other = send(storage_get(url("other.test")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "error sending request: certificate verification failed");
  EXPECT_EQ(proxy.targets().back(), fmt::format("CONNECT other.test:{} HTTP/1.1", port));
  EXPECT_EQ(hits.load(), 10);
}

// A name server that fails for now says nothing of the name: a direct
// request fails as worth a retry, and a request through the proxy goes on
// to the proxy by name. (Here the name then resolves to this computer, and
// is refused either way.)
TEST_F(StorageTest, ANameServerThatFailsForNowFailsTheRequestForARetry) {
  ConnectProxy proxy(std::map<std::string, std::string>{{"storage.test", "127.0.0.1"}});
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "through the proxy" : "direct");
    ClientOptions o = options();
    if (through_proxy) o.environment = env_of({{"https_proxy", proxy.url()}});
    o.resolver = [asked = std::make_shared<std::atomic<int>>(0)](const std::string&) {
      return asked->fetch_add(1) == 0 ? LookupAnswer::try_later() : found({"127.0.0.1"});
    };
    start_client(std::move(o));
    auto first = send(storage_put(url("storage.test"), "abc"));
    if (through_proxy) {
      ASSERT_TRUE(first) << first.error().display();
      EXPECT_EQ(first->body, "stored");
      EXPECT_EQ(proxy.targets(), std::vector{fmt::format("CONNECT storage.test:{} HTTP/1.1", http_->port())});
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error(), lookup_failed_for_now_error());
      EXPECT_EQ(retry::classify(first.error()), retry::RetryClass::Retryable);
    }
    auto refused = send(storage_put(url("storage.test"), "abc"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(this_computer_refusal_reason(refused.error()), "127.0.0.1 is an address of this computer");
  }
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_EQ(hits.load(), 1);
}

// Through the proxy, requests whose name server never answers wait for it
// a short bound (about 2 s) and then go on to the proxy by name; a request
// for that name while its lookup still runs does not wait again. A name
// that resolved and one that has no address here are served at once, on
// the same lane, meanwhile.
TEST_F(StorageTest, ThroughAProxyANameThatNeverAnswersIsWaitedForAShortBound) {
  ConnectProxy proxy({{"storage.test", "127.0.0.1"}, {"far.storage.test", "127.0.0.1"},
                      {"hang.storage.test", "127.0.0.1"}});
  HeldNameServer names({"hang.storage.test"}, {{"far.storage.test", found({"192.0.2.7"})}});
  ClientOptions o = options();
  o.environment = env_of({{"https_proxy", proxy.url()}});
  o.resolver = names.resolver();
  o.connect_timeout = 6000ms;
  o.lanes = 1;
  start_client(std::move(o));
  const auto start = Clock::now();
  std::vector<std::future<Timed>> hanging;
  for (int i = 0; i < 4; ++i)
    hanging.push_back(send_timed(io(), client(), storage_get(url("hang.storage.test")), start));
  ASSERT_TRUE(names.wait_held(1));
  for (const char* host : {"far.storage.test", "storage.test"}) {
    SCOPED_TRACE(host);
    const auto asked = Clock::now();
    auto r = send(storage_get(url(host)));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(ms_since(asked), 1000);
  }
  for (auto& f : hanging) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [r, at] = f.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_GE(at, 2000);
    EXPECT_LT(at, 4000);
  }
  const auto again = Clock::now();
  auto r = send(storage_get(url("hang.storage.test")));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_LT(ms_since(again), 1000);
  EXPECT_EQ(names.asked("hang.storage.test"), 1);
  for (const auto& t : proxy.targets()) EXPECT_EQ(t.find("192.0.2.7"), std::string::npos) << t;
}

// curl follows the first line of a Location field and leaves a folded
// continuation line aside; the redirect check judges that same URL. The
// plain-http proxy below answers a request for storage.test with such a
// redirect to this computer and notes every request line it is sent.
TEST_F(HttpTest, TheRedirectCheckJudgesTheLocationCurlFollows) {
  std::mutex m;
  std::vector<std::string> lines;
  int target_port = 0;
  RawServer proxy([&](int fd) {
    const std::string head = read_request_head(fd);
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(m);
      lines.push_back(line);
    }
    if (line.starts_with("GET http://storage.test/")) {
      write_all(fd, fmt::format("HTTP/1.1 302 Found\r\nLocation: https://localhost:{}/obj\r\n \x01\r\n"
                                "Content-Length: 0\r\n\r\n",
                                target_port));
    } else {
      write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
  });
  target_port = proxy.port() + 1;  // never connected to: the proxy answers 502
  auto seen = [&] {
    std::lock_guard lock(m);
    return lines;
  };
  // The process environment names the proxy, for the request with the rule
  // (whose proxy the client chooses) and the one without (curl's choice).
  SavedProxyEnvironment restore;
  for (const char* name : {"http_proxy", "https_proxy"})
    ::setenv(name, fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
  ClientOptions o;
  o.resolver = answers({});  // storage.test has no address here
  start_client(std::move(o));
  Request moved = get("http://storage.test/moved");
  moved.follow_redirects = true;
  moved.refuse_this_computer = true;
  auto refused = send(moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(this_computer_refusal_reason(refused.error()), "localhost names this computer")
      << refused.error().display();
  EXPECT_EQ(seen(), std::vector<std::string>{"GET http://storage.test/moved HTTP/1.1"});

  // Without the rule curl follows the same reply: to localhost, the first
  // line alone.
  moved.refuse_this_computer = false;
  auto followed = send(std::move(moved));
  const auto after = seen();
  ASSERT_EQ(after.size(), 3u) << fmt::format("{}", fmt::join(after, " / "))
                              << (followed ? "" : followed.error().display());
  EXPECT_EQ(after[2], fmt::format("CONNECT localhost:{} HTTP/1.1", target_port));
}

// ---- the addresses of this computer's interfaces ------------------------------------

// A listener on every address of this machine.
class AnyAddressServer {
 public:
  AnyAddressServer() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    int zero = 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        read_request_head(c);
        write_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhere");
        ::close(c);
      }
    });
  }
  ~AnyAddressServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// How a URL writes an address: IPv6 in brackets, a scope as "%25<index>".
std::string url_host_of(const IpAddress& a) {
  if (!a.v6) return a.text();
  if (a.scope == 0) return fmt::format("[{}]", a.text());
  return fmt::format("[{}%25{}]", a.text(), a.scope);
}

bool reachable(const IpAddress& a, int port) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<std::uint16_t>(port));
  std::memcpy(&to.sin6_addr, a.bytes.data(), 16);
  to.sin6_scope_id = a.scope;
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (ok) {
    write_all(fd, "GET / HTTP/1.1\r\n\r\n");
    wait_peer_closed(fd, 10s);
  }
  ::close(fd);
  return ok;
}

// Storage on an address of one of this computer's interfaces (a LAN
// address, by itself or behind a name) reaches local services just as
// loopback does. The machine's own addresses, IPv4 and IPv6, link-local
// ones with their scope, are refused; the same requests without the rule
// reach the listener, so the refusal is the rule's.
TEST_F(HttpTest, TheMachinesInterfaceAddressesAreThisComputer) {
  AnyAddressServer local;
  std::vector<IpAddress> own;
  for (const IpAddress& a : interface_addresses()) {
    if (!ThisComputer([] { return std::vector<IpAddress>{}; }).holds(a, ThisComputer::Read::Now)) own.push_back(a);
  }
  if (own.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  ClientOptions o;
  o.connect_timeout = 5s;
  o.environment = env_of({});
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (own[i].scope == 0)
      o.resolve.push_back(fmt::format("lan{}.storage.test:{}:{}", i, local.port(), url_host_of(own[i])));
  }
  start_client(o);
  for (std::size_t i = 0; i < own.size(); ++i) {
    const IpAddress& a = own[i];
    SCOPED_TRACE(a.text());
    // The host in the URL and the address the refusal names.
    std::vector<std::pair<std::string, std::string>> hosts{{url_host_of(a), a.text()}};
    if (a.scope == 0) hosts.emplace_back(fmt::format("lan{}.storage.test", i), a.text());
    if (!a.v6) hosts.emplace_back(fmt::format("[::ffff:{}]", a.text()), "::ffff:" + a.text());
    const int before = local.accepted();
    for (const auto& [host, named] : hosts) {
      SCOPED_TRACE(host);
      for (Request req : {storage_put(fmt::format("http://{}:{}/obj", host, local.port()), "abc"),
                          storage_get(fmt::format("http://{}:{}/obj", host, local.port()))}) {
        auto refused = send(std::move(req));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), this_computer_refused_error(named + " is an address of this computer"));
      }
    }
    EXPECT_EQ(local.accepted(), before);
    if (a.scope == 0) {
      auto reached = send(get(fmt::format("http://{}:{}/obj", url_host_of(a), local.port())));
      ASSERT_TRUE(reached) << reached.error().display();
      EXPECT_EQ(reached->body, "here");
    } else {
      // (curl drops the zone of a URL handed over parsed, so a plain
      // socket shows the listener is there.)
      EXPECT_TRUE(reachable(a, local.port()));
    }
    EXPECT_EQ(local.accepted(), before + 1);
  }
}

// The interface addresses come from their source each time: an address the
// source lists is refused whether written in the URL or behind a name, and
// an address it does not list is not.
TEST_F(HttpTest, InterfaceAddressesFromTheirSourceAreThisComputer) {
  AnyAddressServer local;
  // This machine's own address, when it has one besides loopback, stands
  // for an address elsewhere: the source below does not list it.
  std::optional<IpAddress> real;
  for (const IpAddress& a : interface_addresses()) {
    if (!a.v6 && a.bytes[0] != 127) real = a;
  }
  auto listed = std::make_shared<std::vector<IpAddress>>(std::vector{ip("203.0.113.9"), ip("2001:db8::9")});
  ClientOptions o;
  o.connect_timeout = 5s;
  o.environment = env_of({});
  o.interface_addresses = [listed] { return *listed; };
  o.resolve = {fmt::format("lan.storage.test:{}:203.0.113.9", local.port()),
               fmt::format("lan6.storage.test:{}:[2001:db8::9]", local.port())};
  if (real) o.resolve.push_back(fmt::format("real.storage.test:{}:{}", local.port(), real->text()));
  start_client(o);
  const std::pair<std::string, std::string> refused[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"lan.storage.test", "203.0.113.9"},
      {"[::ffff:203.0.113.9]", "::ffff:203.0.113.9"},
      {"[2001:db8::9]", "2001:db8::9"},
      {"lan6.storage.test", "2001:db8::9"},
  };
  for (const auto& [host, address] : refused) {
    SCOPED_TRACE(host);
    for (Request req : {storage_put(fmt::format("http://{}:{}/obj", host, local.port()), "abc"),
                        storage_get(fmt::format("http://{}:{}/obj", host, local.port()))}) {
      auto r = send(std::move(req));
      ASSERT_FALSE(r);
      EXPECT_EQ(this_computer_refusal_reason(r.error()), address + " is an address of this computer")
          << r.error().display();
    }
  }
  if (real) {
    for (const std::string& host : {real->text(), std::string("real.storage.test")}) {
      SCOPED_TRACE(host);
      auto r = send(storage_get(fmt::format("http://{}:{}/obj", host, local.port())));
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->body, "here");
    }
    // Once the source lists it, it is this computer's on the next request.
    listed->push_back(*real);
    auto r = send(storage_get(fmt::format("http://real.storage.test:{}/obj", local.port())));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_this_computer_refused(r.error())) << r.error().display();
    EXPECT_EQ(local.accepted(), 2);
  } else {
    EXPECT_EQ(local.accepted(), 0);
  }
}

// ---- the Location the redirect check judges, in a chain and given twice ------------

// A redirect is judged by the target of the reply it is in, and by the
// Location curl follows. The plain-http proxy answers every hop (curl sends
// each one to it), by the request line, and notes the lines; the hosts are
// addresses elsewhere, so nothing is looked up.
TEST_F(HttpTest, RedirectsInAChainOrWithTwoLocationsAreJudgedByTheTargetCurlFollows) {
  std::mutex m;
  std::vector<std::string> lines;
  RawServer proxy([&](int fd) {
    for (;;) {
      const std::string head = read_request_head(fd);
      if (head.find("\r\n\r\n") == std::string::npos) return;
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(m);
        lines.push_back(line);
      }
      const auto moved = [](std::string_view fields) {
        return fmt::format("HTTP/1.1 302 Found\r\n{}Content-Length: 0\r\n\r\n", fields);
      };
      const std::string here = "Location: https://localhost:1/obj\r\n";
      const std::string there = "Location: http://203.0.113.8/ok\r\n";
      const std::map<std::string, std::string> replies = {
          {"GET http://203.0.113.7/chain HTTP/1.1", moved("Location: http://203.0.113.8/next\r\n")},
          {"GET http://203.0.113.8/next HTTP/1.1", moved(here)},
          {"GET http://203.0.113.7/chain-elsewhere HTTP/1.1", moved("Location: http://203.0.113.8/next-ok\r\n")},
          {"GET http://203.0.113.8/next-ok HTTP/1.1", moved(there)},
          {"GET http://203.0.113.7/twice-here-first HTTP/1.1", moved(here + there)},
          {"GET http://203.0.113.7/twice-there-first HTTP/1.1", moved(there + here)},
          {"GET http://203.0.113.8/ok HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      };
      const auto reply = replies.find(line);
      write_all(fd, reply != replies.end() ? reply->second : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
  });
  ClientOptions o;
  o.environment = env_of({{"http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port())}});
  o.interface_addresses = [] { return std::vector<IpAddress>{}; };
  start_client(o);
  struct Case {
    std::string path;
    bool refused;  // else followed to the end, "ok"
    std::vector<std::string> hops;
  } cases[] = {
      {"/chain", true, {"http://203.0.113.7/chain", "http://203.0.113.8/next"}},
      {"/chain-elsewhere",
       false,
       {"http://203.0.113.7/chain-elsewhere", "http://203.0.113.8/next-ok", "http://203.0.113.8/ok"}},
      {"/twice-here-first", true, {"http://203.0.113.7/twice-here-first"}},
      {"/twice-there-first", false, {"http://203.0.113.7/twice-there-first", "http://203.0.113.8/ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard lock(m);
      lines.clear();
    }
    Request req = get("http://203.0.113.7" + c.path);
    req.follow_redirects = true;
    req.refuse_this_computer = true;
    auto r = send(std::move(req));
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(this_computer_refusal_reason(r.error()), "localhost names this computer") << r.error().display();
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok");
    }
    std::vector<std::string> expected;
    for (const std::string& hop : c.hops) expected.push_back("GET " + hop + " HTTP/1.1");
    std::lock_guard lock(m);
    EXPECT_EQ(lines, expected);
  }
}

}  // namespace
}  // namespace tessellane::http::test
