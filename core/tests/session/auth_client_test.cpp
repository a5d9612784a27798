// AuthClient rules that need no backend: restoring the stored launch
// session, local sign-out, renewal from an empty or unreadable store, the
// persistence sink and the claim's server check. The client points at a
// port nobody listens on; none of these paths may send anything.
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace tessellane::auth::test {
namespace {

using namespace std::chrono_literals;

// Drives AuthClient between the two places a session can live: a fake secrets store, which records
// its calls and can be told to fail, and the ApiClient's state in memory. Each test runs a
// coroutine to its end on the fixture's loop, then compares both sides, and often the captured log
// as well. The clock stands still at the instant below, so expiry is decided to the second. Tests
// that loop over cases share one ApiClient, so what one case leaves in memory is still there for
// the next unless it is cleared. Where a token may be written, flush_secrets runs before the store
// is inspected.
constexpr std::string_view kNowText = "2030-01-01T12:00:00Z";

// The order of the members matters: they are destroyed in reverse, so auth_ and api_ go before the
// store, the clock and the loop they were built on.
class AuthClientUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.freeze_at(*util::parse_rfc3339(kNowText));
    api::ApiClientOptions options;
    // The client takes its time from here, so stored expiries are judged against kNowText and not
    // against the real date.
    options.utc_now = clock_.clock();
    auto created = api::ApiClient::create(io_.io(), "http://127.0.0.1:9", options);
    ASSERT_TRUE(created) << created.error().display();
    api_.emplace(*created);
    // auth_ and api_ work on the same auth state: a session that auth_ restores or clears shows up
    // in state().
    auth_.emplace(*api_, store_);
  }

  api::AuthState state() { return io_.run(api_->auth_state()); }

  Loop io_;
  MovableUtcClock clock_;
  std::shared_ptr<FakeSecretsStore> store_ = std::make_shared<FakeSecretsStore>();
  // Optional because creation can fail and is checked in SetUp; ASSERT macros cannot be used in a
  // constructor.
  std::optional<api::ApiClient> api_;
  std::optional<AuthClient> auth_;
};

// Builds the object form of a stored session. Token and room are fixed because the assertions look
// for exactly these values; the cases vary the origin and the expiry.
std::string session_text(std::string_view origin, std::string_view expires, std::string_view label = "Day 1") {
  return json{{"serverOrigin", origin},
              {"accessToken", "rt-secret-token"},
              {"accessExpiresAt", expires},
              {"roomId", "room-aurora"},
              {"label", label}}
      .dump();
}

