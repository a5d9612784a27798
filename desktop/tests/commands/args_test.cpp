// The argument readers' failure texts, byte for byte.
#include "commands/args.hpp"

#include <gtest/gtest.h>

namespace tessellane::commands {
namespace {

using nlohmann::json;

// Folds both outcomes into one string, so a table row can expect "<ok>" as easily as a failure.
// The text has to be well-formed JSON: json::parse throws on anything else, before read_record is
// reached.
template <typename T>
std::string error_of(const std::string& text) {
  auto r = read_record<T>(json::parse(text));
  if (r) return "<ok>";
  return r.error();
}

struct Case {
  const char* record;
  const char* input;
  const char* expected;
};

// The row names its record at run time, while read_record needs the type at compile time, so this
// chain links the two. A name it does not know gives "unknown record", which matches no expected
// text, so a misspelled row fails instead of passing unnoticed.
std::string run_case(const Case& c) {
  const std::string name = c.record;
  if (name == "LoginInput") return error_of<LoginInput>(c.input);
  if (name == "RoomSessionInput") return error_of<RoomSessionInput>(c.input);
  if (name == "ListFilesInput") return error_of<ListFilesInput>(c.input);
  if (name == "DownloadInput") return error_of<DownloadInput>(c.input);
  if (name == "UploadInput") return error_of<UploadInput>(c.input);
  if (name == "UploadManyInput") return error_of<UploadManyInput>(c.input);
  if (name == "LinkResolveInput") return error_of<LinkResolveInput>(c.input);
  if (name == "GlimmerholdClaimInput") return error_of<GlimmerholdClaimInput>(c.input);
  if (name == "WatchAddInput") return error_of<WatchAddInput>(c.input);
  if (name == "TransferSettings") return error_of<TransferSettingsInput>(c.input);
  return "unknown record";
}

// Failures come out in the order of the record's fields: {"password":5,"email":7} reports the 7 of
// email, although password is written first. Unknown keys are ignored. A value of the right type
// but out of range is an "invalid value", so -1 and 4294967296 (2^32, one past the largest u32)
// read differently from 1.5 or 2.0, which are an "invalid type" even when whole.
TEST(ArgumentRecords, FailureTextsAreExact) {
  const Case cases[] = {
      {"LoginInput", R"({"email":"a","password":"b","remember":null})", "invalid type: null, expected a boolean"},
      {"LoginInput", R"({"password":5,"email":7})", "invalid type: integer `7`, expected a string"},
      {"LoginInput", R"({"password":"x"})", "missing field `email`"},
      {"LoginInput", R"({})", "missing field `email`"},
      {"LoginInput", R"(true)", "invalid type: boolean `true`, expected struct LoginInput"},
      {"LoginInput", R"(["a"])", "invalid length 1, expected struct LoginInput with 5 elements"},
      {"LoginInput", R"(["a","b",null,null,true,1])", "invalid length 6, expected fewer elements in array"},
      {"LoginInput", R"({"email":"a\"b\\\n\t\u0001","password":"p","deviceId":3})",
       "invalid type: integer `3`, expected a string"},
      {"LoginInput", R"({"email":"x","password":["p"]})", "invalid type: sequence, expected a string"},
      {"LoginInput", R"({"email":{},"password":"p"})", "invalid type: map, expected a string"},
      {"LoginInput", R"({"email":"e","password":"p","deviceName":"say \"hi\"\n","remember":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"LoginInput", R"({"email":"e","password":"p","remember":"a\"\\\n\r\t\u0007"})",
       "invalid type: string \"a\\\"\\\\\\n\\r\\t\\u{7}\", expected a boolean"},
      {"RoomSessionInput", R"([])", "invalid length 0, expected struct RoomSessionInput with 1 element"},
      {"RoomSessionInput", R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"RoomSessionInput", R"({"roomId":"r","extra":[1,2]})", "<ok>"},
      {"ListFilesInput", R"({"roomId":"r","page":-1})", "invalid value: integer `-1`, expected u32"},
      {"ListFilesInput", R"({"roomId":"r","pageSize":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"ListFilesInput", R"({"roomId":"r","page":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"ListFilesInput", R"({"roomId":"r","page":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {"ListFilesInput", R"({"roomId":"r","page":"2"})", "invalid type: string \"2\", expected u32"},
      {"ListFilesInput", R"(["r",1,20,null,null])", "<ok>"},
      {"DownloadInput", R"({"roomId":"r","mediaIds":[]})", "missing field `destinationDir`"},
      {"DownloadInput", R"({"roomId":"r","mediaIds":[],"destinationDir":null})",
       "invalid type: null, expected a string"},
      {"DownloadInput", R"({"roomId":"r","mediaIds":["a",3],"destinationDir":""})",
       "invalid type: integer `3`, expected a string"},
      {"DownloadInput", R"({"roomId":"r","mediaIds":"a","destinationDir":""})",
       "invalid type: string \"a\", expected a sequence"},
      {"DownloadInput", R"({"roomId":"r","mediaIds":[],"destinationDir":""})", "<ok>"},
      {"UploadInput", R"(null)", "invalid type: null, expected struct UploadInput"},
      {"UploadManyInput", R"(12)", "invalid type: integer `12`, expected struct UploadManyInput"},
      {"LinkResolveInput", R"([])", "invalid length 0, expected struct LinkResolveInput with 1 element"},
      {"GlimmerholdClaimInput", R"(["s"])", "invalid length 1, expected struct GlimmerholdClaimInput with 4 elements"},
      {"WatchAddInput", R"({"anything":1})", "<ok>"},
      {"WatchAddInput", R"([])", "<ok>"},
      {"WatchAddInput", R"([1,2])", "invalid length 2, expected fewer elements in array"},
      {"WatchAddInput", R"("x")", "invalid type: string \"x\", expected struct WatchAddInput"},
      {"TransferSettings", R"({"maxConcurrentUploads":1})", "missing field `maxConcurrentDownloads`"},
      {"TransferSettings", R"({"maxConcurrentDownloads":-2,"maxConcurrentUploads":1})",
       "invalid value: integer `-2`, expected usize"},
      {"TransferSettings", R"({"maxConcurrentDownloads":1,"maxConcurrentUploads":1,"uploadBandwidthLimitBps":true})",
       "invalid type: boolean `true`, expected u64"},
      {"TransferSettings", R"([4,1,null])", "invalid length 3, expected struct TransferSettings with 4 elements"},
      {"TransferSettings", R"([4,1,null,2048])", "<ok>"},
  };
  // EXPECT carries on after a mismatch, so one run reports each wrong row, with its record and
  // input to tell rows apart.
  for (const auto& c : cases) {
    EXPECT_EQ(run_case(c), c.expected) << c.record << " " << c.input;
  }
}

