// The session flows over the real Secret Service store: ctest runs this
// binary inside with-keyring.sh, a private D-Bus session with its own
// unlocked keyring, against the development backend.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "fixtures.hpp"
#include "util/uuid.hpp"

namespace tessellane::auth::test {
namespace {

class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TL_TEST_KEYRING")) GTEST_SKIP() << "needs the private keyring session";
    DevBackend::instance().reset();
  }

  api::ApiClient new_client() {
    auto created = api::ApiClient::create(io_.io(), DevBackend::instance().origin());
    EXPECT_TRUE(created) << created.error().display();
    return *created;
  }

  // The refresh token the keyring holds, read from its stored form.
  std::optional<std::string> stored_token() {
    auto text = store_->get_secret(kRefreshTokenEntry);
    if (!text || !text->has_value()) return std::nullopt;
    auto parsed = read_stored_refresh_token(**text);
    if (!parsed) return std::string("<unreadable>");
    EXPECT_EQ(parsed->server_origin, new_client().server_origin_key());
    return parsed->refresh_token;
  }

  Loop io_;
  // A service name of its own, so runs never see each other's entries.
  std::shared_ptr<SecretServiceStore> store_ =
      std::make_shared<SecretServiceStore>("io.tessellane.link.test." + util::new_uuid_v4());
};

TEST_F(KeyringSession, SessionsSurviveARestartAndSignOutRemovesThem) {
  // Remembered account sign-in, then a restart that renews from the keyring.
  {
    AuthClient auth(new_client(), store_);
    auto reply = io_.run(auth.login("demo@tessellane.test", "demo-password", std::nullopt, std::nullopt, true));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->storage, SessionStorage::Stored);
    EXPECT_EQ(stored_token(), reply->reply.refresh_token);
  }
  {
    api::ApiClient api = new_client();
    AuthClient auth(api, store_);
    auto renewed = io_.run(auth.refresh_from_store());
    ASSERT_TRUE(renewed) << renewed.error().display();
    EXPECT_TRUE(std::holds_alternative<api::AccountSession>(io_.run(api.auth_state())));
    ASSERT_TRUE(io_.run(auth.flush_secrets()));
    EXPECT_EQ(stored_token(), renewed->refresh_token);

    // A launch claim kept in the keyring, restored by the next start.
    auto claim = io_.run(auth.claim_glimmerhold_launch(DevBackend::instance().origin(), "launch-aurora-day1"));
    ASSERT_TRUE(claim) << claim.error().display();
  }
  {
    api::ApiClient api = new_client();
    AuthClient auth(api, store_);
    auto restored = io_.run(auth.restore_glimmerhold_from_store());
    ASSERT_TRUE(restored) << restored.error().display();
    ASSERT_TRUE(restored->has_value());
    EXPECT_EQ((*restored)->room_id, "room-aurora");
    EXPECT_TRUE(io_.run(auth.list_files("room-aurora")));

    auto out = io_.run(auth.logout());
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_FALSE(store_->get_secret(kRefreshTokenEntry)->has_value());
    EXPECT_FALSE(store_->get_secret(kGlimmerholdSessionEntry)->has_value());
  }
  {
    AuthClient auth(new_client(), store_);
    auto nothing = io_.run(auth.refresh_from_store());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind(), ErrorKind::Unauthorized);
  }
}

// A keyring that takes calls and never answers them (the daemon stopped,
// as an unlock prompt nobody sees would leave it): sign-in returns after a
// bounded wait instead of the D-Bus time-out, the session works in memory,
// and the token is saved once the keyring answers again.
TEST_F(KeyringSession, SignInDoesNotWaitForAKeyringThatDoesNotAnswer) {
  const char* pid_text = std::getenv("TL_TEST_KEYRING_PID");
  ASSERT_TRUE(pid_text && *pid_text);
  const pid_t daemon = static_cast<pid_t>(std::atoi(pid_text));
  // The first call sets up the library's connection while the keyring
  // still answers; afterwards every call goes to the stopped daemon.
  ASSERT_TRUE(store_->get_secret(kRefreshTokenEntry));
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{daemon};

  api::ApiClient api = new_client();
  AuthClient auth(api, store_);
  const auto started = std::chrono::steady_clock::now();
  auto reply = io_.run(auth.login("demo@tessellane.test", "demo-password", std::nullopt, std::nullopt, true),
                       std::chrono::seconds(90));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_LT(took, std::chrono::seconds(8))
      << "sign-in waited " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_TRUE(io_.run(api.list_rooms()));

  ::kill(daemon, SIGCONT);
  EXPECT_EQ(reply->storage, SessionStorage::Pending);
  std::optional<std::string> saved;
  for (int i = 0; i < 200 && !saved; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    saved = stored_token();
  }
  ASSERT_TRUE(saved) << "the token was not saved once the keyring answered";
  EXPECT_EQ(saved, io_.run(api.current_refresh_token()));
}

}  // namespace
}  // namespace tessellane::auth::test
