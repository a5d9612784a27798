// The backend's endpoints, one typed call each.
#include <fmt/format.h>

#include <unordered_set>

#include "api_client/client.hpp"
#include "api_client/client_internal.hpp"
#include "log.hpp"
#include "url/origin.hpp"
#include "util/sha256.hpp"

namespace tessellane::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// An absent value becomes an explicit JSON null, so the key still appears in the body. Endpoints
// that must leave a key out, as the upload completions do with crc32, test the optional
// themselves.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// For paths with no id in them. `rest` must bring its own leading slash, because the two texts are
// joined as they are; paths with an id go through id_path, which encodes it.
std::string api_path(std::string_view rest) { return std::string(kApiPrefix) + std::string(rest); }

// "/api/desktop-transfer/v1/<collection>/<id><suffix>" with the id as one
// encoded segment; "", "." and ".." are refused.
Result<std::string> id_path(std::string_view collection, std::string_view id, std::string_view suffix) {
  auto seg = url::encode_path_segment(id);
  if (!seg) return fail(std::move(seg).error());
  // The suffix also carries its own slash, so an empty one addresses the item itself: collection
  // "uploads" with id "abc" and suffix "" ends in "/uploads/abc", while "/status" gives
  // "/uploads/abc/status".
  return fmt::format("{}/{}/{}{}", kApiPrefix, collection, *seg, suffix);
}

// Transient failures of one manifest page.
bool manifest_page_retryable(const CoreError& e) {
  // Decides whether list_manifest_impl asks for the same page again. A kind not named here ends
  // the listing at its first failure.
  switch (e.kind()) {
    case ErrorKind::Network:
    case ErrorKind::Timeout:
    case ErrorKind::RateLimited:
    case ErrorKind::CircuitOpen:
    case ErrorKind::Offline: return true;
    // Only the 5xx range counts as passing trouble: a 503 is tried again, while a server error
    // carrying a 404 is handed back at once.
    case ErrorKind::Server: return e.server_status() >= 500 && e.server_status() <= 599;
    default: return false;
  }
}

// The bytes a listing entry keeps in its texts, each string with the
// overhead of holding one.
std::size_t kept_bytes(const std::string& s) { return sizeof(std::string) + s.size(); }
// An absent text counts nothing, while a present but empty one still counts the size of a string
// object.
std::size_t kept_bytes(const std::optional<std::string>& s) { return s ? kept_bytes(*s) : 0; }

// Adds up the texts alone. Where a string object takes 32 bytes, a 10-byte name counts 42, so an
// entry of many short texts is still charged for holding them.
std::size_t kept_bytes(const RemoteFile& f) {
  return kept_bytes(f.id) + kept_bytes(f.original_name) + kept_bytes(f.display_name) + kept_bytes(f.folder_path) +
         kept_bytes(f.display_folder_path) + kept_bytes(f.file_size) + kept_bytes(f.sha256) +
         kept_bytes(f.storage_path) + kept_bytes(f.original_bunny_status) + kept_bytes(f.thumbnail_url) +
         kept_bytes(f.media_kind) + kept_bytes(f.created_at) + kept_bytes(f.updated_at);
}

std::size_t kept_bytes(const RemoteFolder& f) {
  std::size_t n = kept_bytes(f.id) + kept_bytes(f.name) + kept_bytes(f.path) + kept_bytes(f.parent_id) +
                  kept_bytes(f.created_at) + kept_bytes(f.updated_at);
  // The ancestor list has no fixed length, so each id is charged separately; a folder with a very
  // long list can pass the entry bound even when its name and path are short.
  for (const auto& a : f.ancestor_ids) n += kept_bytes(a);
  return n;
}

