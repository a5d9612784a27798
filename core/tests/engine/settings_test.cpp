// Settings: normalisation, their JSON forms with the reader's error texts,
// and how the engine applies them.
#include "engine/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"

namespace tessellane::engine::testing {
namespace {

// The expected rows show that each field is settled without regard to the others: a bad count is
// replaced or clamped while the limits beside it pass through, and the reverse.
TEST(TransferSettingsNormalize, EachFieldOnItsOwn) {
  struct Case {
    TransferSettings in;
    TransferSettings out;
  };
  // The values in a row are downloads, uploads, download limit, upload limit. Counts above the top
  // are cut to it, so {100, 10} becomes {64, 3}, and 64 stays while 65 drops to 64. A limit of 0
  // turns into no limit, but 1 and the largest 64-bit value are kept as they are.
  const Case cases[] = {
      {{0, 0, 0, std::nullopt}, {5, 3, std::nullopt, std::nullopt}},
      {{100, 10, 1048576, 524288}, {64, 3, 1048576, 524288}},
      {{2, 2, std::nullopt, 0}, {2, 2, std::nullopt, std::nullopt}},
      {{64, 3, 1, 1}, {64, 3, 1, 1}},
      {{65, 1, std::nullopt, std::nullopt}, {64, 1, std::nullopt, std::nullopt}},
      {{1, 4, ~0ull, std::nullopt}, {1, 3, ~0ull, std::nullopt}},
  };
  // The 5 is what a download count of 0 becomes. Only the first row has such a count, so only that
  // row depends on this argument.
  for (const auto& c : cases) EXPECT_EQ(normalize_transfer_settings(c.in, 5), c.out);
}

TEST(TransferSettingsNormalize, DefaultDownloadsFollowTheTuning) {
  // The first tuning number is clamped to 1..64, so 0 gives 1 here and not a fallback of 5.
  EXPECT_EQ(default_download_concurrency({0, 24, 1}), 1u);
  EXPECT_EQ(default_download_concurrency({100, 24, 1}), 64u);
  EXPECT_EQ(default_download_concurrency(kShellTuning), 5u);
  // The second tuning number is clamped to 4..24: 0 rises to 4, 100 falls to 24, and 7 lies inside
  // and stays.
  EXPECT_EQ(connections_per_file({5, 0, 1}), 4u);
  EXPECT_EQ(connections_per_file({5, 100, 1}), 24u);
  EXPECT_EQ(connections_per_file({5, 7, 1}), 7u);
}

TEST(TransferSettingsJson, ReadsObjectAndArrayForms) {
  // Keys may come in any order, an unknown key is skipped with its whole nested value, and the
  // absent download limit reads as nullopt.
  auto obj = read_transfer_settings(R"({"uploadBandwidthLimitBps":2048,"maxConcurrentUploads":1,
                                       "maxConcurrentDownloads":4,"unknown":[1,{"x":2}]})");
  ASSERT_TRUE(obj) << obj.error().text();
  EXPECT_EQ(*obj, (TransferSettings{4, 1, std::nullopt, 2048}));

  // The array form goes by position, in the order of the struct's fields, with null for no limit.
  auto arr = read_transfer_settings("[4, 1, null, 2048]");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(*arr, (TransferSettings{4, 1, std::nullopt, 2048}));

