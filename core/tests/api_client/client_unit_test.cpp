// Client construction, the server address, token freshness boundaries and
// identifier refusal, without a backend: renewals go to a port nobody
// listens on and fail at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>

#include "api_client/client.hpp"
#include "fixture.hpp"
#include "log.hpp"

namespace tessellane::api::test {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A wall clock the test sets.
struct TestUtc {
  // The count sits behind a shared_ptr so that the test and every clock function handed to a
  // client read the same value. It starts at the real time and then stands still until a test
  // stores or adds to it, which is what makes exact comparisons of expiry times possible.
  std::shared_ptr<std::atomic<std::int64_t>> ns =
      std::make_shared<std::atomic<std::int64_t>>(util::now_utc().time_since_epoch().count());
  util::UtcTime now() const { return util::UtcTime(nanoseconds(ns->load())); }
  // The returned function holds its own copy of the pointer rather than `this`, so it sees later
  // changes to `ns` and stays valid even if it outlives this object.
  UtcClock clock() const {
    auto p = ns;
    return [p] { return util::UtcTime(nanoseconds(p->load())); };
  }
};

// Clients are locals of the test bodies, so they are destroyed before the loop they run on, which
// belongs to the fixture.
class ClientUnit : public ::testing::Test {
 protected:
  // The default origin is worked out afresh on each call and points at a closed port, so a test
  // that passes no origin gets a client whose requests fail quickly. `value()` makes this helper
  // fit only for origins that pass validation; refusals are tested through `ApiClient::create`
  // directly.
  ApiClient make(std::string origin = fmt::format("http://127.0.0.1:{}", closed_port())) {
    ApiClientOptions o;
    o.utc_now = utc.clock();
    return ApiClient::create(loop.io(), origin, std::move(o)).value();
  }
  Loop loop;
  TestUtc utc;
};

TEST_F(ClientUnit, ConstructionValidatesTheOrigin) {
  // Each origin breaks one rule and is paired with the exact message expected. The last entry
  // shows that even an empty query, a bare "?", stops an address from being a root origin.
  const std::pair<std::string, std::string> refused[] = {
      {"http://files.example.com", "Server URLs require HTTPS outside this computer"},
      {"ftp://localhost", "unsupported server scheme 'ftp'"},
      {"https://user:pw@example.com", "Server URL cannot include credentials"},
      {"https://example.com/api", "Server URL must be a root origin"},
      {"https://example.com/?", "Server URL must be a root origin"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    auto c = ApiClient::create(loop.io(), text);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(c.error().message(), message);
  }
  // An address without a scheme is refused rather than completed with a default one. Only the kind
  // is checked here, not the wording.
  auto bare = ApiClient::create(loop.io(), "files.example.com");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), ErrorKind::InvalidInput);

  // Scheme and host are lowercased and the default port 443 is dropped, so differently written
  // forms of one server yield the same key. The key has no trailing slash, while the href has one.
  auto ok = ApiClient::create(loop.io(), "HTTPS://Files.Example.com:443");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->server_origin_key(), "https://files.example.com");
  EXPECT_EQ(ok->server_url().href(), "https://files.example.com/");
  EXPECT_EQ(ok->url("/api/desktop-transfer/v1/rooms")->href(),
            "https://files.example.com/api/desktop-transfer/v1/rooms");
}

TEST_F(ClientUnit, InsecureTlsOnlyForLoopbackHttpsWithTheSwitch) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* origin;
    bool insecure;
  };
  // The switch is read without regard to case ("TRUE" works) and takes "yes" and "1" as well. The
  // last two rows have it on and still expect false: one origin is not HTTPS, the other is not
  // loopback.
  const Case cases[] = {
      {nullptr, "https://localhost:8443", false},
      {"TRUE", "https://localhost:8443", true},
      {"yes", "https://[::1]", true},
      {"1", "https://127.0.0.1", true},
      {"0", "https://localhost", false},
      {"no", "https://localhost", false},
      {"true", "http://localhost", false},
      {"true", "https://files.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.env ? c.env : "(unset)") << " " << c.origin);
    // The variable has to be in place before `create` runs, because each case builds a new client
    // under its own value.
    if (c.env) {
      ::setenv("TESSELLANE_LINK_INSECURE_TLS", c.env, 1);
    } else {
      ::unsetenv("TESSELLANE_LINK_INSECURE_TLS");
    }
    auto client = ApiClient::create(loop.io(), c.origin);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->insecure_tls(), c.insecure);
    // The client's own flag and the option held by its HTTP layer must agree, since a mismatch
    // would report one TLS policy and apply another.
    EXPECT_EQ(client->http().options().insecure_tls_for_loopback, c.insecure);
  }
  ::unsetenv("TESSELLANE_LINK_INSECURE_TLS");
}

