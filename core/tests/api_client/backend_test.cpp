// The whole client against the development backend over loopback: what
// goes on the wire, token renewal, the breaker, the deadline, reply caps,
// decode errors, direct storage PUTs and the health probe.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "api_client/client.hpp"
#include "fixture.hpp"
#include "log.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace tessellane::api::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The demo account used by sign_in and the login tests. The expected login body in the first test
// spells out both values literally, so a change here has to be made there too.
constexpr const char* kEmail = "demo@tessellane.test";
// NoTokenReachesTheLog searches the captured log for this text, so it must stay a phrase that no
// log line would contain by chance.
constexpr const char* kPassword = "demo-password";

// Fixture around one development backend that all tests share. A test builds its own client,
// drives the client's coroutines through loop, and then reads back from the backend which requests
// arrived. loop.run waits for a result, while loop.start returns a future, which is how tests get
// overlapping calls.
class Backend : public ::testing::Test {
 protected:
  // Drops the recorded requests and faults of the test before. Tests that loop over cases call
  // reset again for each case, because they count requests from zero.
  void SetUp() override { backend().reset(); }

  static DevBackend& backend() { return DevBackend::instance(); }

  // Builds a client for the backend's origin. The manual clock is taken by value, yet tests keep
  // advancing their own object, so a copy has to share its time with the original. Without one,
  // the client keeps the default clock of ApiClientOptions.
  ApiClient make(std::optional<runtime::ManualClock> manual = std::nullopt) {
    ApiClientOptions o;
    if (manual) o.clock = manual->clock();
    return ApiClient::create(loop.io(), backend().origin(), std::move(o)).value();
  }

  // Signs in with the demo account and installs the session.
  AccountSessionResponse sign_in(const ApiClient& client) {
    auto r = loop.run(client.login(kEmail, kPassword));
    EXPECT_TRUE(r) << r.error().display();
    // The login reply alone does not sign the client in; the later bearer calls use what is
    // installed here. No expiry is passed, so the client falls back on its own estimate. Tests
    // that need a stale token install the pair again with an explicit time.
    loop.run(client.set_user_tokens(*r->access_token, *r->refresh_token));
    return *r;
  }

  // Requests and faults are selected by full path, so the prefix is needed. A request filter also
  // matches longer paths: api("") selects every API request, and api("/rooms/") covers the files
  // and session endpoints of any room.
  static std::string api(std::string_view rest) { return std::string(kApiPrefix) + std::string(rest); }

  // A fixture member rather than a local, so it outlives the clients that test bodies create on
  // its io context.
  Loop loop;
};

TEST_F(Backend, SignInFreeEndpointsSendNoAuthorization) {
  ApiClient client = make();
  // With a token installed, an Authorization header would have something to carry. Its absence
  // further down therefore shows that these endpoints leave it out, not that there was nothing to
  // send.
  loop.run(client.set_room_token("some-room-token"));

  auto health = loop.run(client.health());
  ASSERT_TRUE(health) << health.error().display();
  EXPECT_TRUE(health->ok);

  auto session = loop.run(client.login(kEmail, kPassword, std::nullopt, "dev-1"));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_TRUE(session->access_token.has_value());
  ASSERT_TRUE(session->user.has_value());
  EXPECT_EQ(session->user->email, kEmail);

  // A 401 from the login endpoint stays a Server error with the backend's own text, so a user can
  // be told the password was wrong. ErrorRepliesMapToKinds expects a 401 from the health endpoint
  // to become "authentication required" instead.
  auto wrong = loop.run(client.login(kEmail, "nope"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Server);
  EXPECT_EQ(wrong.error().display(), "server error 401: Invalid credentials");

  auto link = loop.run(client.resolve_link("no-such-link"));
  ASSERT_FALSE(link);

  // Covers everything sent so far: the health call, both logins and the link lookup.
  for (const auto& r : backend().requests(api(""))) {
    SCOPED_TRACE(r["path"].get<std::string>());
    EXPECT_FALSE(r["headers"].contains("authorization"));
  }
  auto logins = backend().requests(api("/auth/login"));
  ASSERT_EQ(logins.size(), 2u);
  // Body keys sorted, absent device values written as null.
  EXPECT_EQ(logins[0]["body"],
            R"({"deviceId":"dev-1","deviceName":null,"email":"demo@tessellane.test","password":"demo-password"})");
  EXPECT_EQ(logins[0]["headers"]["content-type"], "application/json");
}

TEST_F(Backend, BearerTokenOnRoomEndpointsAndNothingSentWhenSignedOut) {
  ApiClient client = make();
  // Fails inside the client. The empty request list below tells this Unauthorized apart from one
  // caused by a 401 reply.
  auto none = loop.run(client.list_rooms());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Unauthorized);
  EXPECT_TRUE(backend().requests(api("/rooms")).empty());

  const auto session = sign_in(client);
  auto rooms = loop.run(client.list_rooms());
  ASSERT_TRUE(rooms) << rooms.error().display();
  EXPECT_FALSE(rooms->rooms.empty());
  auto sent = backend().requests(api("/rooms"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + *session.access_token);
  // A GET has no body, so it must not announce a content type.
  EXPECT_FALSE(sent[0]["headers"].contains("content-type"));

  // This POST has no parameters but still sends an empty JSON object as its body.
  auto room_session = loop.run(client.create_room_session("room-aurora"));
  ASSERT_TRUE(room_session) << room_session.error().display();
  auto posted = backend().requests(api("/rooms/room-aurora/session"));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"], "{}");
}

TEST_F(Backend, IdentifiersStayOneSegmentAndQueriesAreFormEncoded) {
  ApiClient client = make();
  sign_in(client);
  // The id holds the characters that could end or split a path segment. Encoded, the slash becomes
  // %2F, the question mark %3F, the hash %23 and the percent sign %25. The check uses rawPath
  // because a decoded path would hide the difference.
  auto odd = loop.run(client.list_files("a/b?c#d%e"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), ErrorKind::NotFound);  // the room does not exist, but the endpoint was reached
  auto files = loop.run(client.list_files("room-aurora", std::string("a b"), std::string("x&y z"), 2u, 50u));
  // Only the form of the request matters here, so a Server error is accepted as well as a listing.
  ASSERT_TRUE(files || files.error().kind() == ErrorKind::Server) << files.error().display();

  auto sent = backend().requests(api("/rooms/"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["rawPath"], api("/rooms/a%2Fb%3Fc%23d%25e/files"));
  EXPECT_EQ(sent[0]["query"], "");
  // The query has a fixed order of its own: page and pageSize come first, although the call takes
  // them last. In the values a space becomes a plus sign and the ampersand in "x&y z" becomes %26,
  // so it cannot start a new parameter.
  EXPECT_EQ(sent[1]["query"], "page=2&pageSize=50&folder=a+b&query=x%26y+z");
}

TEST_F(Backend, ErrorRepliesMapToKinds) {
  ApiClient client = make();
  // One faulted health reply and the error it must turn into. A null body stands for a reply
  // without error text.
  struct Case {
    int status;
    json body;
    ErrorKind kind;
    std::string display;
  };
  // The two 404 rows differ only in the body: a message keeps the Server kind and its text, no
  // message gives NotFound. The 429 row drops its text, the 402 row appends it to a fixed prefix,
  // and the 500 row without a body falls back on the standard reason phrase.
  const Case cases[] = {
      {404, json{{"message", "Share Link Not Found"}}, ErrorKind::Server, "server error 404: Share Link Not Found"},
      {404, nullptr, ErrorKind::NotFound, "not found"},
      {429, json{{"error", "quota"}}, ErrorKind::RateLimited, "rate limited"},
      {402, "Storage quota exceeded", ErrorKind::QuotaExceeded, "quota exceeded: Storage quota exceeded"},
      {500, nullptr, ErrorKind::Server, "server error 500: Internal Server Error"},
      {401, json{{"message", "token expired"}}, ErrorKind::Unauthorized, "authentication required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    // A fault without a count serves a single request, so each row consumes the one it set.
    backend().fault({{"path", api("/health")}, {"status", c.status}, {"body", c.body}});
    auto r = loop.run(client.health());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.display);
    // Clears failures counted for this row, so that each row starts with a closed breaker whatever
    // status came before.
    loop.run(client.breaker().reset());
  }
}

TEST_F(Backend, RenewalIsSingleFlightUnderTwentyCallers) {
  ApiClient client = make();
  const auto session = sign_in(client);
  // The sink captures both by shared pointer, so they stay alive for as long as the client holds
  // the sink.
  auto sunk = std::make_shared<std::vector<std::string>>();
  auto sunk_mutex = std::make_shared<std::mutex>();
  client.set_refresh_token_sink([sunk, sunk_mutex](const std::string& t, const std::string&) {
    std::lock_guard lock(*sunk_mutex);
    sunk->push_back(t);
  });
  // Stale: expires within the 120 s margin.
  loop.run(client.set_user_tokens(*session.access_token, *session.refresh_token, util::now_utc() + seconds(60)));
  // Installing the pair may itself have called the sink. Clearing here leaves only the renewal's
  // own call to be counted.
  sunk->clear();
  backend().control("DELETE", "/requests");

  std::vector<std::future<Result<std::string>>> calls;
  // All twenty calls are started before the first future is read; running them one after another
  // would never put two callers on the same renewal.
  for (int i = 0; i < 20; ++i) calls.push_back(loop.start(client.auth_token()));
  std::vector<std::string> tokens;
  for (auto& f : calls) {
    auto t = f.get();
    ASSERT_TRUE(t) << t.error().display();
    tokens.push_back(*t);
  }
  auto refreshes = backend().requests(api("/auth/refresh"));
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["body"],
            R"({"deviceId":null,"deviceName":null,"refreshToken":")" + *session.refresh_token + "\"}");
  // The refresh token travels in the body alone. The stale access token must not go along as a
  // bearer token.
  EXPECT_FALSE(refreshes[0]["headers"].contains("authorization"));

  const std::string renewed = tokens[0];
  EXPECT_NE(renewed, *session.access_token);
  for (const auto& t : tokens) EXPECT_EQ(t, renewed);
  ASSERT_EQ(sunk->size(), 1u);
  // The sink must have received the very token the client now holds, or a stored session would
  // diverge from the live one.
  EXPECT_EQ(loop.run(client.current_refresh_token()), sunk->front());

  // The renewed token works on the backend.
  auto rooms = loop.run(client.list_rooms());
  EXPECT_TRUE(rooms) << rooms.error().display();
}

