// File drags from the computer: URI lists, which drags the shell takes over,
// and the events the page receives for each sequence of toolkit signals;
// and when the window shows its page again after its web process ended.
#include "shell/file_drop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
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

// A drag's source holds the pointer for as long as the drag lasts, so
// pointer input reaching the window means the drag it had open is over
// (its source went away without a drop or a leave): the page hears a
// leave, and only for a drag it was told about.
TEST(DesktopFileDrop, PointerInputEndsADragWhoseSourceWentAway) {
  int ctx = 0;
  const struct Case {
    const char* name;
    std::function<void(FileDropTracker&)> before;
    bool ended;
    std::vector<std::string> events;  // all the page heard, the pointer input's last
  } cases[] = {
      {"file drag held over the window",
       [&](FileDropTracker& t) {
         t.motion(&ctx, 5, 5, true);
         t.data(&ctx, "file:///a\n");
         t.motion(&ctx, 9, 9, true);
       },
       true,
       {"drag-enter", "drag-over", "drag-leave"}},
      {"file drag whose leave is not yet confirmed",
       [&](FileDropTracker& t) {
         t.motion(&ctx, 5, 5, true);
         t.data(&ctx, "file:///a\n");
         t.leave(&ctx);
       },
       true,
       {"drag-enter", "drag-leave"}},
      {"drag whose data has not come yet", [&](FileDropTracker& t) { t.motion(&ctx, 5, 5, true); }, true, {}},
      // Dropped: the source has let the pointer go and waits for the data
      // request to be answered; the drop must still go through.
      {"drop waiting for its data",
       [&](FileDropTracker& t) {
         t.motion(&ctx, 5, 5, true);
         t.drop(&ctx, 6, 6);
       },
       false,
       {}},
      {"no drag", [](FileDropTracker&) {}, false, {}},
      {"link drag the web view took",
       [&](FileDropTracker& t) {
         t.motion(&ctx, 5, 5, true);
         t.data(&ctx, "https://example.test/page\n");
       },
       false,
       {}},
      {"dropped file drag",
       [&](FileDropTracker& t) {
         t.motion(&ctx, 5, 5, true);
         t.data(&ctx, "file:///a\n");
         t.drop(&ctx, 6, 6);
       },
       false,
       {"drag-enter", "drag-drop"}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    FileDropTracker t(rec.emitter());
    c.before(t);
    EXPECT_EQ(t.pointer_input(), c.ended) << c.name;
    EXPECT_FALSE(t.pointer_input()) << c.name << ": a second input ends nothing more";
    t.leave_confirmed(&ctx);
    std::vector<std::string> names;
    for (const auto& [event, payload] : rec.events) names.push_back(event);
    EXPECT_EQ(names, c.events) << c.name;
    EXPECT_FALSE(t.owns(&ctx)) << c.name;
  }
}

// A source lets the pointer go to drop, and its drop reaches the window a
// moment later: pointer input in between must not lose the drop.
TEST(DesktopFileDrop, TheDropOfADragEndedByPointerInputStillLands) {
  int ctx = 0;
  using Step = std::function<FileDropTracker::Action(FileDropTracker&)>;
  const Step motion = [&](FileDropTracker& t) { return t.motion(&ctx, 5, 5, true); };
  const Step files = [&](FileDropTracker& t) { return t.data(&ctx, "file:///clip.mov\n"); };
  const Step link = [&](FileDropTracker& t) { return t.data(&ctx, "https://example.test/clip\n"); };
  const Step pointer = [&](FileDropTracker& t) {
    t.pointer_input();
    return FileDropTracker::Action{};
  };
  const Step leave = [&](FileDropTracker& t) { return t.leave(&ctx); };
  const Step drop = [&](FileDropTracker& t) { return t.drop(&ctx, 8, 9); };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
    bool success;  // how the last step finished the drop
    std::vector<std::string> events;
  } cases[] = {
      {"data, input, leave, drop",
       {motion, files, pointer, leave, drop},
       true,
       {"drag-enter", "drag-leave", "drag-drop"}},
      {"input, data, drop", {motion, pointer, files, drop}, true, {"drag-drop"}},
      {"input, drop, data", {motion, pointer, drop, files}, true, {"drag-enter", "drag-drop"}},
      {"input, data without local files, drop", {motion, pointer, link, drop}, false, {}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    FileDropTracker t(rec.emitter());
    FileDropTracker::Action last;
    for (const Step& step : c.steps) last = step(t);
    EXPECT_TRUE(last.handled && last.finish) << c.name;
    EXPECT_EQ(last.finish_success, c.success) << c.name;
    t.leave_confirmed(&ctx);
    std::vector<std::string> names;
    for (const auto& [event, payload] : rec.events) names.push_back(event);
    EXPECT_EQ(names, c.events) << c.name;
    if (!rec.events.empty()) {
      EXPECT_EQ(rec.events.back().second, (json{{"paths", {"/clip.mov"}}, {"position", {{"x", 8}, {"y", 9}}}}))
          << c.name;
    }
  }
}

// After a drag ended that way the next one is taken over from its start,
// even under the same key (a toolkit may hand out the same address again);
// a drop that was waiting for its data is completed by it.
TEST(DesktopFileDrop, TheDragAfterAVanishedSourceIsANewOne) {
  Recorder rec;
  FileDropTracker t(rec.emitter());
  int ctx = 0;
  t.motion(&ctx, 5, 5, true);
  t.data(&ctx, "file:///gone\n");
  EXPECT_TRUE(t.pointer_input());
  auto a = t.motion(&ctx, 7, 7, true);
  EXPECT_TRUE(a.handled && a.request_uri_list);
  a = t.drop(&ctx, 8, 8);
  EXPECT_TRUE(a.handled && !a.finish);
  EXPECT_FALSE(t.pointer_input());
  a = t.data(&ctx, "file:///next\n");
  EXPECT_TRUE(a.finish && a.finish_success);
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events[1].first, "drag-leave");
  EXPECT_EQ(rec.events[2],
            (std::pair<std::string, json>{"drag-enter", {{"paths", {"/next"}}, {"position", {{"x", 8}, {"y", 8}}}}}));
  EXPECT_EQ(rec.events[3].first, "drag-drop");
  EXPECT_EQ(rec.events[3].second["paths"], json::array({"/next"}));
}

