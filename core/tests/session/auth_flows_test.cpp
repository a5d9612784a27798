// The session flows against the development backend: sign-in with and
// without two-factor, share links, room sessions, the launch claim, restore
// after a restart (a new ApiClient over the same store) and sign-out. The
// secret store is the in-memory one; the keyring test covers the real one.
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace tessellane::auth::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDemoEmail = "demo@tessellane.test";
constexpr std::string_view kTwoFactorEmail = "twofactor@tessellane.test";
constexpr std::string_view kPassword = "demo-password";

class AuthFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.reset();
    api_.emplace(new_client());
    auth_.emplace(*api_, store_);
  }

  // A client as a fresh start of the program would build it.
  api::ApiClient new_client(std::string origin = {}) {
    api::ApiClientOptions options;
    options.utc_now = clock_.clock();
    auto created = api::ApiClient::create(io_.io(), origin.empty() ? backend_.origin() : origin, options);
    EXPECT_TRUE(created) << created.error().display();
    return *created;
  }

  api::AuthState state(const api::ApiClient& api) { return io_.run(api.auth_state()); }
  api::AuthState state() { return state(*api_); }

  api::AccountSessionResponse sign_in(const AuthClient& auth, bool remember = true) {
    auto r = io_.run(auth.login(std::string(kDemoEmail), std::string(kPassword), std::nullopt, std::nullopt, remember));
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->reply : api::AccountSessionResponse{};
  }

  DevBackend& backend_ = DevBackend::instance();
  Loop io_;
  MovableUtcClock clock_;
  std::shared_ptr<FakeSecretsStore> store_ = std::make_shared<FakeSecretsStore>();
  std::optional<api::ApiClient> api_;
  std::optional<AuthClient> auth_;
};

TEST_F(AuthFlows, RememberedSignInStoresTheTokenAndEveryRotation) {
  store_->put(kGlimmerholdSessionEntry, "{\"left\":\"by an earlier claim\"}");
  auto reply = sign_in(*auth_);
  ASSERT_TRUE(reply.access_token && reply.refresh_token);
  ASSERT_TRUE(reply.user);
  EXPECT_EQ(reply.user->email, kDemoEmail);

  EXPECT_EQ(state(), (api::AuthState{api::AccountSession{*reply.access_token, *reply.refresh_token,
                                                         std::get<api::AccountSession>(state()).expires_at}}));
  EXPECT_EQ(store_->refresh_token(), reply.refresh_token);
  EXPECT_EQ(store_->refresh_origin(), api_->server_origin_key());
  EXPECT_FALSE(store_->value(kGlimmerholdSessionEntry)) << "a sign-in drops the stored launch session";
  auto login = backend_.requests("/api/desktop-transfer/v1/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_TRUE(login[0]["json"]["deviceName"].is_null());
  EXPECT_TRUE(login[0]["json"]["deviceId"].is_null());

  // Nineteen minutes on, the next request renews the token; the rotated
  // refresh token replaces the stored one.
  clock_.advance(19min);
  auto rooms = io_.run(auth_->list_rooms());
  ASSERT_TRUE(rooms) << rooms.error().display();
  EXPECT_EQ(rooms->rooms.size(), 3u);
  ASSERT_EQ(backend_.requests("/api/desktop-transfer/v1/auth/refresh").size(), 1u);
  auto current = io_.run(api_->current_refresh_token());
  ASSERT_TRUE(current);
  EXPECT_NE(*current, *reply.refresh_token);
  ASSERT_TRUE(io_.run(auth_->flush_secrets()));
  EXPECT_EQ(store_->refresh_token(), current);
}

TEST_F(AuthFlows, SignInNotRememberedDeletesTheTokenAndStopsPersisting) {
  store_->put(kRefreshTokenEntry, "rt-from-an-earlier-run");
  auth_->enable_refresh_token_persistence();  // as a remembered session earlier in this run left it

  auto reply = sign_in(*auth_, /*remember=*/false);
  ASSERT_TRUE(reply.refresh_token);
  EXPECT_TRUE(std::holds_alternative<api::AccountSession>(state()));
  EXPECT_FALSE(store_->value(kRefreshTokenEntry));

  clock_.advance(19min);
  ASSERT_TRUE(io_.run(api_->list_rooms()));
  EXPECT_EQ(backend_.requests("/api/desktop-transfer/v1/auth/refresh").size(), 1u);
  ASSERT_TRUE(io_.run(auth_->flush_secrets()));
  EXPECT_FALSE(store_->value(kRefreshTokenEntry)) << "the renewed token must not be written either";
}

TEST_F(AuthFlows, RefusedSignInKeepsTheStoredTokenButNotTheLaunchSession) {
  store_->put(kRefreshTokenEntry, "rt-kept");
  store_->put(kGlimmerholdSessionEntry, "{}");
  auto r = io_.run(auth_->login(std::string(kDemoEmail), "wrong", std::nullopt, std::nullopt, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::server(401, "Invalid credentials"));
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));
  EXPECT_EQ(store_->value(kRefreshTokenEntry), "rt-kept");
  EXPECT_FALSE(store_->value(kGlimmerholdSessionEntry));
}

