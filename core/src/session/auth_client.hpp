// AuthClient: the session operations of the program, over one ApiClient and
// the secret store.
//
// Sign-in with e-mail and password (and the two-factor step), share-link
// sign-in, room sessions, the launch-token claim, restoring a stored session
// at start, and sign-out all go through here. Two sessions outlive the
// process, both in the SecretsStore and nowhere else:
//
//   "desktop_transfer_refresh_token"        the account refresh token, written
//                                           at a remembered sign-in and after
//                                           every rotation while persistence
//                                           is on;
//   "desktop_transfer_glimmerhold_session"  the room-scoped session of the last
//                                           launch claim, one line of compact
//                                           JSON (api::PersistedGlimmerholdSession).
//
// A store that cannot write only costs the next start its session: the
// session keeps working in memory.
//
//   auth::AuthClient auth(api, std::make_shared<auth::SecretServiceStore>());
//   auto signed_in = co_await auth.login(email, password, std::nullopt, std::nullopt, /*remember=*/true);
//   if (signed_in && signed_in->storage == auth::SessionStorage::NotStored) tell_the_user();
//   ...
//   auto restored = co_await auth.restore_glimmerhold_from_store();   // at start
//   if (restored && !*restored) auto account = co_await auth.refresh_from_store();
//
// The stored refresh token names the server that issued it; a start
// against another server drops it without sending it anywhere.
//
// Locking. Every session flow holds the AuthClient's own refresh lock from
// its first step to its last, so sign-ins, sign-out, claims, restores and
// renewals from the store never overlap. Inside it they take the ApiClient's
// locks (its refresh lock, then its sign-in state lock) briefly, never the
// other way round. The store is never called on the run time: every call
// goes to the store's own thread (SecretCalls) and is waited for a few
// seconds at most. A keyring that does not answer in time costs a WARN line,
// not the sign-in: the session goes on in memory, the write still pending is
// made when the keyring answers, and the session-saved sink is told how it
// ended (a keyring asking for its password at first use answers once the
// user has).
//
// AuthClient is a handle: copies share the lock, the client and the store.
// Tokens never reach a log line or an error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "api_client/client.hpp"
#include "auth/secret_calls.hpp"
#include "auth/secrets.hpp"
#include "error.hpp"

namespace tessellane::auth {

inline constexpr std::string_view kAuthLogTarget = "tessellane_link_core::auth";

// What a restored launch session is for.
struct RestoredGlimmerholdSession {
  std::string room_id;
  std::string label;
  friend bool operator==(const RestoredGlimmerholdSession&, const RestoredGlimmerholdSession&) = default;
};

// What an account sign-in did about "keep me signed in".
enum class SessionStorage {
  NotAsked,   // not to be kept, or the sign-in waits for its two-factor step
  Stored,     // the refresh token is in the keyring
  NotStored,  // to be kept, but the keyring refused, or the backend gave no
              // refresh token: the next start signs in again
  Pending,    // to be kept, and the keyring has not answered in time: the
              // write waits for it, and the session-saved sink is told the outcome
};

// Told how a save that a sign-in stopped waiting for (SessionStorage::Pending)
// ended: true once the keyring kept the session, false when it refused.
// Called on the keyring's thread.
using SessionSavedSink = std::function<void(bool saved)>;

struct SignInResult {
  api::AccountSessionResponse reply;
  SessionStorage storage = SessionStorage::NotAsked;
};

struct AuthClientOptions {
  // How long a session flow waits for one keyring call.
  std::chrono::milliseconds keyring_wait = kKeyringWait;
};

class AuthClient {
 public:
  // Keeps a copy of `api` (sharing its sign-in state with every other copy)
  // and the store handle; creates a refresh lock of its own. No I/O.
  AuthClient(api::ApiClient api, std::shared_ptr<SecretsStore> store, AuthClientOptions options = {});

  const api::ApiClient& api() const;
  const std::shared_ptr<SecretsStore>& store() const;

  // From now on every account refresh token the ApiClient installs is
  // written to the store (failures only logged). Replaces an earlier sink.
  void enable_refresh_token_persistence() const;

  // Installs (or, with an empty function, removes) the session-saved sink.
  void set_session_saved_sink(SessionSavedSink sink) const;

  // Waits until every keyring call queued so far has run, at most the
  // keyring wait; true when they all have. For shutdown and tests.
  [[nodiscard]] boost::asio::awaitable<bool> flush_secrets() const;

  // ---- account sign-in ----

