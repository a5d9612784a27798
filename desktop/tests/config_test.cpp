// The built-in configuration: values the shell and the updater rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_config.hpp"

namespace tessellane::app {
namespace {

// Each character adds six bits to acc, and a byte leaves as soon as eight are waiting. For "RWQ",
// R=17 and W=22 give 1110 with 12 bits, so 1110>>4 is 69, 'E'. The 4 bits left over, then Q=16,
// give 100, 'd'.
std::vector<unsigned char> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<unsigned char> out;
  int bits = 0;
  unsigned acc = 0;
  for (char c : in) {
    if (c == '=') break;
    const int v = value(c);
    // One character outside the alphabet, a newline included, discards everything decoded so far.
    // Callers see an empty result, which their later assertions turn into a failure.
    if (v < 0) return {};
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // acc is never cleared, so bits already written out still sit above the wanted byte. The
      // mask removes them.
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The whole text, written out here on purpose: the program's copy is
// generated from config/app.json, and an edit there must show up as a
// failing comparison, not slip through a length check. It is the policy for
// a backend elsewhere; page_policy adds a loopback backend's own origin.
constexpr std::string_view kExpectedPolicy =
    "default-src 'self'; "
    "connect-src 'self'; "
    "img-src 'self' asset: data: blob: https:; "
    "media-src 'self' asset: blob: https:; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; "
    "object-src 'none'; "
    "base-uri 'none'; "
    "frame-ancestors 'none'; "
    "form-action 'self'";

TEST(DesktopAppConfig, PolicyIsTheExactText) {
  const AppConfig c = build_app_config();
  EXPECT_EQ(c.content_security_policy, kExpectedPolicy);
  EXPECT_EQ(kContentSecurityPolicy, kExpectedPolicy);
  // Since the texts are equal, this also pins the length of the literal above: a matching edit to
  // both copies still fails here if it changes the length.
  EXPECT_EQ(c.content_security_policy.size(), 255u);
}

TEST(DesktopAppConfig, VersionIsOneSemanticVersion) {
  EXPECT_EQ(kVersion, "0.1.7");
  EXPECT_EQ(build_app_config().version, kVersion);
  // The three generated numbers joined by dots must spell the same text, so 0, 1 and 7 have to
  // move together with the string.
  EXPECT_EQ(std::to_string(generated::kVersionMajor) + "." + std::to_string(generated::kVersionMinor) + "." +
                std::to_string(generated::kVersionPatch),
            kVersion);
}

TEST(DesktopAppConfig, WindowIdentityAndGrants) {
  const AppConfig c = build_app_config();
  EXPECT_EQ(c.product_name, "Tessellane Glimmerhold");
  EXPECT_EQ(c.version, "0.1.7");
  EXPECT_EQ(c.identifier, "app.tessellane.glimmerhold");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Tessellane Glimmerhold");
  EXPECT_EQ(c.window.width, 1280);
  EXPECT_EQ(c.window.height, 860);
  EXPECT_EQ(c.window.min_width, 960);
  EXPECT_EQ(c.window.min_height, 640);
  EXPECT_EQ(start_url(c), "tessellane-app://localhost/index.html");
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"tessellane"});
  ASSERT_EQ(c.grants.size(), 2u);
  EXPECT_EQ(c.grants[0].command, "plugin:event|listen");
  EXPECT_EQ(c.grants[1].command, "plugin:event|unlisten");
  // The grants name their window by label, so this has to stay the label checked above.
  for (const auto& g : c.grants) EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c.default_server_url.starts_with("https://"));
}

TEST(DesktopAppConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
  const AppConfig c = build_app_config();
  ASSERT_EQ(c.updater_endpoints.size(), 1u);
  EXPECT_TRUE(c.updater_endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater_endpoints[0].ends_with("/desktop/updater.json"));

  EXPECT_EQ(c.updater_pubkey.size(), 152u);
  // The key is encoded twice: the outer layer yields a two-line text, whose second line is base64
  // again.
  const auto file = base64_decode(c.updater_pubkey);
  const std::string text(file.begin(), file.end());
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(text.starts_with("untrusted comment: "));
  // If the newline is the last character, substr returns an empty string rather than throwing, and
  // the next assertion catches it.
  std::string key_line = text.substr(nl + 1);
  ASSERT_FALSE(key_line.empty());
  ASSERT_EQ(key_line.back(), '\n');
  // The decoder refuses newlines, so the final one has to go first. A further line after the key
  // would leave a newline inside and yield zero bytes.
  key_line.pop_back();
  const auto key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
}

}  // namespace
}  // namespace tessellane::app