TEST_F(Backend, RenewalReplyWithoutTokenPairInstallsNothing) {
  ApiClient client = make();
  // The reply has a new access token but no refresh token, so it is not a pair. The count of -1
  // keeps the fault in place for the direct refresh and for the renewals that auth_token tries
  // later.
  backend().fault({{"path", api("/auth/refresh")},
                   {"status", 200},
                   {"count", -1},
                   {"body", json{{"accessToken", "new-access"}, {"expiresAt", "2099-01-01T00:00:00Z"}}}});
  int sink_calls = 0;
  client.set_refresh_token_sink([&](const std::string&, const std::string&) { ++sink_calls; });

  // Sixty seconds is inside the 120 s renewal margin but not yet expired, so auth_token tries to
  // renew and still has a valid token to fall back on.
  loop.run(client.set_user_tokens("old-access", "old-refresh", util::now_utc() + seconds(60)));
  sink_calls = 0;
  // A direct refresh returns the reply as it came. Success here does not mean that anything was
  // installed, which the silent sink and the token handed out below confirm.
  auto direct = loop.run(client.refresh("old-refresh"));
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(direct->access_token, "new-access");
  EXPECT_EQ(sink_calls, 0);
  // Still valid: the old token is handed out.
  EXPECT_EQ(loop.run(client.auth_token()).value(), "old-access");

  // Already expired: no success with a dead token.
  loop.run(client.set_user_tokens("dead-access", "old-refresh", util::now_utc() - seconds(1)));
  auto dead = loop.run(client.auth_token());
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind(), ErrorKind::Unauthorized);
}

// A refresh token the backend refuses can renew nothing any more: the
// session ends at once (signed out, the sink told why), whether or not its
// access token still had a little life left. A renewal that fails for any
// other reason keeps the session for the next try.
TEST_F(Backend, RefusedRefreshTokenEndsTheSessionAndSaysSo) {
  // A row without a refresh status sets no fault, so the backend itself judges the refresh token
  // and refuses it as unknown.
  struct Case {
    const char* name;
    std::optional<int> refresh_status;  // none: the backend's own refusal
    seconds expires_in;
    bool ends;
  };
  for (const Case c : {Case{"refused after expiry", std::nullopt, seconds(-1), true},
                       Case{"refused shortly before expiry", std::nullopt, seconds(60), true},
                       Case{"server error after expiry", 503, seconds(-1), false}}) {
    SCOPED_TRACE(c.name);
    backend().reset();
    ApiClient client = make();
    std::vector<std::string> ended;
    client.set_session_ended_sink([&](const std::string& reason) { ended.push_back(reason); });
    // The sink is attached before the tokens, and the access token "a" is never sent: auth_token
    // goes straight to the refresh endpoint because both expiry times call for a renewal.
    loop.run(client.set_user_tokens("a", "not-a-refresh-token", util::now_utc() + c.expires_in));
    if (c.refresh_status) backend().fault({{"path", api("/auth/refresh")}, {"status", *c.refresh_status}});
    auto r = loop.run(client.auth_token());
    if (c.ends) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "authentication required");
      EXPECT_TRUE(std::holds_alternative<SignedOut>(loop.run(client.auth_state())));
      // Compares the whole list, so it also proves that the sink was called exactly once, with the
      // same text the caller got.
      EXPECT_EQ(ended, std::vector<std::string>{"authentication required"});
    } else {
      // The call fails in this case too, because the expired token cannot be handed out. What
      // differs is the state afterwards: the refresh token is still there and the sink stayed
      // silent.
      ASSERT_FALSE(r);
      EXPECT_EQ(loop.run(client.current_refresh_token()), "not-a-refresh-token") << "the session was kept";
      EXPECT_TRUE(ended.empty());
    }
  }
}

// Any answer of the backend proves it reachable: the attached online state
// follows at once, without waiting for the probe's next cycle; a 5xx answer
// proves nothing.
TEST_F(Backend, AnAnswerOfTheBackendSetsTheOnlineStateOnline) {
  ApiClient client = make();
  // Attached without a running probe loop, so only the answers to the client's own calls can move
  // its state.
  net::OnlineProbe probe;
  client.set_online_probe(probe);
  probe.set_state(net::OnlineState::Offline);
  backend().fault({{"path", api("/health")}, {"status", 503}});
  EXPECT_FALSE(loop.run(client.health()));
  EXPECT_EQ(probe.state(), net::OnlineState::Offline);
  auto session = loop.run(client.login(kEmail, kPassword));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(probe.state(), net::OnlineState::Online);
  // A refusal is an answer too.
  probe.set_state(net::OnlineState::Offline);
  EXPECT_FALSE(loop.run(client.login(kEmail, "wrong-password")));
  EXPECT_EQ(probe.state(), net::OnlineState::Online);
}

