// The session flows over the real Secret Service store: ctest runs this
// binary inside with-keyring.sh, a private D-Bus session with its own
// unlocked keyring, against the development backend.
#include <gtest/gtest.h>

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
    EXPECT_EQ(*store_->get_secret(kRefreshTokenEntry), reply->refresh_token);
  }
  {
    api::ApiClient api = new_client();
    AuthClient auth(api, store_);
    auto renewed = io_.run(auth.refresh_from_store());
    ASSERT_TRUE(renewed) << renewed.error().display();
    EXPECT_TRUE(std::holds_alternative<api::AccountSession>(io_.run(api.auth_state())));
    EXPECT_EQ(*store_->get_secret(kRefreshTokenEntry), renewed->refresh_token);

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

}  // namespace
}  // namespace tessellane::auth::test
