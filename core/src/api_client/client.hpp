// ApiClient: the one client of the backend's desktop-transfer API.
//
// Every JSON call to the backend (the control plane) runs through one
// pipeline: resolve the path on the current server origin, add the bearer
// token when the endpoint needs one, pass the circuit breaker, send once,
// and turn the reply into a typed record or a CoreError, all under one
// 120 s deadline. Byte transfers to object storage (presigned PUTs, signed
// GETs) share the HTTP connection pool but bypass the breaker and deadline.
//
//   auto client = api::ApiClient::create(runtime, "https://files.example.com").value();
//   co_await client.set_user_tokens(access, refresh);          // after sign-in
//   Result<api::RoomListResponse> rooms = co_await client.list_rooms();
//
// ApiClient is a handle: copies share the server origin, the sign-in state,
// the breaker and the connection pool, so one renewal through any copy is
// seen by all. Every operation may run on any task at any time. Each call
// takes its own copy of the handle when it is made, so the awaitable it
// returns may be kept, spawned or awaited after the client it was called on
// (a temporary, say) is gone.
//
// Secrets: tokens and presigned addresses never reach an error text or a log
// line. Header values with CR or LF are refused before anything is sent.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/json_tree.hpp"
#include "api/record_fwd.hpp"
#include "api/types.hpp"
#include "api_client/reason_phrase.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "http/types.hpp"
#include "net/health.hpp"
#include "runtime/clock.hpp"
#include "url/url.hpp"
#include "util/time.hpp"

namespace boost::asio {
class io_context;
}

namespace tessellane::runtime {
class Runtime;
}