  // Password sign-in. Deletes the stored launch session first (even when
  // the sign-in then fails). `remember` false removes the persistence sink
  // at once and, on success, deletes the stored refresh token; true stores
  // the reply's refresh token and turns persistence on, and the result says
  // whether it was stored, or is still to be. A reply asking for the two-factor step installs
  // and stores nothing. A reply with an access token but no refresh token
  // installs the access token alone (it ends at its expiry); one without an
  // access token fails. State error when the server origin changed while
  // the request ran.
  [[nodiscard]] boost::asio::awaitable<Result<SignInResult>> login(std::string email, std::string password,
                                                                   std::optional<std::string> device_name,
                                                                   std::optional<std::string> device_id,
                                                                   bool remember) const;

  // Completes a sign-in that asked for a code; as login, without the
  // two-factor check.
  [[nodiscard]] boost::asio::awaitable<Result<SignInResult>> verify_2fa(std::string pending_token, std::string code,
                                                                        std::optional<std::string> device_name,
                                                                        std::optional<std::string> device_id,
                                                                        bool remember) const;

  // Revokes the refresh token on the backend (the stored one, else the
  // session's; a failed revoke is only logged), then signs out locally and
  // deletes both stored entries. Always ends signed out; fails only with
  // the first secret-store error (the read, then the two deletions).
  [[nodiscard]] boost::asio::awaitable<Result<void>> logout() const;

  // Local sign-out: removes the persistence sink, clears the sign-in state,
  // deletes both stored entries (both attempted); the first deletion error.
  [[nodiscard]] boost::asio::awaitable<Result<void>> clear_local_session() const;

  // ---- room-scoped sessions ----

  // Describes a share link; touches no session and takes no lock.
  [[nodiscard]] boost::asio::awaitable<Result<api::LinkResolveResponse>> resolve_link(std::string link) const;

  // Share-link sign-in: deletes the stored launch session first, then
  // installs the link's room token in place of any session.
  [[nodiscard]] boost::asio::awaitable<Result<api::LinkLoginResponse>> login_link(
      std::string link, std::optional<std::string> password) const;

  // Opens a room session. A signed-out client is first renewed from the
  // stored refresh token (outcome ignored). The reply's room token replaces
  // a room-scoped session; an account session stays in force.
  [[nodiscard]] boost::asio::awaitable<Result<api::RoomSessionResponse>> create_room_session(std::string room_id) const;

  // Redeems a launch token on the connected backend (InvalidInput when
  // `server` names another origin; nothing is sent then). Deletes the stored
  // launch session first, installs the room token, and stores the new
  // session when the reply gives its expiry.
  [[nodiscard]] boost::asio::awaitable<Result<api::GlimmerholdClaimResponse>> claim_glimmerhold_launch(
      std::string server, std::string launch_token) const;

  // ---- restoring a session ----

  // Brings back the stored launch session when the client is signed out.
  // None when a session is in force, nothing is stored, or the stored
  // entry is unusable (unreadable, bad expiry, another server, expired),
  // which is then deleted. Fails only when the store cannot be read.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<RestoredGlimmerholdSession>>>
  restore_glimmerhold_from_store() const;

  // Renews the account session from the stored refresh token, whatever
  // session is in force: Unauthorized when none is stored, or when the
  // stored token was issued by another server than the current one (it is
  // then deleted, unsent); the store's read error or the renewal's error
  // unchanged (the entry stays on failure). Turns persistence on and stores
  // the rotated token.
  [[nodiscard]] boost::asio::awaitable<Result<api::AccountSessionResponse>> refresh_from_store(
      std::optional<std::string> device_name = std::nullopt, std::optional<std::string> device_id = std::nullopt) const;

  // refresh_from_store, but only when the client is signed out; none (and
  // no store access) while an account or room-scoped session is in force.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<api::AccountSessionResponse>>>
  refresh_account_from_store_if_not_room_scoped(std::optional<std::string> device_name = std::nullopt,
                                                std::optional<std::string> device_id = std::nullopt) const;

  // ---- browsing, with the signed-out renewal first ----

  [[nodiscard]] boost::asio::awaitable<Result<api::RoomListResponse>> list_rooms() const;
  [[nodiscard]] boost::asio::awaitable<Result<api::FileListResponse>> list_files(
      std::string room_id, std::optional<std::string> folder = std::nullopt,
      std::optional<std::string> query = std::nullopt, std::optional<std::uint32_t> page = std::nullopt,
      std::optional<std::uint32_t> page_size = std::nullopt) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace tessellane::auth
