// Tray counts and texts, notification texts, bulk actions, and the
// coalescing and timing rules of the background relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "background/relay_logic.hpp"
#include "shell/command_port.hpp"
#include "tray/clear_watch.hpp"
#include "tray/feed.hpp"
#include "tray/tray_model.hpp"

namespace {

using namespace tessellane;
using state::ProgressEvent;
using state::TransferState;

ProgressEvent ev(std::string id, TransferState s, std::uint64_t bytes = 0) {
  ProgressEvent e;
  e.transfer_id = std::move(id);
  e.state = s;
  e.bytes_transferred = bytes;
  return e;
}

TEST(TrayModel, TooltipCountsTransfersByNewestState) {
  EXPECT_EQ(tray::tooltip_text(0, 0), "Tessellane Glimmerhold");
  EXPECT_EQ(tray::tooltip_text(3, 0), "Tessellane Glimmerhold \u2014 3 active");
  EXPECT_EQ(tray::tooltip_text(3, 1), "Tessellane Glimmerhold \u2014 1 failed");

  tray::TrayCounts c;
  struct Step {
    ProgressEvent event;
    int active, failed;
  };
  const std::vector<Step> steps = {
      {ev("a", TransferState::Queued), 1, 0},     {ev("a", TransferState::Running), 1, 0},
      {ev("a", TransferState::Running), 1, 0},    {ev("b", TransferState::Running), 2, 0},
      {ev("a", TransferState::Finalizing), 2, 0}, {ev("a", TransferState::Completed), 1, 0},
      {ev("b", TransferState::Failed), 0, 1},     {ev("b", TransferState::Failed), 0, 1},
      {ev("b", TransferState::Queued), 1, 0},     {ev("b", TransferState::Paused), 0, 0},
      {ev("c", TransferState::Cancelled), 0, 0},  {ev("a", TransferState::Running), 1, 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    c.apply(steps[i].event);
    EXPECT_EQ(c.active(), steps[i].active);
    EXPECT_EQ(c.failed(), steps[i].failed);
  }
  EXPECT_EQ(c.tooltip(), "Tessellane Glimmerhold \u2014 1 active");
}

state::TransferRecord stored(std::string id, state::PersistedTransferState s) {
  state::TransferRecord r;
  r.id = std::move(id);
  r.state = s;
  return r;
}

// Deletions and missed events leave no trace in the event stream: the counts
// are set again from a snapshot, and events newer than the snapshot win.
TEST(TrayModel, CountsFollowDeletionsAndSnapshots) {
  using P = state::PersistedTransferState;
  tray::TrayCounts c;
  c.apply(ev("f1", TransferState::Failed));
  c.apply(ev("f2", TransferState::Failed));
  c.apply(ev("r1", TransferState::Running));
  ASSERT_EQ(c.tooltip(), "Tessellane Glimmerhold \u2014 2 failed");

  // "Clear finished" deleted both failures; r1's Completed event was missed.
  auto mark = c.mark();
  c.reconcile({stored("r1", P::Completed), stored("q1", P::Queued)}, mark);
  EXPECT_EQ(c.failed(), 0);
  EXPECT_EQ(c.active(), 1);  // q1, known from the snapshot only
  EXPECT_EQ(c.tooltip(), "Tessellane Glimmerhold \u2014 1 active");

  // An event that arrives while the snapshot is read is newer than it.
  mark = c.mark();
  c.apply(ev("n1", TransferState::Queued));
  c.apply(ev("q1", TransferState::Failed));
  c.reconcile({stored("q1", P::Queued)}, mark);  // read before n1 existed and before q1 failed
  EXPECT_EQ(c.active(), 1);
  EXPECT_EQ(c.failed(), 1);
  c.apply(ev("q1", TransferState::Queued));  // a retry still moves the count
  EXPECT_EQ(c.active(), 2);
  EXPECT_EQ(c.failed(), 0);
}

tray::Announcement one(ProgressEvent e) { return tray::Announcement{.single = std::move(e)}; }
tray::Announcement burst(std::uint64_t completed, std::uint64_t failed, std::vector<std::string> failed_ids) {
  return tray::Announcement{.completed = completed, .failed = failed, .failed_ids = std::move(failed_ids)};
}

TEST(TrayModel, NotificationBurstsAreCoalescedAndKeepEveryFailure) {
  using namespace std::chrono_literals;
  using Clock = tray::NotificationCoalescer::Clock;
  const Clock::time_point t0{std::chrono::hours(1)};
  tray::NotificationCoalescer c(5s);
  // A lone transfer is announced on its own, at once.
  EXPECT_EQ(c.on_event(ev("a", TransferState::Completed), t0), one(ev("a", TransferState::Completed)));
  EXPECT_FALSE(c.on_event(ev("a", TransferState::Running), t0 + 1s));
  EXPECT_FALSE(c.due());
  // A burst inside the quiet period is held and shown once at its end.
  for (int i = 0; i < 1000; ++i)
    EXPECT_FALSE(c.on_event(ev("c" + std::to_string(i), TransferState::Completed), t0 + 1s));
  EXPECT_FALSE(c.on_event(ev("x", TransferState::Failed), t0 + 2s));
  EXPECT_FALSE(c.on_event(ev("y", TransferState::Failed), t0 + 3s));
  ASSERT_EQ(c.due(), t0 + 5s);
  EXPECT_FALSE(c.flush(t0 + 4s));
  EXPECT_EQ(c.flush(t0 + 5s), burst(1000, 2, {"x", "y"}));
  EXPECT_FALSE(c.due());
  // One held failure after a shown notification is announced on its own.
  EXPECT_FALSE(c.on_event(ev("z", TransferState::Failed), t0 + 6s));
  EXPECT_EQ(c.flush(t0 + 10s), one(ev("z", TransferState::Failed)));
  // Quiet long enough: the next one shows at once again.
  EXPECT_EQ(c.on_event(ev("b", TransferState::Failed), t0 + 20s), one(ev("b", TransferState::Failed)));

  EXPECT_EQ(tray::summary_notification(2, 0), (tray::Notification{"Transfers complete", "2 transfers finished."}));
  EXPECT_EQ(tray::summary_notification(0, 3), (tray::Notification{"Transfers failed", "3 transfers failed."}));
  EXPECT_EQ(tray::summary_notification(1, 1),
            (tray::Notification{"Transfers failed", "1 transfer finished, 1 failed."}));
}

// The feed as the program wires it: a 10,000-file batch raises a handful of
// notifications, the tooltip is sent only when it changes, and a refresh
// after "Clear finished" clears the failed count.
TEST(TrayFeed, FloodsBecomeFewNotificationsAndRefreshFollowsDeletions) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{std::chrono::hours(1)};
  std::vector<tray::Notification> shown;
  std::vector<std::string> tooltips;
  std::vector<std::pair<Clock::time_point, std::function<void()>>> timers;
  std::vector<state::TransferRecord> store;
  tray::TrayFeedHooks hooks;
  hooks.set_tooltip = [&](std::string t) { tooltips.push_back(std::move(t)); };
  hooks.show = [&](tray::Notification n) { shown.push_back(std::move(n)); };
  hooks.schedule = [&](Clock::duration d, std::function<void()> job) { timers.emplace_back(now + d, std::move(job)); };
  hooks.run_blocking = [](std::function<void()> job) { job(); };
  hooks.snapshot = [&] { return std::optional(store); };
  hooks.lookup = [](const std::string& id) {
    state::TransferRecord r;
    r.id = id;
    r.file_name = id + ".mov";
    return std::optional(r);
  };
  hooks.now = [&] { return now; };
  hooks.quiet = 5s;
  tray::TrayFeed feed(hooks);
  // Runs the timers due by `now`; with `all`, moves time on to each.
  auto run_timers = [&](bool all) {
    for (bool ran = true; ran;) {
      ran = false;
      auto due = std::move(timers);
      timers.clear();
      for (auto& [when, job] : due) {
        if (!all && when > now) {
          timers.emplace_back(when, std::move(job));
          continue;
        }
        now = std::max(now, when);
        job();
        ran = true;
      }
    }
  };

  // 10,000 files over 10 s, 1,000 a second.
  for (int i = 0; i < 10'000; ++i) {
    const std::string id = "t" + std::to_string(i);
    feed.on_event(ev(id, TransferState::Queued));
    feed.on_event(ev(id, TransferState::Running));
    feed.on_event(ev(id, i % 1000 == 7 ? TransferState::Failed : TransferState::Completed));
    if (i % 1000 == 999) {
      now += 1s;
      run_timers(false);
    }
  }
  run_timers(true);
  ASSERT_LE(shown.size(), 5u);
  std::uint64_t finished = 0;
  std::uint64_t failed = 0;
  for (const auto& n : shown) {
    unsigned c = 0;
    unsigned f = 0;
    if (n.body == "t0.mov finished.") {
      ++finished;
    } else if (std::sscanf(n.body.c_str(), "%u transfers finished, %u failed.", &c, &f) == 2) {
      finished += c;
      failed += f;
    } else if (std::sscanf(n.body.c_str(), "%u transfers finished.", &c) == 1) {
      finished += c;
    } else {
      ADD_FAILURE() << n.body;
    }
  }
  EXPECT_EQ(finished, 9990u);
  EXPECT_EQ(failed, 10u);  // not one failure lost in the coalescing
  EXPECT_EQ(feed.failed(), 10);
  EXPECT_LT(tooltips.size(), 100u);  // only changes go to the main thread
  EXPECT_EQ(tooltips.back(), "Tessellane Glimmerhold \u2014 10 failed");

  store.clear();  // "Clear finished" deleted every finished transfer
  feed.refresh();
  EXPECT_EQ(feed.failed(), 0);
  EXPECT_EQ(tooltips.back(), "Tessellane Glimmerhold");
}

// A command table that answers "Clear finished" as the real one does: the
// finished transfers leave the store, and the answer may come later.
class FakeTable final : public shell::CommandDispatcher {
 public:
  explicit FakeTable(std::vector<state::TransferRecord>& store) : store_(store) {}
  bool dispatch(std::string_view name, const nlohmann::json&, const shell::CommandReply& reply) override {
    calls.emplace_back(name);
    if (name == "clear_completed_transfers") {
      if (refuse) {
        reply.fail("the store is busy");
        return true;
      }
      store_.clear();
      held.push_back(reply);
      return true;
    }
    if (name == "queue_status") {
      reply.ok_text("{}");
      return true;
    }
    return false;
  }
  std::vector<std::string> calls;
  std::vector<shell::CommandReply> held;
  bool refuse = false;

