#include "log.hpp"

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

TEST(LogLine, OneLineWithQuotedFields) {
  Capture cap("debug");
  info("tessellane_link_core::auth", "account refresh token persisted",
       {{"transfer_id", "abc"}, {"attempt", 3}, {"error", "network error: a \"b\""}, {"ok", true}});
  trace("tessellane_link_core::auth", "hidden");
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  std::string line = format_line(recs[0]);
  ASSERT_GT(line.find("+00:00"), 0u);
  line = line.substr(line.find("+00:00") + 6);
  EXPECT_EQ(line,
            "  INFO tessellane_link_core::auth: account refresh token persisted transfer_id=abc attempt=3 "
            "error=\"network error: a \\\"b\\\"\" ok=true");
  Record multi{util::UtcTime{}, Level::Warn, "t", "two\nlines", {{"v", "a\nb"}}};
  EXPECT_EQ(format_line(multi), "1970-01-01T00:00:00+00:00  WARN t: two lines v=\"a\\nb\"");
}

}  // namespace
}  // namespace tessellane::log
