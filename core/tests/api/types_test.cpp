// Every backend record against a sample in the backend's own spelling:
// keys, declared order, field kinds and both JSON forms.
#include "api/types.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "api/json_tree.hpp"

namespace tessellane::api {
namespace {

// Samples: every field present with a non-empty value, keys in declared
// order, compact. Sizes read by the string-or-number rule are strings here,
// because that is how they are written back.
const std::string kUser = R"({"id":"u1","email":"a@b.example","role":"admin"})";
const std::string kRoomSessionRoom =
    R"({"roomId":"r1","reviewRoomId":"rv1","storageBackend":"r2","roomName":"Room One","canUpload":true,)"
    R"("canDownload":false,"role":"editor"})";
const std::string kRemoteFile =
    R"({"id":"m1","originalName":"a.mov","displayName":"A","folderPath":"/x","displayFolderPath":"/X",)"
    R"("fileSize":"1048576","sha256":"ab12","storagePath":"s/p","originalBunnyStatus":"ready",)"
    R"("thumbnailUrl":"https://t.example/1","mediaKind":"video","createdAt":"2024-01-01T00:00:00Z",)"
    R"("updatedAt":"2024-01-02T00:00:00Z"})";
const std::string kRemoteFolder =
    R"({"id":"f1","name":"Shots","path":"/Shots","parentId":"f0","ancestorIds":["f0","fr"],)"
    R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-03T00:00:00Z"})";
const std::string kRoomSummary =
    R"({"id":"e1","roomId":"r1","name":"Room One","slug":"room-one","accessLevel":"owner",)"
    R"("updatedAt":"2024-01-01T00:00:00Z","reviewRoomId":"rv1","storageBackend":"r2","viewerCanUpload":true,)"
    R"("viewerCanDownload":true,"subroomId":"s1","subroomSlug":"sub","subroomName":"Sub","thumbnailUrl":"t",)"
    R"("fileCount":12,"storageBytes":18446744073709551615})";
const std::string kManifestFile =
    R"({"mediaId":"m1","fileName":"a.mov","relativePath":"x/a.mov","sizeBytes":"42","sha256":"ff",)"
    R"("bunnyStatus":"ok","rangeSupported":true,"url":"https://cdn.example/a?sig=1","source":"bunny",)"
    R"("provider":"bunny","signedForSeconds":300,"expiresAt":"2024-01-01T00:05:00Z"})";
const std::string kManifest =
    R"({"downloadId":"d1","roomId":"r1","reviewRoomId":"rv1","fileCount":1,"signedAt":"2024-01-01T00:00:00Z",)"
    R"("expiresAt":"2024-01-01T00:05:00Z","files":[)" +
    kManifestFile + "]}";
const std::string kPart = R"({"partNumber":3,"etag":"\"abc\""})";
const std::string kPlan =
    R"({"provider":"r2","mode":"s3_multipart","partSize":8388608,"partCount":2,"fileSize":"16777216",)"
    R"("contentType":"video/mp4","partUrlTtlSeconds":900,"maxPartBatchSize":50,"uploadUrl":"https://u.example/p",)"
    R"("uploadUrlExpiresInSeconds":600,"completedParts":[)" +
    kPart + "]}";
const std::string kActor =
    R"({"kind":"link","scopeType":"room","scopeKey":"rk","roomId":"r1","reviewRoomId":"rv1","subroomId":"s1",)"
    R"("role":"viewer","canUpload":false,"canDownload":true})";

struct RecordCase {
  std::string name;
  std::string sample;
  // Keys whose absence fails the read, and keys that accept null.
  std::set<std::string> required;
  std::set<std::string> nullable;
  std::function<void(const RecordCase&)> run;
};

std::vector<std::string> top_level_keys(const std::string& sample) {
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(sample);
  for (const auto& item : doc.items()) keys.push_back(item.key());
  return keys;
}

std::string without_key(const std::string& sample, const std::string& key) {
  auto j = nlohmann::ordered_json::parse(sample);
  j.erase(key);
  return j.dump();
}

