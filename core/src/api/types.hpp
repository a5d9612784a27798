// The records exchanged with the backend, as plain values.
//
// Each record reads from and writes to JSON under the backend's camelCase
// keys (RecordTraits in types.cpp lists them, in declared order). Use:
//
//   JsonResult<RoomListResponse> rooms = read_record<RoomListResponse>(body);
//   if (!rooms) ... rooms.error().text() ...   // "missing field `rooms` at line 1 column 2"
//   nlohmann::json tree = to_json(*rooms);     // api/json_tree.hpp, keys sorted
//   std::string text = to_text(session);       // compact, keys in declared order
//
// read_record, to_text and to_json are available for every record below.
// Times stay the text the backend sent; string-or-number fields hold the
// text of the value (api/string_or_number.hpp). Copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/record_fwd.hpp"

namespace tessellane::api {

// ---- account, user, health ----

struct UserInfo {
  std::string id;
  std::string email;
  std::string role;
  // Compares member by member in declared order, so a new field takes part without an edit here.
  // Each member's type needs its own ==, which is why nested records declare one too. An absent
  // optional differs from one holding an empty string.
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// Reply of sign-in, two-factor verification and token renewal; every field
// optional, so {} is a valid reply.
struct AccountSessionResponse {
  // Three states: absent, false and true. A bare `if (requires_2fa)` tests presence, so a reply
  // that says false would pass it; compare the value instead, as in `requires_2fa == true`.
  std::optional<bool> requires_2fa;  // key "requires2FA"
  std::optional<std::string> pending_token;
  // Renewal and ApiClient::refresh install a session only when this and refresh_token are both
  // present. With just one of them the call can still succeed, but the client keeps the state it
  // had.
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  // Not what the client's renewal goes by: renew() sets the new expiry to its own clock plus
  // kAccountSessionLifetime and leaves this text unread.
  std::optional<std::string> expires_at;
  std::optional<UserInfo> user;
  friend bool operator==(const AccountSessionResponse&, const AccountSessionResponse&) = default;
};

// A record that was built but not filled in reports ok == false, so forgetting to read a reply
// into it can't pass for a healthy backend.
struct HealthResponse {
  bool ok = false;
  std::optional<bool> bunny_enabled;
  std::optional<std::string> now;
  std::optional<std::string> error;
  friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

// ---- share links and launch claims ----

struct LinkResolveResponse {
  // Describes a link without granting access: there is no token among these fields. The token
  // comes with LinkLoginResponse.
  std::string kind;
  std::string slug;
  std::string label;
  bool requires_password = false;
  std::string room_id;
  std::optional<std::string> review_room_id;
  std::optional<std::string> storage_backend;  // defaulted
  // Download stands before upload here, while LinkLoginActor, RoomSessionRoom and RoomSummary put
  // upload first. Positional initialisation ending in `true, false` means download only here but
  // upload only in LinkLoginActor, and the compiler accepts both, so set these flags by name.
  bool can_download = false;
  bool can_upload = false;
  friend bool operator==(const LinkResolveResponse&, const LinkResolveResponse&) = default;
};

struct LinkLoginActor {
  std::string kind;
  std::string scope_type;
  std::optional<std::string> scope_key;
  std::string room_id;
  std::optional<std::string> review_room_id;
  std::optional<std::string> subroom_id;
  std::string role;
  bool can_upload = false;
  bool can_download = false;
  friend bool operator==(const LinkLoginActor&, const LinkLoginActor&) = default;
};

// The reply gives no expiry for its token. Once installed with set_room_token, the token is handed
// out as it is until the state changes, and a 401 goes straight back to the caller, because
// control_call renews account tokens only.
struct LinkLoginResponse {
  std::string access_token;
  LinkLoginActor actor;
  std::string label;
  std::optional<std::string> storage_backend;  // defaulted
  friend bool operator==(const LinkLoginResponse&, const LinkLoginResponse&) = default;
};

struct GlimmerholdClaimResponse {
  std::string access_token;
  // Optional here but a plain string in PersistedGlimmerholdSession, so code copying a claim into
  // that record has to decide what an absent expiry becomes.
  std::optional<std::string> access_expires_at;  // defaulted
  std::string room_id;
  std::string review_room_id;
  std::optional<std::string> storage_backend;  // defaulted
  // A plain vector can't tell an absent list from an empty one; both arrive as no elements.
  std::vector<std::string> media_ids;          // defaulted
  std::string label;
  std::optional<std::string> folder_path;          // defaulted
  std::optional<std::string> display_folder_path;  // defaulted
  friend bool operator==(const GlimmerholdClaimResponse&, const GlimmerholdClaimResponse&) = default;
};

// The room-scoped session of the last launch claim, kept in the secret
// store as one line of compact JSON (to_text). Holds a bearer token: never
// log it.
struct PersistedGlimmerholdSession {
  // Needed beside the token because set_room_token takes the token alone and stamps it with
  // whatever origin the client has at that moment. Compare this with the client's origin before
  // installing a restored token, or it would be sent to a different server.
  std::string server_origin;
  std::string access_token;
  std::string access_expires_at;
  std::string room_id;
  std::string label;
  friend bool operator==(const PersistedGlimmerholdSession&, const PersistedGlimmerholdSession&) = default;
};

// ---- rooms and listings ----

struct RoomSummary {
  std::string id;
  std::string room_id;
  std::string name;
  std::string slug;
  std::string access_level;
  std::string updated_at;
  std::optional<std::string> review_room_id;
  std::optional<std::string> storage_backend;  // defaulted
  bool viewer_can_upload = false;
  bool viewer_can_download = false;
  std::optional<std::string> subroom_id;
  std::optional<std::string> subroom_slug;
  std::optional<std::string> subroom_name;
  std::optional<std::string> thumbnail_url;    // defaulted
  // Absent means the count is unknown, which is not the same as 0; value_or(0) would show such a
  // room as empty.
  std::optional<std::uint64_t> file_count;     // defaulted
  std::optional<std::uint64_t> storage_bytes;  // defaulted
  friend bool operator==(const RoomSummary&, const RoomSummary&) = default;
};

struct RoomListResponse {
  std::vector<RoomSummary> rooms;
  friend bool operator==(const RoomListResponse&, const RoomListResponse&) = default;
};

struct RoomSessionRoom {
  std::string room_id;
  // Required here, while RoomSummary holds it as an optional; check for a value before carrying it
  // over from a listing.
  std::string review_room_id;
  std::optional<std::string> storage_backend;  // defaulted
  std::string room_name;
  bool can_upload = false;
  bool can_download = false;
  std::optional<std::string> role;  // defaulted
  friend bool operator==(const RoomSessionRoom&, const RoomSessionRoom&) = default;
};

struct RoomSessionResponse {
  std::string access_token;
  RoomSessionRoom room;
  friend bool operator==(const RoomSessionResponse&, const RoomSessionResponse&) = default;
};

struct FileListPagination {
  std::uint32_t page = 0;
  // Zero until a reply fills it, and integer division by zero is undefined, so check it before
  // working out a page count from total.
  std::uint32_t page_size = 0;
  std::uint64_t total = 0;
  friend bool operator==(const FileListPagination&, const FileListPagination&) = default;
};

struct RemoteFile {
  std::string id;
  std::string original_name;
  std::optional<std::string> display_name;
  std::optional<std::string> folder_path;
  std::optional<std::string> display_folder_path;  // defaulted
  // Text, so == and < compare characters: "9" sorts after "10". Parse it before sorting, adding or
  // comparing with a byte count.
  std::string file_size;                           // string-or-number
  // Absent when the backend gave no digest; there is then nothing to verify the content against,
  // which differs from a mismatch.
  std::optional<std::string> sha256;
  std::optional<std::string> storage_path;
  std::optional<std::string> original_bunny_status;
  std::optional<std::string> thumbnail_url;  // defaulted
  std::optional<std::string> media_kind;     // defaulted
  std::optional<std::string> created_at;
  std::string updated_at;
  friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

struct FileListResponse {
  RoomSessionRoom room;
  FileListPagination pagination;
  std::vector<RemoteFile> files;
  friend bool operator==(const FileListResponse&, const FileListResponse&) = default;
};

// Folders come as a flat list, with the tree held in parent_id and ancestor_ids. RemoteFile
// carries no folder id, so files are matched to folders by path text.
struct RemoteFolder {
  std::string id;
  std::string name;
  std::string path;
  std::optional<std::string> parent_id;   // defaulted
  std::vector<std::string> ancestor_ids;  // defaulted
  std::optional<std::string> created_at;  // defaulted
  std::optional<std::string> updated_at;  // defaulted
  friend bool operator==(const RemoteFolder&, const RemoteFolder&) = default;
};

struct RoomManifestResponse {
  RoomSessionRoom room;
  std::string generated_at;
  std::vector<RemoteFolder> folders;  // defaulted
  std::vector<RemoteFile> files;
  // Nothing in the type ties this to has_more. A paging loop has to test both, since dereferencing
  // an empty optional is undefined.
  std::optional<std::string> next_cursor;  // defaulted
  bool has_more = false;                   // defaulted
  friend bool operator==(const RoomManifestResponse&, const RoomManifestResponse&) = default;
};

// ---- downloads ----

struct DownloadManifestFile {
  std::string media_id;
  std::string file_name;
  std::optional<std::string> relative_path;  // defaulted
  std::string size_bytes;                    // string-or-number
  std::optional<std::string> sha256;
  std::optional<std::string> bunny_status;
  bool range_supported = false;
  // send_transfer_request checks an address like this against the storage rules, then sends the
  // serialised form of what it checked, so the address requested can differ in spelling from this
  // text. It adds no bearer token.
  std::string url;
  std::optional<std::string> source;    // defaulted
  std::optional<std::string> provider;  // defaulted
  std::uint64_t signed_for_seconds = 0;
  std::optional<std::string> expires_at;