TEST_F(AuthFlows, TwoFactorSignInInstallsOnlyAfterTheCode) {
  store_->put(kRefreshTokenEntry, "rt-earlier");
  auto first = io_.run(
      auth_->login(std::string(kTwoFactorEmail), std::string(kPassword), "Studio Mac", "dev-1", /*remember=*/true));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->reply.requires_2fa, true);
  EXPECT_EQ(first->storage, SessionStorage::NotAsked);
  ASSERT_TRUE(first->reply.pending_token);
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));
  EXPECT_EQ(store_->value(kRefreshTokenEntry), "rt-earlier") << "a pending sign-in stores and deletes nothing";

  auto wrong = io_.run(auth_->verify_2fa(*first->reply.pending_token, "000000", std::nullopt, std::nullopt, true));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), CoreError::server(401, "Invalid credentials: the two-factor code is not valid"));
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));

  auto verified = io_.run(auth_->verify_2fa(*first->reply.pending_token, "123456", std::nullopt, std::nullopt, true));
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(verified->storage, SessionStorage::Stored);
  const auto& done = verified->reply;
  ASSERT_TRUE(done.refresh_token && done.user);
  EXPECT_EQ(done.user->email, kTwoFactorEmail);
  const api::AuthState after = state();
  ASSERT_TRUE(std::holds_alternative<api::AccountSession>(after));
  EXPECT_EQ(std::get<api::AccountSession>(after).access_token, done.access_token);
  EXPECT_EQ(store_->refresh_token(), done.refresh_token);
  auto verify = backend_.requests("/api/desktop-transfer/v1/auth/verify-2fa");
  ASSERT_EQ(verify.size(), 2u);
  EXPECT_EQ(verify[1]["json"]["totpCode"], "123456");
}

TEST_F(AuthFlows, ShareLinkSignInReplacesTheSessionWithTheLinksRoomToken) {
  sign_in(*auth_);
  const auto stored_refresh = store_->value(kRefreshTokenEntry);
  store_->put(kGlimmerholdSessionEntry, "{}");

  auto link = io_.run(auth_->login_link("aurora-review", std::nullopt));
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_TRUE(holds_room_token(state(), link->access_token));
  EXPECT_EQ(link->actor.room_id, "room-aurora");
  EXPECT_FALSE(store_->value(kGlimmerholdSessionEntry));
  EXPECT_EQ(store_->value(kRefreshTokenEntry), stored_refresh) << "the account token is neither used nor deleted";
  auto rooms = io_.run(auth_->list_rooms());
  ASSERT_TRUE(rooms) << rooms.error().display();
  ASSERT_EQ(rooms->rooms.size(), 1u) << "requests now carry the link's token";
  EXPECT_EQ(rooms->rooms[0].room_id, "room-aurora");
  auto body = backend_.requests("/api/desktop-transfer/v1/auth/link/login");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_TRUE(body[0]["json"].contains("password") && body[0]["json"]["password"].is_null());

  struct Refused {
    std::string link;
    std::optional<std::string> password;
    CoreError error;
  };
  for (const Refused& c : std::vector<Refused>{
           {"harbor-locked", std::nullopt, CoreError::server(401, "Password required")},
           {"harbor-locked", "nope", CoreError::server(401, "Invalid password")},
           {"aurora-expired", std::nullopt, CoreError::server(404, "Link not found or expired")},
       }) {
    SCOPED_TRACE(c.link);
    auto r = io_.run(auth_->login_link(c.link, c.password));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(holds_room_token(state(), link->access_token)) << "a refused link keeps the session in force";
  }
  auto harbor = io_.run(auth_->login_link("harbor-locked", "harbor-pass"));
  ASSERT_TRUE(harbor) << harbor.error().display();
  EXPECT_TRUE(holds_room_token(state(), harbor->access_token));
}