namespace tessellane::api {

inline constexpr std::string_view kClientLogTarget = "tessellane_link_core::api::client";
inline constexpr std::string_view kApiPrefix = "/api/desktop-transfer/v1";
inline constexpr std::string_view kHealthPath = "/api/desktop-transfer/v1/health";

// Successful JSON replies are read whole, up to this many bytes.
inline constexpr std::uint64_t kJsonReplyLimit = 64ull << 20;
// Error replies are read up to this many bytes for their text.
inline constexpr std::uint64_t kErrorTextLimit = 1ull << 20;
inline constexpr std::chrono::seconds kControlPlaneTimeout{120};
// An account token is renewed once its expiry is this close (or closer).
inline constexpr std::chrono::seconds kTokenRefreshMargin{120};
// How long an installed account session is taken to last.
inline constexpr std::chrono::seconds kAccountSessionLifetime{1200};
// Page size and caps of the merged folder manifest.
inline constexpr std::uint32_t kManifestPageLimit = 2000;
inline constexpr std::size_t kManifestMaxFiles = 10000;
inline constexpr std::size_t kManifestMaxFolders = 10000;
// The longest listing cursor followed. A backend's cursor is an offset or a
// key of a few dozen bytes; one longer than this is not followed, so that
// a listing holds little whatever cursors the backend hands out.
inline constexpr std::size_t kManifestMaxCursorBytes = 4096;
// What a merged listing keeps of its files and folders is bounded twice: one
// entry's texts (names, paths, addresses, ids, each string counted with its
// own overhead) at kManifestMaxEntryBytes, a few times what a deep folder and
// a signed address take; the whole listing's at what one reply may hold.
inline constexpr std::size_t kManifestMaxEntryBytes = 16 << 10;
inline constexpr std::size_t kManifestMaxBytes = kJsonReplyLimit;
// The room list is bounded the same two ways, counted as a listing's
// entries are: one room's texts at a listing entry's bound, the whole list's
// at 4 MiB, thousands of rooms of ordinary names and signed thumbnail
// addresses, and far less than a page can draw in a sidebar without stalling.
inline constexpr std::size_t kRoomMaxBytes = kManifestMaxEntryBytes;
inline constexpr std::size_t kRoomListMaxBytes = 4 << 20;

// Connections open at once to one host. Up to kMaxHostConnections, what
// the storage transfers open at the engine's largest settings (64 downloads
// of 24 ranges and 3 uploads of 24 parts, 1,608) with room beside them, and
// never more than half of the descriptors the process may open beyond
// kDescriptorReserve for its files and the rest: the backend's host and its
// storage's fit in the limit together. At least 16.
inline constexpr std::size_t kMaxHostConnections = 2048;
inline constexpr std::size_t kDescriptorReserve = 384;
std::size_t host_connection_bound(std::uint64_t open_files_limit);
// Control-plane requests in flight at once; the rest wait their turn within
// their deadline, before any connection is asked for.
inline constexpr std::size_t kControlRequestsAtOnce = 256;

inline constexpr std::string_view kControlTimeoutMessage = "control-plane request timed out";
inline constexpr std::string_view kOriginChangedMessage =
    "connection changed while authentication was in progress; sign in again";

// ---- sign-in state -----------------------------------------------------------

struct SignedOut {
  friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
struct AccountSession {
  std::string access_token;
  // Empty when the sign-in gave no refresh token: such a session is used
  // until it expires and then ends (signed out), since nothing can renew it.
  std::string refresh_token;
  util::UtcTime expires_at;
  friend bool operator==(const AccountSession&, const AccountSession&) = default;
};
struct RoomScoped {
  std::string access_token;
  friend bool operator==(const RoomScoped&, const RoomScoped&) = default;
};
using AuthState = std::variant<SignedOut, AccountSession, RoomScoped>;

// Receives every newly installed account refresh token with the origin key
// of the server that issued it (to persist both). Called on the installing
// task once the installation is done and, for a renewal, after the renewal
// lock is released; deliveries are never reordered, so the last one is the
// newest token. It must return quickly (queue the write, never wait for a
// keyring) and must not call back into the client's token setters or
// replace the sink.
using RefreshTokenSink = std::function<void(const std::string& refresh_token, const std::string& origin)>;
// Told when the client ends an account session that can no longer be
// renewed (the backend refused its refresh token, or it has none), with the
// display text of the error its callers get ("authentication required").
using SessionEndedSink = std::function<void(const std::string& reason)>;

// The wall clock used for token expiry; injectable for tests.
using UtcClock = std::function<util::UtcTime()>;

struct ApiClientOptions {
  // Monotonic clock of the control-plane deadline, the breaker built by
  // create() and the waits of the manifest page retries.
  runtime::Clock clock = runtime::Clock::steady();
  // Wall clock of token expiry; empty: util::now_utc.
  UtcClock utc_now;
  // Extra fixed name-to-address entries for the HTTP client (tests).
  std::vector<std::string> resolve;
  // The HTTP client's resolver; empty: the system's (tests).
  http::Resolver resolver;
};

// ---- pure reply rules (exposed for tests and for direct-upload callers) ------

// True when a 401 reply's text names a password, credential or two-factor
// problem (ASCII case ignored); such replies stay Server errors.
bool should_surface_unauthorized_message(std::string_view text);

// The server's error text from a failed reply body: the JSON "message"
// string when not blank, else the "error" string, else the whole body;
// trimmed; invalid UTF-8 replaced.
std::string error_text_from_body(std::string_view body);

// The CoreError for a non-2xx control-plane reply with `text` (as
// error_text_from_body gave it; empty falls back to the reason phrase, then
// "request failed").
CoreError map_error_status(std::uint16_t status, std::string text);

// The ETag of a part PUT reply when usable: visible ASCII or tabs, not
// blank; trimmed, quotes kept.
std::optional<std::string> usable_etag(std::optional<std::string_view> header);

// Whether a header value could split the header block (CR or LF in it).
bool has_line_break(std::string_view value);

// A JSON reply into the requested record (or an untyped value). A decode
// failure is Network with the reader's "... at line L column C" text.
template <typename T>
Result<T> decode_reply(std::string_view body) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    auto v = read_json_value(body);
    if (!v) return fail(CoreError::network(v.error().text()));
    return std::move(*v);
  } else {
    auto v = read_record<T>(body);
    if (!v) return fail(CoreError::network(v.error().text()));
    return std::move(*v);
  }
}

// ---- the client ----------------------------------------------------------------

