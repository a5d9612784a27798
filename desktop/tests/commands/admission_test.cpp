// Upload admission over real folder trees, and local folder resolution.
#include "commands/admission.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "checked.hpp"
#include "commands/paths.hpp"

namespace tessellane::commands {
namespace {

using test::failure_text;

namespace fs = std::filesystem;

// Gives each test a scratch folder of its own, made in SetUp and removed in TearDown, so the
// admission calls meet genuine links, pipes and permission bits rather than a simulated tree.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs of the binary apart and the test name keeps tests of one run
    // apart. Process ids get reused, so a leftover folder of the same name is removed before the
    // new one is made.
    root_ = fs::temp_directory_path() / ("tl-admission-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // An ofstream does not create missing folders, so the parents come first. The stream is a
  // temporary, closed at the end of its statement, so the content is on disk before the next line
  // runs.
  void file(const fs::path& rel, const std::string& content = "data") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << content;
  }
  std::string p(const fs::path& rel) const { return (root_ / rel).string(); }

  fs::path root_;
};

TEST_F(AdmissionTest, FolderTreeWalkedInNameOrderSkippingClutter) {
  file("Shots/b.mov");
  file("Shots/A/c.mov");
  file("Shots/.hidden-file");    // a single dot file is admitted
  file("Shots/._b.mov");         // AppleDouble companion: skipped
  file("Shots/Thumbs.db");       // metadata: skipped
  file("Shots/.cache/x.mov");    // hidden folder: pruned
  file("Shots/.Trashes/y.mov");  // pruned
  file("Shots/__MACOSX/z.mov");  // pruned (ignored name)
  file("outside/target.mov");
  // Neither link shows up in the result, although the target is an ordinary .mov: a link inside a
  // walked folder is not followed, whether it leads to a file or to a folder.
  fs::create_symlink(root_ / "outside" / "target.mov", root_ / "Shots" / "link.mov");
  fs::create_directory_symlink(root_ / "outside", root_ / "Shots" / "linkdir");
  // Inside a folder a pipe is passed over. Dropped by itself it fails the batch, as the next test
  // shows.
  ASSERT_EQ(::mkfifo((root_ / "Shots" / "pipe").c_str(), 0600), 0);

  // A backslash in the destination counts as a separator. The dropped folder's name and then each
  // subfolder are appended, so Shots/A/c.mov lands in "Project X/Day 2/Shots/A".
  auto r = expand_upload_paths({p("Shots")}, std::string("Project X\\Day 2"));
  ASSERT_TRUE(r) << r.error();
  // The comparison covers order too: names sort by byte, '.' before 'A' before 'b', and folder A
  // is walked at its own place among the files instead of after them.
  const std::vector<AdmittedUpload> want = {
      {root_ / "Shots" / ".hidden-file", "Project X/Day 2/Shots"},
      {root_ / "Shots" / "A" / "c.mov", "Project X/Day 2/Shots/A"},
      {root_ / "Shots" / "b.mov", "Project X/Day 2/Shots"},
  };
  EXPECT_EQ(*r, want);
}

TEST_F(AdmissionTest, DroppedEntriesAndBatchFailures) {
  file("one.mov");
  file("._two.mov");
  file(".single");
  file("Box/inner.mov");
  fs::create_directories(root_ / ".hiddenfolder");
  file(".hiddenfolder/x.mov");
  fs::create_symlink(root_ / "one.mov", root_ / "link.mov");

  // Links, "._" names and hidden dropped folders are passed over silently.
  auto r = expand_upload_paths({p("one.mov"), p("._two.mov"), p(".single"), p("link.mov"), p(".hiddenfolder")},
                               std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // Two of the five dropped paths remain. Without a destination their folder_path stays nullopt,
  // not an empty string.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (AdmittedUpload{root_ / "one.mov", std::nullopt}));
  EXPECT_EQ((*r)[1], (AdmittedUpload{root_ / ".single", std::nullopt}));

  // Folder first, then a file inside it: admitted once, with the folder's hierarchy.
  auto twice = expand_upload_paths({p("Box"), p("Box//./inner.mov")}, std::string("Dest"));
  ASSERT_TRUE(twice);
  // "Box//./inner.mov" is spelled differently from the path the walk finds, so duplicates are
  // recognised by the file they lead to, not by the text given.
  ASSERT_EQ(twice->size(), 1u);
  EXPECT_EQ((*twice)[0].folder_path, "Dest/Box");
  auto reversed = expand_upload_paths({p("Box/inner.mov"), p("Box")}, std::string("Dest"));
  ASSERT_TRUE(reversed);
  ASSERT_EQ(reversed->size(), 1u);
  // The first admission wins: the file dropped by itself goes straight into "Dest", and the later
  // walk of Box does not move it to "Dest/Box".
  EXPECT_EQ((*reversed)[0].folder_path, "Dest");

  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // One bad entry refuses the whole batch, even with a good file ahead of it.
  EXPECT_EQ(failure_text(expand_upload_paths({p("one.mov"), p("fifo")}, std::nullopt)),
            "Dropped path '" + p("fifo") + "' is not a regular file or folder.");
  EXPECT_EQ(failure_text(expand_upload_paths({p("missing")}, std::nullopt)),
            "Read dropped path '" + p("missing") + "' failed: No such file or directory");
  // A ".." segment is refused, not resolved to "b".
  EXPECT_EQ(failure_text(expand_upload_paths({p("one.mov")}, std::string("a/../b"))),
            "Upload destination contains an unsafe folder segment.");
  // Both files are skipped as clutter, and a walk that leaves nothing is a failure, not an empty
  // success.
  file("OnlyJunk/.DS_Store");
  file("OnlyJunk/desktop.ini");
  EXPECT_EQ(failure_text(expand_upload_paths({p("OnlyJunk")}, std::nullopt)),
            "No uploadable files were found in the selected files or folders.");
  // The byte 0xFF never occurs in UTF-8. The message shows it as EF BF BD, the encoding of U+FFFD,
  // so the error text itself stays valid Unicode.
  const std::string bad = std::string("Bad") + "\xff" + ".mov";
  file(fs::path("Tree") / bad);
  EXPECT_EQ(failure_text(expand_upload_paths({p("Tree")}, std::nullopt)),
            "Upload path '" + p("Tree") + "/Bad\xEF\xBF\xBD.mov' contains a filename that is not valid Unicode.");
}

TEST_F(AdmissionTest, UnreadableSubfolderFailsTheBatch) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  file("Tree/locked/x.mov");
  fs::permissions(root_ / "Tree" / "locked", fs::perms::none);
  auto r = expand_upload_paths({p("Tree")}, std::nullopt);
  // Access is restored before the assertions, because a failed ASSERT leaves the test at once and
  // TearDown could not empty a folder it may not read.
  fs::permissions(root_ / "Tree" / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  // The message names the dropped folder, Tree, and not the locked subfolder. The system's reason
  // after the colon is left open.
  EXPECT_TRUE(r.error().starts_with("Read upload folder '" + p("Tree") + "' failed: ")) << r.error();
}

TEST_F(AdmissionTest, BatchLimits) {
  // 10000 entries are still within the limit, so they get as far as trimming, which leaves none.
  std::vector<std::string> blanks(10000, "   ");
  EXPECT_EQ(failure_text(normalize_upload_batch_paths(blanks)), "No upload files were provided.");
  // The limit counts entries as given: 10001 copies of one path are refused, though they would
  // collapse to a single file.
  std::vector<std::string> many(10001, "/same");
  EXPECT_EQ(failure_text(normalize_upload_batch_paths(many)), kUploadBatchLimitMessage);
  // Paths are trimmed, blanks dropped and repeats removed after trimming, with the order of first
  // appearance kept.
  auto cleaned = normalize_upload_batch_paths({" /a ", "/a", "", "/b"});
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, (std::vector<std::string>{"/a", "/b"}));

  // The files are spread over d0 to d6, about 1429 in each, so the limit is shown to hold for the
  // whole tree and not per folder.
  for (int i = 0; i < 10000; ++i) file(fs::path("Big") / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)));
  auto exact = expand_upload_paths({p("Big")}, std::nullopt);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 10000u);
  file("Big/d3/zz-one-more");
  EXPECT_EQ(failure_text(expand_upload_paths({p("Big")}, std::nullopt)), kUploadBatchLimitMessage);
}