TEST_F(AuthFlows, RoomSessionKeepsAnAccountButReplacesARoomToken) {
  // Signed out with nothing stored: refused, still signed out.
  auto none = io_.run(auth_->create_room_session("room-aurora"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Unauthorized);
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));

  sign_in(*auth_);
  const api::AuthState account = state();
  auto room = io_.run(auth_->create_room_session("room-harbor"));
  ASSERT_TRUE(room) << room.error().display();
  EXPECT_EQ(room->room.room_id, "room-harbor");
  EXPECT_EQ(state(), account);

  auto link = io_.run(auth_->login_link("aurora-review", std::nullopt));
  ASSERT_TRUE(link);
  auto scoped = io_.run(auth_->create_room_session("room-aurora"));
  ASSERT_TRUE(scoped) << scoped.error().display();
  EXPECT_NE(scoped->access_token, link->access_token);
  EXPECT_TRUE(holds_room_token(state(), scoped->access_token));
}

TEST_F(AuthFlows, SignedOutRoomSessionRenewsFromTheStoreFirst) {
  const auto reply = sign_in(*auth_);
  api::ApiClient restarted = new_client();
  AuthClient auth(restarted, store_);
  auto room = io_.run(auth.create_room_session("room-harbor"));
  ASSERT_TRUE(room) << room.error().display();
  EXPECT_TRUE(std::holds_alternative<api::AccountSession>(state(restarted))) << "the renewed account stays in force";
  ASSERT_TRUE(io_.run(auth.flush_secrets()));
  EXPECT_NE(store_->refresh_token(), reply.refresh_token);
}

TEST_F(AuthFlows, LaunchClaimStoresTheSessionAndARestartRestoresIt) {
  log::Capture cap("trace");
  // The server as a deep link may write it: with a trailing slash.
  auto claim = io_.run(auth_->claim_glimmerhold_launch(backend_.origin() + "/", "launch-aurora-day1"));
  ASSERT_TRUE(claim) << claim.error().display();
  ASSERT_TRUE(claim->access_expires_at);
  EXPECT_EQ(claim->media_ids, (std::vector<std::string>{"med-aur-002", "med-aur-003", "med-aur-004"}));
  EXPECT_TRUE(holds_room_token(state(), claim->access_token));

  const auto stored = store_->value(kGlimmerholdSessionEntry);
  ASSERT_TRUE(stored);
  const std::string expected = "{\"serverOrigin\":" + json(backend_.origin()).dump() +
                               ",\"accessToken\":" + json(claim->access_token).dump() +
                               ",\"accessExpiresAt\":" + json(*claim->access_expires_at).dump() +
                               ",\"roomId\":\"room-aurora\",\"label\":" + json(claim->label).dump() + "}";
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(events(cap, log::Level::Info, "Glimmerhold scoped session persisted to secure storage").size(), 1u);
  EXPECT_EQ(cap.text().find(claim->access_token), std::string::npos);
  ASSERT_EQ(backend_.requests("/api/desktop-transfer/v1/auth/glimmerhold/claim").size(), 1u);
  EXPECT_FALSE(
      backend_.requests("/api/desktop-transfer/v1/auth/glimmerhold/claim")[0]["headers"].contains("authorization"));

  // A restart: a new client over the same store.
  api::ApiClient restarted = new_client();
  AuthClient auth(restarted, store_);
  auto restored = io_.run(auth.restore_glimmerhold_from_store());
  ASSERT_TRUE(restored) << restored.error().display();
  ASSERT_TRUE(restored->has_value());
  EXPECT_EQ(**restored, (RestoredGlimmerholdSession{"room-aurora", claim->label}));
  EXPECT_TRUE(holds_room_token(state(restarted), claim->access_token));
  auto files = io_.run(auth.list_files("room-aurora", "Footage/Day 1"));
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(files->files.size(), 3u);
  EXPECT_EQ(store_->value(kGlimmerholdSessionEntry), stored) << "a restored session is not rewritten";

  // The same restart against another address of this computer: another
  // origin, so the session is dropped and nothing is installed.
  api::ApiClient elsewhere = new_client("http://localhost:" + std::to_string(backend_.port()));
  AuthClient other(elsewhere, store_);
  auto dropped = io_.run(other.restore_glimmerhold_from_store());
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->has_value());
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state(elsewhere)));
  EXPECT_FALSE(store_->value(kGlimmerholdSessionEntry));
}

