// Field lists of the backend records, and the instantiations of the generic
// readers and writers for them.
#include "api/types.hpp"

#include "api/record.hpp"
#include "api/record_tree.hpp"

namespace tessellane::api {

using record::defaulted;
using record::optional;
using record::required;
using record::required_string_or_number;

// Lists the JSON keys of each backend record and binds them to struct members, then emits the
// reader, text writer and tree writer for every record. The generic code walks each `fields` tuple
// by index, so the order of entries sets both the key order of to_text and the element positions
// of the array form. `name` appears in error texts such as "struct UserInfo". Every specialisation
// must stand above the instantiations at the end, which need the traits complete.
template <>
struct RecordTraits<UserInfo> {
  static constexpr std::string_view name = "UserInfo";
  // With three required fields, an object without role fails with "missing field `role`", and a
  // two-element array fails with "invalid length 2, expected struct UserInfo with 3 elements".
  static constexpr auto fields = std::tuple{
      required("id", &UserInfo::id),
      required("email", &UserInfo::email),
      required("role", &UserInfo::role),
  };
};

template <>
struct RecordTraits<AccountSessionResponse> {
  using T = AccountSessionResponse;
  static constexpr std::string_view name = "AccountSessionResponse";
  // All six fields are optional, so {} reads as a record with every member empty. The array form
  // is stricter: [] fails at index 0, because an optional element may be null but not left out.
  static constexpr auto fields = std::tuple{
      optional("requires2FA", &T::requires_2fa), optional("pendingToken", &T::pending_token),
      optional("accessToken", &T::access_token), optional("refreshToken", &T::refresh_token),
      optional("expiresAt", &T::expires_at),     optional("user", &T::user),
  };
};

template <>
struct RecordTraits<HealthResponse> {
  using T = HealthResponse;
  static constexpr std::string_view name = "HealthResponse";
  // Only ok has to be present in an object. to_text still writes all four keys, with null for the
  // members that are empty.
  static constexpr auto fields = std::tuple{
      required("ok", &T::ok),
      optional("bunnyEnabled", &T::bunny_enabled),
      optional("now", &T::now),
      optional("error", &T::error),
  };
};

template <>
struct RecordTraits<LinkResolveResponse> {
  using T = LinkResolveResponse;
  static constexpr std::string_view name = "LinkResolveResponse";
  // storageBackend is defaulted but not last, so the array form can't really drop it. An array of
  // six elements gives it the empty value at index 6, then fails at canDownload with "invalid
  // length 7".
  static constexpr auto fields = std::tuple{
      required("kind", &T::kind),
      required("slug", &T::slug),
      required("label", &T::label),
      required("requiresPassword", &T::requires_password),
      required("roomId", &T::room_id),
      optional("reviewRoomId", &T::review_room_id),
      defaulted("storageBackend", &T::storage_backend),
      required("canDownload", &T::can_download),
      required("canUpload", &T::can_upload),
  };
};

template <>
struct RecordTraits<LinkLoginActor> {
  using T = LinkLoginActor;
  static constexpr std::string_view name = "LinkLoginActor";
  // canUpload comes before canDownload here, the reverse of LinkResolveResponse. Objects match by
  // key, but the array form tells the two apart by position alone, so keep the order.
  static constexpr auto fields = std::tuple{
      required("kind", &T::kind),
      required("scopeType", &T::scope_type),
      optional("scopeKey", &T::scope_key),
      required("roomId", &T::room_id),
      optional("reviewRoomId", &T::review_room_id),
      optional("subroomId", &T::subroom_id),
      required("role", &T::role),
      required("canUpload", &T::can_upload),
      required("canDownload", &T::can_download),
  };
};

template <>
struct RecordTraits<LinkLoginResponse> {
  using T = LinkLoginResponse;
  static constexpr std::string_view name = "LinkLoginResponse";
  // For a std::optional member, defaulted and optional behave alike in an object and differ only
  // in the array form. With storageBackend defaulted and last, an array of three elements is
  // accepted.
  static constexpr auto fields = std::tuple{
      required("accessToken", &T::access_token),
      required("actor", &T::actor),
      required("label", &T::label),
      defaulted("storageBackend", &T::storage_backend),
  };
};

template <>
struct RecordTraits<GlimmerholdClaimResponse> {
  using T = GlimmerholdClaimResponse;
  static constexpr std::string_view name = "GlimmerholdClaimResponse";
  // Only the two folder paths can be left off the end of an array: seven elements are enough,
  // while six fail at label. The earlier defaulted fields may be missing from an object but must
  // hold a place in an array.
  static constexpr auto fields = std::tuple{
      required("accessToken", &T::access_token),
      defaulted("accessExpiresAt", &T::access_expires_at),
      required("roomId", &T::room_id),
      required("reviewRoomId", &T::review_room_id),
      defaulted("storageBackend", &T::storage_backend),
      defaulted("mediaIds", &T::media_ids),
      required("label", &T::label),
      defaulted("folderPath", &T::folder_path),
      defaulted("displayFolderPath", &T::display_folder_path),
  };
};

template <>
struct RecordTraits<PersistedGlimmerholdSession> {
  using T = PersistedGlimmerholdSession;
  static constexpr std::string_view name = "PersistedGlimmerholdSession";
  // accessExpiresAt is required here although GlimmerholdClaimResponse defaults it, so code
  // filling this record must have a value for it. Renaming a key makes text written under the old
  // name fail to read with a missing field error.
  static constexpr auto fields = std::tuple{
      required("serverOrigin", &T::server_origin),
      required("accessToken", &T::access_token),
      required("accessExpiresAt", &T::access_expires_at),
      required("roomId", &T::room_id),
      required("label", &T::label),
  };
};

template <>
struct RecordTraits<RoomSummary> {
  using T = RoomSummary;
  static constexpr std::string_view name = "RoomSummary";
  // The last three fields are defaulted, so an array may stop after subroomName, its thirteenth
  // element. storageBytes is read by its member's own type and not by the string-or-number rule,
  // unlike fileSize in RemoteFile, so it does not accept both spellings.
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("roomId", &T::room_id),
      required("name", &T::name),
      required("slug", &T::slug),
      required("accessLevel", &T::access_level),
      required("updatedAt", &T::updated_at),
      optional("reviewRoomId", &T::review_room_id),
      defaulted("storageBackend", &T::storage_backend),
      required("viewerCanUpload", &T::viewer_can_upload),
      required("viewerCanDownload", &T::viewer_can_download),
      optional("subroomId", &T::subroom_id),
      optional("subroomSlug", &T::subroom_slug),
      optional("subroomName", &T::subroom_name),
      defaulted("thumbnailUrl", &T::thumbnail_url),
      defaulted("fileCount", &T::file_count),
      defaulted("storageBytes", &T::storage_bytes),
  };
};