  // Same as copying: the strings are duplicated, so changing the clone leaves this record alone.
  DownloadManifestFile clone() const { return *this; }
  friend bool operator==(const DownloadManifestFile&, const DownloadManifestFile&) = default;
};

struct DownloadManifestResponse {
  std::string download_id;
  std::string room_id;
  std::string review_room_id;
  // Reported separately from files and not checked against files.size() here; loop over the
  // vector, not up to this number.
  std::uint64_t file_count = 0;
  std::optional<std::string> signed_at;
  std::optional<std::string> expires_at;
  std::vector<DownloadManifestFile> files;
  friend bool operator==(const DownloadManifestResponse&, const DownloadManifestResponse&) = default;
};

struct CreateDownloadResponse {
  std::string download_id;
  DownloadManifestResponse manifest;
  friend bool operator==(const CreateDownloadResponse&, const CreateDownloadResponse&) = default;
};

struct RenewDownloadResponse {
  bool renewed = false;
  DownloadManifestResponse manifest;
  friend bool operator==(const RenewDownloadResponse&, const RenewDownloadResponse&) = default;
};

// ---- uploads ----

struct CompletedUploadPart {
  std::uint32_t part_number = 0;
  // upload_direct_part_stream returns the value that belongs here, and fails when the storage
  // reply has no usable ETag, so a finished part is not recorded without one.
  std::string etag;
  friend bool operator==(const CompletedUploadPart&, const CompletedUploadPart&) = default;
};

struct DirectUploadInfo {
  std::string provider;
  std::string mode;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  std::string file_size;  // string-or-number
  // A line break in this text makes the direct PUT fail as invalid input before anything is sent,
  // because it becomes a header value.
  std::string content_type;
  std::uint64_t part_url_ttl_seconds = 0;
  // Zero until filled in; a loop that steps through the parts by this amount would then not
  // advance.
  std::uint32_t max_part_batch_size = 0;
  std::optional<std::string> upload_url;
  std::optional<std::uint64_t> upload_url_expires_in_seconds;
  std::vector<CompletedUploadPart> completed_parts;  // defaulted