TEST_F(Backend, ServerChangeDuringRenewalKeepsOldTokens) {
  ApiClient client = make();
  const auto session = sign_in(client);
  // The delay keeps the refresh in flight long enough for the address to change before the reply
  // arrives.
  backend().fault({{"path", api("/auth/refresh")}, {"action", "delay"}, {"delayMs", 400}});
  auto pending = loop.start(client.refresh(*session.refresh_token));
  // Wait until the request reached the backend, then switch servers.
  for (int i = 0; i < 100 && backend().requests(api("/auth/refresh")).empty(); ++i) std::this_thread::sleep_for(10ms);
  // The localhost form leads to the same port of this machine, yet the client must treat it as
  // another server. The check is on the address, not on who answers.
  ASSERT_TRUE(client.set_server_url(fmt::format("http://localhost:{}", backend().port())));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::State);
  EXPECT_EQ(r.error().message(), "connection changed while authentication was in progress; sign in again");
  // The reply's tokens are dropped and the pair from before the refresh stays in place.
  EXPECT_EQ(loop.run(client.current_refresh_token()), *session.refresh_token);
}

TEST_F(Backend, SignOutDuringRenewalWaitsForIt) {
  ApiClient client = make();
  const auto session = sign_in(client);
  // Atomic because the sink can run on the loop while the test thread resets or reads the count.
  std::atomic<int> sink_calls{0};
  client.set_refresh_token_sink([&](const std::string&, const std::string&) { ++sink_calls; });
  // Ten seconds of life is inside the renewal margin, so the auth_token call below starts a
  // refresh.
  loop.run(client.set_user_tokens(*session.access_token, *session.refresh_token, util::now_utc() + seconds(10)));
  sink_calls = 0;
  backend().fault({{"path", api("/auth/refresh")}, {"action", "delay"}, {"delayMs", 300}});
  auto renewing = loop.start(client.auth_token());
  for (int i = 0; i < 100 && backend().requests(api("/auth/refresh")).empty(); ++i) std::this_thread::sleep_for(10ms);
  // Returns only after the renewal has finished. If it cleared the state at once, the late reply
  // could sign the client in again.
  loop.run(client.clear_auth());
  EXPECT_TRUE(std::holds_alternative<SignedOut>(loop.run(client.auth_state())));
  EXPECT_TRUE(renewing.get());
  EXPECT_EQ(sink_calls.load(), 1);  // the renewal installed (and handed on) its tokens first
}

TEST_F(Backend, BreakerOpensAfterFiveServerErrorsAndRefusesWithoutTraffic) {
  runtime::ManualClock manual;
  ApiClient client = make(manual);
  // The count matches the five calls of the loop, so the trial call after the open period meets a
  // working backend.
  backend().fault({{"path", api("/health")}, {"status", 503}, {"count", 5}, {"body", "down for maintenance"}});
  log::Capture capture;
  for (int i = 0; i < 5; ++i) {
    auto r = loop.run(client.health());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "server error 503: down for maintenance");
  }
  EXPECT_EQ(client.breaker().state(), net::CircuitState::Open);
  auto refused = loop.run(client.health());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::CircuitOpen);
  // The refused call left no sixth request behind.
  EXPECT_EQ(backend().requests(api("/health")).size(), 5u);
  // Counts one warning for each failed call. The refused call must not add one, since no server
  // answered it.
  int server_warnings = 0;
  for (const auto& r : capture.records()) {
    if (r.message == "api_request server error") {
      ++server_warnings;
      EXPECT_EQ(r.fields.at(0).key, "status");
      EXPECT_EQ(r.fields.at(0).value, "503");
    }
  }
  EXPECT_EQ(server_warnings, 5);

  // The open period is 60 seconds: at 59 the breaker still refuses, and one second later it lets a
  // trial call through. The manual clock makes this edge exact.
  manual.advance(seconds(59));
  EXPECT_EQ(loop.run(client.health()).error().kind(), ErrorKind::CircuitOpen);
  manual.advance(seconds(1));
  auto trial = loop.run(client.health());
  ASSERT_TRUE(trial) << trial.error().display();
  EXPECT_EQ(client.breaker().state(), net::CircuitState::Closed);
  // Five failures plus the trial; the refusals at 0 and 59 seconds sent nothing.
  EXPECT_EQ(backend().requests(api("/health")).size(), 6u);
}

// Connections the server cuts count against the breaker like refused ones:
// cut at once, and cut inside the reply head.
TEST_F(Backend, FiveDroppedConnectionsOpenTheBreaker) {
  for (const char* phase : {"connect", "headers"}) {
    SCOPED_TRACE(phase);
    backend().reset();
    runtime::ManualClock manual;
    ApiClient client = make(manual);
    backend().fault({{"path", api("/health")}, {"action", "drop"}, {"phase", phase}, {"count", -1}});
    for (int i = 0; i < 5; ++i) {
      // Checked before each failure, so the breaker is seen closed after zero to four failures and
      // can open only on the fifth.
      EXPECT_EQ(client.breaker().state(), net::CircuitState::Closed) << i;
      auto r = loop.run(client.health());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Network) << r.error().display();
      EXPECT_TRUE(r.error().message().starts_with("error sending request")) << r.error().message();
    }
    EXPECT_EQ(client.breaker().state(), net::CircuitState::Open);
    const auto sent = backend().requests(api("/health")).size();
    // A call whose connection was cut may show up more than once, so the number is only bounded
    // from below. The check after the refused call compares with this count instead of with five.
    EXPECT_GE(sent, 5u);
    EXPECT_EQ(loop.run(client.health()).error().kind(), ErrorKind::CircuitOpen);
    EXPECT_EQ(backend().requests(api("/health")).size(), sent);
  }
}

