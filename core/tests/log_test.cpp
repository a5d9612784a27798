/*
 * Checks which log calls a filter spec lets through and the exact text of a formatted line.
 * Filter::parse turns a comma-separated spec into levels per target, and enabled() answers for one
 * level and target. Capture collects what the logging calls emit, and its records go to
 * format_line once the time is fixed.
 */
#include "log.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace tessellane::log {
namespace {

TEST(LogFilter, MostSpecificPrefixWins) {
  const auto f = Filter::parse("info,tessellane_link_core=debug,tessellane_link_core::http=warn");
  ASSERT_TRUE(f);
  struct Case {
    Level level;
    const char* target;
    bool on;
  };
  // With http=warn, Info is refused there although the shorter core=debug prefix would pass it;
  // http::pool inherits warn.
  for (const Case& c : {Case{Level::Info, "tessellane_link", true}, Case{Level::Debug, "tessellane_link", false},
                        Case{Level::Debug, "tessellane_link_core", true},
                        Case{Level::Debug, "tessellane_link_core::auth", true},
                        Case{Level::Trace, "tessellane_link_core::auth", false},
                        Case{Level::Info, "tessellane_link_core::http", false},
                        Case{Level::Warn, "tessellane_link_core::http::pool", true},
                        // a prefix counts only by whole "::" segments
                        Case{Level::Debug, "tessellane_link_core_extra", false}}) {
    EXPECT_EQ(f->enabled(c.level, c.target), c.on) << c.target;
  }
  EXPECT_FALSE(Filter::parse("off")->enabled(Level::Error, "x"));
  EXPECT_TRUE(Filter::parse("warn,x=off")->enabled(Level::Warn, "y"));
  EXPECT_FALSE(Filter::parse("warn,x=off")->enabled(Level::Error, "x::y"));
  for (const char* bad : {"lo!ud", "x=loud", "=info", "a b=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogLine, OneLineWithQuotedTextAndDisplayedValues) {
  Capture cap("debug");
  info("tessellane_link_core::auth", "account refresh token persisted",
       {{"transfer_id", "abc"},
        {"attempt", 3},
        {"error", CoreError::network("a \"b\"")},
        {"path", std::filesystem::path("/tmp/x y")},
        {"ok", true},
        {"class", shown("Retryable")}});
  trace("tessellane_link_core::auth", "hidden");
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  Record r = recs[0];
  // Day 20437 is 2025-12-15. The fraction 120'456'789 ns must print as .120456, cut to
  // microseconds rather than rounded up.
  r.time = util::UtcTime{} + std::chrono::days(20437) + std::chrono::hours(3) + std::chrono::minutes(16) +
           std::chrono::seconds(49) + std::chrono::nanoseconds(120'456'789);
  // Plain strings are quoted, while the error, the path and the shown() value appear bare, even
  // with spaces or quotes inside.
  EXPECT_EQ(format_line(r),
            "2025-12-15T03:16:49.120456Z  INFO tessellane_link_core::auth: account refresh token persisted "
            "transfer_id=\"abc\" attempt=3 error=network error: a \"b\" path=/tmp/x y ok=true class=Retryable");
  // A line break becomes a space in the message but a \n escape in a quoted value.
  Record multi{util::UtcTime{}, Level::Warn, "t", "two\nlines", {{"v", "a\nb"}}};
  EXPECT_EQ(format_line(multi), "1970-01-01T00:00:00.000000Z  WARN t: two lines v=\"a\\nb\"");
}

}  // namespace
}  // namespace tessellane::log