std::string with_null(const std::string& sample, const std::string& key) {
  auto j = nlohmann::ordered_json::parse(sample);
  j[key] = nullptr;
  return j.dump();
}

std::string as_array(const std::string& sample) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  const auto doc = nlohmann::ordered_json::parse(sample);
  for (const auto& item : doc.items()) arr.push_back(item.value());
  return arr.dump();
}

template <typename T>
void check_record(const RecordCase& c) {
  SCOPED_TRACE(c.name);
  const auto read = read_record<T>(c.sample);
  ASSERT_TRUE(read.has_value()) << read.error().text();

  // Written as text: the very sample, so keys, order and value forms match.
  EXPECT_EQ(to_text(*read), c.sample);
  // Written as a tree: the same document; printed, its keys are sorted.
  const nlohmann::json tree = to_json(*read);
  EXPECT_EQ(tree, nlohmann::json::parse(c.sample));
  const auto reread = read_record<T>(tree.dump());
  ASSERT_TRUE(reread.has_value()) << reread.error().text();
  EXPECT_EQ(*reread, *read);
  // The array form of the same values.
  const auto from_array = read_record<T>(as_array(c.sample));
  ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
  EXPECT_EQ(*from_array, *read);
  // A copy is equal and independent.
  T copy = *read;
  EXPECT_EQ(copy, *read);

  for (const auto& key : top_level_keys(c.sample)) {
    SCOPED_TRACE(key);
    const auto absent = read_record<T>(without_key(c.sample, key));
    if (c.required.contains(key)) {
      ASSERT_FALSE(absent.has_value());
      EXPECT_EQ(absent.error().message, "missing field `" + key + "`");
    } else {
      ASSERT_TRUE(absent.has_value()) << absent.error().text();
      EXPECT_NE(*absent, *read);
    }
    const auto null = read_record<T>(with_null(c.sample, key));
    if (c.nullable.contains(key)) {
      EXPECT_TRUE(null.has_value()) << null.error().text();
    } else {
      ASSERT_FALSE(null.has_value());
      EXPECT_TRUE(null.error().message.starts_with("invalid type: null, expected ")) << null.error().message;
    }
  }
  // Every key named in the table exists in the sample.
  const auto keys = top_level_keys(c.sample);
  for (const auto& k : c.required) EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  for (const auto& k : c.nullable) EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
}

template <typename T>
RecordCase make(std::string name, std::string sample, std::set<std::string> required, std::set<std::string> nullable) {
  return RecordCase{std::move(name), std::move(sample), std::move(required), std::move(nullable), &check_record<T>};
}

