#include "url/backend_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessellane::url {
namespace {

struct Case {
  const char* input;
  const char* origin;
  const char* message = nullptr;
};

constexpr const char* kHttps = "Backend URL must use HTTPS outside this computer.";
constexpr const char* kCreds = "Backend URL cannot include credentials.";
constexpr const char* kRoot = "Backend URL must be a root server origin.";

TEST(BackendAddress, ReducesToTheOriginOrAnswersTheUserMessage) {
  const Case cases[] = {
      {"  HTTPS://Files.Example.COM:443/ ", "https://files.example.com"},
      {"\xE3\x80\x80\thttps://files.example.com\xC2\xA0\n", "https://files.example.com"},
      {"https://files.example.com:8443", "https://files.example.com:8443"},
      {"https://m\xC3\xBCnchen.example", "https://xn--mnchen-3ya.example"},
      {"https://0x7f.1:8443", "https://127.0.0.1:8443"},
      {"https://[0:0::1]", "https://[::1]"},
      {"http://LocalHost:3000", "http://localhost:3000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"", nullptr, "Backend URL is required."},
      {" \t\xE2\x80\xA8 ", nullptr, "Backend URL is required."},
      {"files.example.com", nullptr, "Backend URL is invalid: relative URL without a base"},
      {"https://", nullptr, "Backend URL is invalid: empty host"},
      {"https://files.example.com:99999", nullptr, "Backend URL is invalid: invalid port number"},
      {"https://999.1.1.1", nullptr, "Backend URL is invalid: invalid IPv4 address"},
      {"https://[1::2::3]", nullptr, "Backend URL is invalid: invalid IPv6 address"},
      {"https://a^b.example", nullptr, "Backend URL is invalid: invalid domain character"},
      {"https://xn--a.example", nullptr, "Backend URL is invalid: invalid international domain name"},
      {"http://files.example.com", nullptr, kHttps},
      {"http://127.0.0.2", nullptr, kHttps},
      {"files.example.com:8443", nullptr, "Unsupported backend URL scheme 'files.example.com'."},
      {"FTP://files.example.com", nullptr, "Unsupported backend URL scheme 'ftp'."},
      {"https://me@files.example.com", nullptr, kCreds},
      {"https://me:secret@files.example.com", nullptr, kCreds},
      {"https://files.example.com/app", nullptr, kRoot},
      {"https://files.example.com/?", nullptr, kRoot},
      {"https://files.example.com#", nullptr, kRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = normalize_backend_server_url(c.input);
    if (c.origin) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.origin);
      // The origin is a fixed point of the check.
      EXPECT_EQ(normalize_backend_server_url(*got), got);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST(BackendSettings, WrittenFormIsThreeLinesAndReadsBack) {
  const auto bytes = encode_backend_settings("https://files.example.com:8443");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, "{\n  \"serverUrl\": \"https://files.example.com:8443\"\n}");
  EXPECT_EQ(decode_backend_settings(*bytes), "https://files.example.com:8443");

  const auto bad = encode_backend_settings("\xFF");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Encode backend settings failed: ")) << bad.error();
}

TEST(BackendSettings, OnlyAnObjectWithATextServerUrlIsUsable) {
  EXPECT_EQ(decode_backend_settings(R"({"theme":"dark","serverUrl":"http://localhost:1","n":1})"),
            "http://localhost:1");
  // The value comes back as stored; checking it is the caller's step.
  EXPECT_EQ(decode_backend_settings(R"({"serverUrl":"not a url"})"), "not a url");
  for (const char* content : {"", "{", "[]", "\"https://x\"", R"({"serverUrl":null})", R"({"serverUrl":42})",
                              R"({"serverURL":"https://x"})", "{\"serverUrl\":\"\xFF\"}"}) {
    SCOPED_TRACE(content);
    EXPECT_EQ(decode_backend_settings(content), std::nullopt);
  }
}

}  // namespace
}  // namespace tessellane::url
