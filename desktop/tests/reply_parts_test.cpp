// Large replies held for the page and handed out in parts.
#include "shell/reply_parts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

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
      ReplyParts parts;
      ASSERT_TRUE(needs_parts(text.size(), part));
      const auto header = nlohmann::json::parse(parts.park(cut_reply(text, part)));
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
  ReplyParts parts;
  EXPECT_FALSE(needs_parts(8, 8));
  EXPECT_TRUE(needs_parts(9, 8));
  const std::string a(20, 'a'), b(30, 'b');
  const auto ta = nlohmann::json::parse(parts.park(cut_reply(a, 8))).at("reply").get<std::uint64_t>();
  const auto tb = nlohmann::json::parse(parts.park(cut_reply(b, 8))).at("reply").get<std::uint64_t>();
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
  const auto tc = nlohmann::json::parse(parts.park(cut_reply(a, 8))).at("reply").get<std::uint64_t>();
  EXPECT_GT(tc, tb);
}

std::uint64_t token_of(const std::string& header) {
  return nlohmann::json::parse(header).at("reply").get<std::uint64_t>();
}

// A page that never asks for the parts of what it is answered: past either
// bound the oldest replies go first, while the newest, and a reply the page
// reads as it should, come whole; a part of a dropped reply is refused as
// dropped, one of a token never given as not held.
TEST(ReplyParts, RepliesNeverReadAreBoundedOldestFirst) {
  {  // by count
    ReplyParts parts(HeldBounds{.bytes = 1 << 20, .replies = 3});
    std::vector<std::uint64_t> tokens;
    for (char c : std::string("abcde")) tokens.push_back(token_of(parts.park(cut_reply(std::string(20, c), 8))));
    EXPECT_EQ(parts.held(), 3u);
    EXPECT_EQ(parts.next(tokens[0]).error(), PartRefusal::Dropped);
    EXPECT_EQ(parts.next(tokens[1]).error(), PartRefusal::Dropped);
    EXPECT_EQ(parts.next(tokens[4] + 1).error(), PartRefusal::NotHeld);
    EXPECT_EQ(parts.next(tokens[2]), std::string(8, 'c'));
    EXPECT_EQ(parts.next(tokens[4]), std::string(8, 'e'));
  }
  {  // by the bytes not yet handed out
    ReplyParts parts(HeldBounds{.bytes = 100, .replies = 100});
    const auto a = token_of(parts.park(cut_reply(std::string(40, 'a'), 8)));
    EXPECT_EQ(parts.next(a), std::string(8, 'a'));  // the page reads a part, the rest waits
    EXPECT_EQ(parts.held_bytes(), 32u);
    const auto b = token_of(parts.park(cut_reply(std::string(40, 'b'), 8)));
    EXPECT_EQ(parts.held_bytes(), 72u) << "both kept: within the bound";
    const auto c = token_of(parts.park(cut_reply(std::string(40, 'c'), 8)));
    EXPECT_EQ(parts.held_bytes(), 72u) << "the oldest reply not begun went";
    EXPECT_EQ(parts.next(b).error(), PartRefusal::Dropped);
    for (const auto& [token, letter, read] : {std::tuple{a, 'a', 8}, std::tuple{c, 'c', 0}}) {
      std::string joined;
      while (auto p = parts.next(token)) joined += *p;
      EXPECT_EQ(joined, std::string(40 - read, letter));
    }
    EXPECT_EQ(parts.held_bytes(), 0u);
    // One reply larger than the bound alone is kept whole.
    const auto d = token_of(parts.park(cut_reply(std::string(300, 'd'), 8)));
    EXPECT_EQ(parts.held(), 1u);
    EXPECT_EQ(parts.next(d), std::string(8, 'd'));
    EXPECT_NE(refusal_text(PartRefusal::Dropped), refusal_text(PartRefusal::NotHeld));
  }
  {  // 300 replies of 600 KB, none read, as a page stuck in a loop leaves them
    ReplyParts parts;
    const HeldBounds bounds;
    std::uint64_t last = 0;
    for (int i = 0; i < 300; ++i) {
      last = token_of(parts.park(cut_reply(std::string(600 * 1000, static_cast<char>('a' + i % 26)))));
      ASSERT_LE(parts.held_bytes(), bounds.bytes);
      ASSERT_LE(parts.held(), bounds.replies);
    }
    EXPECT_GE(parts.held(), 2u);
    std::string joined;
    while (auto p = parts.next(last)) joined += *p;
    EXPECT_EQ(joined, std::string(600 * 1000, static_cast<char>('a' + 299 % 26)));
  }
}

