#include <gtest/gtest.h>

#include "util/ascii.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace tessellane::util {
namespace {

using namespace std::chrono;

TEST(Rfc3339, FormatsWithTheFewestExactFractionDigits) {
  const UtcTime base = sys_days{2026y / 12 / 15} + 3h + 16min + 49s;
  EXPECT_EQ(format_rfc3339(base), "2026-12-15T03:16:49+00:00");
  EXPECT_EQ(format_rfc3339(base + 120ms), "2026-12-15T03:16:49.120+00:00");
  EXPECT_EQ(format_rfc3339(base + 1us), "2026-12-15T03:16:49.000001+00:00");
  EXPECT_EQ(format_rfc3339(base + 7ns), "2026-12-15T03:16:49.000000007+00:00");
  EXPECT_EQ(format_rfc3339(UtcTime{}), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, ParsesOffsetsAndRejectsMalformedText) {
  const UtcTime base = sys_days{2026y / 12 / 15} + 3h + 16min + 49s;
  struct Ok {
    const char* text;
    UtcTime when;
  };
  for (const Ok& c :
       {Ok{"2026-12-15T03:16:49Z", base}, Ok{"2026-12-15t03:16:49z", base}, Ok{"2026-12-15T04:16:49+01:00", base},
        Ok{"2026-12-14T22:46:49-04:30", base}, Ok{"2026-12-15T03:16:49.5Z", base + 500ms},
        Ok{"2026-12-15T03:16:49.123456789123+00:00", base + 123456789ns}}) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.when) << c.text;
  }
  for (const char* bad : {"", "2026-12-15", "2026-12-15T03:16:49", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T03:16:49.Z", "2026-12-15T03:16:49+0100",
                          "2026-12-15T03:16:49Z ", "20261215T031649Z", "not a time"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
  const UtcTime now = now_utc();
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
}

// A far expiry must stay in the future: instants the time type cannot hold
// saturate to its ends instead of wrapping around.
TEST(Rfc3339, InstantsBeyondTheTimeTypeSaturate) {
  const UtcTime max = UtcTime::max(), min = UtcTime::min();
  struct Case {
    const char* text;
    UtcTime want;
  };
  for (const Case& c : {
           Case{"2262-04-11T23:47:16.854775807Z", max},
           Case{"2262-04-11T23:47:16.854775806Z", max - 1ns},
           Case{"2262-04-11T23:47:16.854775808Z", max},
           Case{"2262-04-11T23:47:17Z", max},
           Case{"2262-04-12T00:47:16.854775807+01:00", max},  // the same instant as the last one in range
           Case{"2262-04-11T23:47:16.854775807-00:01", max},  // a minute past it
           Case{"2300-01-01T00:00:00Z", max},
           Case{"9999-12-31T23:59:60.999999999-23:59", max},
           Case{"1677-09-21T00:12:43.145224192Z", min},
           Case{"1677-09-21T00:12:43.145224193Z", min + 1ns},
           Case{"1677-09-21T00:12:43.145224191Z", min},
           Case{"1677-09-21T00:12:43Z", min},
           Case{"0000-01-01T00:00:00+23:59", min},
       }) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text << " -> " << format_rfc3339(*t);
  }
  EXPECT_GT(*parse_rfc3339("2300-01-01T00:00:00Z"), now_utc());
  EXPECT_LT(*parse_rfc3339("1000-01-01T00:00:00Z"), *parse_rfc3339("1970-01-01T00:00:00Z"));
  EXPECT_EQ(format_rfc3339(max), "2262-04-11T23:47:16.854775807+00:00");
  EXPECT_EQ(format_rfc3339(min), "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(format_rfc3339(UtcTime{} - 1ns), "1969-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(parse_rfc3339(format_rfc3339(min)), min);
}

TEST(Uuid, IsVersionFourLowerCaseAndDistinct) {
  const std::string a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_NE(a, b);
  for (const std::string& u : {a, b}) {
    ASSERT_TRUE(is_uuid_text(u)) << u;
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (char c : u) EXPECT_FALSE(c >= 'A' && c <= 'F');
  }
  EXPECT_FALSE(is_uuid_text("3f2b8c1e9a4d-4e7f-b2c5-0d1e2f3a4b5c-"));
  EXPECT_FALSE(is_uuid_text("g f2b8c1e-9a4d-4e7f-b2c5-0d1e2f3a4b5"));
}

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  for (const Case& c :
       {Case{"plain.mov", "plain.mov"}, Case{"caf\xC3\xA9", "caf\xC3\xA9"},
        Case{"a\xFF"
             "b",
             "a" + r + "b"},
        Case{"\xE2\x82", r},                                          // truncated 3-byte sequence: one replacement
        Case{"\xE2\x82x", r + "x"}, Case{"\xED\xA0\x80", r + r + r},  // surrogate: lead byte then two strays
        Case{"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"}, Case{"\xC0\xAF", r + r}}) {  // overlong form
    EXPECT_EQ(to_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, DecodesAndCutsBetweenCharacters) {
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8E\xA5";  // a, é, 中, 🎥
  EXPECT_EQ(utf8_decode(s, 0, 1), U'a');
  EXPECT_EQ(utf8_decode(s, 1, 2), U'\u00E9');
  EXPECT_EQ(utf8_decode(s, 3, 3), U'\u4E2D');
  EXPECT_EQ(utf8_decode(s, 6, 4), U'\U0001F3A5');
  const std::size_t cuts[][2] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const auto& c : cuts) EXPECT_EQ(utf8_prefix(s, c[0]).size(), c[1]) << c[0];
  // Invalid bytes count one by one.
  EXPECT_EQ(utf8_prefix("\xFF\xFF"
                        "a",
                        1),
            "\xFF");
  EXPECT_EQ(utf8_prefix("\xE2\x82", 1), "\xE2");
}

// Every White_Space code point, and the characters that look like space or
// were space once yet are not: U+180E (until Unicode 6.3), the zero-width
// space and joiners, the word joiner, the byte order mark, the braille
// blank and the Hangul filler.
TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t not_space[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x9F,   0xA1,   0x180E,
                                0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x2800, 0x3164, 0x1F600};
  for (const char32_t c : space) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (const char32_t c : not_space) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  int counted = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) counted += is_white_space(c) ? 1 : 0;
  EXPECT_EQ(counted, 25);
}