template <>
struct RecordTraits<RoomListResponse> {
  static constexpr std::string_view name = "RoomListResponse";
  // A single field still needs the tuple, because the field walk goes by index. The array form
  // wraps the value of rooms in one more pair of brackets, and [] fails with "expected struct
  // RoomListResponse with 1 element".
  static constexpr auto fields = std::tuple{required("rooms", &RoomListResponse::rooms)};
};

template <>
struct RecordTraits<RoomSessionRoom> {
  using T = RoomSessionRoom;
  static constexpr std::string_view name = "RoomSessionRoom";
  // reviewRoomId is required here but optional in RoomSummary, so a session without it is refused.
  // role is defaulted and last, so six array elements are enough.
  static constexpr auto fields = std::tuple{
      required("roomId", &T::room_id),
      required("reviewRoomId", &T::review_room_id),
      defaulted("storageBackend", &T::storage_backend),
      required("roomName", &T::room_name),
      required("canUpload", &T::can_upload),
      required("canDownload", &T::can_download),
      defaulted("role", &T::role),
  };
};

template <>
struct RecordTraits<RoomSessionResponse> {
  using T = RoomSessionResponse;
  static constexpr std::string_view name = "RoomSessionResponse";
  // The value of room is read through the same JsonReader, so a failure inside it ends the whole
  // read and no partly filled response is returned.
  static constexpr auto fields = std::tuple{
      required("accessToken", &T::access_token),
      required("room", &T::room),
  };
};

template <>
struct RecordTraits<FileListPagination> {
  using T = FileListPagination;
  static constexpr std::string_view name = "FileListPagination";
  // No field has a fallback, so incomplete paging data fails instead of reading as zeros. A key
  // given twice also fails, for example with "duplicate field `page`".
  static constexpr auto fields = std::tuple{
      required("page", &T::page),
      required("pageSize", &T::page_size),
      required("total", &T::total),
  };
};