// A control request whose caller gives up ends with the cancelled error,
// whether it waits for the reply head or reads the body: no transport
// WARN, and nothing counted against the breaker (five of them would open it).
TEST_F(Backend, CancelledControlRequestEndsCancelled) {
  // Names the phase in which the cancellation lands, with the fault that holds the call there.
  struct Case {
    const char* name;
    json fault;
    std::chrono::milliseconds settle;  // lets the head and first bytes arrive
  };
  const Case cases[] = {
      {"waiting for the head", {{"path", api("/health")}, {"action", "stall"}, {"count", -1}}, 0ms},
      {"reading the body",
       {{"path", api("/health")}, {"action", "throttle"}, {"bytesPerSecond", 1}, {"count", -1}},
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend().reset();
    runtime::ManualClock manual;  // the 120 s deadline never passes
    ApiClient client = make(manual);
    backend().fault(c.fault);
    log::Capture capture;
    // Five rounds, because that many counted failures would open the breaker. A single cancelled
    // call could be counted by mistake without being noticed.
    for (std::size_t i = 0; i < 5; ++i) {
      auto call = loop.start_cancellable(client.health());
      // Waits until request number i + 1 has arrived, up to five seconds. Cancelling earlier could
      // end the call before it sent anything.
      for (int w = 0; w < 500 && backend().requests(api("/health")).size() <= i; ++w) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(backend().requests(api("/health")).size(), i + 1);
      std::this_thread::sleep_for(c.settle);
      call.cancel();
      // The limit turns a cancellation that never completes into a test failure instead of a hang.
      ASSERT_EQ(call.result.wait_for(10s), std::future_status::ready);
      auto r = call.result.get();
      ASSERT_FALSE(r);
      EXPECT_TRUE(runtime::is_cancelled(r.error())) << r.error().display();
    }
    EXPECT_EQ(client.breaker().state(), net::CircuitState::Closed);
    for (const auto& rec : capture.records()) {
      EXPECT_NE(rec.level, log::Level::Warn) << rec.message;
    }
  }
}

// The outcome of a call as a short text: "ok" or the error kind.
template <typename T>
asio::awaitable<std::string> outcome_of(asio::awaitable<Result<T>> call) {
  // The call is held by value in this coroutine's frame. It has not started yet when the wrapper
  // is created, and it runs only when the wrapper does.
  auto r = co_await std::move(call);
  co_return r ? std::string("ok") : std::string(r.error().error_kind());
}
// auth_state yields no Result, so it needs its own wrapper to give the same string type as the
// other calls. The text "account" shows that the session outlived the client object.
asio::awaitable<std::string> outcome_of_state(asio::awaitable<AuthState> call) {
  auto st = co_await std::move(call);
  co_return std::holds_alternative<AccountSession>(st) ? "account" : "other";
}
// For calls without a value: the text only shows that the call ran to its end.
asio::awaitable<std::string> outcome_of_void(asio::awaitable<void> call) {
  co_await std::move(call);
  co_return "done";
}

// Every call takes its own handle when it is made: the awaitables of a
// client that is gone before they first run still run, on its state.
TEST_F(Backend, CallsMadeOnAClientThatIsGoneStillRun) {
  // Held by pointer so that the test can destroy the client at a chosen moment, between making the
  // calls and running them.
  auto client = std::make_unique<ApiClient>(make());
  sign_in(*client);

  struct Case {
    const char* name;
    // Makes the call on the given client and returns it unstarted.
    std::function<asio::awaitable<std::string>(const ApiClient&)> call;
    std::string want;
  };
  const Case cases[] = {
      {"health", [](const ApiClient& c) { return outcome_of(c.health()); }, "ok"},
      {"list_rooms", [](const ApiClient& c) { return outcome_of(c.list_rooms()); }, "ok"},
      {"list_files", [](const ApiClient& c) { return outcome_of(c.list_files("room-aurora")); }, "ok"},
      {"list_manifest", [](const ApiClient& c) { return outcome_of(c.list_manifest("room-aurora")); }, "ok"},
      {"create_room_session", [](const ApiClient& c) { return outcome_of(c.create_room_session("room-aurora")); },
       "ok"},
      {"upload_status", [](const ApiClient& c) { return outcome_of(c.upload_status("no-such-upload")); }, "not_found"},
      {"auth_token", [](const ApiClient& c) { return outcome_of(c.auth_token()); }, "ok"},
      {"auth_state", [](const ApiClient& c) { return outcome_of_state(c.auth_state()); }, "account"},
      {"send_transfer_request",
       [](const ApiClient& c) {
         http::Request req;
         req.url = DevBackend::instance().origin() + api("/health");
         return outcome_of(c.send_transfer_request(std::move(req)));
       },
       "ok"},
      {"set_room_token", [](const ApiClient& c) { return outcome_of_void(c.set_room_token("room-token")); }, "done"},
  };
  std::vector<asio::awaitable<std::string>> pending;
  // Only creates the awaitables. An asio awaitable does nothing until it is awaited or spawned, so
  // no call has touched the client's state when the client is destroyed below.
  for (const auto& c : cases) pending.push_back(c.call(*client));
  client.reset();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(loop.run(std::move(pending[i])), cases[i].want) << cases[i].name;
  }
}

TEST_F(Backend, ClientErrorsResetTheBreaker) {
  runtime::ManualClock manual;
  ApiClient client = make(manual);
  // Four failures, one short of the threshold of five. Without the reset by the 404, the first
  // failure of the second batch would already be the fifth.
  backend().fault({{"path", api("/health")}, {"status", 502}, {"count", 4}});
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(loop.run(client.health()));
  backend().fault({{"path", api("/health")}, {"status", 404}, {"count", 1}});
  EXPECT_EQ(loop.run(client.health()).error().kind(), ErrorKind::NotFound);
  // Four more failures do not reach the threshold: the 404 forgot the first four.
  backend().fault({{"path", api("/health")}, {"status", 500}, {"count", 4}});
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(loop.run(client.health()));
  EXPECT_EQ(client.breaker().state(), net::CircuitState::Closed);
}

TEST_F(Backend, ConnectionFailuresCountAndErrorTextsCarryNoAddress) {
  ApiClientOptions o;
  // Built by hand because make always points at the running backend. Nothing listens on this port,
  // so connecting fails.
  auto client = ApiClient::create(loop.io(), fmt::format("http://127.0.0.1:{}", closed_port()), o).value();
  log::Capture capture;
  for (int i = 0; i < 5; ++i) {
    auto r = loop.run(client.health());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Network);
    EXPECT_TRUE(r.error().message().starts_with("error sending request")) << r.error().message();
    // The caller learns that sending failed, but not the address it went to.
    EXPECT_EQ(r.error().display().find("127.0.0.1"), std::string::npos);
  }
  EXPECT_EQ(client.breaker().state(), net::CircuitState::Open);
  EXPECT_EQ(loop.run(client.health()).error().kind(), ErrorKind::CircuitOpen);
  const std::string text = capture.text();
  // Shows first that the capture did see the failures; without this, an empty log would pass the
  // search for the address below.
  EXPECT_NE(text.find("api_request transport error"), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
}

// Runs on the manual clock, so the two minutes take no real time and the limit can be checked to
// the nanosecond.
TEST_F(Backend, DeadlineEndsAStalledCallAtExactly120Seconds) {
  runtime::ManualClock manual;
  ApiClient client = make(manual);
  backend().fault({{"path", api("/health")}, {"action", "stall"}});
  auto call = loop.start(client.health());
  for (int i = 0; i < 200 && backend().requests(api("/health")).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(backend().requests(api("/health")).size(), 1u);
  // Waits until the deadline is sleeping on the manual clock. Moving time before that would shift
  // the start of the 120 seconds and with it the edge tested below.
  for (int i = 0; i < 200 && manual.sleeper_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  manual.advance(seconds(120) - std::chrono::nanoseconds(1));
  // One nanosecond before the deadline the call must still be pending. The 200 ms here are real
  // time, giving a deadline that fires too early the chance to show.
  EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
  manual.advance(std::chrono::nanoseconds(1));
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "network error: control-plane request timed out");
  EXPECT_EQ(client.breaker().state(), net::CircuitState::Closed);
}

TEST_F(Backend, DeadlineCoversASlowBody) {
  runtime::ManualClock manual;
  ApiClient client = make(manual);
  sign_in(client);
  // Bytes keep arriving at this rate, so a limit on idle time alone would not end the call. The
  // deadline has to span the whole exchange, body included.
  backend().fault({{"path", api("/rooms")}, {"action", "throttle"}, {"bytesPerSecond", 10}});
  auto call = loop.start(client.list_rooms());
  for (int i = 0; i < 200 && backend().requests(api("/rooms")).empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // the head and the first bytes are in
  // The call is still reading here; this rules out a quick success or failure before the clock
  // moves.
  EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
  manual.advance(seconds(120));
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "control-plane request timed out");
}

TEST_F(Backend, OversizedRepliesAreRefused) {
  ApiClient client = make();
  // This reply is refused for the length it declares, before a body of that size has been read.
  backend().fault({{"path", api("/health")}, {"action", "oversize"}, {"declareOnly", true}});
  auto declared = loop.run(client.health());
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(declared.error().message(), "server JSON response exceeds 64 MiB");

  backend().fault({{"path", api("/health")}, {"action", "oversize"}, {"chunked", true}});
  // A chunked reply has no declared length, so the client can notice the excess only by counting
  // while it reads.
  auto streamed = loop.run(client.health());
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "server JSON response exceeds 64 MiB");

  // Exactly 64 MiB is read; it then fails to decode, not for its size.
  backend().fault({{"path", api("/health")}, {"action", "oversize"}, {"bytes", 64 << 20}});
  // 64 << 20 is 67,108,864 bytes, exactly the cap, so the limit is inclusive.
  auto exact = loop.run(client.health());
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().kind(), ErrorKind::Network);
  EXPECT_NE(exact.error().message().find(" at line 1 column "), std::string::npos) << exact.error().message();
}