class ApiClient;
namespace internal {
// The bearer token for a request to `origin` (an origin key): Unauthorized
// when the signed-in state was issued by another origin.
boost::asio::awaitable<Result<std::string>> auth_token_for(ApiClient self, std::string origin);
// The client's own source files reach its shared state through this.
struct ClientAccess;
}  // namespace internal

class ApiClient {
 public:
  // Validates the server origin and builds the client with a new breaker
  // (30 s window, 60 s open, 5 failures) on options.clock, and its HTTP
  // pool on the program's run time (see HttpClient::create for the
  // lifetime rule: the client may outlive the run time and then answers
  // with a State error).
  [[nodiscard]] static Result<ApiClient> create(runtime::Runtime& rt, std::string_view server_url,
                                                ApiClientOptions options = {});
  // The same with a breaker of the caller's.
  [[nodiscard]] static Result<ApiClient> create_with_breaker(runtime::Runtime& rt, std::string_view server_url,
                                                             net::CircuitBreaker breaker,
                                                             ApiClientOptions options = {});
  // Both on a bare io_context (tests, tools), with the same lifetime rule.
  [[nodiscard]] static Result<ApiClient> create(boost::asio::io_context& io, std::string_view server_url,
                                                ApiClientOptions options = {});
  [[nodiscard]] static Result<ApiClient> create_with_breaker(boost::asio::io_context& io, std::string_view server_url,
                                                             net::CircuitBreaker breaker,
                                                             ApiClientOptions options = {});

  // ---- members and server address ----
  const http::HttpClient& http() const;
  const net::CircuitBreaker& breaker() const;
  // Whether certificate checks were turned off for loopback https hosts.
  bool insecure_tls() const;
  const runtime::Clock& clock() const;
  util::UtcTime utc_now() const;

  // The path resolved against the current origin; InvalidInput when the
  // parser refuses it.
  [[nodiscard]] Result<url::Url> url(std::string_view path) const;
  url::Url server_url() const;
  // Replaces the origin after checking it; tokens, breaker and pool stay.
  [[nodiscard]] Result<void> set_server_url(std::string_view text) const;
  // "scheme://host[:port]" of the current origin.
  std::string server_origin_key() const;
  // State "connection changed while authentication was in progress; sign in
  // again" unless the current key equals `key` byte for byte.
  [[nodiscard]] Result<void> ensure_server_origin_unchanged(std::string_view key) const;
  // Installs (or, with an empty function, removes) the refresh-token sink.
  // Waits for a delivery in progress, so once it returns the old sink is
  // never called again.
  void set_refresh_token_sink(RefreshTokenSink sink) const;
  // Installs (or removes) the sink told of a session the client ended.
  void set_session_ended_sink(SessionEndedSink sink) const;
  // The online state that every answer of the backend sets to Online: a
  // reply (any status below 500) proves the backend reachable, whatever the
  // periodic probe last saw.
  void set_online_probe(std::optional<net::OnlineProbe> probe) const;
  static bool should_surface_unauthorized_message(std::string_view text) {
    return api::should_surface_unauthorized_message(text);
  }

  // ---- tokens ----
  // The bearer token: a room token as it is; an account token, renewed first
  // (one renewal at a time, run as a task of its own so that a cancelled
  // caller never loses a rotated token) when it expires within 120 s;
  // Unauthorized when signed out or when the state was installed for
  // another server origin than the current one (a token only ever goes to
  // the origin that issued it). An account session without a refresh token
  // is handed out until it expires, then signed out (Unauthorized).
  //
  // A control-plane call whose account token the backend refuses (401)
  // renews the session at once (the same single renewal every other caller
  // joins) and is sent once more with the new token; a second 401 is the
  // call's answer. Calls made with a room token are not renewed.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> auth_token() const;
  // POST auth/refresh with the given token and device values; installs the
  // reply's token pair when it has both; State when the server changed
  // meanwhile. Takes no lock of its own.
  [[nodiscard]] boost::asio::awaitable<Result<AccountSessionResponse>> refresh(
      std::string refresh_token, std::optional<std::string> device_name = std::nullopt,
      std::optional<std::string> device_id = std::nullopt) const;
  // Installs an account session (expiry: the given instant, else now +
  // 20 min), then hands the refresh token (unless empty) to the sink.
  boost::asio::awaitable<void> set_user_tokens(std::string access_token, std::string refresh_token,
                                               std::optional<util::UtcTime> expires_at = std::nullopt) const;
  boost::asio::awaitable<void> set_room_token(std::string access_token) const;
  // Signs out locally; waits for a renewal in progress to finish first.
  boost::asio::awaitable<void> clear_auth() const;
  boost::asio::awaitable<std::optional<std::string>> current_refresh_token() const;
  // A copy of the sign-in state. Holds tokens: never log it.
  boost::asio::awaitable<AuthState> auth_state() const;