 private:
  std::vector<state::TransferRecord>& store_;
};

TEST(TrayClearWatch, CountsAreReadAgainOnceClearFinishedHasAnswered) {
  std::vector<state::TransferRecord> store(2);
  std::vector<std::string> tooltips;
  tray::TrayFeedHooks hooks;
  hooks.set_tooltip = [&](std::string t) { tooltips.push_back(std::move(t)); };
  hooks.show = [](tray::Notification) {};
  hooks.schedule = [](std::chrono::steady_clock::duration, std::function<void()>) {};
  hooks.run_blocking = [](std::function<void()> job) { job(); };
  hooks.snapshot = [&] { return std::optional(store); };
  tray::TrayFeed feed(hooks);
  feed.on_event(ev("a", TransferState::Failed));
  feed.on_event(ev("b", TransferState::Failed));
  ASSERT_EQ(feed.failed(), 2);

  FakeTable table(store);
  tray::ClearWatch watch(&table, [&] { return &feed; });
  std::vector<std::pair<bool, std::string>> answers;
  auto reply = [&](const char* name) {
    return shell::CommandReply(name, [&](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); });
  };

  // Other commands pass through and leave the counts alone.
  EXPECT_FALSE(watch.dispatch("no_such_command", nlohmann::json::object(),
                              shell::CommandReply("no_such_command", [](bool, std::string) {})));
  EXPECT_TRUE(watch.dispatch("queue_status", nlohmann::json::object(), reply("queue_status")));
  // A refused clear deleted nothing: the page hears why, the counts stay.
  table.refuse = true;
  EXPECT_TRUE(watch.dispatch("clear_completed_transfers", nlohmann::json::object(), reply("clear")));
  EXPECT_EQ(answers, (std::vector<std::pair<bool, std::string>>{{true, "{}"}, {false, "the store is busy"}}));
  EXPECT_EQ(feed.failed(), 2);