// The same measure for a room, compared with the bounds in bounded_room_list. A text field added
// to RoomSummary has to be added here too, or it escapes both limits.
std::size_t kept_bytes(const RoomSummary& r) {
  return kept_bytes(r.id) + kept_bytes(r.room_id) + kept_bytes(r.name) + kept_bytes(r.slug) +
         kept_bytes(r.access_level) + kept_bytes(r.updated_at) + kept_bytes(r.review_room_id) +
         kept_bytes(r.storage_backend) + kept_bytes(r.subroom_id) + kept_bytes(r.subroom_slug) +
         kept_bytes(r.subroom_name) + kept_bytes(r.thumbnail_url);
}

// The room list as sent, unless a room or the whole is past its bound: a
// backend sending long names is refused before the list reaches the page.
Result<RoomListResponse> bounded_room_list(RoomListResponse list) {
  std::size_t kept = 0;
  for (const auto& room : list.rooms) {
    const std::size_t bytes = kept_bytes(room);
    // A room of exactly kRoomMaxBytes still passes. Testing the single room before adding it to
    // the total also lets the message tell one oversized room from a list that is too long.
    if (bytes > kRoomMaxBytes) {
      return fail(CoreError::invalid_input(
          fmt::format("the backend sent a room of more than {} bytes; the room list was refused", kRoomMaxBytes)));
    }
    kept += bytes;
    if (kept > kRoomListMaxBytes) {
      // The shift by 20 turns bytes into whole MiB for the message: 8,388,608 would read as 8.
      return fail(CoreError::invalid_input(
          fmt::format("the backend sent a room list of more than {} MiB of names and addresses; the room list was "
                      "refused",
                      kRoomListMaxBytes >> 20)));
    }
  }
  return list;
}

// An awaitable that ends at once with `e`: what an endpoint that takes its
// arguments eagerly returns when they are refused.
template <typename T>
asio::awaitable<Result<T>> failed(CoreError e) {
  // The error is delivered when the caller awaits, like any other outcome, so callers need only
  // one way of handling failure. T is named at the call because nothing in the arguments reveals
  // it.
  co_return fail(std::move(e));
}

// The bodies of the endpoints that do more than one request. Each takes the
// client by value: the awaitable an endpoint returns holds its own handle,
// so the client it was called on may be a temporary.

asio::awaitable<Result<void>> logout_impl(ApiClient self, json body) {
  // The body is a by-value parameter, so it lives in the coroutine's frame until the request has
  // been made, however long after the call the awaitable is started.
  auto reply = co_await self.request_json<json>("POST", api_path("/auth/logout"), false, std::move(body));
  if (!reply) co_return fail(std::move(reply).error());
  // Reached only after the request succeeded. If it fails, the function has already returned the
  // error and clear_auth has not run, so a caller that wants local sign-out regardless must do
  // that itself.
  co_await self.clear_auth();
  co_return Result<void>{};
}

// Builds its request by hand instead of using request_json, so that the address it sends to is the
// very snapshot it compared. Every check comes before the send: a refused link causes no request.
asio::awaitable<Result<GlimmerholdClaimResponse>> claim_impl(ApiClient self, std::string server,
                                                             std::string launch_token) {
  auto target = url::normalize_server_origin(server);
  if (!target) co_return fail(std::move(target).error());
  // One snapshot of the connected address serves both the comparison and
  // the request, so the token goes only where the comparison looked.
  const url::Url connected = self.server_url();
  // Both addresses go through origin_key, so the comparison is between two texts of the same form.
  // The same two texts are shown to the user when they differ.
  const std::string wanted = url::origin_key(*target);
  const std::string have = url::origin_key(connected);
  if (wanted != have) {
    co_return fail(CoreError::invalid_input(fmt::format(
        "This link targets {}, but Glimmerhold is connected to {}. Change Connection settings before opening it",
        wanted, have)));
  }
  // The path is joined to the connected address, not to the one named in the link; the link's
  // address serves only for the comparison.
  auto address = url::join_path(connected, api_path("/auth/glimmerhold/claim"));
  if (!address) co_return fail(std::move(address).error());
  json body = json::object();
  body["launchToken"] = std::move(launch_token);
  http::Request req;
  req.method = "POST";
  req.url = address->href();
  req.headers.set("Content-Type", "application/json");
  // Turning the body into text can fail, so this happens before the send and its error is returned
  // in place of a reply.
  auto text = internal::dump_json(body);
  if (!text) co_return fail(std::move(text).error());
  req.body = std::move(*text);
  // Awaiting here, instead of returning the inner awaitable, keeps `self` alive in this frame
  // until the reply has arrived.
  co_return co_await self.send_control_json<GlimmerholdClaimResponse>(std::move(req));
}