  // ---- the control-plane pipeline ----
  // Method, absolute path under the API prefix, bearer token when asked,
  // optional JSON body (written with sorted keys) -> the decoded reply.
  template <typename T>
  [[nodiscard]] boost::asio::awaitable<Result<T>> request_json(
      std::string method, std::string path, bool auth_required,
      std::optional<nlohmann::json> body = std::nullopt) const {
    return request_json_impl<T>(*this, std::move(method), std::move(path), auth_required, std::move(body));
  }
  // A prepared request through the breaker, under the 120 s deadline,
  // decoded as T.
  template <typename T>
  [[nodiscard]] boost::asio::awaitable<Result<T>> send_control_json(http::Request request) const {
    return send_control_json_impl<T>(*this, std::move(request));
  }
  // The 2xx body of a prepared request, or the mapped error, under the
  // deadline; what send_control_json decodes.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> send_control(http::Request request) const;
  // The breaker gate, one send and the breaker accounting; the reply of
  // any status, or CircuitOpen / Network.
  [[nodiscard]] boost::asio::awaitable<Result<http::BodyStream>> send_breaker_request(http::Request request) const;
  // A reply into T or a CoreError (2xx read under 64 MiB, else mapped).
  template <typename T>
  [[nodiscard]] static boost::asio::awaitable<Result<T>> map_json_response(http::BodyStream reply) {
    auto body = co_await map_reply_body(std::move(reply));
    if (!body) co_return fail(std::move(body).error());
    co_return decode_reply<T>(*body);
  }
  [[nodiscard]] static boost::asio::awaitable<Result<std::string>> map_reply_body(http::BodyStream reply);
  // The body under `limit`: InvalidInput "server JSON response exceeds N
  // MiB" beyond it (declared or received), Network when the stream breaks.
  [[nodiscard]] static boost::asio::awaitable<Result<std::string>> read_response_body_limited(http::BodyStream& reply,
                                                                                              std::uint64_t limit);
  // The server's error text of a failed reply (at most 1 MiB read); empty
  // when none or unreadable.
  static boost::asio::awaitable<std::string> response_error_message(http::BodyStream& reply);

  // A request on the current origin with the query pairs appended (form
  // encoded) and, when `auth_required`, the bearer token.
  [[nodiscard]] boost::asio::awaitable<Result<http::Request>> prepare_request(
      std::string method, std::string path, std::vector<std::pair<std::string, std::string>> query,
      bool auth_required) const;
  // The whole call of an endpoint with query pairs and an optional JSON
  // body text: built as prepare_request does, sent under the deadline, the
  // 2xx body or the mapped error; a refused account token is renewed and
  // the call sent once more (see auth_token).
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> call_control(
      std::string method, std::string path, std::vector<std::pair<std::string, std::string>> query, bool auth_required,
      std::optional<std::string> json_body = std::nullopt) const;