TEST_F(AuthFlows, ClaimWithoutExpiryStaysInMemoryAndAFailedClaimStillDropsTheOldSession) {
  ASSERT_TRUE(io_.run(auth_->claim_glimmerhold_launch(backend_.origin(), "launch-aurora-day1")));
  ASSERT_TRUE(store_->value(kGlimmerholdSessionEntry));

  log::Capture cap("trace");
  auto archive = io_.run(auth_->claim_glimmerhold_launch(backend_.origin(), "launch-archive-master"));
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_FALSE(archive->access_expires_at);
  EXPECT_TRUE(holds_room_token(state(), archive->access_token));
  EXPECT_FALSE(store_->value(kGlimmerholdSessionEntry)) << "the earlier claim's session is gone";
  EXPECT_EQ(events(cap, log::Level::Warn, "Glimmerhold claim omitted access expiry; scoped session remains memory-only")
                .size(),
            1u);

  // A fresh claim stored, then a reused token: the stored one goes too.
  backend_.reset();
  ASSERT_TRUE(io_.run(auth_->claim_glimmerhold_launch(backend_.origin(), "launch-aurora-day1")));
  ASSERT_TRUE(store_->value(kGlimmerholdSessionEntry));
  auto reused = io_.run(auth_->claim_glimmerhold_launch(backend_.origin(), "launch-aurora-day1"));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().kind(), ErrorKind::Server);
  EXPECT_EQ(reused.error().server_status(), 410);
  EXPECT_FALSE(store_->value(kGlimmerholdSessionEntry));
}

TEST_F(AuthFlows, ClaimWhoseSessionCannotBeStoredStillWorksInMemory) {
  store_->fail_set(kGlimmerholdSessionEntry);
  log::Capture cap("trace");
  auto claim = io_.run(auth_->claim_glimmerhold_launch(backend_.origin(), "launch-aurora-day1"));
  ASSERT_TRUE(claim) << claim.error().display();
  EXPECT_TRUE(holds_room_token(state(), claim->access_token));
  auto w =
      events(cap, log::Level::Warn, "Glimmerhold scoped session could not be persisted; downloads continue in memory");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(field(w[0], "error"), "state error: security keychain write failed: locked");
  EXPECT_TRUE(io_.run(auth_->list_files("room-aurora")));
}

TEST_F(AuthFlows, AccountRestoreAfterARestartRotatesTheStoredToken) {
  const auto first = sign_in(*auth_);

  api::ApiClient restarted = new_client();
  AuthClient auth(restarted, store_);
  log::Capture cap("trace");
  auto restored = io_.run(auth.refresh_from_store());
  ASSERT_TRUE(restored) << restored.error().display();
  ASSERT_TRUE(restored->refresh_token);
  EXPECT_NE(restored->refresh_token, first.refresh_token);
  ASSERT_TRUE(io_.run(auth.flush_secrets()));
  EXPECT_EQ(store_->refresh_token(), restored->refresh_token);
  const api::AuthState after = state(restarted);
  ASSERT_TRUE(std::holds_alternative<api::AccountSession>(after));
  EXPECT_EQ(std::get<api::AccountSession>(after).refresh_token, *restored->refresh_token);
  EXPECT_EQ(events(cap, log::Level::Info, "account refresh token found in secure storage; refreshing session").size(),
            1u);
  // Once by the sink as the tokens are installed, once by the flow itself.
  EXPECT_EQ(events(cap, log::Level::Info, "account refresh token persisted to secure storage").size(), 2u);
  EXPECT_EQ(cap.text().find(*restored->refresh_token), std::string::npos);
  auto refresh = backend_.requests("/api/desktop-transfer/v1/auth/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0]["json"]["refreshToken"], *first.refresh_token);
  EXPECT_TRUE(refresh[0]["json"]["deviceName"].is_null());
  ASSERT_TRUE(io_.run(auth.list_rooms()));
}

TEST_F(AuthFlows, FailedRestoreFromStoreKeepsTheStoredToken) {
  sign_in(*auth_);
  const auto stored = store_->value(kRefreshTokenEntry);

  // The backend unavailable: its error, the entry stays.
  backend_.fault({{"path", "/api/desktop-transfer/v1/auth/refresh"},
                  {"action", "status"},
                  {"status", 503},
                  {"body", {{"message", "maintenance"}}}});
  api::ApiClient second = new_client();
  auto unavailable = io_.run(AuthClient(second, store_).refresh_from_store());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), CoreError::server(503, "maintenance"));
  EXPECT_EQ(store_->value(kRefreshTokenEntry), stored);

  // The token refused: Unauthorized, and the entry still holds it.
  backend_.control("POST", "/revoke", json{{"all", true}});
  api::ApiClient third = new_client();
  auto refused = io_.run(AuthClient(third, store_).refresh_from_store());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unauthorized);
  EXPECT_EQ(store_->value(kRefreshTokenEntry), stored);
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state(third)));
}