TEST(ArgumentRecords, DefaultsAndPositionalValues) {
  auto login = read_record<LoginInput>(json::parse(R"({"email":"e","password":"p"})"));
  ASSERT_TRUE(login);
  // Optional texts left out become nullopt, while remember falls back to true.
  EXPECT_EQ(login->device_name, std::nullopt);
  EXPECT_EQ(login->device_id, std::nullopt);
  EXPECT_TRUE(login->remember);

  // Four elements for five fields: the missing last one is remember, which has a default, so the
  // list is accepted. TransferSettings gets no such leniency in the table above, where [4,1,null]
  // is refused for its length.
  auto positional = read_record<LoginInput>(json::parse(R"(["e","p",null,null])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->email, "e");
  EXPECT_TRUE(positional->remember);

  // Position alone decides the field here: 1 becomes page and 20 becomes page_size, and the two
  // nulls leave the remaining optional fields empty.
  auto files = read_record<ListFilesInput>(json::parse(R"(["r",1,20,null,null])"));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->page, 1u);
  EXPECT_EQ(files->page_size, 20u);

  auto claim =
      read_record<GlimmerholdClaimInput>(json::parse(R"({"server":"s","launchToken":"t","destinationDir":null})"));
  ASSERT_TRUE(claim);
  // For an optional field an explicit null equals leaving the key out. The absent enqueue_download
  // turns to true, not false.
  EXPECT_EQ(claim->destination_dir, std::nullopt);
  EXPECT_TRUE(claim->enqueue_download);

  // A key written twice counts once, with its last value.
  auto twice = read_record<RoomSessionInput>(json::parse(R"({"roomId":"a","roomId":"b"})"));
  ASSERT_TRUE(twice);
  // The JSON parser has already settled this: its object holds one value per key, the later "b"
  // having replaced "a", so read_record never sees the first.
  EXPECT_EQ(twice->room_id, "b");

  // The order is downloads, uploads, download limit, upload limit. The null in third place means
  // no download limit, and 2048 must land on the upload side, so swapped fields would show here.
  auto settings = read_record<TransferSettingsInput>(json::parse("[4,1,null,2048]"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->max_concurrent_downloads, 4u);
  EXPECT_EQ(settings->download_bandwidth_limit_bps, std::nullopt);
  EXPECT_EQ(settings->upload_bandwidth_limit_bps, 2048u);
}

}  // namespace
}  // namespace tessellane::commands
