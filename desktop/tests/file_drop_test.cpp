// File drags from the computer: URI lists, which drags the shell takes over,
// and the events the page receives for each sequence of toolkit signals.
#include "shell/file_drop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/crash_guard.hpp"

namespace tessellane::shell {
namespace {

using nlohmann::json;

struct Recorder {
  std::vector<std::pair<std::string, json>> events;
  EventEmitter emitter() {
    return EventEmitter([this](std::string e, std::string payload) { events.emplace_back(e, json::parse(payload)); });
  }
};

TEST(DesktopFileDrop, LocalPathsFromUriLists) {
  const struct {
    const char* list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///home/u/a.mov\r\nfile:///home/u/dir\r\n", {"/home/u/a.mov", "/home/u/dir"}},
      {"file:///tmp/with%20space%2C%20%C3%A9.txt\n", {"/tmp/with space, \xC3\xA9.txt"}},
      {"# a comment\r\nfile://localhost/srv/x\r\n\r\n", {"/srv/x"}},
      {"FILE:///upper/scheme", {"/upper/scheme"}},
      {"https://example.test/a.png\r\nfile://otherhost/share/b\r\n", {}},
      {"file:///bad%zzescape\nfile:///nul%00byte\nfile:///cut%2\nfile:///ok", {"/ok"}},
      {"file://", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_paths_from_uri_list(c.list), c.paths) << c.list;
  // A raw NUL inside an item is refused like an escaped one: "/etc/passwd\0.mov"
  // must not become a path that the system reads as "/etc/passwd".
  const std::string raw_nul = std::string("file:///etc/passwd") + '\0' + ".mov\nfile:///ok\n";
  EXPECT_EQ(local_paths_from_uri_list(raw_nul), std::vector<std::string>{"/ok"});
}

TEST(DesktopFileDrop, UriForPathRoundTrips) {
  for (const std::string p : {"/a b/c%d", "/tmp/\xC3\xA9t\xC3\xA9#1?.txt", "/plain/path-1_2.~x"}) {
    const std::string uri = file_uri_for_path(p);
    EXPECT_TRUE(uri.starts_with("file:///")) << uri;
    EXPECT_EQ(local_paths_from_uri_list(uri), std::vector<std::string>{p}) << uri;
  }
}

TEST(DesktopFileDrop, WhichDragsTheShellTakesOver) {
  EXPECT_TRUE(is_file_drag_candidate({"text/uri-list", "text/plain"}, false));
  EXPECT_FALSE(is_file_drag_candidate({"text/uri-list"}, true));  // the page's own drag of a link
  EXPECT_FALSE(is_file_drag_candidate({"text/uri-list", std::string(kPageDragType)}, false));
  EXPECT_FALSE(is_file_drag_candidate({"text/plain", "text/html"}, false));
  EXPECT_FALSE(is_file_drag_candidate({}, false));
}

TEST(DesktopFileDrop, FileDragGivesEnterOverDropAndNoLeave) {
  Recorder rec;
  FileDropTracker t(rec.emitter());
  int ctx = 0;
  auto a = t.motion(&ctx, 10, 20, true);
  EXPECT_TRUE(a.handled && a.request_uri_list && a.accept_copy);
  EXPECT_TRUE(rec.events.empty());  // nothing until the paths are known
  a = t.motion(&ctx, 11, 21, true);
  EXPECT_TRUE(a.handled && !a.request_uri_list);
  a = t.data(&ctx, "file:///home/u/clip.mov\r\nfile:///home/u/folder\r\n");
  EXPECT_TRUE(a.handled);
  EXPECT_TRUE(t.owns(&ctx));
  t.motion(&ctx, 30, 40, true);
  t.motion(&ctx, 30, 40, true);  // same place: no second event
  // GTK reports a leave right before the drop; the drop cancels it.
  EXPECT_TRUE(t.leave(&ctx).handled);
  a = t.drop(&ctx, 31, 41);
  EXPECT_TRUE(a.handled && a.finish && a.finish_success);
  t.leave_confirmed(&ctx);

  const json paths = json::array({"/home/u/clip.mov", "/home/u/folder"});
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[0].first, "drag-enter");
  EXPECT_EQ(rec.events[0].second, (json{{"paths", paths}, {"position", {{"x", 11}, {"y", 21}}}}));
  EXPECT_EQ(rec.events[1].first, "drag-over");
  EXPECT_EQ(rec.events[1].second, (json{{"position", {{"x", 30}, {"y", 40}}}}));
  EXPECT_EQ(rec.events[2].first, "drag-drop");
  EXPECT_EQ(rec.events[2].second, (json{{"paths", paths}, {"position", {{"x", 31}, {"y", 41}}}}));
  EXPECT_FALSE(t.owns(&ctx));
}

TEST(DesktopFileDrop, LeavingWithoutDropTellsThePage) {
  Recorder rec;
  FileDropTracker t(rec.emitter());
  int ctx = 0;
  t.motion(&ctx, 5, 5, true);
  t.data(&ctx, "file:///a\n");
  t.leave(&ctx);
  t.leave_confirmed(&ctx);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].first, "drag-leave");
  EXPECT_TRUE(rec.events[1].second.is_null());
  // The same drag coming back is a new enter.
  t.motion(&ctx, 6, 6, true);
  t.data(&ctx, "file:///a\n");
  EXPECT_EQ(rec.events.back().first, "drag-enter");
}