// The page reads a large reply part by part while newer replies are
// parked: the bounds drop only replies it has not begun to read, so the one
// it is reading comes whole, and the others are refused as dropped.
TEST(ReplyParts, AReplyBeingReadKeepsItsPartsPastTheBounds) {
  {  // a listing larger than the byte bound, with a reply of 600 kB parked midway
    ReplyParts parts;
    const std::string listing(70 * 1024 * 1024, 'l');
    const auto big = token_of(parts.park(cut_reply(listing)));
    auto first = parts.next(big);
    ASSERT_TRUE(first);
    const auto small = token_of(parts.park(cut_reply(std::string(600 * 1000, 's'))));
    std::string joined = *first;
    while (auto p = parts.next(big)) joined += *p;
    EXPECT_TRUE(joined == listing) << "read " << joined.size() << " of " << listing.size() << " bytes";
    EXPECT_EQ(parts.next(big).error(), PartRefusal::NotHeld) << "read to its end, it is forgotten";
    std::string rest;
    while (auto p = parts.next(small)) rest += *p;
    EXPECT_EQ(rest.size(), 600u * 1000);
    EXPECT_EQ(parts.held_bytes(), 0u);
  }
  struct Case {
    const char* what;
    HeldBounds bounds;
  } cases[] = {{"by bytes", {.bytes = 100, .replies = 100}}, {"by count", {.bytes = 1 << 20, .replies = 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyParts parts(c.bounds);
    const auto unread = token_of(parts.park(cut_reply(std::string(40, 'u'), 8)));
    const auto reading = token_of(parts.park(cut_reply(std::string(40, 'r'), 8)));
    EXPECT_EQ(parts.next(reading), std::string(8, 'r'));
    const auto newest = token_of(parts.park(cut_reply(std::string(40, 'n'), 8)));
    EXPECT_EQ(parts.next(unread).error(), PartRefusal::Dropped) << "the older reply not begun goes first";
    const auto newer = token_of(parts.park(cut_reply(std::string(40, 'm'), 8)));
    EXPECT_EQ(parts.next(newest).error(), PartRefusal::Dropped);
    EXPECT_EQ(parts.held(), 2u);
    // With every reply held begun but the one just parked, none is dropped,
    // over the bound as that is.
    EXPECT_EQ(parts.next(newer), std::string(8, 'm'));
    const auto last = token_of(parts.park(cut_reply(std::string(40, 'z'), 8)));
    EXPECT_EQ(parts.held(), 3u);
    for (const auto& [token, letter, read] :
         {std::tuple{reading, 'r', 8}, std::tuple{newer, 'm', 8}, std::tuple{last, 'z', 0}}) {
      std::string joined;
      while (auto p = parts.next(token)) joined += *p;
      EXPECT_EQ(joined, std::string(40 - read, letter));
    }
    EXPECT_EQ(parts.held(), 0u);
    EXPECT_EQ(parts.held_bytes(), 0u);
  }
}

// The dropped tokens remembered are the latest 256: an older one is
// refused as never held.
TEST(ReplyParts, OnlyTheLatestDroppedTokensAreRemembered) {
  ReplyParts parts(HeldBounds{.bytes = 1 << 20, .replies = 1});
  std::vector<std::uint64_t> tokens;
  for (int i = 0; i < 258; ++i) tokens.push_back(token_of(parts.park(cut_reply(std::string(20, 'x'), 8))));
  // 257 dropped, each by the next one parked.
  EXPECT_EQ(parts.next(tokens[0]).error(), PartRefusal::NotHeld);
  EXPECT_EQ(parts.next(tokens[1]).error(), PartRefusal::Dropped);
  EXPECT_EQ(parts.next(tokens[256]).error(), PartRefusal::Dropped);
  EXPECT_EQ(parts.next(tokens[257]), std::string(8, 'x'));
}

using nlohmann::json;

// The envelope as the page puts it together from the header and the parts,
// checking each part's size on the way; `by_arrays` tells how it was cut.
json put_together(const std::string& envelope, std::size_t part_bytes, bool& by_arrays) {
  ReplyParts parts;
  const json header = json::parse(parts.park(cut_reply(envelope, part_bytes)));
  EXPECT_FALSE(header.contains("ok"));
  const auto token = header.at("reply").get<std::uint64_t>();
  const auto count = header.at("parts").get<std::size_t>();
  by_arrays = header.contains("arrays");
  json whole = by_arrays ? header.at("whole") : json();
  std::vector<json::json_pointer> into;
  if (by_arrays) {
    EXPECT_LE(header.at("whole").dump().size(), part_bytes);
    for (const json& a : header.at("arrays")) {
      json::json_pointer at;
      for (const json& k : a.at(0))
        at.push_back(k.is_number() ? std::to_string(k.get<std::size_t>()) : k.get<std::string>());
      EXPECT_TRUE(whole.at(at).is_array());
      EXPECT_TRUE(whole.at(at).empty());
      for (std::size_t n = a.at(1).get<std::size_t>(); n > 0; --n) into.push_back(at);
    }
    EXPECT_EQ(into.size(), count);
  }
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const auto part = parts.next(token);
    if (!part) {
      ADD_FAILURE() << "part " << i << " of " << count << " missing";
      return json();
    }
    EXPECT_LE(part->size(), part_bytes);
    if (!by_arrays) {
      text += *part;
      continue;
    }
    for (const json& item : json::parse(*part)) whole.at(into.at(i)).push_back(item);
  }
  EXPECT_EQ(parts.held(), 0u);
  return by_arrays ? whole : json::parse(text);
}

// Rows like a queue's, with every character JSON or a scanner can trip on.
json rows(int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i) {
    out.push_back({{"id", "t" + std::to_string(i)},
                   {"name", std::string("a \"b\" [c], {d}: \\e ") + (i % 2 ? "\xE2\x82\xAC" : "]")},
                   {"bytes", i * 1000},
                   {"tags", json::array({i, "x,y", json::object()})},
                   {"done", i % 3 == 0}});
  }
  return out;
}