  // A clear that deleted the finished transfers: once it answers, the tray
  // counts from the store again and its failed count goes.
  table.refuse = false;
  EXPECT_TRUE(watch.dispatch("clear_completed_transfers", nlohmann::json::object(), reply("clear")));
  EXPECT_EQ(feed.failed(), 2) << "nothing is read before the command has answered";
  ASSERT_EQ(table.held.size(), 1u);
  table.held[0].ok_text("2");
  EXPECT_EQ(answers.back(), (std::pair<bool, std::string>{true, "2"}));
  EXPECT_EQ(feed.failed(), 0);
  EXPECT_EQ(tooltips.back(), "Tessellane Glimmerhold");
  EXPECT_EQ(table.calls, (std::vector<std::string>{"no_such_command", "queue_status", "clear_completed_transfers",
                                                   "clear_completed_transfers"}));

  // Before the tray exists there is nothing to refresh.
  tray::ClearWatch early(&table, [] { return static_cast<tray::TrayFeed*>(nullptr); });
  EXPECT_TRUE(early.dispatch("clear_completed_transfers", nlohmann::json::object(), reply("clear")));
  table.held.back().ok_text("0");
  EXPECT_EQ(answers.back(), (std::pair<bool, std::string>{true, "0"}));
}

state::TransferRecord named(std::string file_name, state::TransferKind kind = state::TransferKind::Download,
                            std::uint64_t total = 0, std::optional<std::string> error = std::nullopt) {
  state::TransferRecord r;
  r.id = "326782f7-9c1e-4d0b-a7f3-2f1d5e8c0b9a";
  r.kind = kind;
  r.file_name = std::move(file_name);
  r.total_bytes = total;
  r.error = std::move(error);
  return r;
}

