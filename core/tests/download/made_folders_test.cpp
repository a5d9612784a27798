// The folders a batch made, and taking back only those still empty.
#include "download/made_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tessellane::download {
namespace {

namespace fs = std::filesystem;

class MadeFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/tl-made-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(MadeFoldersTest, RemovesOnlyTheEmptyFoldersItMade) {
  fs::create_directories(root_ / "old" / "inner");
  MadeFolders made;
  EXPECT_EQ(made.create(root_ / "a" / "b" / "c"), std::nullopt);
  EXPECT_EQ(made.create(root_ / "a" / "x"), std::nullopt);
  EXPECT_EQ(made.create(root_ / "old" / "inner"), std::nullopt);
  EXPECT_EQ(made.create(root_ / "old" / "new"), std::nullopt);
  EXPECT_EQ(made.create(root_ / "kept"), std::nullopt);
  EXPECT_EQ(made.create(root_ / "replaced"), std::nullopt);
  EXPECT_EQ(made.folders(),
            (std::vector<fs::path>{root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "c", root_ / "a" / "x",
                                   root_ / "old" / "new", root_ / "kept", root_ / "replaced"}));
  std::ofstream(root_ / "a" / "b" / "file") << "x";  // written meanwhile
  // Moved away and made again by someone else: no longer the batch's folder.
  fs::rename(root_ / "replaced", root_ / "moved");
  fs::create_directory(root_ / "replaced");

  made.remove_empty([&](const fs::path& f) { return f == root_ / "kept"; });
  EXPECT_TRUE(made.empty());
  EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "c"));
  EXPECT_FALSE(fs::exists(root_ / "a" / "x"));
  EXPECT_TRUE(fs::exists(root_ / "a" / "b" / "file"));
  EXPECT_FALSE(fs::exists(root_ / "old" / "new"));
  EXPECT_TRUE(fs::is_directory(root_ / "old" / "inner"));  // there before
  EXPECT_TRUE(fs::is_directory(root_ / "kept"));
  EXPECT_TRUE(fs::is_directory(root_ / "replaced"));
  EXPECT_TRUE(fs::is_directory(root_ / "moved"));
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(MadeFoldersTest, AFileInTheWayIsRefusedAndWhatWasMadeIsRemembered) {
  std::ofstream(root_ / "file") << "x";
  MadeFolders made;
  EXPECT_EQ(made.create(root_ / "file" / "sub"), "Not a directory");
  EXPECT_EQ(made.create(root_ / "file"), "Not a directory");
  EXPECT_TRUE(made.empty());
  fs::create_directory_symlink(root_, root_ / "link");
  EXPECT_EQ(made.create(root_ / "link"), std::nullopt);  // a link to a folder is a folder here
  EXPECT_EQ(made.create(root_ / "link" / "deep"), std::nullopt);
  EXPECT_EQ(made.folders(), std::vector<fs::path>{root_ / "link" / "deep"});
  made.remove_empty({});
  EXPECT_FALSE(fs::exists(root_ / "deep"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
}

}  // namespace
}  // namespace tessellane::download