std::vector<RecordCase> all_records() {
  return {
      make<AccountSessionResponse>(
          "AccountSessionResponse",
          R"({"requires2FA":false,"pendingToken":"p","accessToken":"a","refreshToken":"r","expiresAt":"e","user":)" +
              kUser + "}",
          {}, {"requires2FA", "pendingToken", "accessToken", "refreshToken", "expiresAt", "user"}),
      make<UserInfo>("UserInfo", kUser, {"id", "email", "role"}, {}),
      make<HealthResponse>("HealthResponse", R"({"ok":true,"bunnyEnabled":true,"now":"n","error":"e"})", {"ok"},
                           {"bunnyEnabled", "now", "error"}),
      make<LinkResolveResponse>("LinkResolveResponse",
                                R"({"kind":"share","slug":"s","label":"L","requiresPassword":true,"roomId":"r1",)"
                                R"("reviewRoomId":"rv1","storageBackend":"r2","canDownload":true,"canUpload":false})",
                                {"kind", "slug", "label", "requiresPassword", "roomId", "canDownload", "canUpload"},
                                {"reviewRoomId", "storageBackend"}),
      make<LinkLoginResponse>("LinkLoginResponse",
                              R"({"accessToken":"tok","actor":)" + kActor + R"(,"label":"L","storageBackend":"r2"})",
                              {"accessToken", "actor", "label"}, {"storageBackend"}),
      make<LinkLoginActor>("LinkLoginActor", kActor,
                           {"kind", "scopeType", "roomId", "role", "canUpload", "canDownload"},
                           {"scopeKey", "reviewRoomId", "subroomId"}),
      make<GlimmerholdClaimResponse>(
          "GlimmerholdClaimResponse",
          R"({"accessToken":"tok","accessExpiresAt":"2024-01-01T00:00:00Z","roomId":"r1","reviewRoomId":"rv1",)"
          R"("storageBackend":"r2","mediaIds":["m1","m2"],"label":"Launch","folderPath":"/a","displayFolderPath":"/A"})",
          {"accessToken", "roomId", "reviewRoomId", "label"},
          {"accessExpiresAt", "storageBackend", "folderPath", "displayFolderPath"}),
      make<PersistedGlimmerholdSession>(
          "PersistedGlimmerholdSession",
          R"({"serverOrigin":"https://h.example:8443","accessToken":"tok","accessExpiresAt":"2024-01-01T00:00:00Z",)"
          R"("roomId":"r1","label":"two\nlines"})",
          {"serverOrigin", "accessToken", "accessExpiresAt", "roomId", "label"}, {}),
      make<RoomListResponse>("RoomListResponse", R"({"rooms":[)" + kRoomSummary + "," + kRoomSummary + "]}", {"rooms"},
                             {}),
      make<RoomSummary>(
          "RoomSummary", kRoomSummary,
          {"id", "roomId", "name", "slug", "accessLevel", "updatedAt", "viewerCanUpload", "viewerCanDownload"},
          {"reviewRoomId", "storageBackend", "subroomId", "subroomSlug", "subroomName", "thumbnailUrl", "fileCount",
           "storageBytes"}),
      make<RoomSessionResponse>("RoomSessionResponse", R"({"accessToken":"tok","room":)" + kRoomSessionRoom + "}",
                                {"accessToken", "room"}, {}),
      make<RoomSessionRoom>("RoomSessionRoom", kRoomSessionRoom,
                            {"roomId", "reviewRoomId", "roomName", "canUpload", "canDownload"},
                            {"storageBackend", "role"}),
      make<FileListResponse>("FileListResponse",
                             R"({"room":)" + kRoomSessionRoom +
                                 R"(,"pagination":{"page":2,"pageSize":50,"total":)"
                                 R"(4294967296},"files":[)" +
                                 kRemoteFile + "]}",
                             {"room", "pagination", "files"}, {}),
      make<FileListPagination>("FileListPagination", R"({"page":1,"pageSize":4294967295,"total":7})",
                               {"page", "pageSize", "total"}, {}),
      make<RemoteFile>("RemoteFile", kRemoteFile, {"id", "originalName", "fileSize", "updatedAt"},
                       {"displayName", "folderPath", "displayFolderPath", "fileSize", "sha256", "storagePath",
                        "originalBunnyStatus", "thumbnailUrl", "mediaKind", "createdAt"}),
      make<RoomManifestResponse>("RoomManifestResponse",
                                 R"({"room":)" + kRoomSessionRoom + R"(,"generatedAt":"g","folders":[)" +
                                     kRemoteFolder + R"(],"files":[)" + kRemoteFile +
                                     R"(],"nextCursor":"c2","hasMore":true})",
                                 {"room", "generatedAt", "files"}, {"nextCursor"}),
      make<RemoteFolder>("RemoteFolder", kRemoteFolder, {"id", "name", "path"}, {"parentId", "createdAt", "updatedAt"}),
      make<CreateDownloadResponse>("CreateDownloadResponse", R"({"downloadId":"d1","manifest":)" + kManifest + "}",
                                   {"downloadId", "manifest"}, {}),
      make<RenewDownloadResponse>("RenewDownloadResponse", R"({"renewed":true,"manifest":)" + kManifest + "}",
                                  {"renewed", "manifest"}, {}),
      make<DownloadManifestResponse>("DownloadManifestResponse", kManifest,
                                     {"downloadId", "roomId", "reviewRoomId", "fileCount", "files"},
                                     {"signedAt", "expiresAt"}),
      make<DownloadManifestFile>(
          "DownloadManifestFile", kManifestFile,
          {"mediaId", "fileName", "sizeBytes", "rangeSupported", "url", "signedForSeconds"},
          {"relativePath", "sizeBytes", "sha256", "bunnyStatus", "source", "provider", "expiresAt"}),
      make<UploadInitResponse>(
          "UploadInitResponse",
          R"({"uploadId":"up1","reviewRoomId":"rv1","storageBackend":"R2","fileName":"a.mov","fileSize":"16777216",)"
          R"("chunkSize":8388608,"totalChunks":2,"status":"pending","expiresAt":"e","directUpload":)" +
              kPlan + "}",
          {"uploadId", "reviewRoomId", "fileName", "fileSize", "chunkSize", "totalChunks", "status", "expiresAt"},
          {"storageBackend", "fileSize", "directUpload"}),
      make<DirectUploadInfo>("DirectUploadInfo", kPlan,
                             {"provider", "mode", "partSize", "partCount", "fileSize", "contentType",
                              "partUrlTtlSeconds", "maxPartBatchSize"},
                             {"fileSize", "uploadUrl", "uploadUrlExpiresInSeconds"}),
      make<UploadStatusResponse>(
          "UploadStatusResponse",
          R"({"uploadId":"up1","reviewRoomId":"rv1","storageBackend":"r2","mediaId":"m9","fileName":"a.mov",)"
          R"("fileSize":"16777216","chunkSize":8388608,"totalChunks":2,"receivedChunkCount":1,"receivedChunks":[1],)"
          R"("missingChunks":[2],"uploadedBytes":"8388608","status":"uploading","errorMessage":"none",)"
          R"("expiresAt":"e","createdAt":"c","updatedAt":"u","completedAt":"d","directUpload":)" +
              kPlan + "}",
          {"uploadId", "reviewRoomId", "fileName", "fileSize", "chunkSize", "totalChunks", "receivedChunkCount",
           "receivedChunks", "missingChunks", "uploadedBytes", "status", "expiresAt", "createdAt", "updatedAt"},
          {"storageBackend", "mediaId", "fileSize", "uploadedBytes", "errorMessage", "completedAt", "directUpload"}),
      make<SignUploadPartsResponse>(
          "SignUploadPartsResponse",
          R"({"partSize":8388608,"partCount":2,"expiresInSeconds":900,"urls":[{"partNumber":1,"url":"https://u/1",)"
          R"("contentLength":8388608},{"partNumber":2,"url":"https://u/2","contentLength":1}]})",
          {"partSize", "partCount", "expiresInSeconds", "urls"}, {}),
      make<UploadPartUrl>("UploadPartUrl", R"({"partNumber":0,"url":"https://u/0","contentLength":5})",
                          {"partNumber", "url", "contentLength"}, {}),
      make<CompletedUploadPart>("CompletedUploadPart", kPart, {"partNumber", "etag"}, {}),
      make<UploadCompleteResponse>(
          "UploadCompleteResponse",
          R"({"uploadId":"up1","jobId":"j1","status":"queued","attempts":1,"maxAttempts":4294967295,)"
          R"("queuedAt":"q","message":"m","mediaId":"m1"})",
          {"uploadId", "status"}, {"jobId", "attempts", "maxAttempts", "queuedAt", "message", "mediaId"}),
      make<UploadCancelResponse>("UploadCancelResponse", R"({"uploadId":"up1","status":"cancelled"})",
                                 {"uploadId", "status"}, {}),
  };
}