// A GET of `path` with query pairs and the bearer token, decoded as T.
template <typename T>
asio::awaitable<Result<T>> get_with_query(ApiClient self, std::string path,
                                          std::vector<std::pair<std::string, std::string>> params) {
  // The last argument asks for the bearer token. A failed call returns its own error and
  // decode_reply is not reached.
  auto body = co_await self.call_control("GET", std::move(path), std::move(params), true);
  if (!body) co_return fail(std::move(body).error());
  co_return decode_reply<T>(*body);
}

asio::awaitable<Result<RoomListResponse>> list_rooms_impl(ApiClient self) {
  auto list = co_await self.request_json<RoomListResponse>("GET", api_path("/rooms"), true);
  if (!list) co_return fail(std::move(list).error());
  // The bounds apply to the decoded list, so they limit what is passed on to the caller, not the
  // size of the reply that was received.
  co_return bounded_room_list(std::move(*list));
}

// Follows cursors from page to page and merges the pages into one manifest. It ends in one of
// three ways: a complete listing, a partial one with has_more set when the file limit is reached,
// or an error, in which case everything gathered so far is dropped.
asio::awaitable<Result<RoomManifestResponse>> list_manifest_impl(ApiClient self, std::string room_id,
                                                                 std::optional<std::string> folder) {
  // Folders are merged by path, so one that recurs on a later page is kept once, as first seen.
  // Files get no such check and are appended as they come.
  std::unordered_set<std::string> seen_paths;
  std::vector<RemoteFolder> folders;
  std::vector<RemoteFile> files;
  std::optional<std::pair<RoomSessionRoom, std::string>> first;
  std::optional<std::string> cursor;
  // Counts failures of the current page only; it returns to zero whenever the loop moves to a new
  // cursor.
  std::uint32_t attempt = 0;
  std::optional<std::string> next_cursor_out;
  bool has_more_out = false;
  // A backend that hands back a cursor it gave before, or never stops
  // handing out new ones, would keep this loop asking for ever (the page
  // calls list_manifest on every folder it opens). Each cursor is followed
  // once, and 1,000 pages end the listing: even at 20 entries a page they
  // hold every file and folder a merged manifest may carry. The cursors
  // followed are remembered by their digests, and none longer than
  // kManifestMaxCursorBytes is followed: what the loop keeps from page to
  // page stays a few hundred kilobytes however long the cursors are.
  constexpr std::size_t kMaxPages = 1000;
  std::unordered_set<std::string> followed_cursors;  // SHA-256 of each, in hex
  util::Sha256 sha;
  std::size_t pages = 0;
  // Bytes kept of the entries so far; each entry and the whole are bounded,
  // so that a backend sending long names holds one page at a time, not a
  // listing of gigabytes.
  std::size_t kept = 0;
  // Charges one entry against both bounds and returns the error, or nothing if it fits. It must be
  // called before the entry is moved into its list, since a moved-from entry no longer has its
  // texts to measure.
  auto keep = [&](std::size_t entry) -> std::optional<CoreError> {
    if (entry > kManifestMaxEntryBytes) {
      return CoreError::invalid_input(
          fmt::format("the backend sent a listing entry of more than {} bytes; the folder listing was stopped",
                      kManifestMaxEntryBytes));
    }
    kept += entry;
    if (kept > kManifestMaxBytes) {
      return CoreError::invalid_input(
          fmt::format("the folder listing holds more than {} MiB of names and paths; open a narrower folder",
                      kManifestMaxBytes >> 20));
    }
    return std::nullopt;
  };

  for (;;) {
    auto page = co_await self.list_manifest_page(room_id, folder, cursor, kManifestPageLimit);
    if (!page) {
      // A page gets up to four retries, so five requests in all, before its error is returned.
      if (attempt < 4 && manifest_page_retryable(page.error())) {
        ++attempt;
        log::warn(kClientLogTarget, "manifest_page retry", {{"attempt", attempt}, {"error", page.error().display()}});
        // The wait doubles with each retry: 250, 500, 1000 and then 2000 ms, 3.75 seconds in
        // total. `attempt` has to be raised before this line, as the shift counts from attempt - 1
        // and would go below zero otherwise.
        auto slept = co_await self.clock().sleep_for(std::chrono::milliseconds(250) * (1u << (attempt - 1)));
        if (!slept) co_return fail(std::move(slept).error());
        // The cursor has not changed, so the next round asks for the same page; nothing from the
        // failed attempt was merged.
        continue;
      }
      co_return fail(std::move(page).error());
    }
    // The room and the time come from the first page that arrives; those on later pages are
    // ignored.
    if (!first) first.emplace(page->room, page->generated_at);
    for (auto& f : page->folders) {
      // Repeats are skipped before any limit is tested, so they use up neither the folder count
      // nor the byte budget.
      if (seen_paths.contains(f.path)) continue;
      // Tested before adding, so exactly kManifestMaxFolders are accepted and the next new one
      // fails the listing. Too many files, by contrast, yields a partial result.
      if (folders.size() >= kManifestMaxFolders) {
        co_return fail(CoreError::invalid_input(
            fmt::format("this folder contains more than {} subfolders; open a narrower folder", kManifestMaxFolders)));
      }
      if (auto over = keep(kept_bytes(f))) co_return fail(std::move(*over));
      // The path must be recorded before the move on the next line, which may leave f.path empty.
      seen_paths.insert(f.path);
      folders.push_back(std::move(f));
    }
    // The test guards the unsigned subtraction, which would wrap round to a huge number if the
    // list were ever longer than the limit.
    const std::size_t remaining = files.size() >= kManifestMaxFiles ? 0 : kManifestMaxFiles - files.size();
    // A page is never split. With a limit of 1,000 and 990 files held, a page of 20 exceeds the 10
    // remaining, so none of its files are taken. The cursor handed back is the one that fetched
    // this page, so those files come first on resuming.
    if (page->files.size() > remaining) {
      next_cursor_out = cursor;
      has_more_out = true;
      break;
    }
    for (auto& f : page->files) {
      if (auto over = keep(kept_bytes(f))) co_return fail(std::move(*over));
      files.push_back(std::move(f));
    }
    // Here the page fitted exactly and its files are merged, so the listing resumes from the
    // page's own next cursor, not from the one that fetched it.
    if (files.size() >= kManifestMaxFiles && page->has_more) {
      next_cursor_out = page->next_cursor;
      has_more_out = true;
      break;
    }
    // Without a usable cursor there is nowhere to go on from, so a missing or empty one ends the
    // listing as complete even if the page claims there is more.
    if (!page->has_more || !page->next_cursor || page->next_cursor->empty()) break;
    if (page->next_cursor->size() > kManifestMaxCursorBytes) {
      co_return fail(CoreError::invalid_input(
          fmt::format("the backend sent a listing cursor of {} bytes, more than the {} taken; the folder listing "
                      "was stopped",
                      page->next_cursor->size(), kManifestMaxCursorBytes)));
    }
    sha.update(std::string_view(*page->next_cursor));
    // insert reports false when the digest is already in the set, which means this cursor was
    // followed before and the pages would go round in a circle.
    if (!followed_cursors.insert(sha.hex_digest()).second) {
      // The reason names the fault, not the cursor: a backend's token may be
      // thousands of bytes, and it means nothing to the user.
      co_return fail(CoreError::invalid_input(
          "the backend sent the same listing cursor twice; the folder listing was stopped"));
    }
    // Counted only when another page would follow. A listing that ends on page 1,000 has already
    // left the loop above; one whose page 1,000 offers a further cursor is refused.
    if (++pages >= kMaxPages) {
      co_return fail(CoreError::invalid_input(
          fmt::format("the folder listing did not end after {} pages; open a narrower folder", kMaxPages)));
    }
    cursor = page->next_cursor;
    attempt = 0;
  }

  RoomManifestResponse merged;
  // `first` is certain to hold a value here, because every break in the loop comes after the line
  // that fills it.
  merged.room = std::move(first->first);
  merged.generated_at = std::move(first->second);
  merged.folders = std::move(folders);
  merged.files = std::move(files);
  merged.next_cursor = std::move(next_cursor_out);
  merged.has_more = has_more_out;
  co_return merged;
}

}  // namespace