// A notification names the file, never the transfer's id, and a full disk is
// told in the page's words: how much room the download needs, margin included.
TEST(TrayModel, NotificationsNameTheFileAndTellAFullDisk) {
  using state::TransferKind;
  const std::string id = "326782f7-9c1e-4d0b-a7f3-2f1d5e8c0b9a";
  const std::string no_space = "disk full: write chunk failed: No space left on device";
  struct Case {
    const char* what;
    TransferState state;
    std::optional<state::TransferRecord> record;
    tray::Notification expected;
  };
  const std::vector<Case> cases = {
      {"finished", TransferState::Completed, named("A001_C001.mov"), {"Transfer complete", "A001_C001.mov finished."}},
      {"failed",
       TransferState::Failed,
       named("A001_C001.mov", TransferKind::Download, 1 << 20, "network error: reset"),
       {"Transfer failed", "A001_C001.mov failed."}},
      {"a download on a full disk",
       TransferState::Failed,
       named("A001_C001.mov", TransferKind::Download, 12 << 20, no_space),
       {"Transfer failed",
        "A001_C001.mov: The disk is full. Downloading this file needs 76.0 MB free (12.0 MB plus 64.0 MB of working "
        "room): free up space, then retry."}},
      {"an upload on a full disk",
       TransferState::Failed,
       named("notes.txt", TransferKind::Upload, 12 << 20, no_space),
       {"Transfer failed", "notes.txt: The disk is full. Free up space, then retry."}},
      {"a transfer gone from the store",
       TransferState::Failed,
       std::nullopt,
       {"Transfer failed", "A transfer failed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto note = tray::notification_for(ev(id, c.state), c.record ? &*c.record : nullptr);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(*note, c.expected);
    EXPECT_EQ(note->body.find("326782f7"), std::string::npos);
  }
  const auto record = named("a.mov");
  for (auto s : {TransferState::Queued, TransferState::Running, TransferState::Finalizing, TransferState::Paused,
                 TransferState::Cancelled}) {
    EXPECT_FALSE(tray::notification_for(ev("t", s), &record).has_value());
  }
}

// Sizes read as the page writes them.
TEST(TrayModel, SizesReadAsThePageWritesThem) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1536, "1.50 KB"},
      {12ull << 20, "12.0 MB"},
      {76ull << 20, "76.0 MB"},
      {640ull << 30, "640 GB"},
      {5ull << 40, "5.00 TB"},
      {3ull << 50, "3072 TB"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(tray::format_bytes(bytes), text);
  }
  // 2 TiB keeps the 5 GiB ceiling of working room.
  EXPECT_EQ(
      tray::disk_full_sentence(2ull << 40),
      "The disk is full. Downloading this file needs 2.00 TB free (2.00 TB plus 5.00 GB of working room): free up "
      "space, then retry.");
}

