// Where requests go and what they carry: the address curl connects to is
// the one our URL rules checked, and tokens go only to the origin that
// issued them.
#include <gtest/gtest.h>

#include "api_client/client.hpp"
#include "fixture.hpp"
#include "http/this_computer.hpp"
#include "support/resolvers.hpp"

namespace tessellane::api::test {
namespace {

http::BodySource bytes(std::string data) {
  auto left = std::make_shared<std::string>(std::move(data));
  return [left]() -> asio::awaitable<Result<http::BodyChunk>> {
    if (left->empty()) co_return http::BodyChunk{};
    co_return http::BodyChunk{std::exchange(*left, std::string())};
  };
}

asio::awaitable<Result<int>> get_status(ApiClient c, std::string url) {
  http::Request req;
  req.url = std::move(url);
  auto reply = co_await c.send_transfer_request(std::move(req));
  if (!reply) co_return fail(reply.error());
  co_return static_cast<int>(reply->status());
}

// A backslash ends the authority under our rules ("http://127.0.0.1:P\@x"
// is the loopback host) but is part of the user name for curl, which would
// connect to x. The request must reach the host the rules saw, and x must
// see nothing.
TEST(TransferAddress, CurlConnectsToTheHostTheRulesChecked) {
  RecordingServer checked;
  RecordingServer elsewhere;
  Loop loop;
  ApiClientOptions o;
  // "example.com" resolves to the second server, so a request that went
  // there would be seen.
  o.resolve = {fmt::format("example.com:{}:127.0.0.1", elsewhere.port())};
  auto client = ApiClient::create(loop.io(), checked.origin(), std::move(o)).value();
  const std::string tricky =
      fmt::format("http://127.0.0.1:{}\\@example.com:{}/obj?sig=abc", checked.port(), elsewhere.port());

  auto part = loop.run(client.upload_direct_part_stream(tricky, "application/octet-stream", 3, bytes("abc")));
  ASSERT_TRUE(part) << part.error().display();
  EXPECT_EQ(*part, "\"e1\"");
  auto single = loop.run(client.upload_direct_single_stream(tricky, "application/octet-stream", 3, bytes("xyz")));
  ASSERT_TRUE(single) << single.error().display();
  auto got = loop.run(get_status(client, tricky));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, 200);

  EXPECT_EQ(elsewhere.connections(), 0);
  const auto seen = checked.seen();
  ASSERT_EQ(seen.size(), 3u);
  const std::string path = fmt::format(" /@example.com:{}/obj?sig=abc HTTP/1.1", elsewhere.port());
  EXPECT_EQ(seen[0].head.find("PUT" + path), 0u) << seen[0].head;
  EXPECT_EQ(seen[0].body, "abc");
  EXPECT_EQ(seen[1].body, "xyz");
  EXPECT_EQ(seen[2].head.find("GET" + path), 0u) << seen[2].head;
  for (const auto& s : seen) EXPECT_EQ(s.head.find("Authorization"), std::string::npos) << s.head;

  // A data-plane address our rules refuse is not sent at all.
  auto refused = loop.run(get_status(client, "http://files.example.com/obj"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(checked.seen().size(), 3u);
}

// A backend elsewhere must not turn the program into a client of services
// on this computer: plain-http loopback transfer addresses are taken only
// from a backend that is itself on this computer.
TEST(TransferAddress, PlainLoopbackAddressesOnlyFromABackendOnThisComputer) {
  RecordingServer local_service;
  Loop loop;
  auto remote = ApiClient::create(loop.io(), "https://files.example.com").value();
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    const std::string target = fmt::format("http://{}:{}/upload?sig=abc", host, local_service.port());
    auto single = loop.run(remote.upload_direct_single_stream(target, "application/octet-stream", 3, bytes("abc")));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error(), CoreError::invalid_input("Transfer URLs require HTTPS outside this computer"));
    auto part = loop.run(remote.upload_direct_part_stream(target, "application/octet-stream", 3, bytes("abc")));
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().kind(), ErrorKind::InvalidInput);
    auto got = loop.run(get_status(remote, target));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
  }
  EXPECT_EQ(local_service.connections(), 0);

  // The same addresses from a backend on this computer are storage of a
  // local development setup, and are used.
  auto local = ApiClient::create(loop.io(), "http://localhost:1").value();
  auto single = loop.run(
      local.upload_direct_single_stream(fmt::format("http://127.0.0.1:{}/upload?sig=abc", local_service.port()),
                                        "application/octet-stream", 3, bytes("abc")));
  ASSERT_TRUE(single) << single.error().display();
  EXPECT_EQ(local_service.seen().size(), 1u);
}