TEST_F(ClientUnit, ServerChangeIsSharedAndChecked) {
  ApiClient a = make("https://one.example.com");
  ApiClient b = a;  // a copy shares the origin
  const std::string before = a.server_origin_key();
  EXPECT_TRUE(a.ensure_server_origin_unchanged(before));

  // A refused change must leave the old origin in force, which is checked through the copy `b`.
  auto bad = a.set_server_url("http://two.example.com");
  ASSERT_FALSE(bad);
  EXPECT_EQ(b.server_origin_key(), "https://one.example.com");

  ASSERT_TRUE(a.set_server_url("https://two.example.com:8443/"));
  EXPECT_EQ(b.server_origin_key(), "https://two.example.com:8443");
  // `before` was taken from `a` ahead of the change, yet `b` detects the mismatch. A sign-in that
  // spans several steps can thus remember the key at its start and compare it later.
  auto changed = b.ensure_server_origin_unchanged(before);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), ErrorKind::State);
  EXPECT_EQ(changed.error().message(), "connection changed while authentication was in progress; sign in again");
}

// Freshness: an account token is used as is while its expiry lies strictly
// more than 120 s ahead; otherwise a renewal is tried. Here every renewal
// fails (nobody listens), so the outcome shows whether one was tried.
TEST_F(ClientUnit, TokenFreshnessBoundaries) {
  struct Case {
    const char* name;
    nanoseconds ahead;  // expiry minus now
    bool renewal_tried;
    // After a failed renewal the old token still serves as long as its expiry lies strictly ahead:
    // 1 ns is enough, 0 ns is not.
    bool old_token_returned;
  };
  const Case cases[] = {
      {"121 s ahead", seconds(121), false, true},
      {"120 s + 1 ns ahead", seconds(120) + nanoseconds(1), false, true},
      {"exactly 120 s ahead", seconds(120), true, true},
      {"119 s ahead", seconds(119), true, true},
      {"1 ns ahead", nanoseconds(1), true, true},
      {"at expiry", nanoseconds(0), true, false},
      {"expired", -seconds(30), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiClient client = make();  // a fresh breaker for every case
    // The test clock does not move during a case, so `ahead` is exactly the remaining lifetime
    // that `auth_token` sees.
    loop.run(client.set_user_tokens("access-old", "refresh-old", utc.now() + c.ahead));
    // Capturing starts after the tokens are installed, so the records counted below come from
    // `auth_token` alone.
    log::Capture capture;
    auto token = loop.run(client.auth_token());
    const auto records = capture.records();
    int warnings = 0;
    bool sent = false;
    for (const auto& r : records) {
      if (r.message == "account token refresh deferred until the next request") {
        ++warnings;
        ASSERT_EQ(r.fields.size(), 1u);
        EXPECT_EQ(r.fields[0].key, "error");
        EXPECT_TRUE(r.fields[0].value.starts_with("network error: error sending request")) << r.fields[0].value;
      }
      // This record is the sign that a renewal request was attempted.
      if (r.message == "api_request") sent = true;
    }
    EXPECT_EQ(sent, c.renewal_tried);
    if (c.old_token_returned) {
      ASSERT_TRUE(token) << token.error().display();
      EXPECT_EQ(*token, "access-old");
      // The warning belongs to the fallback only: at 119 s the renewal fails, the old token is
      // returned and one warning is logged; at 121 s nothing is tried and nothing is logged.
      EXPECT_EQ(warnings, c.renewal_tried ? 1 : 0);
    } else {
      // With no usable token left, the network error goes to the caller instead of into a warning.
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().kind(), ErrorKind::Network);
      EXPECT_TRUE(token.error().message().starts_with("error sending request")) << token.error().message();
      EXPECT_EQ(warnings, 0);
    }
    // Nothing about the tokens reaches the log.
    EXPECT_EQ(capture.text().find("access-old"), std::string::npos);
    EXPECT_EQ(capture.text().find("refresh-old"), std::string::npos);
  }
}

