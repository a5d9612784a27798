// The room list against a backend whose rooms carry long texts: a room past
// its bound, or a list past the whole list's, is refused with its reason at
// once; a list of many ordinary rooms, and rooms at the bounds, are taken.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>

#include "api_client/client.hpp"
#include "fixture.hpp"

namespace tessellane::api::test {
namespace {

using nlohmann::json;

// A room of only the required members, `n` in its ids.
json small_room(std::size_t n) {
  return {{"id", fmt::format("rs-{}", n)}, {"roomId", fmt::format("room-{}", n)},
          {"name", fmt::format("Room {}", n)}, {"slug", fmt::format("room-{}", n)},
          {"accessLevel", "editor"},           {"updatedAt", "2026-12-15T10:00:00Z"},
          {"viewerCanUpload", true},           {"viewerCanDownload", true}};
}

// small_room(n) with `key` so long that the room keeps `bytes` of texts.
json room_of(std::size_t n, std::size_t bytes, const std::string& key = "name") {
  json room = small_room(n);
  room[key] = "";
  const std::size_t others = kept_text_bytes(room);
  EXPECT_LT(others, bytes);
  room[key] = std::string(bytes - others, 'x');
  EXPECT_EQ(kept_text_bytes(room), bytes);
  return room;
}

struct RoomsListed {
  Result<RoomListResponse> result = fail(CoreError::state("not listed"));
  double seconds = 0;
  std::size_t growth = 0;  // of the heap over the call, at its end
};

RoomsListed list_rooms_of(const json& rooms) {
  const std::string body = json{{"rooms", rooms}}.dump();
  RecordingServer server(
      [&](const std::string&) {
        return fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            body.size(), body);
      },
      false);
  Loop loop;
  auto client = room_client(loop, server.origin());
  if (!client) return {};
  RoomsListed out;
  ::malloc_trim(0);
  const std::size_t before = heap_in_use();
  const auto start = std::chrono::steady_clock::now();
  out.result = loop.run(client->list_rooms());
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t after = heap_in_use();
  out.growth = after > before ? after - before : 0;
  return out;
}

const std::string kRoomRefused =
    "invalid input: the backend sent a room of more than 16384 bytes; the room list was refused";
const std::string kListRefused =
    "invalid input: the backend sent a room list of more than 4 MiB of names and addresses; the room list was "
    "refused";

TEST(RoomList, EveryTextOfARoomCountsTowardsTheRoomBound) {
  const char* keys[] = {"id",           "roomId",    "name",      "slug",        "accessLevel", "updatedAt",
                        "reviewRoomId", "storageBackend", "subroomId", "subroomSlug", "subroomName", "thumbnailUrl"};
  const std::pair<std::size_t, const std::string*> sizes[] = {
      {kRoomMaxBytes, nullptr}, {kRoomMaxBytes + 1, &kRoomRefused}, {1 << 20, &kRoomRefused}};
  for (const char* key : keys) {
    for (const auto& [bytes, error] : sizes) {
      SCOPED_TRACE(fmt::format("{} at {} bytes", key, bytes));
      // The room between two ordinary ones.
      auto listed = list_rooms_of(json::array({small_room(1), room_of(2, bytes, key), small_room(3)}));
      if (!error) {
        ASSERT_TRUE(listed.result) << listed.result.error().display();
        EXPECT_EQ(listed.result->rooms.size(), 3u);
      } else {
        ASSERT_FALSE(listed.result);
        EXPECT_EQ(listed.result.error().display(), *error);
      }
    }
  }
}

TEST(RoomList, AListPastItsBoundIsRefusedWholeAndOrdinaryListsAreTaken) {
  struct Case {
    const char* what;
    json rooms;
    const std::string* error;  // null: listed whole
  };
  const std::size_t at_bound = kRoomListMaxBytes / kRoomMaxBytes;  // rooms at the room bound filling the list's
  json full = json::array();
  for (std::size_t i = 0; i < at_bound; ++i) full.push_back(room_of(i, kRoomMaxBytes));
  json over = json::array();
  for (std::size_t i = 0; i + 1 < at_bound; ++i) over.push_back(room_of(i, kRoomMaxBytes));
  over.push_back(room_of(at_bound, kRoomMaxBytes / 2));
  over.push_back(room_of(at_bound + 1, kRoomMaxBytes / 2 + 1));
  json long_names = json::array();
  for (std::size_t i = 0; i < 1000; ++i) {
    json room = small_room(i);
    room["name"] = std::string(15000, 'n');
    long_names.push_back(std::move(room));
  }
  json many = json::array();
  for (std::size_t i = 0; i < 3000; ++i) {
    json room = small_room(i);
    room["thumbnailUrl"] = fmt::format("https://cdn.tessellane.test/thumbs/{}/poster.jpg?X-Amz-Signature={:064}", i, i);
    room["reviewRoomId"] = fmt::format("review-{}", i);
    many.push_back(std::move(room));
  }
  const Case cases[] = {
      {"rooms adding up to the bound", full, nullptr},
      {"rooms adding up to one byte over the bound", over, &kListRefused},
      {"1,000 rooms of 15,000-byte names", long_names, &kListRefused},
      {"3,000 ordinary rooms with signed thumbnail addresses", many, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto listed = list_rooms_of(c.rooms);
    std::printf("%s: %.2f s, heap growth after the call %.2f MiB\n", c.what, listed.seconds,
                static_cast<double>(listed.growth) / (1 << 20));
    if (!c.error) {
      ASSERT_TRUE(listed.result) << listed.result.error().display();
      EXPECT_EQ(listed.result->rooms.size(), c.rooms.size());
    } else {
      ASSERT_FALSE(listed.result);
      EXPECT_EQ(listed.result.error().display(), *c.error);
      // Nothing of a refused list is kept.
      EXPECT_LT(listed.growth, 1u << 20);
    }
  }
}

}  // namespace
}  // namespace tessellane::api::test
