// Tray counts and texts, notification texts, bulk actions, and the
// coalescing and timing rules of the background relays.
#include <gtest/gtest.h>

#include <algorithm>

#include "background/relay_logic.hpp"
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

TEST(TrayModel, NotificationsAndMarkup) {
  EXPECT_EQ(tray::notification_for(ev("t1", TransferState::Completed)),
            (tray::Notification{"Transfer complete", "Transfer t1 finished."}));
  EXPECT_EQ(tray::notification_for(ev("t2", TransferState::Failed)),
            (tray::Notification{"Transfer failed", "Transfer t2 failed."}));
  for (auto s : {TransferState::Queued, TransferState::Running, TransferState::Finalizing, TransferState::Paused,
                 TransferState::Cancelled}) {
    EXPECT_FALSE(tray::notification_for(ev("t", s)).has_value());
  }
  EXPECT_EQ(tray::escape_notification_markup("<b>A & 'B'</b> \"c\""),
            "&lt;b&gt;A &amp; &apos;B&apos;&lt;/b&gt; &quot;c&quot;");
}

TEST(TrayModel, BulkActionsSkipFinishedTransfers) {
  using state::PersistedTransferState;
  std::vector<state::TransferRecord> records(6);
  const PersistedTransferState states[] = {PersistedTransferState::Queued, PersistedTransferState::Running,
                                           PersistedTransferState::Paused, PersistedTransferState::Completed,
                                           PersistedTransferState::Failed, PersistedTransferState::Cancelled};
  for (int i = 0; i < 6; ++i) {
    records[i].id = "r" + std::to_string(i);
    records[i].state = states[i];
  }
  std::vector<std::string> acted;
  auto n = tray::act_on_unfinished(
      {[&] { return std::optional(records); }, [&](const std::string& id) { acted.push_back(id); }});
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(acted, (std::vector<std::string>{"r0", "r1", "r2"}));
  acted.clear();
  EXPECT_EQ(tray::act_on_unfinished({[] { return std::optional<std::vector<state::TransferRecord>>(); },
                                     [&](const std::string& id) { acted.push_back(id); }}),
            0u);
  EXPECT_TRUE(acted.empty());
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
