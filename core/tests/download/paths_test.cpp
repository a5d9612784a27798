// Planning rules of download targets: refused backend names, link and
// existence checks below the destination, partial names, labels, strategy.
#include "download/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
      {"x\u2065\u202f.txt", ""},  // neighbours of the ranges are ordinary
      // The other bidirectional marks.
      {"a\u200eb.txt", "download manifest path contains a bidirectional formatting character: a<U+200E>b.txt"},
      {"a\u200fb.txt", "download manifest path contains a bidirectional formatting character: a<U+200F>b.txt"},
      {"a\u061cb.txt", "download manifest path contains a bidirectional formatting character: a<U+061C>b.txt"},
      // Invisible format characters: "\u200b.config" would show as ".config".
      {"\u200b.config/x", "download manifest path contains a control character: <U+200B>.config/x"},
      {"a\u200cb/\u200dc", "download manifest path contains a control character: a<U+200C>b/<U+200D>c"},
      {"soft\u00adhyphen.txt", "download manifest path contains a control character: soft<U+00AD>hyphen.txt"},
      {"\ufeffbom.txt", "download manifest path contains a control character: <U+FEFF>bom.txt"},
      {"w\u2060j.txt", "download manifest path contains a control character: w<U+2060>j.txt"},
      {"tag\U000E0000\U000E0041\U000E007F.txt",
       "download manifest path contains a control character: tag<U+E0000><U+E0041><U+E007F>.txt"},
      // Line and paragraph separators break a name across lines.
      {"line\u2028two.txt", "download manifest path contains a control character: line<U+2028>two.txt"},
      {"para\u2029two.txt", "download manifest path contains a control character: para<U+2029>two.txt"},
      // A folder of nothing but white space.
      {"Docs/ /x", "download manifest path contains an unsafe segment: Docs/ /x"},
      {"Docs/\u3000/x", "download manifest path contains an unsafe segment: Docs/\u3000/x"},
      {"a/\u00a0\u2003/x", "download manifest path contains an unsafe segment: a/\u00a0\u2003/x"},
      // Their neighbours, spaces inside a name and emoji with a variation
      // selector stay ordinary.
      {"x\u061b\u00ac\u00ae\u200a\u2010\u2027\u202f\u2065\ufefe.txt", ""},
      {"x\U000DFFFF\U000E0080.txt", ""},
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

// A name or path the file system cannot hold is refused with a short reason:
// the path itself may be thousands of characters long. The partial and its
// range manifest ("<name>.<transfer id>.part.ranges.json.tmp", 58 bytes more)
// must fit as well, by name and as a whole path.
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
      {std::string(198, 'a'), true},
      {"Day 1/" + std::string(10000, 'n') + ".mov", true},
      {[] {
         std::string s;
         for (int i = 0; i < 98; ++i) s += "\u00e9";
         return s;
       }(),
       false},  // 196 bytes
      {[] {
         std::string s;
         for (int i = 0; i < 99; ++i) s += "\u00e9";
         return s;
       }(),
       true},  // 198 bytes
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
  EXPECT_EQ(strip_unicode_space("\u00a0 a b\u3000"), "a b");
}

TEST(DownloadPaths, PartialNamesAndTheirLimit) {
  EXPECT_EQ(download_part_path("/d/clip.mov", "T"), fs::path("/d/clip.mov.T.part"));
  EXPECT_TRUE(ensure_companion_names_fit("/d/" + std::string(197, 'a'), 255).has_value());
  auto too_long = ensure_companion_names_fit("/d/" + std::string(198, 'a'), 255);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(too_long.error().message().find("too long for this file system"), std::string::npos);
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