TEST_F(AuthFlows, ConcurrentRenewalsFromTheStoreRunOneAfterAnother) {
  // Refresh tokens work once: overlapping renewals would send the same
  // token twice and the second would be refused.
  sign_in(*auth_);
  api::ApiClient restarted = new_client();
  AuthClient auth(restarted, store_);
  auto a = io_.start(auth.refresh_from_store());
  auto b = io_.start(auth.refresh_from_store());
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().display();
  ASSERT_TRUE(rb) << rb.error().display();
  auto refresh = backend_.requests("/api/desktop-transfer/v1/auth/refresh");
  ASSERT_EQ(refresh.size(), 2u);
  const std::string second_sent = refresh[1]["json"]["refreshToken"];
  EXPECT_TRUE(second_sent == ra->refresh_token || second_sent == rb->refresh_token)
      << "the second renewal sends the token the first one stored";
  ASSERT_TRUE(io_.run(auth.flush_secrets()));
  EXPECT_EQ(store_->refresh_token(), io_.run(restarted.current_refresh_token()));
}

TEST_F(AuthFlows, SignOutRevokesAndClearsBothEntries) {
  const auto reply = sign_in(*auth_);
  store_->put(kGlimmerholdSessionEntry, "{}");
  auto out = io_.run(auth_->logout());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));
  EXPECT_FALSE(store_->value(kRefreshTokenEntry));
  EXPECT_FALSE(store_->value(kGlimmerholdSessionEntry));
  auto logout = backend_.requests("/api/desktop-transfer/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0]["json"]["refreshToken"], *reply.refresh_token);
  EXPECT_FALSE(logout[0]["headers"].contains("authorization"));
  // The backend revoked the chain.
  auto again = io_.run(api_->refresh(*reply.refresh_token));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Unauthorized);
  // No sink is left: a later installation is not stored.
  io_.run(api_->set_user_tokens("a", "r"));
  ASSERT_TRUE(io_.run(auth_->flush_secrets()));
  EXPECT_FALSE(store_->value(kRefreshTokenEntry));
}

TEST_F(AuthFlows, SignOutEndsSignedOutWhateverFails) {
  // Signed out with nothing stored: nothing sent.
  ASSERT_TRUE(io_.run(auth_->logout()));
  EXPECT_TRUE(backend_.requests("/api/desktop-transfer/v1/auth/logout").empty());

  // Revoke failing: only logged.
  sign_in(*auth_);
  backend_.fault({{"path", "/api/desktop-transfer/v1/auth/logout"}, {"action", "status"}, {"status", 500}});
  {
    log::Capture cap("trace");
    auto out = io_.run(auth_->logout());
    EXPECT_TRUE(out) << out.error().display();
    auto w = events(cap, log::Level::Warn, "remote session revoke failed; clearing the local session");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(field(w[0], "error").has_value());
    EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));
  }

  // A store failing on every call: the read's error, yet signed out, and
  // the session's own token was revoked.
  const auto reply = sign_in(*auth_, /*remember=*/false);
  store_->fail_everything();
  store_->clear_calls();
  auto out = io_.run(auth_->logout());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), CoreError::state("security keychain read failed: locked"));
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));
  EXPECT_EQ(store_->calls(),
            (std::vector<std::string>{"get:desktop_transfer_refresh_token", "delete:desktop_transfer_refresh_token",
                                      "delete:desktop_transfer_glimmerhold_session"}));
  auto logout = backend_.requests("/api/desktop-transfer/v1/auth/logout");
  ASSERT_FALSE(logout.empty());
  EXPECT_EQ(logout.back()["json"]["refreshToken"], *reply.refresh_token);
}

