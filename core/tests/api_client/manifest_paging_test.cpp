// The room manifest's page loop against a backend whose listing never ends,
// every page empty and pointing at a cursor never sent before: cursors too
// long to follow end it at once, and one that follows a thousand pages of
// cursors of the longest length taken holds little while it runs.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "api_client/client.hpp"
#include "fixture.hpp"

namespace tessellane::api::test {
namespace {

using nlohmann::json;

// Bytes the allocator has handed out and not had back, of every thread.
std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// An empty manifest page that says there is more, at `cursor`.
std::string endless_page(const std::string& cursor) {
  const json page = {
      {"room",
       {{"roomId", "r"}, {"reviewRoomId", "rv"}, {"roomName", "Room"}, {"canUpload", true}, {"canDownload", true}}},
      {"generatedAt", "2026-01-01T00:00:00Z"},
      {"folders", json::array()},
      {"files", json::array()},
      {"hasMore", true},
      {"nextCursor", cursor}};
  const std::string body = page.dump();
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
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
    std::atomic<int> served{0};
    std::atomic<std::size_t> peak{0};
    // The cursor of page n: n in decimal, then letters up to the length.
    RecordingServer server(
        [&](const std::string&) {
          const std::size_t now = heap_in_use();
          std::size_t seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::string cursor = std::to_string(++served);
          cursor.resize(c.cursor_bytes, 'k');
          return endless_page(cursor);
        },
        false);
    Loop loop;
    auto client = ApiClient::create(loop.io(), server.origin());
    ASSERT_TRUE(client) << client.error().display();
    loop.run(client->set_room_token("room-token"));
    const std::size_t before = heap_in_use();
    peak = before;
    auto listed = loop.run(client->list_manifest("r"), std::chrono::seconds(300));
    const std::size_t after = heap_in_use();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(), c.error);
    EXPECT_EQ(server.requests(), c.pages);
    const std::size_t growth = std::max(peak.load(), after) - before;
    std::printf("listing with cursors of %zu bytes: %d pages, heap growth %.2f MiB\n", c.cursor_bytes,
                server.requests(), static_cast<double>(growth) / (1 << 20));
    EXPECT_LT(growth, c.growth_bound);
  }
}

}  // namespace
}  // namespace tessellane::api::test