// The same for https: neither a host of this computer nor a name that
// resolves to one (a DNS answer the remote backend's owner controls) takes
// the program's requests to a local service, and this computer is also
// every address of its network interfaces. No connection is opened; the
// refusal is the address rule's and names what it refused.
TEST(TransferAddress, HttpsToThisComputerOnlyFromABackendOnThisComputer) {
  constexpr std::string_view kHere = "Transfer URLs on this computer are accepted only from a backend on this computer";
  RecordingServer local_service;
  const int port = local_service.port();
  struct Case {
    std::string host;     // in the address
    std::string address;  // what the name resolves to; empty: the host is an address
    std::string reason;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "", "127.0.0.1 is an address of this computer"},
      {"localhost", "", "localhost names this computer"},
      {"[::1]", "", "::1 is an address of this computer"},
      {"a.storage.test", "127.0.0.1", "127.0.0.1 is an address of this computer"},
      {"b.storage.test", "127.0.0.2", "127.0.0.2 is an address of this computer"},
      {"c.storage.test", "[::1]", "::1 is an address of this computer"},
      {"d.storage.test", "0.0.0.0", "0.0.0.0 is an address of this computer"},
      {"e.storage.test", "[::ffff:127.0.0.1]", "::ffff:127.0.0.1 is an address of this computer"},
  };
  // The machine's own addresses besides loopback (a LAN address, a global
  // or unique-local IPv6 one), by themselves and behind a name.
  int own = 0;
  for (const http::IpAddress& a : http::interface_addresses()) {
    const bool loopback = a.v6 ? a.text() == "::1" : a.bytes[0] == 127;
    if (loopback || a.scope != 0) continue;
    const std::string literal = a.v6 ? "[" + a.text() + "]" : a.text();
    const std::string reason = a.text() + " is an address of this computer";
    cases.push_back({literal, "", reason});
    cases.push_back({fmt::format("lan{}.storage.test", own++), literal, reason});
  }
  Loop loop;
  ApiClientOptions o;
  for (const Case& c : cases) {
    if (!c.address.empty()) o.resolve.push_back(fmt::format("{}:{}:{}", c.host, port, c.address));
  }
  auto remote = ApiClient::create(loop.io(), "https://files.example.com", o).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto here = CoreError::invalid_input(fmt::format("{}: {}", kHere, c.reason));
    const std::string target = fmt::format("https://{}:{}/upload?sig=abc", c.host, port);
    auto single = loop.run(remote.upload_direct_single_stream(target, "application/octet-stream", 3, bytes("abc")));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error(), here);
    auto part = loop.run(remote.upload_direct_part_stream(target, "application/octet-stream", 3, bytes("abc")));
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error(), here);
    auto got = loop.run(get_status(remote, target));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), here);
  }
  EXPECT_EQ(local_service.connections(), 0);

  // From a backend on this computer the name is local storage: the request
  // goes out (and fails the TLS handshake with this plain-http server).
  auto local = ApiClient::create(loop.io(), "http://localhost:1", o).value();
  auto got = loop.run(get_status(local, fmt::format("https://a.storage.test:{}/obj", port)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Network) << got.error().display();
  EXPECT_EQ(local_service.connections(), 1);
}

// A backend reached by an address of this computer (its LAN address) is on
// this computer for the storage rule: storage on that address, or on
// loopback, is a local setup and is used, as from "localhost".
TEST(TransferAddress, ABackendAtAnAddressOfThisComputerIsOnThisComputer) {
  RecordingServer local_service;
  const int port = local_service.port();
  std::vector<std::string> own;
  for (const http::IpAddress& a : http::interface_addresses()) {
    const bool loopback = a.v6 ? a.text() == "::1" : a.bytes[0] == 127;
    if (!loopback && a.scope == 0) own.push_back(a.v6 ? "[" + a.text() + "]" : a.text());
  }
  if (own.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  Loop loop;
  for (const std::string& host : own) {
    SCOPED_TRACE(host);
    auto backend = ApiClient::create(loop.io(), fmt::format("https://{}:1", host)).value();
    // Nothing listens there on the loopback server's port: the request is
    // sent and its connection refused, not refused by the rule.
    auto same = loop.run(get_status(backend, fmt::format("https://{}:{}/obj", host, port)));
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().kind(), ErrorKind::Network) << same.error().display();
    // Loopback storage reaches the local service (and fails the TLS
    // handshake with this plain-http server).
    const int before = local_service.connections();
    auto loopback = loop.run(backend.upload_direct_single_stream(fmt::format("https://127.0.0.1:{}/upload", port),
                                                                 "application/octet-stream", 3, bytes("abc")));
    ASSERT_FALSE(loopback);
    EXPECT_EQ(loopback.error().kind(), ErrorKind::Network) << loopback.error().display();
    EXPECT_EQ(local_service.connections(), before + 1);
  }
}