// Every endpoint below is a plain function: it checks and builds what it can
// at once and hands back an awaitable that holds its own copy of the client.

// ---- sign-in and links (no bearer token) ----

asio::awaitable<Result<AccountSessionResponse>> ApiClient::login(std::string email, std::string password,
                                                                 std::optional<std::string> device_name,
                                                                 std::optional<std::string> device_id) const {
  json body = json::object();
  // Both device fields are sent as null when the caller has none, so the body has the same four
  // keys on every sign-in.
  body["deviceId"] = text_or_null(device_id);
  body["deviceName"] = text_or_null(device_name);
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  return request_json<AccountSessionResponse>("POST", api_path("/auth/login"), false, std::move(body));
}

// The pending token and the code stand where login has email and password. The reply has the same
// type as login's, so a caller can treat both results alike.
asio::awaitable<Result<AccountSessionResponse>> ApiClient::verify_2fa(std::string pending_token, std::string totp_code,
                                                                      std::optional<std::string> device_name,
                                                                      std::optional<std::string> device_id) const {
  json body = json::object();
  body["deviceId"] = text_or_null(device_id);
  body["deviceName"] = text_or_null(device_name);
  body["pendingToken"] = std::move(pending_token);
  body["totpCode"] = std::move(totp_code);
  return request_json<AccountSessionResponse>("POST", api_path("/auth/verify-2fa"), false, std::move(body));
}