TEST(ReplyParts, LargeArraysAreCutIntoPartsThatEachReadOnTheirOwn) {
  const std::string wide(3000, 'w');
  json array_rows = json::array();
  for (int i = 0; i < 300; ++i) array_rows.push_back(json::array({i, "r,\"]" + std::to_string(i)}));
  struct Case {
    const char* what;
    json value;
    bool by_arrays;
  } cases[] = {
      {"a queue's rows", {{"revision", 7}, {"transfers", rows(60)}, {"removed", json::array()}}, true},
      {"two lists, both cut", {{"jobs", rows(40)}, {"transfers", rows(40)}}, true},
      {"rows that are arrays", {{"rows", array_rows}}, true},
      {"inside an array whose other element is too wide", json::array({std::string(1500, 'w'), rows(60)}), true},
      {"under a key with escapes", {{"k\"e[y\\", {{"list", rows(60)}}}}, true},
      {"one element too wide for a part", {{"files", json::array({wide + wide})}}, false},
      {"no array", {{"text", wide + wide}}, false},
  };
  for (const Case& c : cases) {
    const json envelope = {{"ok", true}, {"value", c.value}};
    for (const int indent : {-1, 2}) {
      const std::string text = envelope.dump(indent);
      for (const std::size_t part : {std::size_t{2048}, std::size_t{4096}}) {
        if (!needs_parts(text.size(), part)) continue;
        bool by_arrays = false;
        EXPECT_EQ(put_together(text, part, by_arrays), envelope) << c.what << " at " << part << ", indent " << indent;
        EXPECT_EQ(by_arrays, c.by_arrays) << c.what << " at " << part << ", indent " << indent;
      }
    }
  }
}

// JSON as another writer may space it: blanks around and between the
// elements of an array belong to the part that carries them, and an empty
// array holding only blanks is no exception.
TEST(ReplyParts, BlanksInsideAnArrayCountTowardsItsParts) {
  const std::string crs(35, '\r');
  struct Case {
    const char* what;
    std::string text;
    std::size_t part;
  } cases[] = {
      {"an empty array of blanks", "{\"\":[" + crs + "]}", 36},
      {"blanks after a lone comma", "{\"\":[," + crs + "]}", 36},
      {"blanks after the last element", "{\"\":[1" + crs + "]}", 36},
      {"blanks before the first element", "{\"\":[" + crs + "1,2]}", 36},
      {"blanks around every element",
       "{\"k\":[" + std::string(12, ' ') + "1" + std::string(12, '\n') + "," + std::string(12, '\t') + "2" +
           std::string(12, ' ') + "]}",
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(needs_parts(c.text.size(), c.part));
    ReplyParts parts;
    const json header = json::parse(parts.park(cut_reply(c.text, c.part)));
    const auto token = header.at("reply").get<std::uint64_t>();
    std::string joined;
    std::size_t count = 0;
    while (auto p = parts.next(token)) {
      EXPECT_LE(p->size(), c.part) << "part " << count;
      joined += *p;
      ++count;
    }
    EXPECT_EQ(count, header.at("parts").get<std::size_t>());
    if (!header.contains("arrays")) {
      EXPECT_EQ(joined, c.text);
    }
  }
  // Cut by its arrays or as text, the page reads the reply it was sent.
  for (const Case& c : cases) {
    if (!json::accept(c.text)) continue;
    bool by_arrays = false;
    EXPECT_EQ(put_together(c.text, c.part, by_arrays), json::parse(c.text)) << c.what;
  }
}

// Also JSON with a key twice above its rows: cut by its arrays, the page
// would read the other value of the key.
TEST(ReplyParts, TextThatIsNotWholeJsonIsCutAsText) {
  const std::string rows_text = json{{"rows", rows(80)}}.dump();
  const std::string list = rows(80).dump();
  for (const std::string& text : {rows_text.substr(0, rows_text.size() - 1), rows_text + "]", "[" + rows_text + "}",
                                  rows_text.substr(0, rows_text.size() / 2) + "\"" + std::string(3000, 'q'),
                                  "{\"k\":" + list + ",\"k\":[]}", "{\"k\":" + list + ",\"\\u006b\":[1]}"}) {
    ReplyParts parts;
    const json header = json::parse(parts.park(cut_reply(text, 2048)));
    EXPECT_FALSE(header.contains("arrays")) << text.substr(text.size() - 20);
    std::string joined;
    while (auto p = parts.next(header.at("reply").get<std::uint64_t>())) joined += *p;
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace tessellane::shell