TEST(RemoteFolder, Normalisation) {
  EXPECT_EQ(normalize_remote_folder_path(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(normalize_remote_folder_path(std::string("   ")).value(), std::nullopt);
  // Slashes alone leave no segment, which means the same as no destination.
  EXPECT_EQ(normalize_remote_folder_path(std::string("///")).value(), std::nullopt);
  EXPECT_EQ(normalize_remote_folder_path(std::string("a//b\\c")).value(), "a/b/c");
  // Only the ends of the whole text are trimmed. The middle segment of two blanks is not empty, so
  // it is kept as a folder name.
  EXPECT_EQ(normalize_remote_folder_path(std::string(" a/  /b ")).value(), "a/  /b");
  EXPECT_EQ(failure_text(normalize_remote_folder_path(std::string("a/./b"))),
            "Upload destination contains an unsafe folder segment.");
}

TEST(LocalFolders, NormalizeUserPathAndDefaultFolder) {
  // Fixed lookups replace the machine's own home, download and current folders, so the expected
  // paths hold on whatever machine runs the test.
  PathEnv env;
  env.home = []() -> std::optional<fs::path> { return fs::path("/home/u"); };
  env.download_dir = []() -> std::optional<fs::path> { return std::nullopt; };
  env.current_dir = []() -> std::expected<fs::path, std::string> { return fs::path("/work"); };
  const fs::path def = "/def";
  EXPECT_EQ(normalize_user_path("   ", def, env).value(), def);
  EXPECT_EQ(normalize_user_path("~", def, env).value(), "/home/u");
  EXPECT_EQ(normalize_user_path("~/Movies", def, env).value(), "/home/u/Movies");
  // What follows "~/" is "/srv/x", which is absolute, and joining an absolute path onto home
  // replaces home.
  EXPECT_EQ(normalize_user_path("~//srv/x", def, env).value(), "/srv/x");
  // A relative path hangs off home while home is known. The current directory is used only without
  // one, as "rel" shows further down.
  EXPECT_EQ(normalize_user_path("media/out", def, env).value(), "/home/u/media/out");
  // Another user's home is not looked up: "~bob" is taken as an ordinary folder name.
  EXPECT_EQ(normalize_user_path("~bob/x", def, env).value(), "/home/u/~bob/x");
  EXPECT_EQ(normalize_user_path(" /tmp/x ", def, env).value(), "/tmp/x");
  EXPECT_EQ(default_download_directory_path(env), "/home/u/Downloads");
  env.download_dir = []() -> std::optional<fs::path> { return fs::path("/home/u/Fetched"); };
  EXPECT_EQ(default_download_directory_path(env), "/home/u/Fetched");

  env.home = []() -> std::optional<fs::path> { return std::nullopt; };
  EXPECT_EQ(default_download_directory_path(env), "/work");
  EXPECT_EQ(failure_text(normalize_user_path("~", def, env)), "home directory is unavailable");
  EXPECT_EQ(normalize_user_path("rel", def, env).value(), "/work/rel");
  // With neither home nor current directory the two functions part ways: the default folder falls
  // back to ".", while a relative path the user typed is reported as an error.
  env.current_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected("gone"); };
  EXPECT_EQ(default_download_directory_path(env), ".");
  EXPECT_EQ(failure_text(normalize_user_path("rel", def, env)), "resolve current directory failed: gone");

  EXPECT_EQ(parse_user_dirs_download("# c\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "/home/u"),
            fs::path("/home/u/Fetched"));
  // In user-dirs files an entry that points at the home folder itself means the folder is switched
  // off, so it counts as not set.
  EXPECT_EQ(parse_user_dirs_download("XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/u"), std::nullopt);
  EXPECT_EQ(parse_user_dirs_download("XDG_MUSIC_DIR=\"$HOME/M\"\n", "/home/u"), std::nullopt);
}

}  // namespace
}  // namespace tessellane::commands