  // Reading does not normalise: the zeros survive and are written back as zeros, and both absent
  // limits are written as null.
  auto missing_limits = read_transfer_settings(R"({"maxConcurrentDownloads":0,"maxConcurrentUploads":0})");
  ASSERT_TRUE(missing_limits);
  EXPECT_EQ(to_json_text(*missing_limits),
            R"({"maxConcurrentDownloads":0,"maxConcurrentUploads":0,"downloadBandwidthLimitBps":null,)"
            R"("uploadBandwidthLimitBps":null})");
}

TEST(TransferSettingsJson, RefusesWithTheReadersTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Columns count from 1 and point at the last character read. A missing field is reported at the
  // closing brace (column 26 in the first row), a bad value at its own last character, and a
  // repeated key at its closing quote (column 52), before its value is read.
  const Case cases[] = {
      {R"({"maxConcurrentUploads":1})", "missing field `maxConcurrentDownloads` at line 1 column 26"},
      {R"({"maxConcurrentDownloads":1})", "missing field `maxConcurrentUploads` at line 1 column 28"},
      {"[4, 1, null]", "invalid length 3, expected struct TransferSettings with 4 elements at line 1 column 12"},
      {"[4, 1, null, 1, 5]", "trailing characters at line 1 column 17"},
      {R"({"maxConcurrentDownloads":-1,"maxConcurrentUploads":1})",
       "invalid value: integer `-1`, expected usize at line 1 column 28"},
      {R"({"maxConcurrentDownloads":2.5,"maxConcurrentUploads":1})",
       "invalid type: floating point `2.5`, expected usize at line 1 column 29"},
      {R"({"maxConcurrentDownloads":"4","maxConcurrentUploads":1})",
       "invalid type: string \"4\", expected usize at line 1 column 29"},
      {R"({"maxConcurrentDownloads":1,"maxConcurrentUploads":1,"uploadBandwidthLimitBps":true})",
       "invalid type: boolean `true`, expected u64 at line 1 column 83"},
      {R"({"maxConcurrentDownloads":1,"maxConcurrentDownloads":2,"maxConcurrentUploads":1})",
       "duplicate field `maxConcurrentDownloads` at line 1 column 52"},
      {"true", "invalid type: boolean `true`, expected struct TransferSettings at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read_transfer_settings(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(TransferSettingsJson, ReadsInsideALargerDocument) {
  // This overload reads from wherever the reader stands, so the brace, the key and the colon have
  // to be consumed first, in that order, to leave it at the array.
  api::JsonReader reader(R"({"settings":[1,2,3,4]})");
  std::string key;
  bool has_key = false;
  ASSERT_TRUE(reader.begin_object() && reader.next_key(key, has_key) && reader.colon());
  TransferSettings s;
  ASSERT_TRUE(read_transfer_settings(reader, s));
  EXPECT_EQ(s, (TransferSettings{1, 2, 3, 4}));
}

TEST(TransferSettingsJson, ValueTreeHasEveryKey) {
  // The keys come out alphabetically here, whereas to_json_text writes them in field order, so the
  // two texts can't be compared directly.
  const auto j = to_json_value(TransferSettings{5, 3, std::nullopt, 7});
  EXPECT_EQ(j.dump(), R"({"downloadBandwidthLimitBps":null,"maxConcurrentDownloads":5,"maxConcurrentUploads":3,)"
                      R"("uploadBandwidthLimitBps":7})");
}

using EngineSettingsTest = EngineTest;

TEST_F(EngineSettingsTest, NewEngineStartsFromTheDefaults) {
  EXPECT_EQ(engine().transfer_settings(), (TransferSettings{5, 3, std::nullopt, std::nullopt}));
  EXPECT_EQ(engine().upload_limiter().limit(), 3u);
  EXPECT_EQ(engine().download_limiter().limit(), 5u);
  EXPECT_EQ(engine().queue_slots().available_permits(), 10000u);
  EXPECT_EQ(engine().retry_policy().max_attempts, 8u);

  // A tuning of 0 downloads reaches both the limiter and the reported settings as 1, so the two
  // agree from the start.
  auto small = build_engine({0, 24, 1});
  EXPECT_EQ(small.download_limiter().limit(), 1u);
  EXPECT_EQ(small.transfer_settings().max_concurrent_downloads, 1u);
  auto large = build_engine({100, 24, 1});
  EXPECT_EQ(large.download_limiter().limit(), 64u);
}

TEST_F(EngineSettingsTest, SetAppliesToLimitersAndResetsBothClocks) {
  // A backlog on both clocks that a new setting must forget.
  auto up = start(engine().upload_bandwidth_limiter().throttle(1000, 10000, 0ns));
  auto down = start(engine().download_bandwidth_limiter().throttle(1000, 10000, 0ns));
  poll();
  // 10000 at 1000 per second books the clock 10 s ahead. The poll before this lets the throttles
  // run as far as their waits.
  ASSERT_EQ(engine().upload_bandwidth_limiter().next_free(), manual_.now() + 10s);

  const TransferEngine other = engine();  // a copy sees the same settings
  // The return value is the normalised settings, not the ones passed in.
  const auto applied = other.set_transfer_settings({0, 0, 0, std::nullopt});
  EXPECT_EQ(applied, (TransferSettings{5, 3, std::nullopt, std::nullopt}));
  // Manual time has not moved since the backlog was booked, so next_free equal to now can only
  // come from the reset.
  EXPECT_EQ(engine().upload_bandwidth_limiter().next_free(), manual_.now());
  EXPECT_EQ(engine().download_bandwidth_limiter().next_free(), manual_.now());

  EXPECT_EQ(engine().set_transfer_settings({2, 1, 1000, 2000}), (TransferSettings{2, 1, 1000, 2000}));
  EXPECT_EQ(engine().download_limiter().limit(), 2u);
  EXPECT_EQ(engine().upload_limiter().limit(), 1u);
  EXPECT_EQ(other.transfer_settings(), (TransferSettings{2, 1, 1000, 2000}));
  // The two limits differ (1000 and 2000), so there is no single value to report as the global
  // one.
  EXPECT_EQ(other.global_bandwidth_limit(), std::nullopt);
  advance(11s);
}

TEST_F(EngineSettingsTest, GlobalLimitStandsForBothLimits) {
  engine().set_transfer_settings({4, 2, std::nullopt, std::nullopt});
  // One call writes both limits and leaves the counts of 4 and 2 alone. Below, 0 and nullopt each
  // clear both limits again.
  engine().set_global_bandwidth_limit(1000000);
  EXPECT_EQ(engine().global_bandwidth_limit(), 1000000u);
  EXPECT_EQ(engine().transfer_settings(), (TransferSettings{4, 2, 1000000, 1000000}));
  engine().set_global_bandwidth_limit(0);
  EXPECT_EQ(engine().transfer_settings(), (TransferSettings{4, 2, std::nullopt, std::nullopt}));
  engine().set_global_bandwidth_limit(1000000);
  engine().set_global_bandwidth_limit(std::nullopt);
  EXPECT_EQ(engine().global_bandwidth_limit(), std::nullopt);

  // With a limit on downloads alone, the global limit reads as none.
  engine().set_transfer_settings({4, 2, 1000, std::nullopt});
  EXPECT_EQ(engine().global_bandwidth_limit(), std::nullopt);
  // A new engine on the same store starts from the defaults again.
  EXPECT_EQ(build_engine().transfer_settings(), (TransferSettings{5, 3, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tessellane::engine::testing