// A keyring that takes calls and does not answer: sign-in waits for it a
// bounded time only, renewals do not wait for it at all, the session works
// in memory, and the latest token is stored once the keyring answers.
TEST_F(AuthFlows, AKeyringThatDoesNotAnswerHoldsUpNeitherSignInNorRenewals) {
  AuthClient auth(*api_, store_, AuthClientOptions{.keyring_wait = std::chrono::milliseconds(300)});
  store_->stall();
  log::Capture cap("trace");
  auto started = std::chrono::steady_clock::now();
  auto signed_in =
      io_.run(auth.login(std::string(kDemoEmail), std::string(kPassword), std::nullopt, std::nullopt, true));
  const auto sign_in_took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  // One bounded wait; once the keyring is known not to answer, no more.
  EXPECT_LT(sign_in_took, 1500ms);
  EXPECT_EQ(signed_in->storage, SessionStorage::Pending);
  EXPECT_FALSE(events(cap, log::Level::Warn,
                      "secure storage did not answer in time; the session continues in memory and is saved later")
                   .empty());
  EXPECT_TRUE(io_.run(api_->list_rooms()));

  // A renewal hands its token to the keyring without waiting for it.
  clock_.advance(19min);
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(io_.run(api_->list_rooms()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  ASSERT_EQ(backend_.requests("/api/desktop-transfer/v1/auth/refresh").size(), 1u);
  EXPECT_FALSE(store_->value(kRefreshTokenEntry)) << "nothing reached the keyring yet";

  // Released, the keyring runs the calls held behind the stalled one. Each
  // flush waits the client's bounded time (300 ms here) for them; a loaded
  // machine may need more than one such wait before the line is through.
  store_->release();
  const auto flush_deadline = std::chrono::steady_clock::now() + 30s;
  bool flushed = false;
  while (!flushed && std::chrono::steady_clock::now() < flush_deadline) flushed = io_.run(auth.flush_secrets());
  ASSERT_TRUE(flushed) << "the keyring's line was not through 30 s after its release";
  EXPECT_EQ(store_->refresh_token(), io_.run(api_->current_refresh_token())) << "saved later, newest last";
}

// A keyring that answers only after the sign-in went on without it (its
// password prompt still open): the sign-in says the session is still to be
// saved, and the sink hears once how the save ended when the keyring
// answers. One that answers in time is told in the sign-in's own answer.
TEST_F(AuthFlows, ASaveTheSignInWentOnWithoutIsToldWhenTheKeyringAnswers) {
  struct Case {
    const char* what;
    bool stalled;
    bool refused;
    SessionStorage storage;
    std::vector<bool> told;
  };
  const Case cases[] = {
      {"kept after the sign-in", true, false, SessionStorage::Pending, {true}},
      {"refused after the sign-in", true, true, SessionStorage::Pending, {false}},
      {"kept in time", false, false, SessionStorage::Stored, {}},
      {"refused in time", false, true, SessionStorage::NotStored, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = std::make_shared<FakeSecretsStore>();
    if (c.refused) store->fail_set(kRefreshTokenEntry);
    AuthClient auth(new_client(), store, AuthClientOptions{.keyring_wait = 300ms});
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> told;
    auth.set_session_saved_sink([&](bool saved) {
      {
        std::lock_guard lock(mu);
        told.push_back(saved);
      }
      cv.notify_all();
    });
    if (c.stalled) store->stall();
    auto signed_in =
        io_.run(auth.login(std::string(kDemoEmail), std::string(kPassword), std::nullopt, std::nullopt, true));
    ASSERT_TRUE(signed_in) << signed_in.error().display();
    EXPECT_EQ(signed_in->storage, c.storage);
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(told.empty()) << "told before the keyring answered";
    }
    store->release();
    if (!c.told.empty()) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !told.empty(); })) << "not told once the keyring answered";
    }
    // Every call of the line has run: nothing more is told.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool flushed = false;
    while (!flushed && std::chrono::steady_clock::now() < deadline) flushed = io_.run(auth.flush_secrets());
    ASSERT_TRUE(flushed);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(told, c.told);
    }
    EXPECT_EQ(store->refresh_token().has_value(), !c.refused);
    auth.set_session_saved_sink({});
  }
}

// A start that restores the stored session saves its rotated token without
// having told the page anything: a keyring that answers that save late tells
// the session-saved sink nothing (the page would take it for a sign-in's).
TEST_F(AuthFlows, ARestoredSessionsLateSaveIsNotTold) {
  sign_in(*auth_);
  ASSERT_TRUE(io_.run(auth_->flush_secrets()));
  AuthClient auth(new_client(), store_, AuthClientOptions{.keyring_wait = 300ms});
  std::mutex mu;
  std::vector<bool> told;
  auth.set_session_saved_sink([&](bool saved) {
    std::lock_guard lock(mu);
    told.push_back(saved);
  });
  store_->stall_writes();
  auto restored = io_.run(auth.refresh_from_store());
  ASSERT_TRUE(restored) << restored.error().display();
  ASSERT_TRUE(restored->refresh_token);
  EXPECT_FALSE(store_->value(kRefreshTokenEntry) && store_->refresh_token() == restored->refresh_token)
      << "the rotated token was saved in time: the save was not late";
  store_->release();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool flushed = false;
  while (!flushed && std::chrono::steady_clock::now() < deadline) flushed = io_.run(auth.flush_secrets());
  ASSERT_TRUE(flushed);
  EXPECT_EQ(store_->refresh_token(), restored->refresh_token) << "saved once the keyring answered";
  std::lock_guard lock(mu);
  EXPECT_EQ(told, std::vector<bool>{});
  auth.set_session_saved_sink({});
}