// Whole sequences of white space at either end go; invalid bytes, an
// overlong space among them, and white space inside stay.
TEST(Unicode, TrimsWhiteSpaceByWholeSequences) {
  const struct {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"\u00A0\u3000 \t\nx y\u2028\r\v", "x y"},
      {"\u0085x\u200A", "x"},
      {"\u1680\u205F", ""},
      {"", ""},
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {" \xC2", "\xC2"},
      {"\xC0\xA0x", "\xC0\xA0x"},
      {"x\xE3\x80", "x\xE3\x80"},
      {"\xA0x", "\xA0x"},
      // A stray continuation byte after white space: the end is not white
      // space, so nothing before it is trimmed either.
      {"x\u3000\x80", "x\u3000\x80"},
      {"x\u00A0\x80", "x\u00A0\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

// The simple lower-case mapping, the same in any locale.
TEST(Unicode, LowerCaseIsTheSimpleMapping) {
  EXPECT_EQ(to_lower(U'A'), U'a');
  EXPECT_EQ(to_lower(U'\u00C4'), U'\u00E4');
  EXPECT_EQ(to_lower(U'\u03A3'), U'\u03C3');
  EXPECT_EQ(to_lower(U'\u01C5'), U'\u01C6');
  EXPECT_EQ(to_lower(U'\U00010400'), U'\U00010428');
  EXPECT_EQ(to_lower(U'\u00DF'), U'\u00DF');
  EXPECT_EQ(to_lower(U'1'), U'1');
}

// Only A to Z fold: every other byte, a UTF-8 sequence's included, stays,
// whatever the locale; equal texts are of one length.
TEST(Ascii, FoldsTheAsciiLettersOnly) {
  EXPECT_EQ(ascii_lowered("BA78"), "ba78");
  EXPECT_EQ(ascii_lowered("Content-Length: 3"), "content-length: 3");
  EXPECT_EQ(ascii_lowered("@[`{AZaz"), "@[`{azaz");
  EXPECT_EQ(ascii_lowered("\u00C4\u0130K\u212A"), "\u00C4\u0130k\u212A");
  EXPECT_EQ(ascii_lowered(std::string_view("A\0B", 3)), std::string_view("a\0b", 3));
  EXPECT_EQ(ascii_lowered(""), "");
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  } cases[] = {
      {"Location", "location", true},
      {"%2E", "%2e", true},
      {"", "", true},
      {"LOCALHOST", "localhost", true},
      {"location", "locations", false},
      {"locations", "location", false},
      {"", "x", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\u00C4", "\u00E4", false},
      {"K", "\u212A", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tessellane::util
