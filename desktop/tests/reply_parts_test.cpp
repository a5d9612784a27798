// Large replies held for the page and handed out in parts.
#include "shell/reply_parts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tessellane::shell {
namespace {

bool whole_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Every character width lands on every position of a part's end.
TEST(ReplyParts, PartsAreWholeCharactersAndJoinToTheReply) {
  const std::string chars[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\x9E"};  // a, é, €, a film frame
  for (std::size_t part = 4; part <= 9; ++part) {
    for (std::size_t lead = 0; lead < 4; ++lead) {
      std::string text(lead, 'x');
      for (int i = 0; i < 40; ++i) text += chars[(i * 7 + lead) % 4];
      ReplyParts parts(part);
      ASSERT_TRUE(parts.needs_parts(text.size()));
      const auto header = nlohmann::json::parse(parts.park(text));
      ASSERT_FALSE(header.contains("ok"));
      const auto token = header.at("reply").get<std::uint64_t>();
      const auto count = header.at("parts").get<std::size_t>();
      std::string joined;
      for (std::size_t i = 0; i < count; ++i) {
        const auto p = parts.next(token);
        ASSERT_TRUE(p.has_value()) << "part " << i << " of " << count;
        EXPECT_FALSE(p->empty());
        EXPECT_LE(p->size(), part);
        EXPECT_TRUE(whole_utf8(*p)) << "part " << i << " at size " << part;
        joined += *p;
      }
      EXPECT_EQ(joined, text);
      EXPECT_FALSE(parts.next(token).has_value()) << "a finished reply is forgotten";
      EXPECT_EQ(parts.held(), 0u);
    }
  }
}

TEST(ReplyParts, RepliesInFlightStayApartAndAreForgottenWithThePage) {
  ReplyParts parts(8);
  EXPECT_FALSE(parts.needs_parts(8));
  EXPECT_TRUE(parts.needs_parts(9));
  const std::string a(20, 'a'), b(30, 'b');
  const auto ta = nlohmann::json::parse(parts.park(a)).at("reply").get<std::uint64_t>();
  const auto tb = nlohmann::json::parse(parts.park(b)).at("reply").get<std::uint64_t>();
  EXPECT_NE(ta, tb);
  EXPECT_EQ(parts.next(tb), std::string(8, 'b'));
  EXPECT_EQ(parts.next(ta), std::string(8, 'a'));
  EXPECT_EQ(parts.next(tb), std::string(8, 'b'));
  EXPECT_FALSE(parts.next(ta + tb + 1).has_value()) << "a token never given";
  EXPECT_EQ(parts.held(), 2u);
  parts.clear();
  EXPECT_FALSE(parts.next(ta).has_value());
  EXPECT_FALSE(parts.next(tb).has_value());
  // Tokens are not given twice, even after the page is gone.
  const auto tc = nlohmann::json::parse(parts.park(a)).at("reply").get<std::uint64_t>();
  EXPECT_GT(tc, tb);
}

}  // namespace
}  // namespace tessellane::shell
