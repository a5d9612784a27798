// Runs against a real Secret Service: ctest starts this binary twice, once
// inside a private D-Bus session with its own unlocked keyring, once with
// no session bus at all.
#include "auth/secrets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log.hpp"
#include "util/uuid.hpp"

namespace tessellane::auth {
namespace {

// Base for the tests that write real entries. GTEST_SKIP in SetUp keeps the test body from
// running, but the store member is already constructed by then, in skipped runs too.
class WithKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the variable's presence counts, so setting it to 0 still runs these tests.
    if (!std::getenv("TL_TEST_KEYRING")) GTEST_SKIP() << "needs the private keyring session";
  }
  // A service name of its own per test, so runs never see each other's entries.
  SecretServiceStore store{"io.tessellane.link.test." + util::new_uuid_v4()};
};

TEST_F(WithKeyring, StoresReplacesReadsAndDeletes) {
  // The answer has two layers: the outer result says whether the lookup worked, the inner optional
  // whether an entry exists. An absent entry is therefore a success holding nothing.
  auto absent = store.get_secret("desktop_transfer_refresh_token");
  ASSERT_TRUE(absent) << absent.error().display();
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(store.set_secret("desktop_transfer_refresh_token", "first"));
  // A second write under the same name must replace the first. The tab and the two trailing spaces
  // would expose a store that trims or rewrites values.
  ASSERT_TRUE(store.set_secret("desktop_transfer_refresh_token", "second\twith tab and trailing  "));
  ASSERT_TRUE(store.set_secret("desktop_transfer_glimmerhold_session", "{\"a\":1}"));

  auto got = store.get_secret("desktop_transfer_refresh_token");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "second\twith tab and trailing  ");
  // Entries of one service stay apart by name, and other services don't see them.
  EXPECT_EQ(**store.get_secret("desktop_transfer_glimmerhold_session"), "{\"a\":1}");
  // This check has to come before the deletion below: while the entry still exists, finding
  // nothing proves that the service name separates the two stores.
  SecretServiceStore other{store.service() + ".other"};
  EXPECT_FALSE(other.get_secret("desktop_transfer_refresh_token")->has_value());

  ASSERT_TRUE(store.delete_secret("desktop_transfer_refresh_token"));
  EXPECT_FALSE(store.get_secret("desktop_transfer_refresh_token")->has_value());
  EXPECT_TRUE(store.delete_secret("desktop_transfer_refresh_token")) << "deleting an absent entry succeeds";
  // The second entry outlives both deletions of the first, so a deletion matches the entry name
  // and not just the service.
  EXPECT_EQ(**store.get_secret("desktop_transfer_glimmerhold_session"), "{\"a\":1}");
  ASSERT_TRUE(store.delete_secret("desktop_transfer_glimmerhold_session"));
}

TEST_F(WithKeyring, EmptySecretIsAValue) {
  ASSERT_TRUE(store.set_secret("e", ""));
  auto got = store.get_secret("e");
  // Were an empty secret treated as absent, the optional would be empty here.
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "");
  ASSERT_TRUE(store.delete_secret("e"));
}

TEST_F(WithKeyring, TolerantHelpersLogWithoutTheSecret) {
  // The capture starts before the helpers run, and at debug level, because the removal message
  // expected below is a DEBUG line.
  log::Capture cap("debug");
  try_store_refresh_token(store, "rt-very-secret-123", "https://files.example.com");
  auto stored = store.get_secret(kRefreshTokenEntry);
  ASSERT_TRUE(stored && stored->has_value()) << (stored ? "absent" : stored.error().display());
  EXPECT_EQ(read_stored_refresh_token(**stored),
            (StoredRefreshToken{"rt-very-secret-123", "https://files.example.com"}));
  try_delete_refresh_token(store);
  // This test never stored such a session, yet the removal message is still expected, since
  // deleting an absent entry succeeds.
  try_delete_glimmerhold_session(store);
  const std::string text = cap.text();
  EXPECT_NE(text.find("INFO tessellane_link_core::auth: account refresh token persisted to secure storage"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("DEBUG tessellane_link_core::auth: account refresh token removed from secure storage"),
            std::string::npos);
  EXPECT_NE(text.find("Glimmerhold scoped session removed from secure storage"), std::string::npos);
  EXPECT_EQ(text.find("rt-very-secret-123"), std::string::npos);
}

// The refresh-token entry names the server that issued the token; any
// other text (a bare token written before that) reads as none, so it is
// never sent anywhere.
TEST(SecretsValue, StoredRefreshTokenNamesItsServer) {
  // The newline would be refused by set_secret if it reached the store raw, so to_text has to
  // escape it and reading has to restore it, quotes included.
  const StoredRefreshToken odd{"rt\n\"quoted\"", "http://127.0.0.1:8080"};
  const std::string text = to_text(odd);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line, as the store requires";
  EXPECT_EQ(read_stored_refresh_token(text), odd);
  // Pins the exact stored text, including key order and the lack of spaces.
  EXPECT_EQ(to_text({"rt", "https://a.example"}), R"({"refreshToken":"rt","serverOrigin":"https://a.example"})");
  // Among these are text that is not JSON, a missing origin, a number where the token belongs, and
  // an array instead of an object. Each must read as no token.
  for (const char* other : {"rt_plain_token_from_before", "", "{}", R"({"refreshToken":"rt"})",
                            R"({"refreshToken":"rt","serverOrigin":""})", R"({"refreshToken":1,"serverOrigin":"x"})",
                            R"(["rt","https://a.example"])"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(read_stored_refresh_token(other), std::nullopt);
  }
}

TEST(SecretsValue, NewlinesAreRefusedBeforeAnythingElse) {
  // No Secret Service is needed: the check comes first, in either session.
  SecretServiceStore store{"io.tessellane.link.test.newline"};
  // A lone carriage return counts as a newline too, and the position does not matter: inside, at
  // the end, or as the whole value.
  for (const char* v : {"a\nb", "a\r", "\n"}) {
    auto r = store.set_secret("x", v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "state error: security keychain value cannot contain newlines");
  }
}

class NoService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TL_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "needs a run without a session bus";
  }
  // Uses the default service name, unlike the tests above, which each name their own.
  SecretServiceStore store;
};

TEST_F(NoService, EveryOperationFailsWithAStateError) {
  auto g = store.get_secret("desktop_transfer_refresh_token");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), ErrorKind::State);
  // message() lacks the "state error: " prefix that display() adds. Only the start is compared,
  // leaving the underlying cause after the colon free to vary.
  EXPECT_TRUE(g.error().message().starts_with("security keychain read failed: ")) << g.error().message();

  auto s = store.set_secret("desktop_transfer_refresh_token", "token-abc");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("security keychain write failed: ")) << s.error().message();
  // The error text may end up in a log, so it must not quote the value that failed to be written.
  EXPECT_EQ(s.error().message().find("token-abc"), std::string::npos);

  auto d = store.delete_secret("desktop_transfer_refresh_token");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("security keychain delete failed: ")) << d.error().message();

  log::Capture cap("debug");
  // The helper's result is not checked here; the failure is observed through the WARN line, which
  // embeds the display() form of the error.
  try_store_refresh_token(store, "token-abc", "https://files.example.com");
  const std::string text = cap.text();
  EXPECT_NE(text.find("WARN tessellane_link_core::auth: refresh token could not be persisted to secure storage; "
                      "session continues in memory error=\"state error: security keychain write failed: "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("token-abc"), std::string::npos);
}

}  // namespace
}  // namespace tessellane::auth