// A backend given by an address is on this computer only when the address
// is one of this computer's: one elsewhere (IPv4 or IPv6, with or without a
// port) is a remote backend like one given by a name, whose storage on this
// computer is refused before any connection. Loopback addresses other than
// the plain ones are this computer's, and the same storage from them goes out.
TEST(TransferAddress, ABackendGivenByAnAddressElsewhereIsNotOnThisComputer) {
  constexpr std::string_view kHere = "Transfer URLs on this computer are accepted only from a backend on this computer";
  RecordingServer local_service;
  const int port = local_service.port();
  const std::pair<std::string, std::string> storage[] = {
      {"127.0.0.1", "127.0.0.1 is an address of this computer"},
      {"[::1]", "::1 is an address of this computer"},
      {"localhost", "localhost names this computer"},
  };
  Loop loop;
  for (const std::string backend_url : {"https://203.0.113.7", "https://[2001:db8::7]", "https://203.0.113.7:8443"}) {
    SCOPED_TRACE(backend_url);
    auto backend = ApiClient::create(loop.io(), backend_url).value();
    for (const auto& [host, reason] : storage) {
      SCOPED_TRACE(host);
      const auto here = CoreError::invalid_input(fmt::format("{}: {}", kHere, reason));
      const std::string target = fmt::format("https://{}:{}/upload?sig=abc", host, port);
      auto single = loop.run(backend.upload_direct_single_stream(target, "application/octet-stream", 3, bytes("abc")));
      ASSERT_FALSE(single);
      EXPECT_EQ(single.error(), here) << single.error().display();
      auto part = loop.run(backend.upload_direct_part_stream(target, "application/octet-stream", 3, bytes("abc")));
      ASSERT_FALSE(part);
      EXPECT_EQ(part.error(), here) << part.error().display();
      auto got = loop.run(get_status(backend, target));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), here) << got.error().display();
      auto plain = loop.run(get_status(backend, fmt::format("http://{}:{}/obj", host, port)));
      ASSERT_FALSE(plain);
      EXPECT_EQ(plain.error(), CoreError::invalid_input("Transfer URLs require HTTPS outside this computer"))
          << plain.error().display();
    }
  }
  EXPECT_EQ(local_service.connections(), 0);

  for (const std::string backend_url : {"https://127.0.0.2:1", "https://[::ffff:127.0.0.1]:1"}) {
    SCOPED_TRACE(backend_url);
    auto backend = ApiClient::create(loop.io(), backend_url).value();
    const int before = local_service.connections();
    // Sent, and failing the TLS handshake with this plain-http server.
    auto got = loop.run(get_status(backend, fmt::format("https://127.0.0.1:{}/obj", port)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Network) << got.error().display();
    EXPECT_EQ(local_service.connections(), before + 1);
  }
}

// The backend's name is looked up on the lookup thread kept for it: storage
// names whose name server never answers, one for every other thread, hold
// up none of its lookups, before or after a change of server.
TEST(BackendName, IsLookedUpWhileStorageNamesHang) {
  const std::size_t others = http::NameLookup::Settings{}.max_threads - 1;
  // The backends answer; the storage names hang, then fail for now.
  std::set<std::string> storage;
  std::map<std::string, http::LookupAnswer> table;
  for (const char* backend : {"backend-one.test", "backend-two.test", "BACKEND-TWO.test"})
    table.emplace(backend, http::test::found({"192.0.2.10"}));
  for (std::size_t i = 0; i < others; ++i) {
    const std::string name = fmt::format("storage{}.test", i);
    storage.insert(name);
    table.emplace(name, http::LookupAnswer::try_later());
  }
  http::test::HeldNameServer held(storage, std::move(table));
  ApiClientOptions o;
  o.resolver = held.resolver();
  Loop loop;
  auto api = ApiClient::create(loop.io(), "https://backend-one.test", std::move(o)).value();
  const auto& lookup = api.http().lookup();
  auto look_up = [&](std::string host) {
    return loop.start(lookup->addresses_of(std::move(host), 60s, CoreError::network("timed out")));
  };
  std::vector<std::future<Result<std::vector<http::IpAddress>>>> hanging;
  for (std::size_t i = 0; i < others; ++i) hanging.push_back(look_up(fmt::format("storage{}.test", i)));
  ASSERT_TRUE(held.wait_held(static_cast<int>(others)));
  for (const char* backend : {"backend-one.test", "BACKEND-TWO.test"}) {
    SCOPED_TRACE(backend);
    if (std::string_view(backend) != "backend-one.test") {
      ASSERT_TRUE(api.set_server_url("https://backend-two.test"));
    }
    auto f = look_up(backend);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto found = f.get();
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->size(), 1u);
  }
  held.release();
  for (auto& f : hanging) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(held.wait_none_held());
}

}  // namespace
}  // namespace tessellane::api::test