TEST_F(Backend, MalformedJsonIsANetworkErrorWithPosition) {
  ApiClient client = make();
  // The text stops inside "true" after ten characters, and the expected error names column 10, the
  // last one read.
  backend().fault({{"path", api("/health")}, {"action", "malformed"}, {"body", "{\"ok\": tru"}});
  auto r = loop.run(client.health());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Network);
  EXPECT_EQ(r.error().message(), "EOF while parsing a value at line 1 column 10");

  // A reply without a body fails to decode in the same way, at column 0 because nothing was read.
  backend().fault({{"path", api("/health")}, {"status", 204}, {"body", nullptr}});
  auto empty = loop.run(client.health());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "EOF while parsing a value at line 1 column 0");
  // A decode failure is still a breaker success.
  EXPECT_EQ(client.breaker().state(), net::CircuitState::Closed);
}

TEST_F(Backend, NoTokenReachesTheLog) {
  ApiClient client = make();
  log::Capture capture;
  // The capture already runs at this point, so the login with its password and its token reply is
  // part of the searched log.
  const auto session = sign_in(client);
  // Thirty seconds is inside the renewal margin. The next call therefore refreshes, and a second
  // token pair passes through the client under capture.
  loop.run(client.set_user_tokens(*session.access_token, *session.refresh_token, util::now_utc() + seconds(30)));
  auto rooms = loop.run(client.list_rooms());  // renews first
  ASSERT_TRUE(rooms) << rooms.error().display();
  // Fetches the renewed pair, so the search below covers the new tokens as well as the first ones.
  auto renewed = loop.run(client.auth_state());
  const auto& now_session = std::get<AccountSession>(renewed);
  // Failures are logged by a path of their own, so one is provoked as well.
  backend().fault({{"path", api("/rooms")}, {"status", 500}, {"body", "boom"}});
  EXPECT_FALSE(loop.run(client.list_rooms()));

  const std::string text = capture.text();
  // Proves that requests were logged at all before the log is searched for what must be absent.
  EXPECT_NE(text.find("request_json"), std::string::npos);
  for (const std::string& secret : {*session.access_token, *session.refresh_token, now_session.access_token,
                                    now_session.refresh_token, std::string(kPassword)}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

TEST_F(Backend, UploadSessionWithDirectPutAndCompletion) {
  ApiClient client = make();
  sign_in(client);
  const std::string content = "hello from the upload test\n";
  auto init = loop.run(client.init_upload("room-aurora", "hello.txt", content.size(), std::nullopt, "plan-1"));
  ASSERT_TRUE(init) << init.error().display();
  ASSERT_TRUE(init->direct_upload && init->direct_upload->upload_url);
  auto sent_init = backend().requests(api("/uploads/init"));
  ASSERT_EQ(sent_init.size(), 1u);
  // The file size goes out as a string and absent values as null. The doubled braces are fmt's way
  // of writing a literal one.
  EXPECT_EQ(sent_init[0]["body"],
            fmt::format(R"({{"chunkSize":null,"fileName":"hello.txt","fileSize":"{}","folderPath":null,)"
                        R"("planRequestId":"plan-1","roomId":"room-aurora","supportsDirectUpload":true}})",
                        content.size()));

  // The body streams from a real file.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("tl-api-upload-{}", ::getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path, std::ios::binary) << content;
  // A stream cannot be copied, but a shared pointer to it can, and the source keeps the file open
  // for as long as the source exists.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  // Delivers up to eight bytes per call, and an empty chunk ends the body. The 27 bytes of content
  // arrive as 8, 8, 8 and 3, followed by the empty chunk. The small buffer makes sure the upload
  // really takes several chunks.
  http::BodySource source = [file]() -> asio::awaitable<Result<http::BodyChunk>> {
    std::string buf(8, '\0');
    file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read can be short. Without cutting the buffer to the bytes read, the padding zeros
    // would be sent as content.
    buf.resize(static_cast<std::size_t>(file->gcount()));
    if (buf.empty()) co_return http::BodyChunk{};
    co_return http::BodyChunk{std::move(buf)};
  };
  auto put = loop.run(client.upload_direct_single_stream(*init->direct_upload->upload_url, "text/plain", content.size(),
                                                         std::move(source)));
  // Removed before the result is asserted, because a failed assertion leaves the test at once and
  // would leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(put) << put.error().display();
  auto puts = backend().requests("/storage/");
  ASSERT_EQ(puts.size(), 1u);
  // Storage is authorised by the upload address itself, so the account token must not be sent
  // there.
  EXPECT_FALSE(puts[0]["headers"].contains("authorization"));
  EXPECT_EQ(puts[0]["headers"]["content-length"], std::to_string(content.size()));

  // Without a checksum the field is left out altogether and the body is an empty object, unlike
  // the init request, which writes absent values as null.
  auto done = loop.run(client.upload_complete_with_crc32(init->upload_id, std::nullopt));
  ASSERT_TRUE(done) << done.error().display();
  // The filter also matches the init request, so the completion is the last entry.
  auto completes = backend().requests(api("/uploads/"));
  EXPECT_EQ(completes.back()["body"], "{}");
  auto status = loop.run(client.upload_status(init->upload_id));
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->upload_id, init->upload_id);

  // An id the backend does not know still produces a real DELETE, without a body. The client has
  // no list of its own to check the id against.
  auto cancel = loop.run(client.upload_cancel("upload-that-does-not-exist"));
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().kind(), ErrorKind::NotFound);
  auto deletes = backend().requests(api("/uploads/upload-that-does-not-exist"));
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["method"], "DELETE");
  EXPECT_EQ(deletes[0]["bodySize"], 0);
}

TEST_F(Backend, RefusedDirectPutCarriesStatusAndText) {
  ApiClient client = make();
  // The query part plays the signature of an upload address, which must not turn up in the error
  // text.
  const std::string target = backend().origin() + "/storage/uploads/nothing/object?sig=abc";
  auto put = loop.run(client.upload_direct_single_stream(target, "text/plain", 0, http::BodySource{}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), ErrorKind::Server);
  // Any refusal will do; which status the storage picks is left to the backend.
  EXPECT_GE(put.error().server_status(), 400);
  EXPECT_EQ(put.error().display().find("sig=abc"), std::string::npos);
  // Storage refusals never count against the breaker.
  EXPECT_EQ(client.breaker().state(), net::CircuitState::Closed);
}