// Without an explicit expiry a session gets 1200 s. Renewal starts once 120 s or less remain,
// hence the switch at 1200 - 120 = 1080 s.
TEST_F(ClientUnit, InstalledSessionLastsTwentyMinutes) {
  ApiClient client = make();
  const util::UtcTime installed = utc.now();
  loop.run(client.set_user_tokens("a", "r"));
  auto st = loop.run(client.auth_state());
  ASSERT_TRUE(std::holds_alternative<AccountSession>(st));
  EXPECT_EQ(std::get<AccountSession>(st).expires_at, installed + seconds(1200));
  EXPECT_EQ(loop.run(client.current_refresh_token()), "r");

  // Fresh until 1080 s after installation, then renewed.
  utc.ns->store((installed + seconds(1080) - nanoseconds(1)).time_since_epoch().count());
  {
    log::Capture capture;
    EXPECT_EQ(loop.run(client.auth_token()).value(), "a");
    EXPECT_EQ(capture.text().find("api_request"), std::string::npos);
  }
  // Exactly 120 s remain now, which no longer counts as fresh, so a single nanosecond separates
  // this step from the previous one.
  utc.ns->store((installed + seconds(1080)).time_since_epoch().count());
  {
    log::Capture capture;
    EXPECT_EQ(loop.run(client.auth_token()).value(), "a");  // renewal failed, old token still valid
    EXPECT_NE(capture.text().find("account token refresh deferred"), std::string::npos);
  }
}

TEST_F(ClientUnit, RoomTokenAndSignedOut) {
  ApiClient client = make();
  {
    // Being signed out is reported as Unauthorized without any request, unlike the Network error
    // of an expired session whose renewal failed.
    log::Capture capture;
    auto none = loop.run(client.auth_token());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::Unauthorized);
    EXPECT_EQ(capture.text().find("api_request"), std::string::npos);
  }
  // The account session is installed already expired, so if it still had any influence after the
  // room token replaces it, `auth_token` would try a renewal.
  loop.run(client.set_user_tokens("acc", "ref", utc.now() - seconds(5)));
  loop.run(client.set_room_token("room-token"));
  // A year passes, and the room token is still returned without a request: the account freshness
  // rule does not apply to it.
  utc.ns->fetch_add(std::chrono::duration_cast<nanoseconds>(std::chrono::hours(24 * 365)).count());
  {
    log::Capture capture;
    EXPECT_EQ(loop.run(client.auth_token()).value(), "room-token");
    EXPECT_EQ(capture.text().find("api_request"), std::string::npos);
  }
  // Installing the room token also dropped the refresh token "ref".
  EXPECT_EQ(loop.run(client.current_refresh_token()), std::nullopt);
  loop.run(client.clear_auth());
  EXPECT_TRUE(std::holds_alternative<SignedOut>(loop.run(client.auth_state())));
}

