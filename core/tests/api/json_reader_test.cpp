// The JSON reader on its own: syntax errors and their positions, numbers,
// strings, nesting, and the string-or-number text.
#include "api/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/json_tree.hpp"
#include "api/record.hpp"
#include "api/record_tree.hpp"
#include "api/string_or_number.hpp"

namespace tessellane::api {

// A self-nesting record, to reach the nesting limit through records.
struct Node {
  // A vector may name the still incomplete Node as its element type since C++17, which is what
  // lets the record contain itself.
  std::vector<Node> children;
  std::optional<std::string> label;
  // Compares children recursively and then the label; the round-trip test below depends on it.
  friend bool operator==(const Node&, const Node&) = default;
};

// The specialisation must come before the first use that would instantiate the primary template
// for Node. Its order, children before label, is also the order in which to_text writes the keys.
template <>
struct RecordTraits<Node> {
  static constexpr std::string_view name = "Node";
  // Both members are defaulted, so an object may leave out either one: the leaf in the nesting
  // test gives only a label.
  static constexpr auto fields =
      std::tuple{record::defaulted("children", &Node::children), record::defaulted("label", &Node::label)};
};

namespace {

// Folds success and failure into one string, so a table row can check message and position
// together; a body that unexpectedly reads well shows up as "ok".
std::string error_of(std::string_view body) {
  auto r = read_json_value(body);
  return r ? std::string("ok") : r.error().text();
}

TEST(JsonReader, SyntaxErrorsAndTheirPositions) {
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\ud800\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "invalid unicode code point at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xc3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.body), c.text) << "body: " << c.body;
}

TEST(JsonReader, ValuesReadAsTheyAreWritten) {
  struct Case {
    std::string body;
    nlohmann::json expected;
  };
  // A repeated key keeps its last value, and an escaped key is decoded before it is compared. The
  // surrogate pair d83d, de00 joins into one code point of four UTF-8 bytes. 1e-400 underflows
  // quietly to 0, whereas 1e400 is an error in the table above.
  const std::vector<Case> cases = {
      {" \t\r\n{\"a\":[1,-2,2.5,true,false,null]} \r\n\t",
       nlohmann::json::parse(R"({"a":[1,-2,2.5,true,false,null]})")},
      {"\"\\ud83d\\ude00 \\u00e9 \\\" \\\\ \\/ \\b\\f\\n\\r\\t\"", "\xf0\x9f\x98\x80 \xc3\xa9 \" \\ / \b\f\n\r\t"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"\"\xf0\x9f\x98\x80\xe2\x82\xac\"", "\xf0\x9f\x98\x80\xe2\x82\xac"},
      {R"({"k":1,"k":2})", nlohmann::json::parse(R"({"k":2})")},
      {R"({"\u006b":1})", nlohmann::json::parse(R"({"k":1})")},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    auto r = read_json_value(c.body);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.body;
  }
  // Integers beyond both ranges, and minus zero, are floats.
  auto big = read_json_value("18446744073709551616");
  // The number is one above the uint64 maximum. The kind is checked explicitly because nlohmann's
  // == also treats an integer and a float of equal value as equal. As 2 to the power 64 is exact
  // in a double, the value can be compared without a tolerance.
  ASSERT_TRUE(big && big->is_number_float());
  EXPECT_EQ(big->get<double>(), 18446744073709551616.0);
  auto minus_zero = read_json_value("-0");
  ASSERT_TRUE(minus_zero && minus_zero->is_number_float());
  // The sign bit has to be tested, since -0.0 == 0.0 is true.
  EXPECT_TRUE(std::signbit(minus_zero->get<double>()));
}

// Opens every level before closing any, so nested('[', ']', 2) is `[[]]` and the bracket at column
// n opens level n.
std::string nested(char open, char close, int levels) { return std::string(levels, open) + std::string(levels, close); }

TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  EXPECT_EQ(error_of(nested('[', ']', 127)), "ok");
  // The 128th opening bracket is refused as soon as it is met, so the column equals the level and
  // the closing brackets are not reached.
  EXPECT_EQ(error_of(nested('[', ']', 128)), "recursion limit exceeded at line 1 column 128");

  // Through records and their lists: each Node object and each children
  // list is one level.
  auto node_chain = [](int nodes) {
    std::string s;
    // All nodes but the last open a list, and the last is the leaf. node_chain(2) gives
    // `{"children":[{"label":"leaf"}]}`, which is why the closing loop runs one time fewer than
    // there are nodes.
    for (int i = 0; i < nodes; ++i) s += i + 1 < nodes ? R"({"children":[)" : R"({"label":"leaf"})";
    for (int i = 0; i + 1 < nodes; ++i) s += "]}";
    return s;
  };
  // 64 nodes and 63 lists make 127 levels; one more node makes 129.
  auto ok = read_record<Node>(node_chain(64));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  auto too_deep = read_record<Node>(node_chain(65));
  ASSERT_FALSE(too_deep.has_value());
  // Message and column are compared apart so that the column can be computed: the prefix is 13
  // bytes long, giving 64 * 13 = 832.
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  // The 128th level is the 64th list: 63 full prefixes plus its own.
  EXPECT_EQ(too_deep.error().column, 63 * std::string(R"({"children":[)").size() + 13);