// The event loop of the crash guard: a clock the test moves and the timers
// the guard set, run when the clock passes them.
class FakeLoop {
 public:
  using Clock = CrashGuard::Clock;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);

  CrashGuard::Timer timer() {
    return [this](Clock::duration delay, std::function<void()> job) -> std::function<void()> {
      auto t = std::make_shared<Timer>(Timer{now + delay, std::move(job)});
      timers_.push_back(t);
      return [t] { t->cancelled = true; };
    };
  }
  std::function<Clock::time_point()> clock() {
    return [this] { return now; };
  }
  // Moves the clock on by `d`, running each timer that falls due at its time.
  void advance(Clock::duration d) {
    const auto until = now + d;
    for (;;) {
      std::shared_ptr<Timer> due;
      for (const auto& t : timers_) {
        if (!t->cancelled && !t->ran && t->at <= until && (!due || t->at < due->at)) due = t;
      }
      if (!due) break;
      now = due->at;
      due->ran = true;
      due->job();
    }
    now = until;
  }
  std::size_t live() const {
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return !t->cancelled && !t->ran; }));
  }

 private:
  struct Timer {
    Clock::time_point at;
    std::function<void()> job;
    bool cancelled = false;
    bool ran = false;
  };
  std::vector<std::shared_ptr<Timer>> timers_;
};

using Next = CrashGuard::Next;

// Crashes that follow each other: each wait twice the last from 1 s, nothing
// shown before it has passed; four reloads, then the error page. A crash
// long enough after the last reload starts at 1 s again.
TEST(DesktopCrashGuard, ReloadsWaitLongerAfterEachCrashThenTheErrorPage) {
  using namespace std::chrono;
  FakeLoop loop;
  CrashGuard guard(loop.timer(), loop.clock());
  std::vector<Next> shown;
  const auto show = [&](Next n) { shown.push_back(n); };
  struct Step {
    seconds up;  // how long the page was up since it was last shown
    seconds wait;
    Next next;
  } steps[] = {
      {seconds(0), seconds(1), Next::Reload},     {seconds(3), seconds(2), Next::Reload},
      {seconds(20), seconds(4), Next::Reload},    {seconds(59), seconds(8), Next::Reload},
      {seconds(1), seconds(16), Next::ErrorPage},
  };
  for (const Step& step : steps) {
    loop.advance(step.up);
    const std::size_t before = shown.size();
    EXPECT_EQ(guard.web_process_ended(show), step.wait);
    EXPECT_TRUE(guard.waiting());
    loop.advance(step.wait - milliseconds(1));
    EXPECT_EQ(shown.size(), before) << "shown before its wait of " << step.wait.count() << " s";
    loop.advance(milliseconds(1));
    ASSERT_EQ(shown.size(), before + 1);
    EXPECT_EQ(shown.back(), step.next) << "after the wait of " << step.wait.count() << " s";
    EXPECT_FALSE(guard.waiting());
  }

  CrashGuard settles(loop.timer(), loop.clock());
  for (const auto& [up, wait] : {std::pair{seconds(0), seconds(1)}, std::pair{seconds(5), seconds(2)},
                                 std::pair{seconds(60), seconds(1)}, std::pair{seconds(59), seconds(2)}}) {
    loop.advance(up);
    EXPECT_EQ(settles.web_process_ended(show), wait) << "after " << up.count() << " s up";
    loop.advance(wait);
  }

  CrashGuard capped(loop.timer(), loop.clock(), CrashGuard::Policy{.max_reloads = 10});
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(duration_cast<seconds>(capped.web_process_ended(show)).count());
    loop.advance(seconds(30));
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

// A crash while a wait runs (a load meanwhile started a web process, which
// died as well) leaves one wait, the longer one, and one page shown; a guard
// that goes away takes its wait with it.
TEST(DesktopCrashGuard, ACrashDuringTheWaitReplacesIt) {
  using namespace std::chrono;
  FakeLoop loop;
  std::vector<Next> shown;
  const auto show = [&](Next n) { shown.push_back(n); };
  {
    CrashGuard guard(loop.timer(), loop.clock());
    EXPECT_EQ(guard.web_process_ended(show), seconds(1));
    loop.advance(milliseconds(500));
    EXPECT_EQ(guard.web_process_ended(show), seconds(2));
    EXPECT_EQ(loop.live(), 1u);
    loop.advance(milliseconds(1999));
    EXPECT_TRUE(shown.empty());
    loop.advance(milliseconds(1));
    EXPECT_EQ(shown, std::vector<Next>{Next::Reload});
    EXPECT_EQ(guard.web_process_ended(show), seconds(4));
  }
  EXPECT_EQ(loop.live(), 0u);
  loop.advance(minutes(1));
  EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace tessellane::shell