asio::awaitable<Result<void>> ApiClient::logout(std::string refresh_token) const {
  json body = json::object();
  body["refreshToken"] = std::move(refresh_token);
  // Goes through a coroutine because a second step, clearing the stored sign-in, has to wait for
  // the reply.
  return logout_impl(*this, std::move(body));
}

asio::awaitable<Result<LinkResolveResponse>> ApiClient::resolve_link(std::string link) const {
  json body = json::object();
  body["link"] = std::move(link);
  return request_json<LinkResolveResponse>("POST", api_path("/auth/link/resolve"), false, std::move(body));
}

asio::awaitable<Result<LinkLoginResponse>> ApiClient::login_link(std::string link,
                                                                 std::optional<std::string> password) const {
  json body = json::object();
  body["link"] = std::move(link);
  // A link without a password sends null, which stays distinct from an empty password, sent as "".
  body["password"] = text_or_null(password);
  return request_json<LinkLoginResponse>("POST", api_path("/auth/link/login"), false, std::move(body));
}

asio::awaitable<Result<GlimmerholdClaimResponse>> ApiClient::claim_glimmerhold_launch(std::string server,
                                                                                      std::string launch_token) const {
  // Nothing is checked yet at this point: the address is parsed and compared only when the
  // awaitable runs, against the server connected at that moment.
  return claim_impl(*this, std::move(server), std::move(launch_token));
}

asio::awaitable<Result<HealthResponse>> ApiClient::health() const {
  return request_json<HealthResponse>("GET", api_path("/health"), false);
}

// ---- rooms and listings (bearer token) ----

asio::awaitable<Result<RoomListResponse>> ApiClient::list_rooms() const { return list_rooms_impl(*this); }