TEST(ApiRecords, EveryRecordRoundTripsAndHasItsFieldKinds) {
  const auto cases = all_records();
  EXPECT_EQ(cases.size(), 29u);
  for (const auto& c : cases) c.run(c);
}

// A long list of records is sized before it is read and written into room
// reserved from its first element: the same records and the same text as
// element by element, also when later elements are far longer than the
// first, and a malformed long list fails as a short one does.
TEST(ApiRecords, LongListsReadAndWriteAsShortOnes) {
  std::string text = R"({"rooms":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(R"({{"id":"{}","roomId":"r","name":"{}","slug":"s","accessLevel":"a",)"
                        R"("updatedAt":"t","reviewRoomId":null,"storageBackend":null,"viewerCanUpload":true,)"
                        R"("viewerCanDownload":false,"subroomId":null,"subroomSlug":null,"subroomName":null,)"
                        R"("thumbnailUrl":null,"fileCount":{},"storageBytes":null}})",
                        i, std::string(i < 10 ? 0 : 400, 'n'), i);
  }
  text += "]}";
  auto list = read_record<RoomListResponse>(text);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->rooms.size(), 5000u);
  EXPECT_EQ(list->rooms[4999].id, "4999");
  EXPECT_EQ(to_text(*list), text);

  std::string empties = R"({"rooms":[)";
  for (int i = 0; i < 100000; ++i) empties += i > 0 ? ",{}" : "{}";
  empties += "]}";
  auto refused = read_record<RoomListResponse>(empties);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (JsonError{"missing field `id`", 1, 12}));
  const std::size_t at = text.rfind("nnnn");  // inside the last room's name
  auto cut = read_record<RoomListResponse>(text.substr(0, at));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), (JsonError{"EOF while parsing a string", 1, at}));
}