// A backend that answers a sign-in with an access token and no refresh
// token: the access token is installed alone and used until it expires;
// then the session ends signed out, with no renewal sent (nothing could
// renew it). Both the password and the two-factor path.
TEST_F(AuthFlows, SignInWithoutARefreshTokenInstallsTheAccessTokenAlone) {
  struct Case {
    std::string name;
    std::string email;
    std::string path;
  };
  const Case cases[] = {{"password", std::string(kDemoEmail), "/api/desktop-transfer/v1/auth/login"},
                        {"two-factor", std::string(kTwoFactorEmail), "/api/desktop-transfer/v1/auth/verify-2fa"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.reset();
    api_.emplace(new_client());
    auth_.emplace(*api_, store_);
    // A real access token of the account, handed out without its pair.
    api::ApiClient other = new_client();
    std::optional<std::string> access;
    if (c.email == kDemoEmail) {
      access = io_.run(other.login(c.email, std::string(kPassword))).value().access_token;
    } else {
      auto pending = io_.run(other.login(c.email, std::string(kPassword))).value();
      access = io_.run(other.verify_2fa(*pending.pending_token, "123456")).value().access_token;
    }
    ASSERT_TRUE(access);
    backend_.fault(
        {{"path", c.path},
         {"status", 200},
         {"body", {{"accessToken", *access}, {"user", {{"id", "u"}, {"email", c.email}, {"role", "user"}}}}}});

    auto first = io_.run(auth_->login(c.email, std::string(kPassword), std::nullopt, std::nullopt, true));
    ASSERT_TRUE(first) << first.error().display();
    if (c.email != kDemoEmail) {
      ASSERT_TRUE(first->reply.pending_token);
      auto verified =
          io_.run(auth_->verify_2fa(*first->reply.pending_token, "123456", std::nullopt, std::nullopt, true));
      ASSERT_TRUE(verified) << verified.error().display();
      first = std::move(verified);
    }
    // Asked to be kept, but nothing could keep it: the page is told.
    EXPECT_EQ(first->storage, SessionStorage::NotStored);
    const api::AuthState installed = state();
    ASSERT_TRUE(std::holds_alternative<api::AccountSession>(installed));
    EXPECT_EQ(std::get<api::AccountSession>(installed).access_token, *access);
    EXPECT_FALSE(store_->value(kRefreshTokenEntry));
    EXPECT_EQ(io_.run(api_->current_refresh_token()), std::nullopt);
    auto rooms = io_.run(api_->list_rooms());
    EXPECT_TRUE(rooms) << rooms.error().display();

    // Nineteen minutes on it still serves, without a renewal; past its
    // expiry the session ends.
    clock_.advance(19min);
    EXPECT_TRUE(io_.run(api_->list_rooms()));
    clock_.advance(2min);
    auto after = io_.run(api_->list_rooms());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), ErrorKind::Unauthorized);
    EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));
    EXPECT_TRUE(backend_.requests("/api/desktop-transfer/v1/auth/refresh").empty());
    clock_.advance(-21min);
  }
}

// A sign-in answer without any access token is a failed sign-in, even with
// a refresh token in it: nothing is installed, the refresh token it carries
// is neither kept nor stored, and the token stored earlier stays. Both the
// password and the two-factor path.
TEST_F(AuthFlows, SignInAnswerWithoutAnAccessTokenSignsInNobody) {
  struct Case {
    std::string name;
    std::string email;
    std::string path;
    nlohmann::json body;
  };
  const nlohmann::json user = {{"id", "u"}, {"email", kDemoEmail}, {"role", "user"}};
  const Case cases[] = {
      {"password, user only", std::string(kDemoEmail), "/api/desktop-transfer/v1/auth/login", {{"user", user}}},
      {"password, refresh token alone",
       std::string(kDemoEmail),
       "/api/desktop-transfer/v1/auth/login",
       {{"refreshToken", "rt-unpaired"}, {"user", user}}},
      {"password, null access token",
       std::string(kDemoEmail),
       "/api/desktop-transfer/v1/auth/login",
       {{"accessToken", nullptr}, {"refreshToken", "rt-unpaired"}}},
      {"two-factor, refresh token alone",
       std::string(kTwoFactorEmail),
       "/api/desktop-transfer/v1/auth/verify-2fa",
       {{"refreshToken", "rt-unpaired"}, {"user", user}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.reset();
    store_->put(kRefreshTokenEntry, "rt-kept");
    api_.emplace(new_client());
    auth_.emplace(*api_, store_);
    backend_.fault({{"path", c.path}, {"status", 200}, {"body", c.body}});

    auto got = io_.run(auth_->login(c.email, std::string(kPassword), std::nullopt, std::nullopt, true));
    if (c.email != kDemoEmail) {
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_TRUE(got->reply.pending_token);
      got = io_.run(auth_->verify_2fa(*got->reply.pending_token, "123456", std::nullopt, std::nullopt, true));
    }
    ASSERT_FALSE(got) << "signed in without an access token";
    EXPECT_EQ(got.error(), CoreError::network("sign-in response did not include an access token"));
    EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));
    EXPECT_EQ(io_.run(api_->current_refresh_token()), std::nullopt);
    ASSERT_TRUE(io_.run(auth_->flush_secrets()));
    EXPECT_EQ(store_->value(kRefreshTokenEntry), "rt-kept");
    auto rooms = io_.run(api_->list_rooms());
    ASSERT_FALSE(rooms);
    EXPECT_EQ(rooms.error().kind(), ErrorKind::Unauthorized);
  }
}