TEST_F(AuthClientUnit, RestoreInstallsOnlyAUsableStoredSession) {
  // Taken from the client, since a stored origin must match this key as exact text. The assertion
  // pins its form, lower case and without a trailing slash, which the cases that differ only in
  // those points rely on.
  const std::string origin = api_->server_origin_key();
  ASSERT_EQ(origin, "http://127.0.0.1:9");
  // An unrestored case without a warning is one where the entry is well formed but does not apply;
  // it is dropped silently.
  struct Case {
    std::string name;
    std::string stored;
    bool restored;
    std::optional<std::string> warning;  // WARN message expected, if any
  };
  const std::string invalid = "discarded invalid persisted Glimmerhold session";
  const std::string bad_expiry = "discarded Glimmerhold session with invalid expiry";
  // The expiry must lie strictly after 12:00:00Z: one second later is restored, the same instant
  // is not. Offsets are applied first: 14:30+02:00 is 12:30Z and still good, while 13:30+02:00 is
  // 11:30Z and already past, although its clock time reads later than noon. The array form lists
  // the five values in the order session_text writes them, and four are not enough.
  const std::vector<Case> cases = {
      {"valid, one second left", session_text(origin, "2030-01-01T12:00:01Z"), true, {}},
      {"valid in another offset", session_text(origin, "2030-01-01T14:30:00+02:00"), true, {}},
      {"members reordered, one extra",
       R"({"label":"Day 1","extra":1,"roomId":"room-aurora","accessExpiresAt":"2031-01-01T00:00:00Z","accessToken":"rt-secret-token","serverOrigin":")" +
           origin + "\"}",
       true,
       {}},
      {"array form",
       json::array({origin, "rt-secret-token", "2031-01-01T00:00:00Z", "room-aurora", "Day 1"}).dump(),
       true,
       {}},
      {"expired once the offset is applied", session_text(origin, "2030-01-01T13:30:00+02:00"), false, {}},
      {"expires exactly now", session_text(origin, kNowText), false, {}},
      {"origin with a trailing slash", session_text(origin + "/", "2031-01-01T00:00:00Z"), false, {}},
      {"origin in capitals", session_text("HTTP://127.0.0.1:9", "2031-01-01T00:00:00Z"), false, {}},
      {"another server", session_text("https://files.example.com", "2031-01-01T00:00:00Z"), false, {}},
      {"not JSON", "{\"serverOrigin\":", false, invalid},
      {"label missing",
       json{{"serverOrigin", origin},
            {"accessToken", "rt-secret-token"},
            {"accessExpiresAt", "2031-01-01T00:00:00Z"},
            {"roomId", "room-aurora"}}
           .dump(),
       false, invalid},
      {"roomId null",
       json{{"serverOrigin", origin},
            {"accessToken", "rt-secret-token"},
            {"accessExpiresAt", "2031-01-01T00:00:00Z"},
            {"roomId", nullptr},
            {"label", "x"}}
           .dump(),
       false, invalid},
      {"array of four", json::array({origin, "rt-secret-token", "2031-01-01T00:00:00Z", "room-aurora"}).dump(), false,
       invalid},
      {"expiry not a date-time", session_text(origin, "next tuesday"), false, bad_expiry},
      {"expiry without offset", session_text(origin, "2031-01-01T00:00:00"), false, bad_expiry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that restored a session leaves it in memory, and restoring does nothing while one is
    // in force, so the next case would fail without this.
    io_.run(api_->clear_auth());
    store_->put(kGlimmerholdSessionEntry, c.stored);
    // Created after the setup, so that only records from the restore itself are counted.
    log::Capture cap("trace");

    auto got = io_.run(auth_->restore_glimmerhold_from_store());
    // The outer result tells whether the restore could be carried out, the inner optional whether
    // a session came of it. An unusable entry is therefore a success holding nothing.
    ASSERT_TRUE(got) << got.error().display();

    const bool kept = store_->value(kGlimmerholdSessionEntry).has_value();
    std::size_t warnings = 0;
    // Counts warnings of any text, so that an unexpected one is noticed beside the one a case
    // looks for.
    for (auto& r : cap.records()) warnings += r.level == log::Level::Warn ? 1 : 0;
    if (c.restored) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, (RestoredGlimmerholdSession{"room-aurora", "Day 1"}));
      EXPECT_TRUE(holds_room_token(state(), "rt-secret-token"));
      EXPECT_TRUE(kept) << "a restored session stays stored";
      auto info = events(cap, log::Level::Info, "restored Glimmerhold scoped session from secure storage");
      ASSERT_EQ(info.size(), 1u);
      EXPECT_EQ(field(info[0], "room_id"), "room-aurora");
      EXPECT_EQ(warnings, 0u);
    } else {
      EXPECT_FALSE(got->has_value());
      EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));
      EXPECT_FALSE(kept) << "an unusable session is deleted";
      if (c.warning) {
        auto w = events(cap, log::Level::Warn, *c.warning);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_TRUE(field(w[0], "error").has_value());
        EXPECT_EQ(warnings, 1u);
      } else {
        EXPECT_EQ(warnings, 0u);
      }
    }
    // Matters most for the rejected entries: several contain the token, and the logged error must
    // not quote it.
    EXPECT_EQ(cap.text().find("rt-secret-token"), std::string::npos) << "the token is never logged";
  }
}

