// The room manifest's page loop against a backend whose listing never ends,
// every page empty and pointing at a cursor never sent before: cursors too
// long to follow end it at once, and one that follows a thousand pages of
// cursors of the longest length taken holds little while it runs. Pages
// whose entries are long: one entry too long, or a listing that adds up to
// more than a reply may hold, ends it with its reason.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include "api_client/client.hpp"
#include "fixture.hpp"

namespace tessellane::api::test {
namespace {

using nlohmann::json;

// An empty manifest page that says there is more, at `cursor`.
std::string endless_page(const std::string& cursor) {
  return manifest_reply(json::array(), json::array(), cursor);
}

// What listing against a server of `page(n)` for its n-th page (from 1)
// came to: the result, the pages asked for, how long it took, and how far
// the heap grew beyond where it started, sampled at every request and at
// the end (what the listing holds from page to page).
struct Listed {
  std::optional<Result<RoomManifestResponse>> result;
  int requests = 0;
  double seconds = 0;
  std::size_t growth = 0;
};

Listed list_from(const std::function<std::string(int)>& page) {
  std::atomic<int> served{0};
  std::atomic<std::size_t> peak{0};
  RecordingServer server(
      [&](const std::string&) {
        const std::size_t now = heap_in_use();
        std::size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        return page(++served);
      },
      false);
  Loop loop;
  auto client = room_client(loop, server.origin());
  if (!client) return {};
  Listed out;
  const std::size_t before = heap_in_use();
  peak = before;
  const auto start = std::chrono::steady_clock::now();
  out.result.emplace(loop.run(client->list_manifest("r"), std::chrono::seconds(300)));
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.growth = std::max(peak.load(), heap_in_use()) - before;
  out.requests = server.requests();
  return out;
}

TEST(ManifestPaging, CursorsTooLongToFollowEndTheListingAndMemoryStaysBounded) {
  struct Case {
    std::size_t cursor_bytes;
    int pages;  // requested before the listing ends
    std::string error;
    std::size_t growth_bound;  // of the heap while the listing runs
  };
  const Case cases[] = {
      {1000000, 1,
       "invalid input: the backend sent a listing cursor of 1000000 bytes, more than the 4096 taken; the folder "
       "listing was stopped",
       16 << 20},
      {4097, 1,
       "invalid input: the backend sent a listing cursor of 4097 bytes, more than the 4096 taken; the folder "
       "listing was stopped",
       16 << 20},
      // The longest taken: followed until the page bound, each remembered
      // by its digest (the cursors themselves would come to 4 MB).
      {4096, 1000, "invalid input: the folder listing did not end after 1000 pages; open a narrower folder", 3 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor_bytes);
    // The cursor of page n: n in decimal, then letters up to the length.
    auto listed = list_from([&](int n) {
      std::string cursor = std::to_string(n);
      cursor.resize(c.cursor_bytes, 'k');
      return endless_page(cursor);
    });
    ASSERT_TRUE(listed.result);
    ASSERT_FALSE(*listed.result);
    EXPECT_EQ(listed.result->error().display(), c.error);
    EXPECT_EQ(listed.requests, c.pages);
    std::printf("listing with cursors of %zu bytes: %d pages, heap growth %.2f MiB\n", c.cursor_bytes, listed.requests,
                static_cast<double>(listed.growth) / (1 << 20));
    EXPECT_LT(listed.growth, c.growth_bound);
  }
}

// A manifest page of `count` files named `name_bytes` long, the page `n`,
// whose folder path is `folder_bytes` long, and when `subfolder_bytes` is not
// 0 a subfolder of a name that long; it says there is more when `more`.
std::string page_of_files(int n, std::size_t count, std::size_t name_bytes, std::size_t folder_bytes,
                          std::size_t subfolder_bytes, bool more) {
  json files = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = fmt::format("{}-{}-", n, i);
    name.resize(name_bytes, 'n');
    std::string folder(folder_bytes, 'f');
    files.push_back({{"id", fmt::format("file-{}-{}", n, i)},
                     {"originalName", std::move(name)},
                     {"folderPath", std::move(folder)},
                     {"fileSize", 1000},
                     {"sha256", std::string(64, 'a')},
                     {"thumbnailUrl", "https://thumbs.example/" + std::string(3000, 't')},
                     {"updatedAt", "2026-01-01T00:00:00Z"}});
  }
  json folders = json::array();
  if (subfolder_bytes > 0) {
    std::string name = fmt::format("{}-", n);
    name.resize(subfolder_bytes, 'd');
    folders.push_back({{"id", fmt::format("folder-{}", n)}, {"name", name}, {"path", "/" + name}});
  }
  return manifest_reply(std::move(folders), std::move(files),
                        more ? std::optional<std::string>(fmt::format("c{}", n)) : std::nullopt);
}

TEST(ManifestPaging, EntriesTooLongOrTooManyBytesEndTheListingAndMemoryStaysBounded) {
  struct Case {
    const char* what;
    std::size_t files_per_page, name_bytes, folder_bytes, subfolder_bytes;
    int pages_served;   // the last one says there is no more
    int pages_wanted;   // requested before the listing ends
    std::string error;  // empty: the listing is whole
    std::size_t growth_bound;
  };
  const Case cases[] = {
      {"a name of 8 MiB on every page", 1, 8 << 20, 10, 0, 40, 1,
       "invalid input: the backend sent a listing entry of more than 16384 bytes; the folder listing was stopped",
       16 << 20},
      {"a subfolder named 1 MiB long on every page", 1, 10, 10, 1 << 20, 40, 1,
       "invalid input: the backend sent a listing entry of more than 16384 bytes; the folder listing was stopped",
       16 << 20},
      {"entries within their bound adding up past the reply limit", 500, 12 << 10, 10, 0, 40, 9,
       "invalid input: the folder listing holds more than 64 MiB of names and paths; open a narrower folder", 96 << 20},
      // Close, and fine: long names, a deep folder and a signed thumbnail
      // address on every page.
      {"long entries within every bound", 1, 255, 8000, 4000, 3, 3, "", 16 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto listed = list_from([&](int n) {
      return page_of_files(n, c.files_per_page, c.name_bytes, c.folder_bytes, c.subfolder_bytes, n < c.pages_served);
    });
    ASSERT_TRUE(listed.result);
    std::printf("%s: %d pages, %.2f s, heap growth %.2f MiB\n", c.what, listed.requests, listed.seconds,
                static_cast<double>(listed.growth) / (1 << 20));
    EXPECT_EQ(listed.requests, c.pages_wanted);
    const auto& result = *listed.result;
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(result->files.size(), static_cast<std::size_t>(c.pages_served) * c.files_per_page);
      EXPECT_EQ(result->folders.size(), c.subfolder_bytes > 0 ? static_cast<std::size_t>(c.pages_served) : 0u);
      EXPECT_FALSE(result->has_more);
    } else {
      ASSERT_FALSE(result) << result->files.size() << " files";
      EXPECT_EQ(result.error().display(), c.error);
    }
    EXPECT_LT(listed.growth, c.growth_bound);
  }
}

TEST(ManifestPaging, EveryTextOfAFileAndAFolderCountsTowardsTheEntryBound) {
  const json file = {{"id", "f"}, {"originalName", "n"}, {"fileSize", "1"}, {"updatedAt", "u"}};
  const json folder = {{"id", "d"}, {"name", "n"}, {"path", "/p"}};
  struct Field {
    bool is_file;
    const char* key;
    bool list = false;  // an array of texts (one long one)
  };
  const Field fields[] = {
      {true, "id"},           {true, "originalName"}, {true, "displayName"},         {true, "folderPath"},
      {true, "displayFolderPath"}, {true, "fileSize"}, {true, "sha256"},            {true, "storagePath"},
      {true, "originalBunnyStatus"}, {true, "thumbnailUrl"}, {true, "mediaKind"},   {true, "createdAt"},
      {true, "updatedAt"},    {false, "id"},          {false, "name"},              {false, "path"},
      {false, "parentId"},    {false, "ancestorIds", true}, {false, "createdAt"},   {false, "updatedAt"},
  };
  const std::string refused =
      "invalid input: the backend sent a listing entry of more than 16384 bytes; the folder listing was stopped";
  // The entry's bytes against the bound: at it, one over, far over.
  const std::pair<std::size_t, const char*> sizes[] = {
      {kManifestMaxEntryBytes, ""}, {kManifestMaxEntryBytes + 1, refused.c_str()}, {1 << 20, refused.c_str()}};
  for (const Field& f : fields) {
    for (const auto& [bytes, error] : sizes) {
      SCOPED_TRACE(fmt::format("{} {} at {} bytes", f.is_file ? "file" : "folder", f.key, bytes));
      json entry = f.is_file ? file : folder;
      entry[f.key] = f.list ? json::array({""}) : json("");
      const std::size_t others = kept_text_bytes(entry);
      ASSERT_LT(others, bytes);
      std::string text(bytes - others, 'x');
      if (f.list) {
        entry[f.key] = json::array({std::move(text)});
      } else {
        entry[f.key] = std::move(text);
      }
      ASSERT_EQ(kept_text_bytes(entry), bytes);
      const json files = f.is_file ? json::array({entry}) : json::array();
      const json folders = f.is_file ? json::array() : json::array({entry});
      auto listed = list_from([&](int) { return manifest_reply(folders, files, std::nullopt); });
      ASSERT_TRUE(listed.result);
      const auto& result = *listed.result;
      if (*error == '\0') {
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->files.size() + result->folders.size(), 1u);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), error);
      }
    }
  }
}

}  // namespace
}  // namespace tessellane::api::test