// The name texts of every record, as they appear in type and length errors.
TEST(ApiRecords, TypeAndLengthTextsNameEachRecord) {
  struct Case {
    std::function<JsonResult<int>(std::string_view)> read;
    std::string name;
    int fields;
  };
  auto reader = []<typename T>(T*) {
    return std::function<JsonResult<int>(std::string_view)>([](std::string_view b) -> JsonResult<int> {
      auto r = read_record<T>(b);
      if (!r) return std::unexpected(r.error());
      return 0;
    });
  };
#define TL_CASE(T, N) \
  Case { reader(static_cast<T*>(nullptr)), #T, N }
  const std::vector<Case> cases = {
      TL_CASE(AccountSessionResponse, 6),
      TL_CASE(UserInfo, 3),
      TL_CASE(HealthResponse, 4),
      TL_CASE(LinkResolveResponse, 9),
      TL_CASE(LinkLoginResponse, 4),
      TL_CASE(LinkLoginActor, 9),
      TL_CASE(GlimmerholdClaimResponse, 9),
      TL_CASE(PersistedGlimmerholdSession, 5),
      TL_CASE(RoomListResponse, 1),
      TL_CASE(RoomSummary, 16),
      TL_CASE(RoomSessionResponse, 2),
      TL_CASE(RoomSessionRoom, 7),
      TL_CASE(FileListResponse, 3),
      TL_CASE(FileListPagination, 3),
      TL_CASE(RemoteFile, 13),
      TL_CASE(RoomManifestResponse, 6),
      TL_CASE(RemoteFolder, 7),
      TL_CASE(CreateDownloadResponse, 2),
      TL_CASE(RenewDownloadResponse, 2),
      TL_CASE(DownloadManifestResponse, 7),
      TL_CASE(DownloadManifestFile, 12),
      TL_CASE(UploadInitResponse, 10),
      TL_CASE(DirectUploadInfo, 11),
      TL_CASE(UploadStatusResponse, 19),
      TL_CASE(SignUploadPartsResponse, 4),
      TL_CASE(UploadPartUrl, 3),
      TL_CASE(CompletedUploadPart, 2),
      TL_CASE(UploadCompleteResponse, 8),
      TL_CASE(UploadCancelResponse, 2),
  };
#undef TL_CASE
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read("\"x\"").error().text(),
              "invalid type: string \"x\", expected struct " + c.name + " at line 1 column 3");
    EXPECT_EQ(c.read("7").error().text(),
              "invalid type: integer `7`, expected struct " + c.name + " at line 1 column 1");
    EXPECT_EQ(c.read("null").error().text(), "invalid type: null, expected struct " + c.name + " at line 1 column 4");
    EXPECT_EQ(c.read("[]").error().text(), "invalid length 0, expected struct " + c.name + " with " +
                                               std::to_string(c.fields) + (c.fields == 1 ? " element" : " elements") +
                                               " at line 1 column 2");
  }
}

}  // namespace
}  // namespace tessellane::api