TEST_F(AuthClientUnit, RestoreDoesNotTouchTheStoreWhileASessionIsInForce) {
  // Usable until 2031, so if it is not restored, the session in memory is the reason and not the
  // entry.
  store_->put(kGlimmerholdSessionEntry, session_text(api_->server_origin_key(), "2031-01-01T00:00:00Z"));
  struct Case {
    std::string name;
    // A function and not a ready coroutine, because an awaitable can be awaited only once and
    // should start when its case runs.
    std::function<asio::awaitable<void>()> install;
  };
  const std::vector<Case> cases = {
      {"room-scoped", [&] { return api_->set_room_token("link-token"); }},
      {"account", [&] { return api_->set_user_tokens("acc", "ref"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_.run(c.install());
    const api::AuthState before = state();
    // Forgets the put above and whatever the installation did, so the list shows only the calls of
    // the restore.
    store_->clear_calls();
    auto got = io_.run(auth_->restore_glimmerhold_from_store());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(store_->calls().empty());
    EXPECT_EQ(state(), before);
  }
}

TEST_F(AuthClientUnit, RestoreReportsAnUnreadableStoreAndKeepsTheEntry) {
  store_->put(kGlimmerholdSessionEntry, session_text(api_->server_origin_key(), "2031-01-01T00:00:00Z"));
  store_->fail_get(kGlimmerholdSessionEntry);
  auto got = io_.run(auth_->restore_glimmerhold_from_store());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::state("security keychain read failed: locked"));
  // A failed read says nothing about the content, so the entry is not deleted the way an unusable
  // one is.
  EXPECT_TRUE(store_->value(kGlimmerholdSessionEntry).has_value());
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));

  // Nothing stored at all: none, and nothing deleted.
  AuthClient other(*api_, std::make_shared<FakeSecretsStore>());
  auto none = io_.run(other.restore_glimmerhold_from_store());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The cast holds because this client was given a FakeSecretsStore just above. The single get
  // shows that no delete followed.
  EXPECT_EQ(std::static_pointer_cast<FakeSecretsStore>(other.store())->calls(),
            std::vector<std::string>{"get:desktop_transfer_glimmerhold_session"});
}

TEST_F(AuthClientUnit, ClearLocalSessionAttemptsBothDeletionsAndReportsTheFirstFailure) {
  struct Case {
    std::string name;
    bool fail_refresh;
    bool fail_session;
    std::optional<std::string> error;
  };
  // These are display() texts, which carry the "state error: " prefix; tests that compare
  // CoreError values leave it out.
  const std::string refresh_error = "state error: security keychain delete failed: desktop_transfer_refresh_token";
  const std::string session_error =
      "state error: security keychain delete failed: desktop_transfer_glimmerhold_session";
  // With both failing, the refresh token's error is reported, because that deletion is tried
  // first.
  const std::vector<Case> cases = {
      {"both succeed", false, false, {}},
      {"refresh token deletion fails", true, false, refresh_error},
      {"session deletion fails", false, true, session_error},
      {"both fail", true, true, refresh_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and client for each case, so that a failure set for one does not carry over to
    // the next. api_ is shared, hence the clear_auth at the end of the loop.
    auto store = std::make_shared<FakeSecretsStore>();
    if (c.fail_refresh) store->fail_delete(kRefreshTokenEntry);
    if (c.fail_session) store->fail_delete(kGlimmerholdSessionEntry);
    AuthClient auth(*api_, store);
    // Has to come before the tokens are installed, as it is the installation that triggers the
    // write.
    auth.enable_refresh_token_persistence();
    io_.run(api_->set_user_tokens("acc", "ref-1"));
    ASSERT_TRUE(io_.run(auth.flush_secrets()));
    ASSERT_EQ(store->refresh_token(), "ref-1");
    // Not a valid session, which does not matter here: signing out deletes the entry without
    // reading it.
    store->put(kGlimmerholdSessionEntry, "{}");
    store->clear_calls();

    auto done = io_.run(auth.clear_local_session());
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().display(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error().display();
    }
    // The same exact list in all four cases: a failed first deletion does not stop the second, and
    // nothing is read.
    EXPECT_EQ(store->calls(), (std::vector<std::string>{"delete:desktop_transfer_refresh_token",
                                                        "delete:desktop_transfer_glimmerhold_session"}));
    // Holds for the failing cases too: the session in memory ends even when the store keeps its
    // entries.
    EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));

    // The persistence sink is gone: a later installation is not written.
    store->clear_calls();
    io_.run(api_->set_user_tokens("acc-2", "ref-2"));
    ASSERT_TRUE(io_.run(auth.flush_secrets()));
    EXPECT_TRUE(store->calls().empty());
    io_.run(api_->clear_auth());
  }
}