// The feed reads the stored transfer before it names it, off the relay's
// thread, and a summary without failures needs no reading.
TEST(TrayFeed, ReadsTheRecordOfTheTransferItNames) {
  std::vector<tray::Notification> shown;
  std::vector<std::function<void()>> blocking;
  std::vector<std::string> looked_up;
  tray::TrayFeedHooks hooks;
  hooks.show = [&](tray::Notification n) { shown.push_back(std::move(n)); };
  hooks.run_blocking = [&](std::function<void()> job) { blocking.push_back(std::move(job)); };
  hooks.lookup = [&](const std::string& id) {
    looked_up.push_back(id);
    return std::optional(named("Day 1/A001_C001.mov"));
  };
  tray::TrayFeed feed(hooks);
  feed.on_event(ev("t1", TransferState::Completed));
  EXPECT_TRUE(shown.empty()) << "nothing is shown before the record is read";
  ASSERT_EQ(blocking.size(), 1u);
  blocking.front()();
  EXPECT_EQ(looked_up, std::vector<std::string>{"t1"});
  EXPECT_EQ(shown, (std::vector<tray::Notification>{{"Transfer complete", "Day 1/A001_C001.mov finished."}}));
}

// A summary whose burst holds a failure on a full disk says so, in the
// words of a single failure's notification; the records of the failures
// are read off the relay's thread, and one that is gone tells nothing.
TEST(TrayFeed, ASummaryWithAFullDiskSaysTheDiskIsFull) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const std::string no_space = "disk full: write chunk failed: No space left on device";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, TransferState>> burst;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a finished file and one on a full disk",
       {{"done", TransferState::Completed}, {"full", TransferState::Failed}},
       "1 transfer finished, 1 failed. The disk is full. Free up space, then retry."},
      {"two failures, the second on a full disk",
       {{"reset", TransferState::Failed}, {"full", TransferState::Failed}},
       "2 transfers failed. The disk is full. Free up space, then retry."},
      {"a finished file and another failure",
       {{"done", TransferState::Completed}, {"reset", TransferState::Failed}},
       "1 transfer finished, 1 failed."},
      {"a failure whose record is gone",
       {{"done", TransferState::Completed}, {"gone", TransferState::Failed}},
       "1 transfer finished, 1 failed."},
  };
  for (const auto& c : cases) {
    Clock::time_point now{std::chrono::hours(1)};
    std::vector<tray::Notification> shown;
    std::vector<std::function<void()>> timers;
    std::vector<std::function<void()>> blocking;
    tray::TrayFeedHooks hooks;
    hooks.show = [&](tray::Notification n) { shown.push_back(std::move(n)); };
    hooks.schedule = [&](Clock::duration, std::function<void()> job) { timers.push_back(std::move(job)); };
    hooks.run_blocking = [&](std::function<void()> job) { blocking.push_back(std::move(job)); };
    hooks.lookup = [&](const std::string& id) -> std::optional<state::TransferRecord> {
      if (id == "full") return named("A001_C001.mov", state::TransferKind::Download, 12 << 20, no_space);
      if (id == "reset") return named("B.mov", state::TransferKind::Download, 1 << 20, "network error: reset");
      if (id == "gone") return std::nullopt;
      return named(id + ".mov");
    };
    hooks.now = [&] { return now; };
    hooks.quiet = 5s;
    tray::TrayFeed feed(hooks);
    feed.on_event(ev("first", TransferState::Completed));  // shown at once: what follows is held
    for (auto& job : std::exchange(blocking, {})) job();
    for (const auto& [id, state] : c.burst) feed.on_event(ev(id, state));
    now += 5s;
    ASSERT_EQ(timers.size(), 1u) << c.what;
    timers.front()();
    EXPECT_EQ(shown.size(), 1u) << c.what << ": the summary was shown before its failures were read";
    for (auto& job : std::exchange(blocking, {})) job();
    ASSERT_EQ(shown.size(), 2u) << c.what;
    EXPECT_EQ(shown.back(), (tray::Notification{"Transfers failed", c.body})) << c.what;
  }
}