asio::awaitable<Result<RoomSessionResponse>> ApiClient::create_room_session(std::string room_id) const {
  auto path = id_path("rooms", room_id, "/session");
  // A refused id ends here, before any request is made; the other endpoints that take an id follow
  // the same pattern.
  if (!path) return failed<RoomSessionResponse>(std::move(path).error());
  // The call carries no data, but an empty JSON object is still passed as its body.
  return request_json<RoomSessionResponse>("POST", std::move(*path), true, json::object());
}

asio::awaitable<Result<FileListResponse>> ApiClient::list_files(std::string room_id, std::optional<std::string> folder,
                                                                std::optional<std::string> query,
                                                                std::optional<std::uint32_t> page,
                                                                std::optional<std::uint32_t> page_size) const {
  auto path = id_path("rooms", room_id, "/files");
  if (!path) return failed<FileListResponse>(std::move(path).error());
  std::vector<std::pair<std::string, std::string>> params;
  // Each filter is sent only if given. A folder or query that is present but empty is still sent,
  // as an empty value, which is not the same as leaving it out.
  if (page) params.emplace_back("page", std::to_string(*page));
  if (page_size) params.emplace_back("pageSize", std::to_string(*page_size));
  if (folder) params.emplace_back("folder", *folder);
  if (query) params.emplace_back("query", *query);
  return get_with_query<FileListResponse>(*this, std::move(*path), std::move(params));
}

// Fetches a single page with no retry and no limit on its contents; list_manifest adds both. Leave
// the cursor out to begin at the first page, then pass the next_cursor of the page before.
asio::awaitable<Result<RoomManifestResponse>> ApiClient::list_manifest_page(std::string room_id,
                                                                            std::optional<std::string> folder,
                                                                            std::optional<std::string> cursor,
                                                                            std::optional<std::uint32_t> limit) const {
  auto path = id_path("rooms", room_id, "/manifest");
  if (!path) return failed<RoomManifestResponse>(std::move(path).error());
  std::vector<std::pair<std::string, std::string>> params;
  if (folder) params.emplace_back("folder", *folder);
  if (cursor) params.emplace_back("cursor", *cursor);
  if (limit) params.emplace_back("limit", std::to_string(*limit));
  return get_with_query<RoomManifestResponse>(*this, std::move(*path), std::move(params));
}

asio::awaitable<Result<RoomManifestResponse>> ApiClient::list_manifest(std::string room_id,
                                                                       std::optional<std::string> folder) const {
  // The room id is not checked here; list_manifest_page encodes it on each round, so a refused id
  // comes back as the failure of the first page.
  return list_manifest_impl(*this, std::move(room_id), std::move(folder));
}

// ---- downloads ----

asio::awaitable<Result<CreateDownloadResponse>> ApiClient::create_download(std::string room_id,
                                                                           std::vector<std::string> media_ids) const {
  json body = json::object();
  // The ids travel as a JSON array in the body, so unlike an id in a path they need no encoding as
  // a segment.
  body["mediaIds"] = std::move(media_ids);
  body["roomId"] = std::move(room_id);
  return request_json<CreateDownloadResponse>("POST", api_path("/downloads/create"), true, std::move(body));
}

asio::awaitable<Result<DownloadManifestResponse>> ApiClient::download_manifest(std::string download_id) const {
  auto path = id_path("downloads", download_id, "/manifest");
  if (!path) return failed<DownloadManifestResponse>(std::move(path).error());
  return request_json<DownloadManifestResponse>("GET", std::move(*path), true);
}

asio::awaitable<Result<RenewDownloadResponse>> ApiClient::renew_download(std::string download_id) const {
  auto path = id_path("downloads", download_id, "/renew");
  if (!path) return failed<RenewDownloadResponse>(std::move(path).error());
  return request_json<RenewDownloadResponse>("POST", std::move(*path), true, json::object());
}

// ---- upload sessions ----