TEST_F(Backend, HealthProbeStates) {
  ApiClient client = make();
  EXPECT_TRUE(loop.run(check_backend_health(client, 2s)));
  // The probe asks whether the backend answers, not whether it likes the request: a 404 counts as
  // healthy, a 503 or no answer in time does not.
  backend().fault({{"method", "HEAD"}, {"path", api("/health")}, {"status", 404}});
  EXPECT_TRUE(loop.run(check_backend_health(client, 2s)));
  backend().fault({{"method", "HEAD"}, {"path", api("/health")}, {"status", 503}});
  EXPECT_FALSE(loop.run(check_backend_health(client, 2s)));
  backend().fault({{"method", "HEAD"}, {"path", api("/health")}, {"action", "stall"}});
  // Measured in real time, because the limit of this check is not driven by a manual clock. The
  // wide bound of five seconds allows for slow machines.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run(check_backend_health(client, 300ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto heads = backend().requests(api("/health"));
  // One request for each check: the plain one, the 404, the 503 and the stalled one.
  ASSERT_EQ(heads.size(), 4u);
  for (const auto& h : heads) EXPECT_EQ(h["method"], "HEAD");

  // The loop follows a server change at its next cycle.
  ASSERT_TRUE(client.set_server_url(fmt::format("http://127.0.0.1:{}", closed_port())));
  EXPECT_FALSE(loop.run(check_backend_health(client, 2s)));
  net::OnlineProbe probe;
  // Drives the 30 s pause between the probe's cycles, so the test decides when the next one
  // begins.
  runtime::ManualClock manual;
  auto loop_task = runtime::spawn_joinable(loop.io().get_executor(),
                                           run_online_probe(probe, client, seconds(30), 2s, manual.clock()));
  for (int i = 0; i < 400 && probe.state() != net::OnlineState::Offline; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(probe.state(), net::OnlineState::Offline);
  ASSERT_TRUE(client.set_server_url(backend().origin()));
  // The address was changed while the probe pauses. Waiting for the sleeper makes sure that the
  // advance below ends that pause and is not lost before it began.
  for (int i = 0; i < 400 && manual.sleeper_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  manual.advance(seconds(30));
  for (int i = 0; i < 400 && probe.state() != net::OnlineState::Online; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(probe.state(), net::OnlineState::Online);
  // Stopped and joined before the test ends, because the task uses the local probe and the local
  // clock.
  loop_task.abort();
  (void)loop.run(loop_task.join());
}

// The probe finding the backend back closes a breaker that the outage
// opened, so that the first call after the return (a sign-in) goes through.
TEST_F(Backend, TheBackendFoundBackClosesTheBreaker) {
  ApiClient client = make();
  net::OnlineProbe probe;
  probe.set_state(net::OnlineState::Offline);
  // Records the failures directly, which opens the breaker without any traffic.
  for (int i = 0; i < 5; ++i) loop.run(client.breaker().record_failure());
  ASSERT_EQ(client.breaker().state(), net::CircuitState::Open);
  runtime::ManualClock manual;
  auto loop_task = runtime::spawn_joinable(loop.io().get_executor(),
                                           run_online_probe(probe, client, seconds(30), 2s, manual.clock(), 3s));
  for (int i = 0; i < 400 && probe.state() != net::OnlineState::Online; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(probe.state(), net::OnlineState::Online);
  // Polled separately from the online state: the breaker may close a moment after the probe has
  // reported the backend online.
  for (int i = 0; i < 400 && client.breaker().state() != net::CircuitState::Closed; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(client.breaker().state(), net::CircuitState::Closed);
  auto session = loop.run(client.login(kEmail, kPassword));
  EXPECT_TRUE(session) << session.error().display();
  loop_task.abort();
  (void)loop.run(loop_task.join());
}

TEST_F(Backend, ManifestPagesMergeAndRetry) {
  runtime::ManualClock manual;
  ApiClient client = make(manual);
  sign_in(client);
  // Two failures and then the real reply, hence at least three requests below. More pages would
  // add to that number.
  backend().fault({{"path", api("/rooms/room-aurora/manifest")}, {"status", 503}, {"count", 2}});
  auto call = loop.start(client.list_manifest("room-aurora"));
  // Two retry waits (250 ms, then 500 ms) on the manual clock. The call's
  // own deadline sleeps on the same clock, so the sleeper count cannot tell
  // when a retry wait has begun: move time on in small steps instead, far
  // short of the 120 s deadline.
  for (int i = 0; i < 400 && call.wait_for(5ms) != std::future_status::ready; ++i) {
    // The two waits add up to 750 ms, or 15 steps of 50 ms. Even all 400 steps move the clock by
    // only 20 seconds.
    manual.advance(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  auto merged = call.get();
  ASSERT_TRUE(merged) << merged.error().display();
  // The merged result must not point to further pages, since the client has already followed them.
  EXPECT_FALSE(merged->has_more);
  EXPECT_FALSE(merged->files.empty());
  auto pages = backend().requests(api("/rooms/room-aurora/manifest"));
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(pages[0]["query"], "limit=2000");

  // A 404 is final. Nobody moves the manual clock from here on, so a retry wait would never end
  // and the call below would hang.
  backend().fault({{"path", api("/rooms/room-aurora/manifest")}, {"status", 404}});
  // An empty folder is sent as "folder=", which differs from leaving the folder out: the first
  // query in this test had only the limit.
  auto missing = loop.run(client.list_manifest("room-aurora", std::string("")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(backend().requests(api("/rooms/room-aurora/manifest")).back()["query"], "folder=&limit=2000");
}

TEST_F(Backend, DownloadCreateManifestAndRenew) {
  ApiClient client = make();
  sign_in(client);
  auto listing = loop.run(client.list_files("room-aurora"));
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_FALSE(listing->files.empty());
  // Takes an id from the listing, so the test does not depend on a particular file in the demo
  // room.
  auto created = loop.run(client.create_download("room-aurora", {listing->files[0].id}));
  ASSERT_TRUE(created) << created.error().display();
  auto manifest = loop.run(client.download_manifest(created->download_id));
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->files.size(), 1u);
  auto renewed = loop.run(client.renew_download(created->download_id));
  ASSERT_TRUE(renewed) << renewed.error().display();
  auto posts = backend().requests(api("/downloads/" + created->download_id + "/renew"));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], "{}");
  EXPECT_EQ(posts[0]["headers"]["content-type"], "application/json");
  auto create_posts = backend().requests(api("/downloads/create"));
  EXPECT_EQ(create_posts.at(0)["body"],
            fmt::format(R"({{"mediaIds":["{}"],"roomId":"room-aurora"}})", listing->files[0].id));

  // The signed address is fetched on the shared pool, every status returned.
  http::Request get;
  get.url = manifest->files[0].url;
  auto reply = loop.run(client.send_transfer_request(std::move(get)));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->status(), 200);
  http::Request bad;
  bad.url = backend().origin() + "/storage/objects/nothing?sig=zzz";
  auto refused = loop.run(client.send_transfer_request(std::move(bad)));
  // The Result is a success although the storage refused. Callers of send_transfer_request must
  // look at the status themselves, unlike callers of the API methods, which get an error.
  ASSERT_TRUE(refused);
  EXPECT_GE(refused->status(), 400);
}

TEST_F(Backend, LogoutSignsOutLocallyOnSuccessOnly) {
  ApiClient client = make();
  const auto session = sign_in(client);
  backend().fault({{"path", api("/auth/logout")}, {"status", 503}});
  // The fault is used up by this call. The session survives the failure, so the second logout can
  // still be sent and succeed.
  EXPECT_FALSE(loop.run(client.logout(*session.refresh_token)));
  EXPECT_TRUE(std::holds_alternative<AccountSession>(loop.run(client.auth_state())));
  ASSERT_TRUE(loop.run(client.logout(*session.refresh_token)));
  EXPECT_TRUE(std::holds_alternative<SignedOut>(loop.run(client.auth_state())));
}

}  // namespace
}  // namespace tessellane::api::test

namespace tessellane::api::test {
namespace {

// Returns true if the token came first and false if the timer did. The client is taken by value,
// so the coroutine's frame has its own handle while it waits.
asio::awaitable<bool> token_or_give_up(ApiClient c, std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  // The result is a variant in argument order, so index 0 is the token. Its value is not looked
  // at.
  auto r = co_await runtime::race(c.auth_token(), timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// The caller that started a renewal gives up while the backend rotates the
// token: the rotated pair is installed all the same.
TEST_F(Backend, RenewalOutlivesTheCallerThatStartedIt) {
  ApiClient client = make();
  const auto session = sign_in(client);
  loop.run(client.set_user_tokens(*session.access_token, *session.refresh_token, util::now_utc() + seconds(60)));
  backend().fault({{"path", api("/auth/refresh")}, {"action", "delay"}, {"delayMs", 300}});
  // The caller waits 50 ms while the refresh takes at least 300 ms, so it has left long before the
  // reply.
  EXPECT_FALSE(loop.run(token_or_give_up(client, std::chrono::milliseconds(50))));  // the timer won
  std::optional<std::string> now;
  for (int i = 0; i < 200; ++i) {
    // No future is left that would signal the end of the renewal, so the test polls until the
    // refresh token changes, for at least two seconds.
    now = loop.run(client.current_refresh_token());
    if (now != session.refresh_token) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(now);
  EXPECT_NE(*now, *session.refresh_token);
  auto rooms = loop.run(client.list_rooms());
  EXPECT_TRUE(rooms) << rooms.error().display();
  // The room list used the installed pair. A second refresh would mean that the first one's result
  // had been lost.
  EXPECT_EQ(backend().requests(api("/auth/refresh")).size(), 1u);
}

// A share-link sign-in that lands while a renewal is in flight stays.
TEST_F(Backend, RenewalDoesNotReplaceASessionInstalledMeanwhile) {
  ApiClient client = make();
  const auto session = sign_in(client);
  loop.run(client.set_user_tokens(*session.access_token, *session.refresh_token, util::now_utc() + seconds(60)));
  backend().fault({{"path", api("/auth/refresh")}, {"action", "delay"}, {"delayMs", 300}});
  auto renewing = loop.start(client.auth_token());
  for (int i = 0; i < 100 && backend().requests(api("/auth/refresh")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Lands after the refresh was sent and before its reply, so the renewal finds another session
  // when it wants to install its pair.
  loop.run(client.set_room_token("room-scoped-token"));
  auto handed = renewing.get();
  ASSERT_TRUE(handed) << handed.error().display();
  // The waiting caller gets the token of the session now in place, not the renewed one, which
  // belongs to a session no longer installed.
  EXPECT_EQ(*handed, "room-scoped-token");
  EXPECT_EQ(loop.run(client.auth_state()), AuthState(RoomScoped{"room-scoped-token"}));
}

// After the server address changes, no request carries the old origin's
// token: not the bearer token, not the refresh token.
TEST_F(Backend, TokensGoOnlyToTheOriginThatIssuedThem) {
  // Records what it receives; the client is pointed at it after signing in at the real backend.
  RecordingServer other;
  // The two rounds tempt the client differently: a fresh token could go out as a bearer token,
  // while a stale one could send the refresh token for renewal.
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale);
    ApiClient client = make();
    const auto session = sign_in(client);
    if (stale)
      loop.run(client.set_user_tokens(*session.access_token, *session.refresh_token, util::now_utc() + seconds(60)));
    ASSERT_TRUE(client.set_server_url(other.origin()));
    auto rooms = loop.run(client.list_rooms());
    ASSERT_FALSE(rooms);
    EXPECT_EQ(rooms.error().kind(), ErrorKind::Unauthorized);
    auto token = loop.run(client.auth_token());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), ErrorKind::Unauthorized);
    // Back on the issuing origin the session works again.
    ASSERT_TRUE(client.set_server_url(backend().origin()));
    if (!stale) {
      EXPECT_TRUE(loop.run(client.list_rooms()));
    }
  }
  for (const auto& seen : other.seen()) {
    EXPECT_EQ(seen.head.find("Authorization"), std::string::npos) << seen.head;
    EXPECT_EQ(seen.head.find("/auth/refresh"), std::string::npos) << seen.head;
  }
}

// The sink stores the rotated token in a keyring that may take its time:
// it runs once the renewal lock is released, so a slow one holds up
// neither the next renewal nor a sign-out.
TEST_F(Backend, SinkRunsAfterTheRenewalLockIsReleased) {
  ApiClient client = make();
  const auto session = sign_in(client);
  loop.run(client.set_user_tokens(*session.access_token, *session.refresh_token, util::now_utc() + seconds(60)));
  // The pair controls the sink: entered tells the test that the sink is running, and release lets
  // it return.
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied into the lambda along with the sink; a plain one cannot.
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  client.set_refresh_token_sink([&, released](const std::string&, const std::string& origin) {
    EXPECT_EQ(origin, backend().origin());
    // Only the first call blocks. A promise can be set just once, so a later call reaching
    // set_value would throw.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  auto renewing = loop.start(client.auth_token());
  entered.get_future().wait();
  // The sink is still busy with the renewed token.
  auto signing_out = loop.start(client.clear_auth());
  // The outcome is stored and the sink released before anything is asserted, so that a failure
  // here cannot leave the sink blocked for good.
  const bool done = signing_out.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(done) << "sign-out waited for the sink";
  signing_out.wait();
  EXPECT_TRUE(renewing.get());
}

// The backend refuses an account token that the client's own 20-minute
// estimate still takes for valid (revoked early, or a shorter lifetime):
// the refused call renews the session at once and goes out once more, and
// many calls refused together cause one renewal between them.
TEST_F(Backend, RefusedAccountTokenIsRenewedOnceAndTheCallResent) {
  ApiClient client = make();
  const auto session = sign_in(client);
  // Ends the token on the backend's side only. The client's own expiry time is unchanged, so it
  // sends the token without suspecting anything.
  backend().control("POST", "/expire-tokens", json{{"kind", "account"}});
  backend().control("DELETE", "/requests");

  auto rooms = loop.run(client.list_rooms());
  ASSERT_TRUE(rooms) << rooms.error().display();
  auto sent = backend().requests(api("/rooms"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + *session.access_token);
  // The resent call must carry the renewed token; sending the refused one again would only be
  // refused again.
  EXPECT_NE(sent[1]["headers"]["authorization"], sent[0]["headers"]["authorization"]);
  ASSERT_EQ(backend().requests(api("/auth/refresh")).size(), 1u);

  // Ten calls of both request shapes (a JSON body, a query) refused at once.
  backend().control("POST", "/expire-tokens", json{{"kind", "account"}});
  backend().control("DELETE", "/requests");
  std::vector<std::future<Result<FileListResponse>>> listings;
  std::vector<std::future<Result<RoomSessionResponse>>> sessions;
  // Interleaves the two kinds of request, so both take part in the same shared renewal.
  for (int i = 0; i < 5; ++i) {
    listings.push_back(loop.start(client.list_files("room-aurora", std::string("Docs"))));
    sessions.push_back(loop.start(client.create_room_session("room-aurora")));
  }
  for (auto& f : listings) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().display();
  }
  for (auto& f : sessions) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().display();
  }
  EXPECT_EQ(backend().requests(api("/auth/refresh")).size(), 1u);
  // The two counts together make up all room requests, so the bound below covers nothing but these
  // ten calls.
  EXPECT_EQ(backend().requests(api("/rooms/room-aurora/files")).size() +
                backend().requests(api("/rooms/room-aurora/session")).size(),
            backend().requests(api("/rooms/")).size());
  // Ten calls sent at most twice each. There can be fewer, since a call that starts after the
  // renewal carries the new token and is not refused.
  EXPECT_LE(backend().requests(api("/rooms/")).size(), 20u);
}

// One renewal and one resend, no more: a token refused again, or a
// renewal the backend refuses, ends as "authentication required".
TEST_F(Backend, SecondRefusalEndsAsAuthenticationRequired) {
  // The expected number of room requests tells the cases apart: a resend happens only if the
  // renewal brought a new token.
  struct Case {
    const char* name;
    bool refuse_refresh;
    std::size_t room_requests;
  };
  for (const Case c : {Case{"refused again after the renewal", false, 2}, Case{"renewal refused", true, 1}}) {
    SCOPED_TRACE(c.name);
    backend().reset();
    ApiClient client = make();
    const auto session = sign_in(client);
    if (c.refuse_refresh) {
      backend().control("POST", "/revoke", json{{"token", *session.refresh_token}});
      backend().control("POST", "/expire-tokens", json{{"kind", "account"}});
    } else {
      // The count of two refuses both the first attempt and the resend, while the refresh in
      // between succeeds.
      backend().fault({{"path", api("/rooms")}, {"status", 401}, {"count", 2}, {"body", json{{"message", "nope"}}}});
    }
    backend().control("DELETE", "/requests");
    auto rooms = loop.run(client.list_rooms());
    ASSERT_FALSE(rooms);
    EXPECT_EQ(rooms.error().kind(), ErrorKind::Unauthorized);
    EXPECT_EQ(rooms.error().display(), "authentication required");
    EXPECT_EQ(backend().requests(api("/rooms")).size(), c.room_requests);
    EXPECT_EQ(backend().requests(api("/auth/refresh")).size(), 1u);
  }
}

// A wall clock for token expiry that a test moves on.
struct MovedUtcClock {
  // Shared, so that the clock function stored in the client sees later advances; atomic, because
  // the client reads it on the loop while the test moves it.
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  UtcClock clock() const {
    // Captures the shared offset instead of this, so the function stays valid even after the
    // struct is gone.
    return [o = offset] { return util::now_utc() + std::chrono::nanoseconds(o->load()); };
  }
  void advance(std::chrono::nanoseconds d) const { offset->fetch_add(d.count()); }
};

// Waits (up to 20 s) until the backend has seen `count` requests to `path`.
bool seen_requests(DevBackend& backend, const std::string& path, std::size_t count) {
  for (int i = 0; i < 2000; ++i) {
    // At least the count is enough, since further requests may arrive between two polls.
    if (backend.requests(path).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A caller whose token went stale joins the renewal that a 401 forced on
// that very token. The refresh answer carries no token pair, so nothing is
// renewed: the joined caller is told "authentication required" like the
// refused one, and never sends the refused token.
TEST_F(Backend, JoinedCallerOfARefusalRenewalNeverGetsTheRefusedToken) {
  MovedUtcClock utc;
  ApiClientOptions o;
  // Token expiry is read from this wall clock, separately from the clock behind deadlines and the
  // breaker. The fixture's make sets only the latter, so the client is built by hand.
  o.utc_now = utc.clock();
  ApiClient client = ApiClient::create(loop.io(), backend().origin(), std::move(o)).value();
  const auto session = sign_in(client);
  backend().fault({{"path", api("/rooms")}, {"status", 401}, {"body", json{{"message", "revoked"}}}});
  // The delay of 1.5 seconds keeps the renewal open while the second call joins it. The answer
  // then has neither of the two tokens.
  backend().fault({{"path", api("/auth/refresh")},
                   {"status", 200},
                   {"afterMs", 1500},
                   {"body", json{{"expiresAt", "2099-01-01T00:00:00Z"}}}});
  backend().control("DELETE", "/requests");

  auto refused = loop.start(client.list_rooms());
  ASSERT_TRUE(seen_requests(backend(), api("/auth/refresh"), 1));
  // Nineteen minutes on the refused token is within the renewal margin, yet
  // by its expiry still valid: a new call joins the renewal under way.
  utc.advance(std::chrono::minutes(19));
  // Of the estimated twenty minutes one is left, which is less than the 120 s margin.
  auto joined = loop.start(client.list_rooms());

  for (auto* call : {&refused, &joined}) {
    auto r = call->get();
    ASSERT_FALSE(r) << "listed rooms";
    EXPECT_EQ(r.error().display(), "authentication required");
  }
  const auto sent = backend().requests(api("/rooms"));
  // The single request is the first call's. The joined call ended without sending anything.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + *session.access_token);
  EXPECT_EQ(backend().requests(api("/auth/refresh")).size(), 1u);
}

// A 401 that arrives while a renewal for the token's expiry is under way
// joins it. That refresh fails (503) while the token is still valid, so the
// expiry renewal hands the old token back; the refused call then renews
// once more, this time for the refusal, and goes out once more with the
// new token.
TEST_F(Backend, RefusalThatJoinsAFailedExpiryRenewalRenewsOnceMore) {
  MovedUtcClock utc;
  ApiClientOptions o;
  o.utc_now = utc.clock();
  ApiClient client = ApiClient::create(loop.io(), backend().origin(), std::move(o)).value();
  const auto session = sign_in(client);
  // The delays put the events in order: the 401 arrives about one second after the call, while the
  // expiry renewal, started shortly after that call, is answered only after three. The refusal
  // therefore finds a renewal under way.
  backend().fault({{"path", api("/rooms")}, {"status", 401}, {"afterMs", 1000}, {"body", json{{"message", "no"}}}});
  backend().fault({{"path", api("/auth/refresh")}, {"status", 503}, {"afterMs", 3000}});
  backend().control("DELETE", "/requests");

  auto refused = loop.start(client.list_rooms());
  // The room request has to be out before the clock moves. Otherwise that call would itself find
  // its token stale and renew before sending.
  ASSERT_TRUE(seen_requests(backend(), api("/rooms"), 1));
  utc.advance(std::chrono::minutes(19));
  auto expiring = loop.start(client.auth_token());
  ASSERT_TRUE(seen_requests(backend(), api("/auth/refresh"), 1));

  auto old = expiring.get();
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_EQ(*old, *session.access_token);  // the failed renewal is deferred
  auto rooms = refused.get();
  ASSERT_TRUE(rooms) << rooms.error().display();
  // The one that failed with 503 and the one made for the refusal, which met no fault and
  // succeeded.
  EXPECT_EQ(backend().requests(api("/auth/refresh")).size(), 2u);
  const auto sent = backend().requests(api("/rooms"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + *session.access_token);
  EXPECT_NE(sent[1]["headers"]["authorization"], sent[0]["headers"]["authorization"]);
}

// A room-scoped token has nothing to renew it: a refusal is the answer.
TEST_F(Backend, RefusedRoomTokenIsNotRenewed) {
  ApiClient client = make();
  auto link = loop.run(client.login_link("aurora-review"));
  ASSERT_TRUE(link) << link.error().display();
  loop.run(client.set_room_token(link->access_token));
  // Shows that the token works before it is expired, so the later refusal has no other cause.
  ASSERT_TRUE(loop.run(client.list_files("room-aurora")));
  backend().control("POST", "/expire-tokens", json{{"kind", "room"}});
  backend().control("DELETE", "/requests");
  auto files = loop.run(client.list_files("room-aurora"));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind(), ErrorKind::Unauthorized);
  // Neither a resend nor a refresh: one request for one call.
  EXPECT_EQ(backend().requests(api("/rooms/room-aurora/files")).size(), 1u);
  EXPECT_TRUE(backend().requests(api("/auth/refresh")).empty());
}

// Text that is not UTF-8 is refused as input instead of throwing out of
// the client.
TEST_F(Backend, TextThatIsNotUtf8IsRefusedAsInput) {
  ApiClient client = make();
  sign_in(client);
  backend().control("DELETE", "/requests");
  // The byte e9 is an accented letter in Latin-1. In UTF-8 it opens a three-byte sequence, which
  // the following dot does not continue.
  const std::string latin1_name = "caf\xe9.txt";
  // The byte c3 opens a two-byte sequence, and the text ends before the second byte.
  const std::string cut_password = "pass\xc3";
  auto init = loop.run(client.init_upload("room-aurora", latin1_name, 3, std::nullopt, "plan-1"));
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().kind(), ErrorKind::InvalidInput);
  auto login = loop.run(client.login(kEmail, cut_password));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().kind(), ErrorKind::InvalidInput);
  // The byte ff occurs nowhere in valid UTF-8.
  auto link = loop.run(client.claim_glimmerhold_launch(backend().origin(), "tok\xff"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind(), ErrorKind::InvalidInput);
  // All three texts were refused before anything was sent.
  EXPECT_TRUE(backend().requests(api("/")).empty());
}

}  // namespace
}  // namespace tessellane::api::test
