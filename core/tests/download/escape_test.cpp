// Backend names that try to leave the destination folder: whatever the
// backend sends as fileName or relativePath, the target is refused or lies
// below the destination with no "." or ".." component.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "download/paths.hpp"

namespace tessellane::download {
namespace {

namespace fs = std::filesystem;

TEST(DownloadNameEscape, NoBackendNameLeavesTheDestination) {
  const fs::path dest = "/data/dl";
  const std::string hostile[] = {
      "..",
      "../x",
      "../../etc/passwd",
      "..\\..\\etc\\passwd",
      "a/../../x",
      "a\\..\\..\\x",
      "./../x",
      "x/..",
      "x/.",
      "/etc/passwd",
      "\\\\server\\share\\x",
      "//x",
      "C:\\x",
      "C:x",
      " ../x",
      "../x ",
      "a/ ../x",
      "...",
      "..x",
      "x..",
      ". /x",
      std::string("a\0/../../x", 10),
      "a/\t../x",
      "%2e%2e/x",
      "a/b/c/../../../../x",
  };
  int refused = 0;
  for (const auto& name : hostile) {
    for (bool as_relative : {false, true}) {
      SCOPED_TRACE(name + (as_relative ? " (relativePath)" : " (fileName)"));
      api::DownloadManifestFile f;
      f.media_id = "m1";
      f.file_name = as_relative ? "plain.bin" : name;
      if (as_relative) f.relative_path = name;
      f.size_bytes = "10";
      f.url = "http://127.0.0.1/x";
      auto r = download_local_path(dest, f);
      if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
        ++refused;
        continue;
      }
      const fs::path normal = r->path.lexically_normal();
      EXPECT_EQ(normal, r->path) << r->path;
      auto rel = normal.lexically_relative(dest);
      ASSERT_FALSE(rel.empty()) << r->path;
      for (const auto& part : rel) {
        EXPECT_NE(part, "..") << r->path;
        EXPECT_NE(part, ".") << r->path;
      }
      EXPECT_TRUE(r->path.string().starts_with(dest.string() + "/")) << r->path;
    }
  }
  // The names that only look odd ("...", "..x", "%2e%2e") stay inside as plain names.
  EXPECT_GT(refused, 30);
}

}  // namespace
}  // namespace tessellane::download
