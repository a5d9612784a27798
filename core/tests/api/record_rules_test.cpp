// The reading rules shared by all backend records, shown on real records:
// keys, field kinds, the array form, integer and string-or-number values,
// and the exact error texts.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/json_tree.hpp"
#include "api/types.hpp"

namespace tessellane::api {
namespace {

// Feeds literal JSON bodies to read_record and compares either the word "ok" or the complete error
// text, position included. Tables of cases name a record type through a reader function, and one
// shared loop runs them, so a single table can mix record types. Where the resulting values
// matter, the tests read the record directly and inspect its fields, or write it back with to_json
// or to_text. The expected columns depend on the exact bytes of each body, so editing a body, even
// its spacing, can move them.
template <typename T>
std::string outcome(std::string_view body) {
  auto r = read_record<T>(body);
  return r ? std::string("ok") : r.error().text();
}

struct Case {
  std::string what;
  // Holds an instance such as outcome<HealthResponse>. Erasing the record type here is what lets
  // rows for different records share one vector.
  std::function<std::string(std::string_view)> read;
  std::string body;
  std::string expected;  // "ok" or the error text
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the later ones; the row's label
// and body are printed to identify it.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.what << "\nbody: " << c.body;
}

// The text before the inserted value is 40 bytes long, so the value starts at column 41. The size
// is pasted in as raw JSON: a text size must bring its own quotes, and malformed input can be
// passed on purpose.
std::string remote_file_with_size(const std::string& size_json) {
  return R"({"id":"f","originalName":"n","fileSize":)" + size_json + R"(,"updatedAt":"t"})";
}

TEST(RecordRules, StringOrNumberFields) {
  struct SizeCase {
    std::string json;
    std::string text;
  };
  // Texts are kept byte for byte, even empty or with a leading space, and null becomes "0".
  // Numbers are rewritten from their value, not copied: 1e3 gives 1000 and 12.0 gives 12.
  // -9223372036854775809 does not fit int64, so it is read as a double, which rounds to
  // -9223372036854775808.
  const std::vector<SizeCase> ok = {
      {"null", "0"},
      {"\"\"", ""},
      {"\"12 MB\"", "12 MB"},
      {"\" 7\"", " 7"},
      {"12", "12"},
      {"-3", "-3"},
      {"12.0", "12"},
      {"1e3", "1000"},
      {"12.5", "12.5"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"1048576", "1048576"},
      {"5242880.0", "5242880"},
      {"1e-7", "0.0000001"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775808"},
      {"  1024  ", "1024"},
  };
  for (const auto& c : ok) {
    // Reads the whole record rather than the bare value, so the conversion is tested as the
    // file_size field applies it.
    auto r = read_record<RemoteFile>(remote_file_with_size(c.json));
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().text();
    EXPECT_EQ(r->file_size, c.text) << c.json;
    // Written back out, the size is always a JSON string.
    EXPECT_EQ(to_json(*r)["fileSize"], nlohmann::json(c.text));
  }

  // The mismatch is reported at the value's last byte, because the whole value is read before its
  // kind is judged: from column 41, `true` ends at 44 and `[1,2]` at 45. For the same reason a
  // syntax error inside the value wins over the mismatch, as `[1,]` shows. Null is accepted as a
  // value, but leaving the key out is still an error.
  const std::string no_variant = "data did not match any variant of untagged enum StringOrNumber";
  run({
      {"boolean", outcome<RemoteFile>, remote_file_with_size("true"), no_variant + " at line 1 column 44"},
      {"array", outcome<RemoteFile>, remote_file_with_size("[1,2]"), no_variant + " at line 1 column 45"},
      {"object", outcome<RemoteFile>, remote_file_with_size(R"({"a":1})"), no_variant + " at line 1 column 47"},
      {"malformed array is a syntax error first", outcome<RemoteFile>, remote_file_with_size("[1,]"),
       "trailing comma at line 1 column 44"},
      {"malformed null", outcome<RemoteFile>, remote_file_with_size("nul"), "expected ident at line 1 column 44"},
      {"absent is not null", outcome<RemoteFile>, R"({"id":"f","originalName":"n","updatedAt":"t"})",
       "missing field `fileSize` at line 1 column 45"},
      {"too large a float", outcome<RemoteFile>, remote_file_with_size("1e999"),
       "number out of range at line 1 column 45"},
  });
}

TEST(RecordRules, IntegerFieldsTakeJsonIntegersOnly) {
  // The page value starts at column 9. With one-digit page and pageSize values, the total starts
  // at column 32, so a 20-digit total ends at column 51.
  auto pagination = [](const std::string& page, const std::string& total) {
    return R"({"page":)" + page + R"(,"pageSize":1,"total":)" + total + "}";
  };
  // The way a number is written decides, not its value: 5.0 and 5e0 are refused although they are
  // whole. A wrong scalar is reported at its last byte, so `null` from column 9 gives 12, but an
  // object is refused at its opening brace, column 9. An integer beyond u64 has already become a
  // float when the field sees it, so the error is about its type and not its range. Its digits are
  // the shortest ones padded with zeros, unlike the exact digits of a string-or-number text.
  run({
      {"zero", outcome<FileListPagination>, pagination("0", "0"), "ok"},
      {"u32 max", outcome<FileListPagination>, pagination("4294967295", "1"), "ok"},
      {"u64 max", outcome<FileListPagination>, pagination("1", "18446744073709551615"), "ok"},
      {"fraction", outcome<FileListPagination>, pagination("5.0", "1"),
       "invalid type: floating point `5.0`, expected u32 at line 1 column 11"},
      {"exponent", outcome<FileListPagination>, pagination("5e0", "1"),
       "invalid type: floating point `5.0`, expected u32 at line 1 column 11"},
      {"negative", outcome<FileListPagination>, pagination("-1", "1"),
       "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {"beyond u32", outcome<FileListPagination>, pagination("4294967296", "1"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {"beyond u64", outcome<FileListPagination>, pagination("1", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 51"},
      {"text", outcome<FileListPagination>, pagination("\"5\"", "1"),
       "invalid type: string \"5\", expected u32 at line 1 column 11"},
      {"null", outcome<FileListPagination>, pagination("null", "1"),
       "invalid type: null, expected u32 at line 1 column 12"},
      {"boolean", outcome<FileListPagination>, pagination("true", "1"),
       "invalid type: boolean `true`, expected u32 at line 1 column 12"},
      {"object", outcome<FileListPagination>, pagination("{}", "1"),
       "invalid type: map, expected u32 at line 1 column 9"},
      {"optional integer given null", outcome<UploadCompleteResponse>,
       R"({"uploadId":"u","status":"s","attempts":null})", "ok"},
      {"optional integer negative", outcome<UploadCompleteResponse>, R"({"uploadId":"u","status":"s","attempts":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {"sizes as text are refused where the field is an integer", outcome<SignUploadPartsResponse>,
       R"({"partSize":"5","partCount":1,"expiresInSeconds":1,"urls":[]})",
       "invalid type: string \"5\", expected u64 at line 1 column 15"},
      {"list elements", outcome<UploadStatusResponse>,
       R"({"uploadId":"u","reviewRoomId":"r","fileName":"f","fileSize":1,"chunkSize":1,"totalChunks":1,)"
       R"("receivedChunkCount":0,"receivedChunks":[1,2.5],"missingChunks":[],"uploadedBytes":0,"status":"s",)"
       R"("expiresAt":"e","createdAt":"c","updatedAt":"u"})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 139"},
  });
}

TEST(RecordRules, KeysAreExactAndUnique) {
  // A duplicate is reported just after the second key's closing quote, before its value is read:
  // in `{"ok":true,"ok":true}` that is column 15. An earlier null still counts as having seen the
  // key. Missing fields can be known only at the closing brace, so their column is that of the
  // brace of the record concerned, nested or not. The row about declared order lacks both name and
  // updatedAt, and the error names name.
  run({
      {"duplicate known key", outcome<HealthResponse>, R"({"ok":true,"ok":true})",
       "duplicate field `ok` at line 1 column 15"},
      {"duplicate after null", outcome<AccountSessionResponse>, R"({"pendingToken":null,"pendingToken":"x"})",
       "duplicate field `pendingToken` at line 1 column 35"},
      {"duplicate optional", outcome<UploadCompleteResponse>,
       R"({"uploadId":"u","mediaId":"a","status":"s","mediaId":"a"})", "duplicate field `mediaId` at line 1 column 52"},
      {"unknown keys repeat with any value", outcome<HealthResponse>,
       R"({"x":1,"x":[{"y":[null]}],"ok":true,"x":"s","x":{}})", "ok"},
      {"other letter case is unknown", outcome<HealthResponse>, R"({"OK":true})",
       "missing field `ok` at line 1 column 11"},
      {"escaped key equals the key", outcome<HealthResponse>, R"({"\u006fk":true})", "ok"},
      {"first missing in declared order", outcome<RoomSummary>,
       R"({"id":"e","roomId":"r","slug":"s","accessLevel":"a","viewerCanUpload":true,"viewerCanDownload":true})",
       "missing field `name` at line 1 column 100"},
      {"roomName is not name", outcome<RoomSummary>,
       R"({"id":"e","roomId":"r","roomName":"n","slug":"s","accessLevel":"a","updatedAt":"u",)"
       R"("viewerCanUpload":true,"viewerCanDownload":true})",
       "missing field `name` at line 1 column 131"},
      {"missing inside a nested record fails the whole reply", outcome<AccountSessionResponse>,
       R"({"accessToken":"a","user":{"id":"u","email":"e"}})", "missing field `role` at line 1 column 48"},
      {"unknown key inside a nested record", outcome<LinkLoginResponse>,
       R"({"accessToken":"t","actor":{"kind":"k","scopeType":"s","roomId":"r","role":"v","canUpload":true,)"
       R"("canDownload":false,"extra":[1]},"label":"l"})",
       "ok"},
  });
  // The reply reads without error, yet the field stays empty: this spelling does not match the
  // field's key, so the value is skipped like that of an unknown key.
  auto r = read_record<AccountSessionResponse>(R"({"requires2fa":true})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->requires_2fa.has_value());
}

TEST(RecordRules, WrongTypesNameWhatWasExpected) {
  // Ends right before the mediaIds value, which therefore starts at column 75: `null` ends at 78,
  // and the 1 in `["a",1]` is at 80.
  const std::string claim_head = R"({"accessToken":"t","roomId":"r","reviewRoomId":"v","label":"l","mediaIds":)";
  // A default covers an absent key, not an explicit null, so null is refused for defaulted lists
  // and booleans as well as for required ones. An error inside a list or nested record keeps its
  // own position and fails the whole reply: the incomplete room is reported at its own closing
  // brace, column 20. Text under an unknown key must still be valid UTF-8. After the document only
  // whitespace may follow.
  run({
      {"null for a required boolean", outcome<HealthResponse>, R"({"ok":null})",
       "invalid type: null, expected a boolean at line 1 column 10"},
      {"text for a boolean", outcome<HealthResponse>, R"({"ok":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {"number for a text", outcome<AccountSessionResponse>, R"({"expiresAt":5})",
       "invalid type: integer `5`, expected a string at line 1 column 14"},
      {"null for a nested record", outcome<LinkLoginResponse>, R"({"accessToken":"t","actor":null,"label":"l"})",
       "invalid type: null, expected struct LinkLoginActor at line 1 column 31"},
      {"text for a nested record", outcome<UploadInitResponse>,
       R"({"uploadId":"u","reviewRoomId":"r","fileName":"f","fileSize":1,"chunkSize":1,"totalChunks":1,)"
       R"("status":"s","expiresAt":"e","directUpload":"x"})",
       "invalid type: string \"x\", expected struct DirectUploadInfo at line 1 column 140"},
      {"null for a defaulted list", outcome<GlimmerholdClaimResponse>, claim_head + "null}",
       "invalid type: null, expected a sequence at line 1 column 78"},
      {"element of a text list", outcome<GlimmerholdClaimResponse>, claim_head + "[\"a\",1]}",
       "invalid type: integer `1`, expected a string at line 1 column 80"},
      {"object for a list", outcome<RoomListResponse>, R"({"rooms":{}})",
       "invalid type: map, expected a sequence at line 1 column 10"},
      {"null for a required list", outcome<RoomListResponse>, R"({"rooms":null})",
       "invalid type: null, expected a sequence at line 1 column 13"},
      {"null for a defaulted boolean", outcome<RoomManifestResponse>,
       R"({"room":{"roomId":"r","reviewRoomId":"v","roomName":"n","canUpload":true,"canDownload":true},)"
       R"("generatedAt":"g","files":[],"hasMore":null})",
       "invalid type: null, expected a boolean at line 1 column 136"},
      {"one bad element fails the list", outcome<RoomListResponse>, R"({"rooms":[{"id":"e"}]})",
       "missing field `roomId` at line 1 column 20"},
      {"invalid UTF-8 in a text", outcome<HealthResponse>, "{\"ok\":true,\"now\":\"a\xff\"}",
       "invalid unicode code point at line 1 column 20"},
      {"invalid UTF-8 in a skipped text", outcome<HealthResponse>, "{\"ok\":true,\"x\":\"\xc3\"}",
       "invalid unicode code point at line 1 column 17"},
      {"whitespace around the document", outcome<HealthResponse>, " \n\t{ \"ok\" :\r\n true } \r\n\t", "ok"},
      {"bytes after the document", outcome<HealthResponse>, R"({"ok":true} x)",
       "trailing characters at line 1 column 13"},
      {"a second document", outcome<HealthResponse>, "{\"ok\":true}\n{\"ok\":true}",
       "trailing characters at line 2 column 1"},
      {"empty body", outcome<HealthResponse>, "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", outcome<HealthResponse>, " \n ", "EOF while parsing a value at line 2 column 1"},
      {"cut off", outcome<HealthResponse>, R"({"ok":true,)", "EOF while parsing an object at line 1 column 11"},
  });
}

TEST(RecordRules, ArrayForm) {
  // Five elements for a record of six fields. Optional fields accept null, but in array form their
  // element must still be there, so this one is too short.
  const std::string nulls5 = "[null,null,null,null,null]";
  const std::string actor = R"(["link","room",null,"r",null,null,"viewer",false,true])";
  // Left without its closing bracket, like the two strings after it, so that rows can append more
  // elements or just close the array. Forgetting the bracket in a row would test a cut-off
  // document instead.
  const std::string room13 = R"(["e","r","n","s","a","u",null,null,true,false,null,null,null)";
  const std::string plan10 = R"(["r2","s3_multipart",5,1,"5","t",60,10,null,null)";
  const std::string file11 = R"(["m","f",null,"1",null,null,true,"u",null,null,300)";
  // Elements fill the fields in declared order. When they run out, defaulted fields are passed
  // over and the first field that needs an element gives the reported length. A claim of 4 shows
  // this: indexes 4 and 5 have defaults, index 6 does not, so the error says length 6 although 4
  // were given. The claim of 7 reads, since the remaining two have defaults. Too few elements are
  // reported at the closing bracket, and too many at the first extra element, as with the 3 at
  // column 8 in `[1,"e",3]`.
  run({
      {"all optional given null", outcome<AccountSessionResponse>, "[null,null,null,null,null,null]", "ok"},
      {"one short", outcome<AccountSessionResponse>, nulls5,
       "invalid length 5, expected struct AccountSessionResponse with 6 elements at line 1 column 26"},
      {"one too many", outcome<CompletedUploadPart>, R"([1,"e",3])", "trailing characters at line 1 column 8"},
      {"trailing comma", outcome<UserInfo>, R"(["a","b","c",])", "trailing comma at line 1 column 14"},
      {"defaulted tail left off", outcome<LinkLoginResponse>, R"(["t",)" + actor + R"(,"l"])", "ok"},
      {"required element missing", outcome<LinkLoginResponse>, R"(["t",)" + actor + "]",
       "invalid length 2, expected struct LinkLoginResponse with 4 elements at line 1 column 60"},
      {"nested record in array form with a wrong type", outcome<LinkLoginResponse>, R"(["t",5,"l"])",
       "invalid type: integer `5`, expected struct LinkLoginActor at line 1 column 6"},
      {"room entry of 13", outcome<RoomSummary>, room13 + "]", "ok"},
      {"room entry of 7 names the field after the defaulted one", outcome<RoomSummary>,
       R"(["e","r","n","s","a","u",null])",
       "invalid length 8, expected struct RoomSummary with 16 elements at line 1 column 30"},
      {"room entry of 16", outcome<RoomSummary>, room13 + ",null,1,2]", "ok"},
      {"room entry of 17", outcome<RoomSummary>, room13 + ",null,1,2,3]", "trailing characters at line 1 column 71"},
      {"claim of 1", outcome<GlimmerholdClaimResponse>, R"(["t"])",
       "invalid length 2, expected struct GlimmerholdClaimResponse with 9 elements at line 1 column 5"},
      {"claim of 4", outcome<GlimmerholdClaimResponse>, R"(["t",null,"r","v"])",
       "invalid length 6, expected struct GlimmerholdClaimResponse with 9 elements at line 1 column 18"},
      {"claim of 7", outcome<GlimmerholdClaimResponse>, R"(["t",null,"r","v",null,[],"l"])", "ok"},
      {"manifest page of 2", outcome<RoomManifestResponse>, R"([["r","v",null,"n",true,true],"g"])",
       "invalid length 3, expected struct RoomManifestResponse with 6 elements at line 1 column 34"},
      {"manifest page of 4", outcome<RoomManifestResponse>, R"([["r","v",null,"n",true,true],"g",[],[]])", "ok"},
      {"room of 6", outcome<RoomSessionRoom>, R"(["r","v",null,"n",true,true])", "ok"},
      {"room of 2", outcome<RoomSessionRoom>, R"(["r","v"])",
       "invalid length 3, expected struct RoomSessionRoom with 7 elements at line 1 column 9"},
      {"folder of 3", outcome<RemoteFolder>, R"(["f","n","/p"])", "ok"},
      {"remote file of 4", outcome<RemoteFile>, R"(["i","o",null,null])",
       "invalid length 5, expected struct RemoteFile with 13 elements at line 1 column 19"},
      {"plan of 10", outcome<DirectUploadInfo>, plan10 + "]", "ok"},
      {"plan of 9", outcome<DirectUploadInfo>, R"(["r2","s3_multipart",5,1,"5","t",60,10,null])",
       "invalid length 9, expected struct DirectUploadInfo with 11 elements at line 1 column 44"},
      {"init reply of 2", outcome<UploadInitResponse>, R"(["u","r"])",
       "invalid length 3, expected struct UploadInitResponse with 10 elements at line 1 column 9"},
      {"status reply of 2", outcome<UploadStatusResponse>, R"(["u","r"])",
       "invalid length 3, expected struct UploadStatusResponse with 19 elements at line 1 column 9"},
      {"download file of 12", outcome<DownloadManifestFile>, file11 + ",null]", "ok"},
      {"download file of 11", outcome<DownloadManifestFile>, file11 + "]",
       "invalid length 11, expected struct DownloadManifestFile with 12 elements at line 1 column 51"},
      {"stored claim session of 4", outcome<PersistedGlimmerholdSession>, R"(["o","t","e","r"])",
       "invalid length 4, expected struct PersistedGlimmerholdSession with 5 elements at line 1 column 17"},
      {"empty array as a room list", outcome<RoomListResponse>, "[]",
       "invalid length 0, expected struct RoomListResponse with 1 element at line 1 column 2"},
  });

  // Looks at the values and not just at success, since elements assigned to the wrong fields could
  // still read without error. The list at index 5 must arrive in media_ids.
  auto claim = read_record<GlimmerholdClaimResponse>(R"(["t",null,"r","v",null,["m"],"l"])");
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->media_ids, std::vector<std::string>{"m"});
  EXPECT_FALSE(claim->folder_path.has_value());
  auto folder = read_record<RemoteFolder>(R"(["f","n","/p"])");
  ASSERT_TRUE(folder.has_value());
  // The elements left off give an empty list here and unset optionals on the next line.
  EXPECT_TRUE(folder->ancestor_ids.empty());
  EXPECT_FALSE(folder->parent_id || folder->created_at || folder->updated_at);
}

TEST(RecordRules, AbsentOptionalAndDefaultedFields) {
  // Leaves out folders and hasMore, which take their defaults, and gives nextCursor as null, which
  // leaves the optional unset.
  auto manifest = read_record<RoomManifestResponse>(
      R"({"room":{"roomId":"r","reviewRoomId":"v","roomName":"n","canUpload":true,"canDownload":false},)"
      R"("generatedAt":"g","files":[],"nextCursor":null})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  EXPECT_TRUE(manifest->folders.empty());
  EXPECT_FALSE(manifest->next_cursor.has_value());
  EXPECT_FALSE(manifest->has_more);

  // Written back, absent values are null and empty lists stay lists.
  const nlohmann::json tree = to_json(*manifest);
  // nlohmann::json keeps object keys sorted, so the expected text is alphabetical at both levels
  // and not in declared order. The room's role and storageBackend were absent on reading and come
  // back as null.
  EXPECT_EQ(tree.dump(), R"({"files":[],"folders":[],"generatedAt":"g","hasMore":false,"nextCursor":null,)"
                         R"("room":{"canDownload":false,"canUpload":true,"reviewRoomId":"v","role":null,"roomId":"r",)"
                         R"("roomName":"n","storageBackend":null}})");

  // Gives the size once as a whole float and once, in the nested plan, as text; both are accepted.
  // The zero counts are accepted too, as reading sets no lower bound above zero for them.
  auto init = read_record<UploadInitResponse>(
      R"({"uploadId":"u","reviewRoomId":"r","fileName":"f","fileSize":5242880.0,"chunkSize":1,"totalChunks":1,)"
      R"("status":"s","expiresAt":"e","directUpload":{"provider":"R2","mode":"m","partSize":0,"partCount":0,)"
      R"("fileSize":"5242880","contentType":"c","partUrlTtlSeconds":1,"maxPartBatchSize":0,"uploadUrl":null}})");
  ASSERT_TRUE(init.has_value()) << init.error().text();
  EXPECT_EQ(init->file_size, "5242880");
  EXPECT_FALSE(init->storage_backend.has_value());
  ASSERT_TRUE(init->direct_upload.has_value());
  // The provider keeps its upper-case letter; reading does not normalise text.
  EXPECT_EQ(init->direct_upload->provider, "R2");
  EXPECT_TRUE(init->direct_upload->completed_parts.empty());
  // One of these was null and the other absent, and after reading the two cases look the same.
  EXPECT_FALSE(init->direct_upload->upload_url || init->direct_upload->upload_url_expires_in_seconds);

  HealthResponse health;
  // A default-constructed record can be written without having been read. Its boolean becomes
  // false and not null, so the result can be read back even though reading requires ok.
  EXPECT_EQ(to_json(health).dump(), R"({"bunnyEnabled":null,"error":null,"now":null,"ok":false})");
  // An empty optional record is written as a bare null, not as an object full of nulls; one that
  // holds a record is written like the record itself.
  EXPECT_EQ(to_json(std::optional<UserInfo>{}), nlohmann::json(nullptr));
  EXPECT_EQ(to_json(std::optional<UserInfo>{UserInfo{"i", "e", "r"}}).dump(), R"({"email":"e","id":"i","role":"r"})");
}

TEST(RecordRules, CompletedPartsAreWrittenAsSortedObjects) {
  // The part numbers are deliberately out of order. Only the keys inside each object are sorted,
  // etag before partNumber; the list keeps its own order, 2 and then 1. The quotes belonging to
  // the first etag are part of its value and have to be escaped.
  std::vector<CompletedUploadPart> parts{{2, "\"b\""}, {1, "a"}};
  EXPECT_EQ(to_json(parts).dump(), R"([{"etag":"\"b\"","partNumber":2},{"etag":"a","partNumber":1}])");
  EXPECT_EQ(to_json(std::vector<CompletedUploadPart>{}).dump(), "[]");
}

TEST(RecordRules, CopiesShareNothing) {
  auto plan = read_record<DirectUploadInfo>(
      R"({"provider":"r2","mode":"s3_multipart","partSize":1,"partCount":1,"fileSize":1,"contentType":"c",)"
      R"("partUrlTtlSeconds":1,"maxPartBatchSize":1,"completedParts":[{"partNumber":1,"etag":"e"}]})");
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  // The copy is made through an explicit clone() call, and the test then changes it in two ways.
  DirectUploadInfo copy = plan->clone();
  // Changing an existing element and growing the list check different things: a shared element
  // would show the new etag in the first plan, and a shared list would show the added part.
  copy.completed_parts[0].etag = "changed";
  copy.completed_parts.push_back({2, "f"});
  EXPECT_EQ(plan->completed_parts, (std::vector<CompletedUploadPart>{{1, "e"}}));
}

TEST(RecordRules, StoredClaimSessionIsOneCompactLine) {
  // The label mixes a newline, quotes, a tab and a control byte, each of which must be escaped in
  // JSON text.
  PersistedGlimmerholdSession s{"https://h.example", "tok", "2030-01-01T00:00:00Z", "r1",
                                "line one\nline \"two\"\t\x01"};
  const std::string text = to_text(s);
  EXPECT_EQ(text, R"({"serverOrigin":"https://h.example","accessToken":"tok","accessExpiresAt":"2030-01-01T00:00:00Z",)"
                  R"("roomId":"r1","label":"line one\nline \"two\"\t\u0001"})");
  // Since the label's newline is escaped, the whole session fits on one line of text; a raw one
  // would split it.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = read_record<PersistedGlimmerholdSession>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);

  // Key order is free and extra keys are skipped, but neither the expiry nor the room may be
  // missing or null in the ways shown. The array form needs five elements: the four-element row in
  // the array test fails because the label has no default.
  run({
      {"members in another order, with an extra one", outcome<PersistedGlimmerholdSession>,
       R"({"label":"l","x":1,"roomId":"r","accessExpiresAt":"e","accessToken":"t","serverOrigin":"o"})", "ok"},
      {"without expiry", outcome<PersistedGlimmerholdSession>,
       R"({"serverOrigin":"o","accessToken":"t","roomId":"r","label":"l"})",
       "missing field `accessExpiresAt` at line 1 column 63"},
      {"null room", outcome<PersistedGlimmerholdSession>,
       R"({"serverOrigin":"o","accessToken":"t","accessExpiresAt":"e","roomId":null,"label":"l"})",
       "invalid type: null, expected a string at line 1 column 73"},
      {"array of five", outcome<PersistedGlimmerholdSession>, R"(["o","t","e","r","l"])", "ok"},
  });
}

}  // namespace
}  // namespace tessellane::api