  // ---- endpoints (paths under /api/desktop-transfer/v1) ----
  [[nodiscard]] boost::asio::awaitable<Result<AccountSessionResponse>> login(
      std::string email, std::string password, std::optional<std::string> device_name = std::nullopt,
      std::optional<std::string> device_id = std::nullopt) const;
  [[nodiscard]] boost::asio::awaitable<Result<AccountSessionResponse>> verify_2fa(
      std::string pending_token, std::string totp_code, std::optional<std::string> device_name = std::nullopt,
      std::optional<std::string> device_id = std::nullopt) const;
  // POST auth/logout; on success signs out locally.
  [[nodiscard]] boost::asio::awaitable<Result<void>> logout(std::string refresh_token) const;
  [[nodiscard]] boost::asio::awaitable<Result<LinkResolveResponse>> resolve_link(std::string link) const;
  [[nodiscard]] boost::asio::awaitable<Result<LinkLoginResponse>> login_link(
      std::string link, std::optional<std::string> password = std::nullopt) const;
  // Refuses (InvalidInput) a launch link for another origin than the
  // connected one, so the token never goes elsewhere; installs nothing.
  [[nodiscard]] boost::asio::awaitable<Result<GlimmerholdClaimResponse>> claim_glimmerhold_launch(
      std::string server, std::string launch_token) const;
  [[nodiscard]] boost::asio::awaitable<Result<HealthResponse>> health() const;
  // Refuses (InvalidInput) a list with a room past kRoomMaxBytes or rooms
  // past kRoomListMaxBytes in all, counted as a listing's entries are.
  [[nodiscard]] boost::asio::awaitable<Result<RoomListResponse>> list_rooms() const;
  [[nodiscard]] boost::asio::awaitable<Result<RoomSessionResponse>> create_room_session(std::string room_id) const;
  [[nodiscard]] boost::asio::awaitable<Result<FileListResponse>> list_files(
      std::string room_id, std::optional<std::string> folder = std::nullopt,
      std::optional<std::string> query = std::nullopt, std::optional<std::uint32_t> page = std::nullopt,
      std::optional<std::uint32_t> page_size = std::nullopt) const;
  [[nodiscard]] boost::asio::awaitable<Result<RoomManifestResponse>> list_manifest_page(
      std::string room_id, std::optional<std::string> folder = std::nullopt,
      std::optional<std::string> cursor = std::nullopt, std::optional<std::uint32_t> limit = std::nullopt) const;
  // Every page of a folder's manifest merged (at most 10,000 files and
  // folders), transient page failures retried up to 4 times.
  [[nodiscard]] boost::asio::awaitable<Result<RoomManifestResponse>> list_manifest(
      std::string room_id, std::optional<std::string> folder = std::nullopt) const;
  [[nodiscard]] boost::asio::awaitable<Result<CreateDownloadResponse>> create_download(
      std::string room_id, std::vector<std::string> media_ids) const;
  [[nodiscard]] boost::asio::awaitable<Result<DownloadManifestResponse>> download_manifest(
      std::string download_id) const;
  [[nodiscard]] boost::asio::awaitable<Result<RenewDownloadResponse>> renew_download(std::string download_id) const;
  [[nodiscard]] boost::asio::awaitable<Result<UploadInitResponse>> init_upload(std::string room_id,
                                                                               std::string file_name,
                                                                               std::uint64_t file_size,
                                                                               std::optional<std::string> folder_path,
                                                                               std::string plan_request_id) const;
  [[nodiscard]] boost::asio::awaitable<Result<UploadStatusResponse>> upload_status(std::string upload_id) const;
  [[nodiscard]] boost::asio::awaitable<Result<SignUploadPartsResponse>> sign_upload_parts(
      std::string upload_id, std::vector<std::uint32_t> part_numbers) const;
  [[nodiscard]] boost::asio::awaitable<Result<UploadCompleteResponse>> upload_complete_with_crc32(
      std::string upload_id, std::optional<std::string> crc32) const;
  [[nodiscard]] boost::asio::awaitable<Result<UploadCompleteResponse>> upload_complete_with_parts_and_crc32(
      std::string upload_id, std::vector<CompletedUploadPart> parts, std::optional<std::string> crc32) const;
  [[nodiscard]] boost::asio::awaitable<Result<UploadCancelResponse>> upload_cancel(std::string upload_id) const;