TEST_F(ClientUnit, SinkReceivesEveryInstalledRefreshToken) {
  ApiClient client = make();
  auto got = std::make_shared<std::vector<std::string>>();
  client.set_refresh_token_sink([got](const std::string& t, const std::string&) { got->push_back(t); });
  loop.run(client.set_user_tokens("a1", "r1"));
  loop.run(client.set_room_token("room"));
  loop.run(client.set_user_tokens("a2", "r2"));
  // An empty function removes the sink, so "r3" is not delivered. The room token in between adds
  // no entry either, as it brings no refresh token.
  client.set_refresh_token_sink({});
  loop.run(client.set_user_tokens("a3", "r3"));
  EXPECT_EQ(*got, (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(ClientUnit, IdentifiersThatCannotBeOneSegmentAreRefusedBeforeAnything) {
  ApiClient client = make();
  // An empty identifier would leave a hole in the path, and URL parsing resolves "." and ".."
  // away, so the request would address a different route. The one capture spans all three calls,
  // proving that none of them sent anything.
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    log::Capture capture;
    auto r = loop.run(client.create_room_session(id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    auto u = loop.run(client.upload_cancel(id));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind(), ErrorKind::InvalidInput);
    auto d = loop.run(client.renew_download(id));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(capture.text().find("api_request"), std::string::npos);
  }
}

TEST_F(ClientUnit, TokensWithLineBreaksAreNotSent) {
  ApiClient client = make();
  // CR LF ends a header line, so this token would add a second header if it were written out. The
  // refusal is expected when a request is built, and its message must not repeat the token.
  loop.run(client.set_room_token("tok\r\nX-Injected: yes"));
  log::Capture capture;
  auto r = loop.run(client.list_rooms());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message().find("X-Injected"), std::string::npos);
  EXPECT_EQ(capture.text().find("api_request"), std::string::npos);
}

TEST_F(ClientUnit, LaunchClaimForAnotherOriginIsRefused) {
  ApiClient client = make("https://files.example.com");
  // The comparison uses normalized origins: the trailing slash is gone from the message while port
  // 8443 stays. Matching the whole message also shows that the launch token is not quoted.
  auto r = loop.run(client.claim_glimmerhold_launch("https://other.example.com:8443/", "lt_secret"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(),
            "This link targets https://other.example.com:8443, but Glimmerhold is connected to "
            "https://files.example.com. Change Connection settings before opening it");
  // The link's origin is validated before it is compared, so plain HTTP to a remote host gives the
  // same message as at construction.
  auto bad = loop.run(client.claim_glimmerhold_launch("http://files.example.com", "lt"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Server URLs require HTTPS outside this computer");
}

TEST_F(ClientUnit, TransferRequestErrorsNameNoAddress) {
  ApiClient client = make();
  http::Request req;
  // The query stands for a presigned signature, which grants access by itself. Neither the error
  // nor the log may therefore carry it.
  req.url = fmt::format("http://127.0.0.1:{}/bucket/obj?X-Amz-Signature=s3cr3tsig", closed_port());
  log::Capture capture;
  auto r = loop.run(client.send_transfer_request(std::move(req)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(r.error().message().starts_with("error sending request")) << r.error().message();
  EXPECT_EQ(r.error().display().find("s3cr3tsig"), std::string::npos);
  EXPECT_EQ(r.error().display().find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(capture.text().find("s3cr3tsig"), std::string::npos);
  // Data-plane failures never count against the breaker.
  EXPECT_EQ(client.breaker().state(), net::CircuitState::Closed);

  // The HTTPS rule for server addresses holds for transfer URLs too, with a message of its own.
  auto put = loop.run(
      client.upload_direct_single_stream("http://storage.example.com/put?sig=x", "text/plain", 1, http::BodySource{}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "Transfer URLs require HTTPS outside this computer");
}

// The bound of connections to one host by the descriptor limit in force:
// half of what is left beyond the reserve, at least 16, at most 2,048; from
// a limit of 4,096 up it holds every storage connection the transfers'
// largest settings open (64 downloads and 3 uploads of 24 each).
TEST(HostConnectionBound, FollowsTheDescriptorLimit) {
  // The rows fit a reserve of 384: (1024 - 384) / 2 = 320, (4096 - 384) / 2 = 1856, and 4480 is
  // the first limit to reach 2048. For 400 the half is 8, raised to 16. A limit of 0 lies below
  // the reserve, where an unsigned subtraction must not wrap round to a huge bound.
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 16},       {400, 16},      {1024, 320},   {4096, 1856},
      {4480, 2048},  {20000, 2048},  {std::numeric_limits<std::uint64_t>::max(), 2048},
  };
  for (const auto& [limit, bound] : cases) EXPECT_EQ(host_connection_bound(limit), bound) << limit;
  // (64 + 3) * 24 = 1608, which fits within 1856. Raising the transfers' largest settings means
  // checking this sum again.
  EXPECT_GE(host_connection_bound(4096), (64u + 3u) * 24u);
}

}  // namespace
}  // namespace tessellane::api::test
