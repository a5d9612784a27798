// Planning rules of download targets: refused backend names, link and
// existence checks below the destination, partial names, labels, strategy.
#include "download/paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/files.hpp"
#include "util/utf8.hpp"

namespace tessellane::download {
namespace {

api::DownloadManifestFile entry(std::string name, std::optional<std::string> rel = std::nullopt) {
  api::DownloadManifestFile f;
  f.media_id = "m1";
  f.file_name = std::move(name);
  f.relative_path = std::move(rel);
  f.size_bytes = "10";
  f.url = "http://127.0.0.1/x";
  return f;
}

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

TEST(DownloadLocalPath, RefusesHiddenAndDeceptiveNamesAndShowsWhatTheyHold) {
  struct Case {
    std::string rel;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"Day 1/A.mov", ""},
      {"v1.2/clip..final.mov", ""},
      {"caf\u00e9/\u00c5.mov", ""},
      {".config/autostart/evil.desktop",
       "download manifest path names a hidden file or folder: .config/autostart/evil.desktop"},
      {"a/.hidden", "download manifest path names a hidden file or folder: a/.hidden"},
      {".../x", "download manifest path names a hidden file or folder: .../x"},
      {"tab\there.txt", "download manifest path contains a control character: tab<U+0009>here.txt"},
      {"del\x7f.txt", "download manifest path contains a control character: del<U+007F>.txt"},
      {"c1\u0085.txt", "download manifest path contains a control character: c1<U+0085>.txt"},
      {"invoice\u202etxt.exe",
       "download manifest path contains a bidirectional formatting character: invoice<U+202E>txt.exe"},
      {"x\u202a.txt", "download manifest path contains a bidirectional formatting character: x<U+202A>.txt"},
      {"x\u2069.txt", "download manifest path contains a bidirectional formatting character: x<U+2069>.txt"},
      {"x\u205f\u2070\u202f.txt", ""},  // neighbours of the ranges are ordinary
      // The other bidirectional marks.
      {"a\u200eb.txt", "download manifest path contains a bidirectional formatting character: a<U+200E>b.txt"},
      {"a\u200fb.txt", "download manifest path contains a bidirectional formatting character: a<U+200F>b.txt"},
      {"a\u061cb.txt", "download manifest path contains a bidirectional formatting character: a<U+061C>b.txt"},
      // Invisible characters: "\u200b.config" would show as ".config".
      {"\u200b.config/x", "download manifest path contains an invisible character: <U+200B>.config/x"},
      {"a\u200cb/\u200dc", "download manifest path contains an invisible character: a\u200cb/<U+200D>c"},
      {"soft\u00adhyphen.txt", "download manifest path contains an invisible character: soft<U+00AD>hyphen.txt"},
      {"\ufeffbom.txt", "download manifest path contains an invisible character: <U+FEFF>bom.txt"},
      {"w\u2060j.txt", "download manifest path contains an invisible character: w<U+2060>j.txt"},
      {"tag\U000E0000\U000E0041\U000E007F.txt",
       "download manifest path contains an invisible character: tag<U+E0000><U+E0041><U+E007F>.txt"},
      // Line and paragraph separators break a name across lines.
      {"line\u2028two.txt", "download manifest path contains a control character: line<U+2028>two.txt"},
      {"para\u2029two.txt", "download manifest path contains a control character: para<U+2029>two.txt"},
      // A folder of nothing but white space.
      {"Docs/ /x", "download manifest path contains an unsafe segment: Docs/ /x"},
      {"Docs/\u3000/x", "download manifest path contains an unsafe segment: Docs/\u3000/x"},
      {"a/\u00a0\u2003/x", "download manifest path contains an unsafe segment: a/\u00a0\u2003/x"},
      // Their neighbours, spaces inside a name and emoji with a variation
      // selector stay ordinary.
      {"x\u061b\u00ac\u00ae\u200a\u2010\u2027\u202f\u2070\ufefe.txt", ""},
      {"x\U000DFFFF\U000E1000.txt", ""},
      {"Docs/ a /\u3000b.txt", ""},
      {"love \u2764\ufe0f.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto target = download_local_path("/data/dl", entry("x", c.rel));
    ASSERT_TRUE(target) << target.error().display();
    auto refused = refuse_unsafe_download_name(*target);
    if (c.error.empty()) {
      EXPECT_FALSE(refused) << refused->display();
    } else {
      EXPECT_TRUE(refused);
      if (!refused) continue;
      EXPECT_EQ(refused->kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(refused->message(), c.error);
    }
  }
}

// Joiners and variation selectors are spelling where they follow a
// character of their segment that shows; anywhere else they, like every
// other ignorable character, hide something. Each segment is also judged by
// the form a reader sees.
TEST(DownloadLocalPath, JoinersWhereSpellingPutsThemAndNamesByWhatTheyShow) {
  const std::string invisible = "download manifest path contains an invisible character: ";
  const std::string unsafe = "download manifest path contains an unsafe segment: ";
  const std::string hidden = "download manifest path names a hidden file or folder: ";
  const std::string separator = "download manifest path contains a segment that shows a path separator: ";
  struct Case {
    std::string rel;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      // Persian with a zero-width non-joiner between letters.
      {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf", ""},
      // Emoji joined by U+200D, with a skin tone, with U+FE0F, and the
      // sequence of a flag: a joiner right after its selector.
      {"\U0001F469\u200d\U0001F4BB notes.txt", ""},
      {"\U0001F469\U0001F3FD\u200d\U0001F52C.txt", ""},
      {"love \u2764\ufe0f.txt", ""},
      {"\U0001F3F3\ufe0f\u200d\U0001F308 pride.txt", ""},
      {"1\ufe0f\u20e3 first.txt", ""},
      // Devanagari: a joiner or non-joiner right after a virama.
      {"\u0915\u094d\u200d\u0937\u092e\u093e.txt", ""},
      {"\u0915\u094d\u200c\u0937.txt", ""},
      // A supplementary variation selector after an ideograph.
      {"\u845b\U000E0100.txt", ""},
      // Close to the hostile forms, yet plain names.
      {"v1\uff0e2 final.txt", ""},
      {"a\u2025b.txt", ""},
      {"a\u2800b.txt", ""},
      {"Docs/ a /x.txt", ""},
      {"Docs/a\u00a0.config/x", ""},
      // Out of place: first in the name or in a folder, after white space, a
      // blank or another invisible character.
      {"\u200dfile.txt", invisible + "<U+200D>file.txt"},
      {"\u200cfile.txt", invisible + "<U+200C>file.txt"},
      {"\ufe0ffile.txt", invisible + "<U+FE0F>file.txt"},
      {"\U000E0100file.txt", invisible + "<U+E0100>file.txt"},
      {"a \u200cb.txt", invisible + "a <U+200C>b.txt"},
      {"\U0001F469 \u200d\U0001F4BB.txt", invisible + "\U0001F469 <U+200D>\U0001F4BB.txt"},
      {"a\u3000\ufe0f.txt", invisible + "a\u3000<U+FE0F>.txt"},
      {"a\u2800\u200d.txt", invisible + "a<U+2800><U+200D>.txt"},
      {"a/\u200db.txt", invisible + "a/<U+200D>b.txt"},
      {"a\u200c\u200cb.txt", invisible + "a\u200c<U+200C>b.txt"},
      {"a\ufe0f\ufe0fb.txt", invisible + "a\ufe0f<U+FE0F>b.txt"},
      {"a\u200c\u200db.txt", invisible + "a\u200c<U+200D>b.txt"},
      {"a\u200d\u200db.txt", invisible + "a\u200d<U+200D>b.txt"},
      // Shown as a hidden name, as nothing, or as "." and "..".
      {"\u3164.config/autostart/x", invisible + "<U+3164>.config/autostart/x"},
      {"Docs/\u2800/x", unsafe + "Docs/<U+2800>/x"},
      {"Docs/\u00a0.config/x", hidden + "Docs/\u00a0.config/x"},
      {"Docs/ .config/x", hidden + "Docs/ .config/x"},
      {"\uff0e\uff0e\uff0fx.txt", hidden + "\uff0e\uff0e\uff0fx.txt"},
      {"\uff0econfig/x", hidden + "\uff0econfig/x"},
      {"\u2026 more.txt", hidden + "\u2026 more.txt"},  // shows as "... more.txt"
      {"\u2025/x.txt", unsafe + "\u2025/x.txt"},
      {"Docs/\uff0e/x", unsafe + "Docs/\uff0e/x"},
      // A blank folder anywhere in the path, however many segments follow.
      {"Docs/ /x", unsafe + "Docs/ /x"},
      {"Docs/ /sub/x", unsafe + "Docs/ /sub/x"},
      {"a/\u2800/b/c/x", unsafe + "a/<U+2800>/b/c/x"},
      {"a/b/\u3000/c/x", unsafe + "a/b/\u3000/c/x"},
      // Interlinear annotation characters are drawn as nothing.
      {"\ufff9.config/autostart/w17.desktop", invisible + "<U+FFF9>.config/autostart/w17.desktop"},
      {"\ufffa.config/x", invisible + "<U+FFFA>.config/x"},
      {"\ufffb.config/x", invisible + "<U+FFFB>.config/x"},
      {"x\ufffc\ufffd.txt", ""},  // their neighbours show
      // A combining mark shows only on a base that shows: alone, on white
      // space or on a blank it leaves its segment as nothing or as what
      // follows it.
      {"Docs/\u20dd/x", unsafe + "Docs/<U+20DD>/x"},
      {"Docs/ \u0301/x", unsafe + "Docs/ <U+0301>/x"},
      {"Docs/\u0301/x", unsafe + "Docs/<U+0301>/x"},
      {"Docs/\u0301\u0302/x", unsafe + "Docs/<U+0301><U+0302>/x"},
      {"\u0301.config/x", hidden + "<U+0301>.config/x"},
      {"\u2800\u0301.config/x", hidden + "<U+2800><U+0301>.config/x"},
      {"\u0301\u200d.txt", invisible + "<U+0301><U+200D>.txt"},
      // On a letter, a virama or an accent is spelling, in any script.
      {"\u0915\u094d\u0937\u092e\u093e.txt", ""},
      {"cafe\u0301/nai\u0308ve\u0301\u0302.txt", ""},
      {"\u0e01\u0e34\u0e19.txt", ""},
      {"\u0645\u064e\u0646.txt", ""},
      {"\u1100\u1161\u11a8.txt", ""},
      {"\u304b\u3099\u845b.txt", ""},
      // A slash or backslash in what a segment shows reads as a path.
      {"x\uff0f\uff0e\uff0e\uff0fy.txt", separator + "x\uff0f\uff0e\uff0e\uff0fy.txt"},
      {"Docs/a\uff3cb.txt", separator + "Docs/a\uff3cb.txt"},
      {"a\ufe68b.txt", separator + "a\ufe68b.txt"},
      {"Post c\u2105o me.txt", separator + "Post c\u2105o me.txt"},  // shows as "c/o"
      {"\u00bd cup.txt", ""},                                        // shows "1\u20442", a fraction slash
  };
  // Every other ignorable character, wherever it stands.
  for (char32_t c :
       {U'\u034f',     U'\u115f',     U'\u1160',     U'\u17b4',     U'\u17b5',     U'\u180b',     U'\u180c',
        U'\u180d',     U'\u180e',     U'\u180f',     U'\u2065',     U'\u206a',     U'\u206b',     U'\u206c',
        U'\u206d',     U'\u206e',     U'\u206f',     U'\u3164',     U'\uffa0',     U'\ufff0',     U'\ufff4',
        U'\ufff8',     U'\ufff9',     U'\ufffa',     U'\ufffb',     U'\U0001BCA0', U'\U0001BCA3', U'\U0001D173',
        U'\U0001D17A', U'\U000E0001', U'\U000E0080', U'\U000E01F0', U'\U000E0FFF'}) {
    const std::string ch = utf8_of(c);
    const std::string code = fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
    cases.push_back({"a" + ch + "b.txt", invisible + "a" + code + "b.txt"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto target = download_local_path("/data/dl", entry("x", c.rel));
    ASSERT_TRUE(target) << target.error().display();
    EXPECT_EQ(target->relative, c.rel);  // nothing is repaired
    auto refused = refuse_unsafe_download_name(*target);
    if (c.error.empty()) {
      EXPECT_FALSE(refused) << refused->display();
      EXPECT_EQ(target->path, fs::path("/data/dl") / c.rel);
    } else {
      EXPECT_TRUE(refused);
      if (!refused) continue;
      EXPECT_EQ(refused->kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(refused->message(), c.error);
    }
  }
}

// A name or path the file system cannot hold is refused with a short reason:
// the path itself may be thousands of characters long. A name the file
// system takes is not refused for its partial and range manifest
// ("<name>.<transfer id>.part.ranges.json.tmp", 58 bytes more): they take a
// shortened name. The longest companion must fit as a whole path.
TEST(DownloadLocalPath, RefusesNamesTooLongForTheFileSystemWithoutShowingThem) {
  const fs::path dest = "/data/dl";  // 9 bytes with its separator
  // A relative path whose longest companion path is `total` bytes long.
  auto path_of_length = [&](std::size_t total) {
    std::size_t rel = total - 9 - 58;
    std::string out;
    while (rel - out.size() > 107) out += std::string(100, 'd') + "/";
    out += std::string(rel - out.size() - 6, 'e') + "/x.txt";
    EXPECT_EQ(out.size(), rel);
    return out;
  };
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "d/";
  struct Case {
    std::string rel;
    bool refused;
  };
  const Case cases[] = {
      {std::string(197, 'a'), false},
      {std::string(198, 'a'), false},
      {std::string(254, 'a'), false},
      {std::string(255, 'a'), false},
      {std::string(256, 'a'), true},
      {"Day 1/" + std::string(10000, 'n') + ".mov", true},
      {[] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "\u4e2d";
         return s;
       }(),
       false},  // 255 bytes
      {[] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "\u4e2d";
         return s + "a";
       }(),
       true},  // 256 bytes
      {std::string(255, 'f') + "/x", false},
      {std::string(256, 'f') + "/x", true},
      {path_of_length(4095), false},  // PATH_MAX with its NUL
      {path_of_length(4096), true},
      {deep + "x.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel.substr(0, 40) + "... (" + std::to_string(c.rel.size()) + " bytes)");
    auto target = download_local_path(dest, entry("x", c.rel));
    ASSERT_TRUE(target) << target.error().display();
    auto refused = refuse_overlong_download_name(*target, 255);
    if (!c.refused) {
      EXPECT_FALSE(refused) << refused->display();
    } else {
      EXPECT_TRUE(refused);
      if (!refused) continue;
      EXPECT_EQ(refused->kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(refused->message(), "download manifest path has a name too long for this file system");
      EXPECT_TRUE(is_name_too_long(*refused));
    }
  }
  EXPECT_FALSE(is_name_too_long(CoreError::invalid_input("download destination already exists: /x")));
}

TEST(DownloadLocalPath, AcceptsRelativePathsAndRefusesUnsafeOnes) {
  const fs::path dest = "/data/dl";
  struct Case {
    std::optional<std::string> rel;
    std::string name;
    std::string want;  // relative result, or the error message
    bool ok;
  };
  const Case cases[] = {
      {"sub\\file.txt", "x", "sub/file.txt", true},
      {"  Day 1/A.mov  ", "x", "Day 1/A.mov", true},
      {"   ", "clip.mov", "clip.mov", true},
      {std::nullopt, "clip.mov", "clip.mov", true},
      {"C:x", "x", "download manifest path must be relative: C:x", false},
      {"/etc/x", "x", "download manifest path must be relative: /etc/x", false},
      {"\\etc\\x", "x", "download manifest path must be relative: \\etc\\x", false},
      {"a/../b", "x", "download manifest path contains an unsafe segment: a/../b", false},
      {"a/./b", "x", "download manifest path contains an unsafe segment: a/./b", false},
      {"a//b", "x", "download manifest path contains an unsafe segment: a//b", false},
      {"a/", "x", "download manifest path contains an unsafe segment: a/", false},
      {"..", "x", "download manifest path contains an unsafe segment: ..", false},
      {std::nullopt, " ", "download manifest path is empty", false},
      {std::string("a\0b", 3), "x", "download manifest path contains a null byte", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel.value_or("<none>") + " / " + c.name);
    auto r = download_local_path(dest, entry(c.name, c.rel));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->relative, c.want);
      EXPECT_EQ(r->path, dest / c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(DownloadPaths, NormalisesDestinationAndComparesByWholeComponents) {
  EXPECT_EQ(normalize_destination("/a/b/../c/./d/"), fs::path("/a/c/d"));
  EXPECT_EQ(normalize_destination("/a/b/.."), normalize_destination("/a"));
  EXPECT_TRUE(path_within("/a/b", "/a/b/c"));
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_FALSE(path_within("/a/b", "/a/bc/d"));
  EXPECT_FALSE(path_within("/a/b", "/a"));
  EXPECT_EQ(unicode_lower("Dir/ÄB.TXT"), "dir/äb.txt");
  EXPECT_EQ(name_key("Dir/CAFE\u0301.TXT"), "dir/caf\u00e9.txt");
  EXPECT_EQ(strip_unicode_space("\u00a0 a b\u3000"), "a b");
}

// Two names share a key exactly when a reader takes them for one name in
// another letter case or another spelling of their accents: canonically
// equivalent spellings fold to one, whichever of them is composed, while
// letters that only look alike, or fold to several letters, stay apart.
TEST(DownloadPaths, NameKeysJoinCanonicalSpellingsInAnyLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool one;
  };
  const Case cases[] = {
      // I with a dot above, precomposed or as I and a combining dot, in
      // either case.
      {"İstanbul.txt", "İstanbul.txt", true},
      {"İstanbul.txt", "i̇stanbul.txt", true},
      {"İSTANBUL.TXT", "i̇stanbul.txt", true},
      {"Dir/CAFÉ.TXT", "dir/café.txt", true},
      // Marks in either order of the same classes, Hangul in syllables or
      // in letters, the Angstrom and Ohm signs for their letters.
      {"ẹ́.txt", "Ẹ́.txt", true},
      {"한.txt", "한.txt", true},
      {"Å.txt", "å.txt", true},
      {"Ω.txt", "ω.txt", true},
      {"ǅ.txt", "ǆ.txt", true},
      // Letters beyond Latin, in the supplementary planes too, whatever
      // locale the process runs in.
      {"ΣΟΦΙΑ.txt", "σοφια.txt", true},
      {"ЖУРНАЛ.txt", "журнал.txt", true},
      {"\U00010400.txt", "\U00010428.txt", true},
      // Apart: a dotted capital I is not a plain i, sharp s is not ss, a
      // compatibility form is not its letter, and marks of one class keep
      // their order.
      {"İstanbul.txt", "istanbul.txt", false},
      {"straße.txt", "STRASSE.txt", false},
      {"ﬁle.txt", "file.txt", false},
      {"á̀.txt", "à́.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(name_key(c.a) == name_key(c.b), c.one) << name_key(c.a) << " / " << name_key(c.b);
    // A key is its own key: keys compared again never part.
    EXPECT_EQ(name_key(name_key(c.a)), name_key(c.a));
  }
}

// A partial keeps "<name>.<transfer id>.part" while its longest companion
// fits the file system's name limit. Beyond that it is named
// "<start of the name>~<digest>.<transfer id>.part": as much of the name as
// leaves room for the longest companion, cut between characters, the same
// for the same name every time, and different for names that share their
// start.
TEST(DownloadPaths, PartialNamesFitTheFileSystemAtEveryLength) {
  const std::string id(kSampleTransferId);
  EXPECT_EQ(download_part_path("/d/clip.mov", "T", 255), fs::path("/d/clip.mov.T.part"));
  EXPECT_EQ(download_part_path("/d/", "T", 255), fs::path("/d/download.T.part"));
  // "a" then three-byte characters, so that the cut falls inside one.
  auto name_of = [](std::size_t bytes) {
    std::string s = "a";
    while (s.size() + 3 <= bytes) s += "\u4e2d";
    s.append(bytes - s.size(), 'b');
    return s;
  };
  const std::size_t room = 255 - (1 + kPartNameDigestChars + 1 + id.size() + 5 + kLongestCompanionSuffix.size());
  for (std::size_t len : {1u, 196u, 197u, 198u, 213u, 254u, 255u}) {
    SCOPED_TRACE(len);
    const std::string name = name_of(len);
    ASSERT_EQ(name.size(), len);
    const std::string part = download_part_name(name, id, 255);
    EXPECT_LE(part.size() + kLongestCompanionSuffix.size(), 255u);
    EXPECT_TRUE(part.ends_with("." + id + ".part")) << part;
    EXPECT_TRUE(util::is_valid_utf8(part));
    EXPECT_EQ(download_part_name(name, id, 255), part);
    EXPECT_EQ(full_download_part_path("/d/" + name, id), fs::path("/d/" + name + "." + id + ".part"));
    if (len <= 197) {
      EXPECT_EQ(part, name + "." + id + ".part");
      EXPECT_EQ(download_part_path("/d/" + name, id, 255), full_download_part_path("/d/" + name, id));
      continue;
    }
    const std::size_t tilde = part.find('~');
    ASSERT_NE(tilde, std::string::npos) << part;
    const std::string start = part.substr(0, tilde);
    EXPECT_TRUE(name.starts_with(start));
    EXPECT_LE(start.size(), room);
    EXPECT_GT(start.size() + 3, room);  // the next character would not fit
    Sha256 sha;
    sha.update(std::string_view(name));
    EXPECT_EQ(part.substr(tilde + 1, kPartNameDigestChars + 1), sha.hex_digest().substr(0, 16) + ".");
    EXPECT_TRUE(ensure_companion_names_fit("/d/" + name, 255).has_value());
  }
  const std::string a = std::string(200, 'x') + "a.mov", b = std::string(200, 'x') + "b.mov";
  EXPECT_NE(download_part_name(a, id, 255), download_part_name(b, id, 255));
  EXPECT_NE(download_part_name(a, id, 255), download_part_name(a, "00000000-0000-4000-8000-000000000001", 255));
  // A file system with a shorter limit shortens sooner.
  EXPECT_EQ(download_part_name(std::string(85, 'a'), id, 143), std::string(85, 'a') + "." + id + ".part");
  EXPECT_LE(download_part_name(std::string(86, 'a'), id, 143).size(), 143u - 16);
  EXPECT_EQ(download_part_name(std::string(86, 'a'), id, 143).substr(0, 69), std::string(68, 'a') + "~");

  // The name itself must fit; and a limit too short for even the shortened
  // form refuses every name it could not hold with its companions.
  auto too_long = ensure_companion_names_fit("/d/" + std::string(256, 'a'), 255);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(is_name_too_long(too_long.error()));
  EXPECT_TRUE(ensure_companion_names_fit("/d/" + std::string(16, 'a'), 74).has_value());
  EXPECT_FALSE(ensure_companion_names_fit("/d/" + std::string(17, 'a'), 74).has_value());
  // At 75 bytes the shortened form fits with none of the name's start left:
  // "~<digest>.<id>.part.ranges.json.tmp" is 75 bytes long.
  const std::string eighteen(18, 'a');
  Sha256 sha18;
  sha18.update(std::string_view(eighteen));
  EXPECT_EQ(download_part_name(eighteen, id, 75), "~" + sha18.hex_digest().substr(0, 16) + "." + id + ".part");
  EXPECT_TRUE(ensure_companion_names_fit("/d/" + eighteen, 75).has_value());
  EXPECT_TRUE(ensure_companion_names_fit("/d/" + std::string(75, 'a'), 75).has_value());
}

TEST(DownloadPaths, StrategyAndLabel) {
  auto f = entry("a");
  f.provider = "R2";
  f.url = "https://h/api/desktop-transfer/v1/stream/m1?sig=1";
  EXPECT_EQ(download_transfer_strategy(f), "r2_origin_proxy");
  f.url = "https://bucket.r2/obj";
  EXPECT_EQ(download_transfer_strategy(f), "direct_r2_download");
  f.provider = "Bunny";
  EXPECT_EQ(download_transfer_strategy(f), "direct_bunny_download");
  f.provider.reset();
  f.source = "BUNNY";
  EXPECT_EQ(download_transfer_strategy(f), "direct_bunny_download");
  f.source = "r2";
  EXPECT_EQ(download_transfer_strategy(f), "server_origin_download");

  auto a = entry("one.mov"), b = entry("two.mov"), c = entry("three.mov");
  EXPECT_EQ(download_job_label(std::string("  "), {&a}), "one.mov");
  EXPECT_EQ(download_job_label(std::string("  "), {&a, &b, &c}), "3 files");
  EXPECT_EQ(download_job_label(std::string(" Mine "), {&a}), "Mine");
  EXPECT_EQ(*parse_size("+42"), 42u);
  EXPECT_FALSE(parse_size("4x").has_value());
  EXPECT_FALSE(parse_size("18446744073709551616").has_value());
}

class SafeDestination : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/tl-dl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SafeDestination, RefusesLinksExistingTargetsAndFilesOnTheWay) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  std::ofstream(dir_ / "file") << "x";
  std::ofstream(dir_ / "real" / "taken") << "x";

  EXPECT_TRUE(ensure_safe_download_destination(dir_, dir_ / "new" / "deeper" / "a.bin").has_value());
  EXPECT_TRUE(ensure_safe_download_destination(dir_, dir_ / "real" / "a.bin").has_value());

  auto link = ensure_safe_download_destination(dir_, dir_ / "link" / "a.bin");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), "download destination contains a symbolic link: " + (dir_ / "link").string());

  auto exists = ensure_safe_download_destination(dir_, dir_ / "real" / "taken");
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message(), "download destination already exists: " + (dir_ / "real" / "taken").string());

  auto not_dir = ensure_safe_download_destination(dir_, dir_ / "file" / "a.bin");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), "download folder path is not a directory: " + (dir_ / "file").string());

  auto escaped = ensure_safe_download_destination(dir_ / "real", dir_ / "other");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().kind(), ErrorKind::State);
}

// The file system's own refusal of a name (a folder below on a file system
// with a shorter limit) is the same short reason, without the path.
TEST_F(SafeDestination, ANameTheFileSystemRefusesIsTooLongWithoutThePath) {
  auto too_long = ensure_safe_download_destination(dir_, dir_ / std::string(300, 'f') / "a.bin");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(is_name_too_long(too_long.error())) << too_long.error().display();
  EXPECT_EQ(too_long.error().message().find(std::string(300, 'f')), std::string::npos);
}

}  // namespace
}  // namespace tessellane::download