TEST_F(AuthClientUnit, RefreshFromStoreWithoutAUsableEntrySendsNothing) {
  {
    log::Capture cap("trace");
    auto got = io_.run(auth_->refresh_from_store());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Unauthorized);
    EXPECT_EQ(events(cap, log::Level::Info, "no account refresh token found in secure storage").size(), 1u);
    // The line above is the only record, so the missing token causes no warning as well.
    EXPECT_EQ(cap.records().size(), 1u);
  }
  // No sink was installed on the way.
  store_->clear_calls();
  // Had the refresh set up persistence before finding no token, this installation would write
  // "ref" to the store.
  io_.run(api_->set_user_tokens("acc", "ref"));
  ASSERT_TRUE(io_.run(auth_->flush_secrets()));
  EXPECT_TRUE(store_->calls().empty());
  // Signed out again, because the guard at the end reads the store only in that state.
  io_.run(api_->clear_auth());

  // An unreadable store: its error unchanged, nothing logged here.
  store_->put(kRefreshTokenEntry, "stored-refresh");
  // The entry exists, so the error must come from the failed read and not from a missing token.
  store_->fail_get(kRefreshTokenEntry);
  log::Capture cap("trace");
  auto got = io_.run(auth_->refresh_from_store());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::state("security keychain read failed: locked"));
  EXPECT_TRUE(events(cap, log::Level::Info, "no account refresh token found in secure storage").empty());
  EXPECT_EQ(store_->value(kRefreshTokenEntry), "stored-refresh");
  // The guard fails the same way, but only while signed out.
  auto guarded = io_.run(auth_->refresh_account_from_store_if_not_room_scoped());
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error(), CoreError::state("security keychain read failed: locked"));
}

TEST_F(AuthClientUnit, GuardLeavesTheStoreAloneWhileSignedIn) {
  store_->put(kRefreshTokenEntry, "stored-refresh");
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>()> install;
  };
  // The second account has only 60 seconds left, yet it still counts as signed in, so the guard
  // does not renew it from the store.
  const std::vector<Case> cases = {
      {"room-scoped", [&] { return api_->set_room_token("link-token"); }},
      {"account expiring within a minute", [&] { return api_->set_user_tokens("acc", "ref", api_->utc_now() + 60s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_.run(c.install());
    const api::AuthState before = state();
    store_->clear_calls();
    auto got = io_.run(auth_->refresh_account_from_store_if_not_room_scoped());
    ASSERT_TRUE(got) << got.error().display();
    // Success with an empty optional is how the guard says it had nothing to do.
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(store_->calls().empty());
    EXPECT_EQ(state(), before);
  }
}

TEST_F(AuthClientUnit, PersistenceSinkStoresEveryTokenAndSurvivesAFailingStore) {
  auth_->enable_refresh_token_persistence();
  io_.run(api_->set_user_tokens("acc-1", "ref-1"));
  ASSERT_TRUE(io_.run(auth_->flush_secrets()));
  EXPECT_EQ(store_->refresh_token(), "ref-1");
  EXPECT_EQ(store_->refresh_origin(), "http://127.0.0.1:9") << "kept with the server that issued it";
  io_.run(api_->set_user_tokens("acc-2", "ref-2"));
  ASSERT_TRUE(io_.run(auth_->flush_secrets()));
  EXPECT_EQ(store_->refresh_token(), "ref-2");

  // Only writes fail from here on; reads still work, so the earlier ref-2 can be checked
  // afterwards.
  store_->fail_set(kRefreshTokenEntry);
  log::Capture cap("trace");
  io_.run(api_->set_user_tokens("acc-3", "ref-3"));
  // The flush succeeds although the write failed; the failure shows up only as the warning checked
  // below.
  ASSERT_TRUE(io_.run(auth_->flush_secrets()));
  // Kept in a local because get_if returns a pointer into it; a temporary from state() would be
  // gone by the next line.
  const api::AuthState now_state = state();
  auto* account = std::get_if<api::AccountSession>(&now_state);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->access_token, "acc-3") << "the session keeps working in memory";
  EXPECT_EQ(store_->refresh_token(), "ref-2");
  EXPECT_EQ(events(cap, log::Level::Warn,
                   "refresh token could not be persisted to secure storage; session continues in memory")
                .size(),
            1u);
  EXPECT_EQ(cap.text().find("ref-3"), std::string::npos);
}

TEST_F(AuthClientUnit, ClaimForAnotherServerIsRefusedAfterDroppingTheStoredSession) {
  // Valid and for the connected server, so its removal comes from the claim itself, which drops
  // the stored session even though it then refuses the link.
  store_->put(kGlimmerholdSessionEntry, session_text(api_->server_origin_key(), "2031-01-01T00:00:00Z"));
  auto got = io_.run(auth_->claim_glimmerhold_launch("https://files.example.com", "launch-aurora-day1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::invalid_input("This link targets https://files.example.com, but Glimmerhold is "
                                                  "connected to http://127.0.0.1:9. Change Connection settings "
                                                  "before opening it"));
  EXPECT_FALSE(store_->value(kGlimmerholdSessionEntry).has_value());
  EXPECT_TRUE(std::holds_alternative<api::SignedOut>(state()));
}

}  // namespace
}  // namespace tessellane::auth::test