// A failure held alone and shown on its own is done with: the next burst's
// summary reads only its own failures, so a full disk told once is not told
// again of a burst that met none.
TEST(TrayFeed, ALoneFailureShownOnItsOwnIsNotReadAgainForTheNextSummary) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{std::chrono::hours(1)};
  std::vector<tray::Notification> shown;
  std::vector<std::function<void()>> timers;
  std::vector<std::function<void()>> blocking;
  std::vector<std::string> looked_up;
  tray::TrayFeedHooks hooks;
  hooks.show = [&](tray::Notification n) { shown.push_back(std::move(n)); };
  hooks.schedule = [&](Clock::duration, std::function<void()> job) { timers.push_back(std::move(job)); };
  hooks.run_blocking = [&](std::function<void()> job) { blocking.push_back(std::move(job)); };
  hooks.lookup = [&](const std::string& id) -> std::optional<state::TransferRecord> {
    looked_up.push_back(id);
    if (id == "full") {
      return named("A001_C001.mov", state::TransferKind::Download, 0,
                   "disk full: write chunk failed: No space left on device");
    }
    if (id == "reset") return named("B.mov", state::TransferKind::Download, 1 << 20, "network error: reset");
    return named(id + ".mov");
  };
  hooks.now = [&] { return now; };
  hooks.quiet = 5s;
  tray::TrayFeed feed(hooks);
  auto run = [&](std::vector<std::function<void()>>& jobs) {
    for (auto& job : std::exchange(jobs, {})) job();
  };
  feed.on_event(ev("first", TransferState::Completed));  // shown at once: what follows is held
  run(blocking);
  // A lone failure on a full disk, shown on its own at the end of the quiet
  // period.
  feed.on_event(ev("full", TransferState::Failed));
  now += 5s;
  run(timers);
  run(blocking);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown.back(),
            (tray::Notification{"Transfer failed", "A001_C001.mov: The disk is full. Free up space, then retry."}));
  // Then a burst with another failure.
  looked_up.clear();
  feed.on_event(ev("done", TransferState::Completed));
  feed.on_event(ev("reset", TransferState::Failed));
  now += 5s;
  run(timers);
  run(blocking);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown.back().title, "Transfers failed");
  EXPECT_EQ(shown.back().body, "1 transfer finished, 1 failed.");
  EXPECT_EQ(looked_up, std::vector<std::string>{"reset"});
}

TEST(TrayModel, NotificationMarkup) {
  EXPECT_EQ(tray::escape_notification_markup("<b>A & 'B'</b> \"c\""),
            "&lt;b&gt;A &amp; &apos;B&apos;&lt;/b&gt; &quot;c&quot;");
}