// The remembered refresh token belongs to the backend that issued it. A
// start against another origin neither renews with it nor revokes it
// there; it is dropped unsent.
TEST_F(AuthFlows, RememberedTokenIsNeverSentToAnotherServer) {
  sign_in(*auth_);
  ASSERT_TRUE(store_->value(kRefreshTokenEntry));
  // The same server under another name is another origin.
  const std::string other = "http://localhost:" + std::to_string(backend_.port());
  backend_.control("DELETE", "/requests");

  api::ApiClient elsewhere = new_client(other);
  auto renewed = io_.run(AuthClient(elsewhere, store_).refresh_from_store());
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().kind(), ErrorKind::Unauthorized);
  EXPECT_TRUE(backend_.requests("/api/desktop-transfer/v1/auth/refresh").empty());
  EXPECT_FALSE(store_->value(kRefreshTokenEntry));
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state(elsewhere)));

  // Signing out on the other origin does not revoke it there either.
  sign_in(*auth_);
  api::ApiClient elsewhere_again = new_client(other);
  ASSERT_TRUE(io_.run(AuthClient(elsewhere_again, store_).logout()));
  EXPECT_TRUE(backend_.requests("/api/desktop-transfer/v1/auth/logout").empty());
  EXPECT_FALSE(store_->value(kRefreshTokenEntry));

  // On the issuing origin the remembered session comes back.
  sign_in(*auth_);
  api::ApiClient restarted = new_client();
  auto restored = io_.run(AuthClient(restarted, store_).refresh_from_store());
  EXPECT_TRUE(restored) << restored.error().display();
}

TEST_F(AuthFlows, ServerChangeDuringASignInInstallsAndStoresNothing) {
  struct Case {
    std::string name;
    std::string path;
    std::function<asio::awaitable<bool>()> run;  // true when it failed with the origin error
  };
  const std::string changed = "connection changed while authentication was in progress; sign in again";
  auto origin_error = [changed](const CoreError& e) { return e == CoreError::state(changed); };
  const std::vector<Case> cases = {
      {"password sign-in", "/api/desktop-transfer/v1/auth/login",
       [&]() -> asio::awaitable<bool> {
         auto r =
             co_await auth_->login(std::string(kDemoEmail), std::string(kPassword), std::nullopt, std::nullopt, true);
         co_return !r && origin_error(r.error());
       }},
      {"share link", "/api/desktop-transfer/v1/auth/link/login",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await auth_->login_link("aurora-review", std::nullopt);
         co_return !r && origin_error(r.error());
       }},
      {"launch claim", "/api/desktop-transfer/v1/auth/glimmerhold/claim",
       [&]() -> asio::awaitable<bool> {
         auto r = co_await auth_->claim_glimmerhold_launch(backend_.origin(), "launch-aurora-day1");
         co_return !r && origin_error(r.error());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.reset();
    ASSERT_TRUE(api_->set_server_url(backend_.origin()));
    backend_.fault({{"path", c.path}, {"action", "delay"}, {"delayMs", 3000}});
    auto pending = io_.start(c.run());
    // The server is changed while the request waits for its answer, once
    // it has arrived however slowly a loaded machine sent it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (backend_.requests(c.path).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(backend_.requests(c.path).empty()) << "the request reached the server";
    ASSERT_TRUE(api_->set_server_url("http://localhost:" + std::to_string(backend_.port())));
    EXPECT_TRUE(pending.get());
    EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));
    EXPECT_FALSE(store_->value(kRefreshTokenEntry));
    EXPECT_FALSE(store_->value(kGlimmerholdSessionEntry));
  }
}

}  // namespace
}  // namespace tessellane::auth::test