template <>
struct RecordTraits<RemoteFile> {
  using T = RemoteFile;
  static constexpr std::string_view name = "RemoteFile";
  // fileSize accepts 1024 and "1024" and stores the text "1024" for both, so to_text writes it
  // back in quotes. Null stores "0", but an absent key is still an error. updatedAt is required
  // and last, so the array form needs all thirteen elements.
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("originalName", &T::original_name),
      optional("displayName", &T::display_name),
      optional("folderPath", &T::folder_path),
      defaulted("displayFolderPath", &T::display_folder_path),
      required_string_or_number("fileSize", &T::file_size),
      optional("sha256", &T::sha256),
      optional("storagePath", &T::storage_path),
      optional("originalBunnyStatus", &T::original_bunny_status),
      defaulted("thumbnailUrl", &T::thumbnail_url),
      defaulted("mediaKind", &T::media_kind),
      optional("createdAt", &T::created_at),
      required("updatedAt", &T::updated_at),
  };
};

template <>
struct RecordTraits<FileListResponse> {
  using T = FileListResponse;
  static constexpr std::string_view name = "FileListResponse";
  // Missing fields are checked in this order once the object has ended, so {} reports room even
  // though all three are absent.
  static constexpr auto fields = std::tuple{
      required("room", &T::room),
      required("pagination", &T::pagination),
      required("files", &T::files),
  };
};

template <>
struct RecordTraits<RemoteFolder> {
  using T = RemoteFolder;
  static constexpr std::string_view name = "RemoteFolder";
  // An object with just id, name and path is enough, and so is an array of those three, because
  // everything after them is defaulted. updatedAt may be absent here, while RemoteFile requires
  // it.
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("name", &T::name),
      required("path", &T::path),
      defaulted("parentId", &T::parent_id),
      defaulted("ancestorIds", &T::ancestor_ids),
      defaulted("createdAt", &T::created_at),
      defaulted("updatedAt", &T::updated_at),
  };
};

template <>
struct RecordTraits<RoomManifestResponse> {
  using T = RoomManifestResponse;
  static constexpr std::string_view name = "RoomManifestResponse";
  // The order runs along each row before going down: room, generatedAt, folders, files,
  // nextCursor, hasMore. folders may be absent but files may not. Without nextCursor and hasMore
  // the record reads with their empty values, so an array of four elements is accepted.
  static constexpr auto fields = std::tuple{
      required("room", &T::room),   required("generatedAt", &T::generated_at), defaulted("folders", &T::folders),
      required("files", &T::files), defaulted("nextCursor", &T::next_cursor),  defaulted("hasMore", &T::has_more),
  };
};

template <>
struct RecordTraits<DownloadManifestFile> {
  using T = DownloadManifestFile;
  static constexpr std::string_view name = "DownloadManifestFile";
  // sizeBytes follows the string-or-number rule, so the record holds text that callers must parse
  // before doing arithmetic. expiresAt is optional and last, yet an array must still carry null
  // for it: eleven elements fail with "invalid length 11".
  static constexpr auto fields = std::tuple{
      required("mediaId", &T::media_id),
      required("fileName", &T::file_name),
      defaulted("relativePath", &T::relative_path),
      required_string_or_number("sizeBytes", &T::size_bytes),
      optional("sha256", &T::sha256),
      optional("bunnyStatus", &T::bunny_status),
      required("rangeSupported", &T::range_supported),
      required("url", &T::url),
      defaulted("source", &T::source),
      defaulted("provider", &T::provider),
      required("signedForSeconds", &T::signed_for_seconds),
      optional("expiresAt", &T::expires_at),
  };
};

template <>
struct RecordTraits<DownloadManifestResponse> {
  using T = DownloadManifestResponse;
  static constexpr std::string_view name = "DownloadManifestResponse";
  // fileCount is read as sent and not compared with the length of files, so a count of 3 beside
  // two files reads without error.
  static constexpr auto fields = std::tuple{
      required("downloadId", &T::download_id),
      required("roomId", &T::room_id),
      required("reviewRoomId", &T::review_room_id),
      required("fileCount", &T::file_count),
      optional("signedAt", &T::signed_at),
      optional("expiresAt", &T::expires_at),
      required("files", &T::files),
  };
};

template <>
struct RecordTraits<CreateDownloadResponse> {
  using T = CreateDownloadResponse;
  static constexpr std::string_view name = "CreateDownloadResponse";
  // Both fields are required, so a response that carries a downloadId but no manifest fails with
  // "missing field `manifest`".
  static constexpr auto fields = std::tuple{
      required("downloadId", &T::download_id),
      required("manifest", &T::manifest),
  };
};