TEST(TrayModel, PauseAllAndResumeAllAreOneEngineCallEachMadeOffTheMenuThread) {
  std::vector<std::function<void()>> posted;
  std::vector<std::string> called;
  const tray::AllTransfersActions actions{[&](std::function<void()> job) { posted.push_back(std::move(job)); },
                                          [&]() -> Result<std::uint64_t> {
                                            called.emplace_back("pause_all");
                                            return 10000u;
                                          },
                                          [&]() -> Result<std::uint64_t> {
                                            called.emplace_back("resume_all");
                                            return fail(CoreError::state("store closed"));  // logged, nothing else
                                          }};
  EXPECT_TRUE(tray::act_on_all_transfers("tray_pause_all", actions));
  EXPECT_TRUE(tray::act_on_all_transfers("tray_resume_all", actions));
  EXPECT_TRUE(called.empty()) << "the menu's thread called the engine itself";
  ASSERT_EQ(posted.size(), 2u);
  for (auto& job : posted) job();
  EXPECT_EQ(called, (std::vector<std::string>{"pause_all", "resume_all"}));

  posted.clear();
  for (std::string_view other : {"tray_open", "tray_quit", "tray_pause", ""}) {
    EXPECT_FALSE(tray::act_on_all_transfers(other, actions)) << other;
  }
  EXPECT_TRUE(posted.empty());
}

TEST(ProgressRelay, CoalescesMovingStatesOnly) {
  background::ProgressCoalescer c;
  // Three Running events within one period: one event at the tick, the newest.
  EXPECT_FALSE(c.on_event(ev("a", TransferState::Running, 1)));
  EXPECT_FALSE(c.on_event(ev("a", TransferState::Running, 2)));
  EXPECT_FALSE(c.on_event(ev("a", TransferState::Running, 3)));
  EXPECT_FALSE(c.on_event(ev("b", TransferState::Queued)));
  auto flushed = c.on_tick();
  ASSERT_EQ(flushed.size(), 2u);
  std::sort(flushed.begin(), flushed.end(), [](auto& x, auto& y) { return x.transfer_id < y.transfer_id; });
  EXPECT_EQ(flushed[0].bytes_transferred, 3u);
  EXPECT_TRUE(c.on_tick().empty());

  // A final state goes out at once and drops the held event of that transfer.
  EXPECT_FALSE(c.on_event(ev("a", TransferState::Running, 4)));
  EXPECT_FALSE(c.on_event(ev("b", TransferState::Finalizing)));
  auto done = c.on_event(ev("a", TransferState::Completed, 5));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, TransferState::Completed);
  auto paused = c.on_event(ev("b", TransferState::Paused));
  ASSERT_TRUE(paused);
  EXPECT_TRUE(c.on_tick().empty());
  EXPECT_FALSE(c.on_event(ev("b", TransferState::Queued)));
  EXPECT_EQ(c.on_tick().size(), 1u);
}

TEST(ProgressRelay, TickGridCollapsesLateTicks) {
  using namespace std::chrono_literals;
  const auto t0 = background::TickGrid::Clock::time_point{} + 1000s;
  background::TickGrid grid(t0, 300s);
  EXPECT_EQ(grid.due(), t0);
  grid.taken(t0);
  EXPECT_EQ(grid.due(), t0 + 300s);
  // A run that lasted 700 s: the missed tick is taken once, at once, then the grid resumes.
  grid.taken(t0 + 700s);
  EXPECT_EQ(grid.due(), t0 + 900s);
  grid.taken(t0 + 900s);
  EXPECT_EQ(grid.due(), t0 + 1200s);
}

TEST(NetworkRelay, PayloadTexts) {
  EXPECT_EQ(background::network_status_json("halfOpen", false), R"({"circuit":"halfOpen","online":"offline"})");
  EXPECT_EQ(background::network_status_json("closed", true), R"({"circuit":"closed","online":"online"})");
}

}  // namespace