TEST(DesktopFileDrop, DropBeforeTheDataArrivesIsCompletedByTheData) {
  Recorder rec;
  FileDropTracker t(rec.emitter());
  int ctx = 0;
  t.motion(&ctx, 1, 2, true);
  auto a = t.drop(&ctx, 3, 4);
  EXPECT_TRUE(a.handled && !a.finish);
  a = t.data(&ctx, "file:///x/y\n");
  EXPECT_TRUE(a.finish && a.finish_success);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].first, "drag-enter");
  EXPECT_EQ(rec.events[1].first, "drag-drop");
  EXPECT_EQ(rec.events[1].second["paths"], json::array({"/x/y"}));
}

TEST(DesktopFileDrop, OtherDragsGoToTheWebView) {
  Recorder rec;
  FileDropTracker t(rec.emitter());
  int page_drag = 0;
  // The page's own row drag: never handled, nothing emitted.
  EXPECT_FALSE(t.motion(&page_drag, 1, 1, false).handled);
  EXPECT_FALSE(t.motion(&page_drag, 2, 2, false).handled);
  EXPECT_FALSE(t.data(&page_drag, "file:///looks/like/a/file").handled);
  EXPECT_FALSE(t.leave(&page_drag).handled);
  EXPECT_FALSE(t.drop(&page_drag, 2, 2).handled);

  // A link from a browser offers a uri-list without local files: once that is
  // known, the web view gets the drag, starting from the last position and
  // with the drop that came in meanwhile.
  int link = 0;
  EXPECT_TRUE(t.motion(&link, 7, 8, true).handled);
  EXPECT_TRUE(t.drop(&link, 9, 10).handled);
  const auto a = t.data(&link, "https://example.test/page\r\n");
  EXPECT_TRUE(a.handled && a.replay_motion && a.replay_drop);
  EXPECT_EQ(a.replay_x, 9);
  EXPECT_EQ(a.replay_y, 10);
  EXPECT_FALSE(t.motion(&link, 11, 12, true).handled);
  EXPECT_TRUE(rec.events.empty());
}

TEST(DesktopCrashGuard, ThreeReloadsPerMinuteThenTheErrorPage) {
  using namespace std::chrono;
  CrashGuard g;
  const auto t0 = CrashGuard::Clock::time_point{} + hours(1);
  EXPECT_TRUE(g.allow_reload(t0));
  EXPECT_TRUE(g.allow_reload(t0 + seconds(1)));
  EXPECT_TRUE(g.allow_reload(t0 + seconds(2)));
  EXPECT_FALSE(g.allow_reload(t0 + seconds(3)));
  EXPECT_FALSE(g.allow_reload(t0 + seconds(59)));
  // Once the first reload is a minute old there is room for one more.
  EXPECT_TRUE(g.allow_reload(t0 + seconds(60)));
  EXPECT_FALSE(g.allow_reload(t0 + seconds(60)));
  // Crashes far apart always reload.
  CrashGuard sparse;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sparse.allow_reload(t0 + minutes(2 * i))) << i;
}

}  // namespace
}  // namespace tessellane::shell