asio::awaitable<Result<UploadInitResponse>> ApiClient::init_upload(std::string room_id, std::string file_name,
                                                                   std::uint64_t file_size,
                                                                   std::optional<std::string> folder_path,
                                                                   std::string plan_request_id) const {
  json body = json::object();
  // The key is sent with null on every call; this function offers the caller no way to choose a
  // chunk size.
  body["chunkSize"] = nullptr;
  body["fileName"] = std::move(file_name);
  // Sent as decimal text so that all 64 bits survive: a reader that keeps JSON numbers as doubles
  // would turn 9007199254740993 into 9007199254740992.
  body["fileSize"] = std::to_string(file_size);
  body["folderPath"] = text_or_null(folder_path);
  body["planRequestId"] = std::move(plan_request_id);
  body["roomId"] = std::move(room_id);
  body["supportsDirectUpload"] = true;
  return request_json<UploadInitResponse>("POST", api_path("/uploads/init"), true, std::move(body));
}

asio::awaitable<Result<UploadStatusResponse>> ApiClient::upload_status(std::string upload_id) const {
  auto path = id_path("uploads", upload_id, "/status");
  if (!path) return failed<UploadStatusResponse>(std::move(path).error());
  return request_json<UploadStatusResponse>("GET", std::move(*path), true);
}

asio::awaitable<Result<SignUploadPartsResponse>> ApiClient::sign_upload_parts(
    std::string upload_id, std::vector<std::uint32_t> part_numbers) const {
  auto path = id_path("uploads", upload_id, "/parts");
  if (!path) return failed<SignUploadPartsResponse>(std::move(path).error());
  json body = json::object();
  // The numbers go out in the caller's order and without a check here; an empty list is sent as an
  // empty array.
  body["partNumbers"] = std::move(part_numbers);
  return request_json<SignUploadPartsResponse>("POST", std::move(*path), true, std::move(body));
}

asio::awaitable<Result<UploadCompleteResponse>> ApiClient::upload_complete_with_crc32(
    std::string upload_id, std::optional<std::string> crc32) const {
  auto path = id_path("uploads", upload_id, "/complete");
  if (!path) return failed<UploadCompleteResponse>(std::move(path).error());
  json body = json::object();
  // Without a checksum the key is left out altogether, not set to null, and the body is then an
  // empty object.
  if (crc32) body["crc32"] = std::move(*crc32);
  return request_json<UploadCompleteResponse>("POST", std::move(*path), true, std::move(body));
}

asio::awaitable<Result<UploadCompleteResponse>> ApiClient::upload_complete_with_parts_and_crc32(
    std::string upload_id, std::vector<CompletedUploadPart> parts, std::optional<std::string> crc32) const {
  auto path = id_path("uploads", upload_id, "/complete");
  if (!path) return failed<UploadCompleteResponse>(std::move(path).error());
  json body = json::object();
  if (crc32) body["crc32"] = std::move(*crc32);
  json list = json::array();
  // The parts keep the order the caller gave them; nothing here sorts them or looks for gaps or
  // repeats. The etags can be moved out because the vector is this function's own copy.
  for (auto& p : parts) {
    json item = json::object();
    item["etag"] = std::move(p.etag);
    item["partNumber"] = p.part_number;
    list.push_back(std::move(item));
  }
  // Set even when there are no parts, so this form always sends a "parts" array, whereas
  // upload_complete_with_crc32 never sends the key.
  body["parts"] = std::move(list);
  return request_json<UploadCompleteResponse>("POST", std::move(*path), true, std::move(body));
}

asio::awaitable<Result<UploadCancelResponse>> ApiClient::upload_cancel(std::string upload_id) const {
  // The empty suffix addresses the upload itself, and the DELETE method, not a word in the path,
  // is what marks this as a cancellation.
  auto path = id_path("uploads", upload_id, "");
  if (!path) return failed<UploadCancelResponse>(std::move(path).error());
  return request_json<UploadCancelResponse>("DELETE", std::move(*path), true);
}

}  // namespace tessellane::api