  DirectUploadInfo clone() const { return *this; }
  friend bool operator==(const DirectUploadInfo&, const DirectUploadInfo&) = default;
};

struct UploadInitResponse {
  std::string upload_id;
  std::string review_room_id;
  std::optional<std::string> storage_backend;  // defaulted
  std::string file_name;
  std::string file_size;  // string-or-number
  // 64-bit, so index times chunk_size is computed in 64 bits even with a 32-bit index: chunk 1000
  // of 8388608 bytes starts at 8388608000, past the 32-bit limit of 4294967295.
  std::uint64_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  std::string status;
  std::string expires_at;
  // Absent when the reply offers no direct upload; test it before reading part sizes or addresses.
  std::optional<DirectUploadInfo> direct_upload;
  friend bool operator==(const UploadInitResponse&, const UploadInitResponse&) = default;
};

struct UploadStatusResponse {
  std::string upload_id;
  std::string review_room_id;
  std::optional<std::string> storage_backend;  // defaulted
  std::optional<std::string> media_id;
  std::string file_name;
  std::string file_size;  // string-or-number
  std::uint64_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t received_chunk_count = 0;
  // Equality of two status records depends on element order here: {1, 2} and {2, 1} differ though
  // they name the same chunks. Neither this list nor missing_chunks is checked against
  // received_chunk_count.
  std::vector<std::uint32_t> received_chunks;
  std::vector<std::uint32_t> missing_chunks;
  std::string uploaded_bytes;  // string-or-number
  std::string status;
  std::optional<std::string> error_message;
  std::string expires_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  std::optional<DirectUploadInfo> direct_upload;
  friend bool operator==(const UploadStatusResponse&, const UploadStatusResponse&) = default;
};

struct UploadPartUrl {
  std::uint32_t part_number = 0;
  std::string url;
  // Given for each part because the last can be shorter than part_size: 25 bytes in parts of 10
  // make 10, 10 and 5. The PUT sends the length it is given as Content-Length, so it has to match
  // the bytes streamed.
  std::uint64_t content_length = 0;
  friend bool operator==(const UploadPartUrl&, const UploadPartUrl&) = default;
};

struct SignUploadPartsResponse {
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  std::uint64_t expires_in_seconds = 0;
  std::vector<UploadPartUrl> urls;
  friend bool operator==(const SignUploadPartsResponse&, const SignUploadPartsResponse&) = default;
};

struct UploadCompleteResponse {
  std::string upload_id;
  std::optional<std::string> job_id;
  std::string status;
  std::optional<std::uint32_t> attempts;
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::string> queued_at;
  std::optional<std::string> message;
  // Can be absent from a reply that parsed well, so a successful call alone doesn't mean there is
  // a media id to use.
  std::optional<std::string> media_id;
  friend bool operator==(const UploadCompleteResponse&, const UploadCompleteResponse&) = default;
};

struct UploadCancelResponse {
  std::string upload_id;
  // Free text, not an enum: callers need a branch for values they don't know.
  std::string status;
  friend bool operator==(const UploadCancelResponse&, const UploadCancelResponse&) = default;
};

}  // namespace tessellane::api