  // ---- object storage (no breaker, no deadline, no bearer token) ----
  // PUT of a whole file to a presigned address; the body must deliver
  // exactly `content_length` bytes.
  [[nodiscard]] boost::asio::awaitable<Result<void>> upload_direct_single_stream(std::string url,
                                                                                 std::string content_type,
                                                                                 std::uint64_t content_length,
                                                                                 http::BodySource body) const;
  // PUT of one part; the part's ETag.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_direct_part_stream(std::string url,
                                                                                      std::string content_type,
                                                                                      std::uint64_t content_length,
                                                                                      http::BodySource body) const;
  // The same two with a body that writes straight into the send buffer.
  [[nodiscard]] boost::asio::awaitable<Result<void>> upload_direct_single_stream(
      std::string url, std::string content_type, std::uint64_t content_length,
      std::shared_ptr<http::BodyFiller> body) const;
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_direct_part_stream(
      std::string url, std::string content_type, std::uint64_t content_length,
      std::shared_ptr<http::BodyFiller> body) const;
  // A prepared data-plane request; the address must pass the transfer-URL
  // rules (https, or http on this computer; no credentials or fragment) and
  // is sent in the form those rules parsed. The reply of any status,
  // InvalidInput for a refused address, or Network without the address.
  [[nodiscard]] boost::asio::awaitable<Result<http::BodyStream>> send_transfer_request(http::Request request) const;

  struct Shared;

 private:
  friend boost::asio::awaitable<Result<std::string>> internal::auth_token_for(ApiClient self, std::string origin);
  friend struct internal::ClientAccess;
  explicit ApiClient(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  // request_json up to the 2xx body text.
  [[nodiscard]] static boost::asio::awaitable<Result<std::string>> json_call(ApiClient self, std::string method,
                                                                             std::string path, bool auth_required,
                                                                             std::optional<nlohmann::json> body);

  template <typename T>
  static boost::asio::awaitable<Result<T>> request_json_impl(ApiClient self, std::string method, std::string path,
                                                             bool auth_required, std::optional<nlohmann::json> body) {
    auto reply = co_await json_call(self, std::move(method), std::move(path), auth_required, std::move(body));
    if (!reply) co_return fail(std::move(reply).error());
    co_return decode_reply<T>(*reply);
  }

  template <typename T>
  static boost::asio::awaitable<Result<T>> send_control_json_impl(ApiClient self, http::Request request) {
    auto body = co_await self.send_control(std::move(request));
    if (!body) co_return fail(std::move(body).error());
    co_return decode_reply<T>(*body);
  }

  std::shared_ptr<Shared> s_;
};

// ---- the online probe ----------------------------------------------------------

// The address the probe asks: the health path on the current origin (the
// origin itself when the join fails).
std::string online_probe_url(const ApiClient& client);

// One HEAD of the health path on the client's connection pool, under
// `timeout`: true for statuses 200 to 499. No breaker, no token.
boost::asio::awaitable<bool> check_backend_health(ApiClient client, runtime::Duration timeout);

// The probe loop itself (what spawn_online_probe runs), for callers that
// want to own and stop it: ends only when cancelled.
boost::asio::awaitable<void> run_online_probe(net::OnlineProbe probe, ApiClient client, runtime::Duration interval,
                                              runtime::Duration request_timeout,
                                              runtime::Clock clock = runtime::Clock::steady(),
                                              std::optional<runtime::Duration> offline_interval = std::nullopt);

// Starts the detached probe loop: checks at once, then `interval` after each
// check (`offline_interval`, when given, after one that failed), publishing
// Online or Offline on `probe`; a check that finds the backend back after it
// was offline also closes the client's breaker. The address is read afresh every cycle, so a
// server change takes effect at the next one.
void spawn_online_probe(const boost::asio::any_io_executor& ex, net::OnlineProbe probe, ApiClient client,
                        runtime::Duration interval, runtime::Duration request_timeout,
                        runtime::Clock clock = runtime::Clock::steady(),
                        std::optional<runtime::Duration> offline_interval = std::nullopt);

// The application's probe: every 30 s, every 3 s while the backend is
// unreachable, with a 5 s request time-out.
void start_online_probe(const boost::asio::any_io_executor& ex, net::OnlineProbe probe, ApiClient client);

}  // namespace tessellane::api
