// What a backend name shows: the ignorable characters and the visible form
// a segment is judged by.
#include "download/visible_name.hpp"

#include <gtest/gtest.h>
#include <unictype.h>

namespace tessellane::download {
namespace {

// The table is checked against GNU libunistring's own property data, code
// point by code point, and against the size Unicode gives the property.
TEST(VisibleName, IgnorablesAreExactlyUnicodesDefaultIgnorableCodePoints) {
  std::size_t count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool ours = is_default_ignorable(c);
    count += ours ? 1 : 0;
    if (ours != uc_is_property_default_ignorable_code_point(static_cast<ucs4_t>(c))) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c) << " ours " << ours;
    }
  }
  EXPECT_EQ(count, 4174u);
}

TEST(VisibleName, JoinersSelectorsAndBlanks) {
  for (char32_t c : {U'\u200C', U'\u200D', U'\uFE00', U'\uFE0F', U'\U000E0100', U'\U000E01EF'}) {
    EXPECT_TRUE(is_joiner_or_variation_selector(c)) << static_cast<std::uint32_t>(c);
    EXPECT_TRUE(is_default_ignorable(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'\u200B', U'\u200E', U'\u180B', U'\uFDFF', U'\uFE10', U'\U000E00FF', U'\U000E01F0'}) {
    EXPECT_FALSE(is_joiner_or_variation_selector(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U' ', U'\u00A0', U'\u3000', U'\u2800', U'\u3164', U'\u115F', U'\u1160', U'\uFFA0'}) {
    EXPECT_TRUE(is_blank(c)) << static_cast<std::uint32_t>(c);
    EXPECT_FALSE(is_visible(c)) << static_cast<std::uint32_t>(c);
  }
  // A virama and a combining accent show; so do an emoji and its skin tone.
  for (char32_t c : {U'a', U'\u094D', U'\u0301', U'\U0001F469', U'\U0001F3FD', U'\u2801', U'\u3165'}) {
    EXPECT_TRUE(is_visible(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c :
       {U'\u0007', U'\u007F', U'\u0085', U'\u2028', U'\u2029', U'\u200B', U'\u034F', U'\uFFF9', U'\uFFFA', U'\uFFFB'}) {
    EXPECT_FALSE(is_visible(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(VisibleName, TheFormAReaderSees) {
  struct Case {
    std::string segment, shown;
  };
  const Case cases[] = {
      {"clip.mov", "clip.mov"},
      {" a b ", "a b"},
      {"\u00a0.config", ".config"},
      {"\u3000\u2800.x\u2800", ".x"},
      {"\uff0e\uff0e\uff0fx.txt", "../x.txt"},
      {"\u2025", ".."},
      {"\uff0e", "."},
      {"\u2800", ""},
      {"\u3164\u115f\u1160\uffa0", ""},
      {"\u200b\u2060.config", ".config"},
      {"\ufe0f", ""},
      // Compatibility forms fold; what is already plain stays.
      {"\ufb01le", "file"},
      {"caf\u0065\u0301", "caf\u00e9"},
      {"\u0645\u06cc\u200c\u062e", "\u0645\u06cc\u062e"},
      {"\u2764\ufe0f", "\u2764"},
      {"a\u2800b", "a\u2800b"},
      // Interlinear annotation characters go like the ignorables.
      {"\ufff9.config\ufffa\ufffb", ".config"},
      // A combining mark stays on a base that shows, and goes where it has
      // none: alone, on white space or a blank, or first.
      {"1\ufe0f\u20e3", "1\u20e3"},
      {"\u0915\u094d\u200d\u0937", "\u0915\u094d\u0937"},
      {"\u20dd", ""},
      {" \u0301", ""},
      {"\u0301\u0302.config", ".config"},
      {"a \u0301b", "a b"},
      {"\u2800\u0301x", "x"},
      // Fullwidth slashes fold to what they look like.
      {"x\uff0f\uff0e\uff0e\uff3cy", "x/..\\y"},
      // Bytes that are not UTF-8 are judged as they are.
      {"\xff.x", "\xff.x"},
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(visible_form(c.segment), c.shown);
  }
}

}  // namespace
}  // namespace tessellane::download