template <>
struct RecordTraits<RenewDownloadResponse> {
  using T = RenewDownloadResponse;
  static constexpr std::string_view name = "RenewDownloadResponse";
  // renewed takes the place that downloadId has in CreateDownloadResponse. A downloadId key sent
  // at this level is unknown here and is skipped, though its value must still be well-formed JSON.
  static constexpr auto fields = std::tuple{
      required("renewed", &T::renewed),
      required("manifest", &T::manifest),
  };
};

template <>
struct RecordTraits<CompletedUploadPart> {
  using T = CompletedUploadPart;
  static constexpr std::string_view name = "CompletedUploadPart";
  // This record is also written out in lists. to_text puts partNumber first as declared, while the
  // value tree sorts etag before it.
  static constexpr auto fields = std::tuple{
      required("partNumber", &T::part_number),
      required("etag", &T::etag),
  };
};

template <>
struct RecordTraits<DirectUploadInfo> {
  using T = DirectUploadInfo;
  static constexpr std::string_view name = "DirectUploadInfo";
  // uploadUrl and uploadUrlExpiresInSeconds are independent, so either may be present without the
  // other. completedParts is defaulted and last, so an absent key gives its empty value and ten
  // array elements are enough.
  static constexpr auto fields = std::tuple{
      required("provider", &T::provider),
      required("mode", &T::mode),
      required("partSize", &T::part_size),
      required("partCount", &T::part_count),
      required_string_or_number("fileSize", &T::file_size),
      required("contentType", &T::content_type),
      required("partUrlTtlSeconds", &T::part_url_ttl_seconds),
      required("maxPartBatchSize", &T::max_part_batch_size),
      optional("uploadUrl", &T::upload_url),
      optional("uploadUrlExpiresInSeconds", &T::upload_url_expires_in_seconds),
      defaulted("completedParts", &T::completed_parts),
  };
};

template <>
struct RecordTraits<UploadInitResponse> {
  using T = UploadInitResponse;
  static constexpr std::string_view name = "UploadInitResponse";
  // directUpload becomes none when absent or null. Any other value must read completely: an error
  // inside it fails the whole response and is not turned into none.
  static constexpr auto fields = std::tuple{
      required("uploadId", &T::upload_id),
      required("reviewRoomId", &T::review_room_id),
      defaulted("storageBackend", &T::storage_backend),
      required("fileName", &T::file_name),
      required_string_or_number("fileSize", &T::file_size),
      required("chunkSize", &T::chunk_size),
      required("totalChunks", &T::total_chunks),
      required("status", &T::status),
      required("expiresAt", &T::expires_at),
      optional("directUpload", &T::direct_upload),
  };
};

template <>
struct RecordTraits<UploadStatusResponse> {
  using T = UploadStatusResponse;
  static constexpr std::string_view name = "UploadStatusResponse";
  // The chunk count and both chunk lists are taken as sent, with nothing derived from one another.
  // receivedChunks and missingChunks are required, so their keys must appear even when there is
  // nothing to list. uploadedBytes reads null as "0", like fileSize.
  static constexpr auto fields = std::tuple{
      required("uploadId", &T::upload_id),
      required("reviewRoomId", &T::review_room_id),
      defaulted("storageBackend", &T::storage_backend),
      optional("mediaId", &T::media_id),
      required("fileName", &T::file_name),
      required_string_or_number("fileSize", &T::file_size),
      required("chunkSize", &T::chunk_size),
      required("totalChunks", &T::total_chunks),
      required("receivedChunkCount", &T::received_chunk_count),
      required("receivedChunks", &T::received_chunks),
      required("missingChunks", &T::missing_chunks),
      required_string_or_number("uploadedBytes", &T::uploaded_bytes),
      required("status", &T::status),
      optional("errorMessage", &T::error_message),
      required("expiresAt", &T::expires_at),
      required("createdAt", &T::created_at),
      required("updatedAt", &T::updated_at),
      optional("completedAt", &T::completed_at),
      optional("directUpload", &T::direct_upload),
  };
};

template <>
struct RecordTraits<UploadPartUrl> {
  using T = UploadPartUrl;
  static constexpr std::string_view name = "UploadPartUrl";
  // contentLength is a plain required field, so it accepts only the JSON form of its member type,
  // unlike the fileSize of the upload records.
  static constexpr auto fields = std::tuple{
      required("partNumber", &T::part_number),
      required("url", &T::url),
      required("contentLength", &T::content_length),
  };
};