  // The value of an unknown key is skipped without the limit, and deep
  // input does not exhaust the stack.
  auto skipped = read_record<Node>(R"({"junk":)" + nested('[', ']', 100000) + R"(,"label":"x"})");
  ASSERT_TRUE(skipped.has_value()) << skipped.error().text();
  // Getting the label right shows that the skip ended exactly at the last bracket and that normal
  // reading resumed there.
  EXPECT_EQ(skipped->label, "x");
  auto skipped_objects = read_record<Node>(R"({"junk":)" + [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += R"({"a":)";
    s += "1";
    for (int i = 0; i < 50000; ++i) s += "}";
    return s;
  }() + "}");
  EXPECT_TRUE(skipped_objects.has_value());
  // Skipping still requires well-formed JSON.
  EXPECT_EQ(read_record<Node>(R"({"junk":[1,{"a":tru}]})").error().text(), "expected ident at line 1 column 20");
  EXPECT_EQ(read_record<Node>(R"({"junk":[1,2,]})").error().text(), "trailing comma at line 1 column 14");
}

TEST(JsonReader, GenericRecordWritesAndReadsNestedValues) {
  // Covers an empty list, an empty optional inside and outside a list, and a label whose newline
  // and quotes need escaping.
  Node tree{{Node{{}, "a"}, Node{{Node{{}, std::nullopt}}, "b\n\"c\""}}, std::nullopt};
  const std::string text = to_text(tree);
  EXPECT_EQ(text, R"({"children":[{"children":[],"label":"a"},{"children":[{"children":[],"label":null}],)"
                  R"("label":"b\n\"c\""}],"label":null})");
  auto back = read_record<Node>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, tree);
  // The two writers must agree on content. Comparing trees ignores key order, which differs
  // because nlohmann::json sorts its keys.
  EXPECT_EQ(to_json(tree), nlohmann::json::parse(text));
}

TEST(StringOrNumberText, EachAlternative) {
  struct Case {
    StringOrNumber value;
    std::string text;
  };
  // Floats print without an exponent, and a whole one loses its fraction. Values very close to
  // zero collapse to zero but keep their sign: 1e-17 gives 0 and -1e-17 gives -0, while 3e-16
  // still prints its digits, so the cutoff lies between those two.
  const std::vector<Case> cases = {
      {{std::string("12 MB")}, "12 MB"},
      {{std::string("")}, ""},
      {{std::uint64_t{0}}, "0"},
      {{std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      {{std::int64_t{-3}}, "-3"},
      {{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {{12.0}, "12"},
      {{12.5}, "12.5"},
      {{-0.0}, "-0"},
      {{-1e-17}, "-0"},
      {{1e-17}, "0"},
      {{1e-7}, "0.0000001"},
      {{1.5e-10}, "0.00000000015"},
      {{0.1}, "0.1"},
      {{-2.5}, "-2.5"},
      {{123456789.125}, "123456789.125"},
      {{2.9999999999999996}, "2.9999999999999996"},
      {{18446744073709551616.0}, "18446744073709551616"},
      {{1e21}, "1000000000000000000000"},
      {{4.9406564584124654e-324}, "0"},
      {{3e-16}, "0.0000000000000003"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string_value(c.value), c.text);

  // Large whole floats print their exact value, not padded shortest digits.
  char exact[400];
  // Prints the digits of the double nearest to 10^300, which is not 10^300 itself; the last check
  // below relies on that difference. The buffer holds the 301 digits and the terminator.
  std::snprintf(exact, sizeof exact, "%.0f", 1e300);
  EXPECT_EQ(to_string_value({1e300}), exact);
  EXPECT_EQ(std::string(exact).size(), 301u);
  EXPECT_NE(to_string_value({1e300}), "1" + std::string(300, '0'));
}

TEST(StringOrNumberText, ShortestPositionalReadsBack) {
  // Includes the smallest subnormal, the smallest normal and the largest finite double. No
  // near-zero cutoff applies here: 5e-324 must read back, although to_string_value prints that
  // same double as 0.
  for (double v : {0.3, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 123.456, 9.5e-5}) {
    const std::string s = format_shortest_positional(v);
    EXPECT_EQ(s.find('e'), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

}  // namespace
}  // namespace tessellane::api
