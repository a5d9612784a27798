// The room manifest's page loop against backends whose listing never ends:
// a cursor that comes back, and cursors that are new every time.
#include <httplib.h>

#include <atomic>

#include "api_client/client.hpp"
#include "fixture.hpp"
#include "support/listen_thread.hpp"

namespace tessellane::commands::test {
namespace {

constexpr const char* kManifestPath = "/api/desktop-transfer/v1/rooms/room-aurora/manifest";

class ManifestPaging : public CommandsFixture {
 protected:
  // A real first page of the room, emptied, to build endless pages from.
  json empty_page() {
    const Reply real = call("list_manifest", {{"roomId", "room-aurora"}});
    EXPECT_TRUE(real.ok) << real.text;
    if (!real.ok) return json::object();
    json page = real.value();
    page["folders"] = json::array();
    page["files"] = json::array();
    page["hasMore"] = true;
    return page;
  }
};

TEST_F(ManifestPaging, ACursorSentBeforeEndsTheListingWithAnError) {
  ASSERT_TRUE(sign_in_demo().ok);
  const json page = empty_page();
  ASSERT_FALSE(page.empty());
  struct Case {
    std::vector<std::string> cursors;  // what the backend answers, the last one from then on
    std::vector<std::string> queries;  // what the client sends before it stops
    std::string repeated;
  };
  // A cursor as long as the longest followed: the reason names the fault,
  // never the backend's token.
  const std::string long_cursor = "c" + std::string(4000, 'k');
  const Case cases[] = {
      {{"c7"}, {"limit=2000", "cursor=c7&limit=2000"}, "c7"},
      {{"c1", "c2", "c1"}, {"limit=2000", "cursor=c1&limit=2000", "cursor=c2&limit=2000"}, "c1"},
      {{long_cursor}, {"limit=2000", "cursor=" + long_cursor + "&limit=2000"}, long_cursor},
  };
  for (const auto& c : cases) {
    backend().reset();
    ASSERT_TRUE(sign_in_demo().ok);
    for (std::size_t i = 0; i < c.cursors.size(); ++i) {
      json body = page;
      body["nextCursor"] = c.cursors[i];
      const bool last = i + 1 == c.cursors.size();
      backend().fault({{"path", kManifestPath}, {"status", 200}, {"body", body}, {"count", last ? -1 : 1}});
    }
    const Reply looped = call("list_manifest", {{"roomId", "room-aurora"}});
    EXPECT_FALSE(looped.ok) << c.repeated.size();
    EXPECT_EQ(looped.text,
              "invalid input: the backend sent the same listing cursor twice; the folder listing was stopped");
    const auto sent = backend().requests(kManifestPath);
    ASSERT_EQ(sent.size(), c.queries.size()) << c.repeated.size();
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["query"], c.queries[i]) << i;
  }
}

TEST_F(ManifestPaging, EndlessNewCursorsStopAtThePageBound) {
  ASSERT_TRUE(sign_in_demo().ok);
  const json page = empty_page();
  ASSERT_FALSE(page.empty());

  // Every page empty and pointing at a cursor never seen before.
  httplib::Server server;
  server.set_tcp_nodelay(true);
  std::atomic<std::size_t> served{0};
  server.Get("/api/desktop-transfer/v1/rooms/r/manifest", [&](const httplib::Request&, httplib::Response& res) {
    json body = page;
    body["nextCursor"] = "p" + std::to_string(++served);
    res.set_content(body.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  tessellane::test::ListenThread listener(server);

  auto client = api::ApiClient::create(io_.io(), "http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(client) << client.error().display();
  io_.run(client->set_room_token("room-token"));
  auto listed = io_.run(client->list_manifest("r"));
  listener.stop();

  ASSERT_FALSE(listed);
  // 1,000 pages hold every file and folder a merged manifest may have even
  // at 20 entries a page; a listing still going after that is not ending.
  EXPECT_EQ(listed.error().display(),
            "invalid input: the folder listing did not end after 1000 pages; open a narrower folder");
  EXPECT_EQ(served.load(), 1000u);
}

}  // namespace
}  // namespace tessellane::commands::test