template <>
struct RecordTraits<SignUploadPartsResponse> {
  using T = SignUploadPartsResponse;
  static constexpr std::string_view name = "SignUploadPartsResponse";
  // An expired or partial signing answer gets no special treatment: all four keys must be present,
  // and the expiry is just stored for the caller to apply.
  static constexpr auto fields = std::tuple{
      required("partSize", &T::part_size),
      required("partCount", &T::part_count),
      required("expiresInSeconds", &T::expires_in_seconds),
      required("urls", &T::urls),
  };
};

template <>
struct RecordTraits<UploadCompleteResponse> {
  using T = UploadCompleteResponse;
  static constexpr std::string_view name = "UploadCompleteResponse";
  // Just uploadId and status are needed in an object; the other six members become none. An array
  // must still have all eight elements, with null for the empty ones.
  static constexpr auto fields = std::tuple{
      required("uploadId", &T::upload_id),
      optional("jobId", &T::job_id),
      required("status", &T::status),
      optional("attempts", &T::attempts),
      optional("maxAttempts", &T::max_attempts),
      optional("queuedAt", &T::queued_at),
      optional("message", &T::message),
      optional("mediaId", &T::media_id),
  };
};

template <>
struct RecordTraits<UploadCancelResponse> {
  using T = UploadCancelResponse;
  static constexpr std::string_view name = "UploadCancelResponse";
  // Both fields are required, and further keys in the object are skipped, so extra detail in the
  // answer doesn't break the read.
  static constexpr auto fields = std::tuple{
      required("uploadId", &T::upload_id),
      required("status", &T::status),
  };
};

// Emits the three generic functions for one record in this translation unit. Code that includes
// only record_fwd.hpp or json_tree.hpp sees bare declarations, so a record without an entry below
// compiles there but fails to link.
#define TL_API_INSTANTIATE(T)                                   \
  template JsonResult<T> read_record<T>(std::string_view body); \
  template std::string to_text<T>(const T& value);              \
  template nlohmann::json to_json<T>(const T& value);

// The order of entries doesn't matter, since every specialisation is already above. Records used
// inside others have their own entries so they can be read and written alone; nesting by itself
// would not emit these functions for them.
TL_API_INSTANTIATE(AccountSessionResponse)
TL_API_INSTANTIATE(UserInfo)
TL_API_INSTANTIATE(HealthResponse)
TL_API_INSTANTIATE(LinkResolveResponse)
TL_API_INSTANTIATE(LinkLoginResponse)
TL_API_INSTANTIATE(LinkLoginActor)
TL_API_INSTANTIATE(GlimmerholdClaimResponse)
TL_API_INSTANTIATE(PersistedGlimmerholdSession)
TL_API_INSTANTIATE(RoomListResponse)
TL_API_INSTANTIATE(RoomSummary)
TL_API_INSTANTIATE(RoomSessionResponse)
TL_API_INSTANTIATE(RoomSessionRoom)
TL_API_INSTANTIATE(FileListResponse)
TL_API_INSTANTIATE(FileListPagination)
TL_API_INSTANTIATE(RemoteFile)
TL_API_INSTANTIATE(RoomManifestResponse)
TL_API_INSTANTIATE(RemoteFolder)
TL_API_INSTANTIATE(CreateDownloadResponse)
TL_API_INSTANTIATE(RenewDownloadResponse)
TL_API_INSTANTIATE(DownloadManifestResponse)
TL_API_INSTANTIATE(DownloadManifestFile)
TL_API_INSTANTIATE(UploadInitResponse)
TL_API_INSTANTIATE(DirectUploadInfo)
TL_API_INSTANTIATE(UploadStatusResponse)
TL_API_INSTANTIATE(SignUploadPartsResponse)
TL_API_INSTANTIATE(UploadPartUrl)
TL_API_INSTANTIATE(CompletedUploadPart)
TL_API_INSTANTIATE(UploadCompleteResponse)
TL_API_INSTANTIATE(UploadCancelResponse)

#undef TL_API_INSTANTIATE

// Value trees of the two compositions callers write directly: the part list
// of an upload completion and a user that may be absent (null).
template nlohmann::json to_json<std::vector<CompletedUploadPart>>(const std::vector<CompletedUploadPart>& value);
// For these two types only to_json is emitted. Calling read_record or to_text on them from code
// that sees just the declarations would need further instantiations here.
template nlohmann::json to_json<std::optional<UserInfo>>(const std::optional<UserInfo>& value);

}  // namespace tessellane::api
