// The session flows of AuthClient.
//
// Each flow is a free coroutine over the shared state, so a flow keeps its
// own reference and may outlive the AuthClient value it was started from.
#include "session/auth_client.hpp"

#include <functional>
#include <mutex>
#include <utility>
#include <variant>

#include "log.hpp"
#include "runtime/mutex.hpp"
#include "util/time.hpp"

namespace tessellane::auth {

namespace asio = boost::asio;

namespace {

// The session-saved sink, shared with the keyring jobs that may call it.
struct SavedSinkSlot {
  std::mutex mutex;
  SessionSavedSink sink;

  void tell(bool saved) {
    SessionSavedSink sink_now;
    {
      std::lock_guard lock(mutex);
      sink_now = sink;
    }
    if (sink_now) sink_now(saved);
  }
};

}  // namespace

struct AuthClient::Shared {
  api::ApiClient api;
  // Every keyring call goes through here, never onto the run time.
  SecretCalls calls;
  // Serialises every session flow; guards no data.
  runtime::AsyncMutex refresh_lock;
  std::shared_ptr<SavedSinkSlot> saved_sink = std::make_shared<SavedSinkSlot>();
};

namespace {

using SharedPtr = std::shared_ptr<AuthClient::Shared>;

constexpr std::string_view kTarget = kAuthLogTarget;

// Every rotated token is queued for the keyring and the renewal goes on at
// once; the write logs its own outcome when the keyring answers.
void install_persistence_sink(const AuthClient::Shared& s) {
  s.api.set_refresh_token_sink([calls = s.calls](const std::string& refresh_token, const std::string& origin) {
    calls.post([refresh_token, origin](SecretsStore& store) { try_store_refresh_token(store, refresh_token, origin); });
  });
}

// A keyring write or deletion, waited for a few seconds at most. A keyring
// that does not answer in time is logged here; the job keeps its place and
// runs (and logs its own outcome) when the keyring answers.
asio::awaitable<Result<void>> keyring_write(const SecretCalls& calls, std::function<Result<void>(SecretsStore&)> job,
                                            std::string_view what) {
  auto r = co_await calls.call(std::move(job));
  if (!r && SecretCalls::did_not_answer(r.error())) {
    log::warn(kTarget, "secure storage did not answer in time; the session continues in memory and is saved later",
              {{"operation", std::string(what)}});
  }
  co_return r;
}

// (Jobs are named before the co_await: g++ 12 may destroy a temporary in
// a co_await expression twice.)
asio::awaitable<void> drop_launch_session(const SecretCalls& calls) {
  std::function<Result<void>(SecretsStore&)> job = &delete_glimmerhold_session;
  (void)co_await keyring_write(calls, std::move(job), "delete launch session");
}

asio::awaitable<void> drop_refresh_token(const SecretCalls& calls) {
  std::function<Result<void>(SecretsStore&)> job = &delete_refresh_token;
  (void)co_await keyring_write(calls, std::move(job), "delete refresh token");
}

// How a session save ended, between the sign-in waiting for it and the
// keyring's job: whichever of the two comes second tells it, so an answer
// that comes just as the sign-in stops waiting is neither lost nor told twice.
struct SaveOutcome {
  std::mutex mutex;
  std::optional<bool> saved;  // the keyring answered
  bool left = false;          // the sign-in went on without the answer
};

// Stores a refresh token: Stored or NotStored when the keyring answers in
// time; else Pending, and with `tell_when_late` the session-saved sink is
// told when it answers (a sign-in told the page the save was still to come).
asio::awaitable<SessionStorage> keep_refresh_token(const AuthClient::Shared& s, std::string token,
                                                   std::string origin, bool tell_when_late) {
  auto outcome = std::make_shared<SaveOutcome>();
  auto slot = tell_when_late ? s.saved_sink : nullptr;
  std::function<Result<void>(SecretsStore&)> job = [token = std::move(token), origin = std::move(origin), outcome,
                                                    slot](SecretsStore& store) {
    auto r = store_refresh_token(store, token, origin);
    bool tell = false;
    {
      std::lock_guard lock(outcome->mutex);
      outcome->saved = r.has_value();
      tell = outcome->left;
    }
    if (tell && slot) slot->tell(r.has_value());
    return r;
  };
  auto r = co_await keyring_write(s.calls, std::move(job), "store refresh token");
  if (r) co_return SessionStorage::Stored;
  if (!SecretCalls::did_not_answer(r.error())) co_return SessionStorage::NotStored;
  std::lock_guard lock(outcome->mutex);
  if (outcome->saved) co_return *outcome->saved ? SessionStorage::Stored : SessionStorage::NotStored;
  outcome->left = true;
  co_return SessionStorage::Pending;
}

// The account sign-ins share everything after their request.
enum class SignInKind { Password, TwoFactor };

asio::awaitable<Result<SignInResult>> account_sign_in(SharedPtr s, SignInKind kind, std::string first,
                                                      std::string second, std::optional<std::string> device_name,
                                                      std::optional<std::string> device_id, bool remember) {
  auto guard = co_await s->refresh_lock.lock();
  if (!guard) co_return fail(std::move(guard).error());

  // A new sign-in ends whatever launch session was stored, even if it fails.
  co_await drop_launch_session(s->calls);
  // Tokens installed from here on must not be written when the user does
  // not want to be remembered; this holds whatever happens next.
  if (!remember) s->api.set_refresh_token_sink({});

  const std::string origin = s->api.server_origin_key();
  Result<api::AccountSessionResponse> reply = fail(CoreError::unknown("sign-in not sent"));
  if (kind == SignInKind::Password) {
    reply = co_await s->api.login(std::move(first), std::move(second), std::move(device_name), std::move(device_id));
  } else {
    reply =
        co_await s->api.verify_2fa(std::move(first), std::move(second), std::move(device_name), std::move(device_id));
  }
  if (!reply) co_return fail(std::move(reply).error());
  if (auto same = s->api.ensure_server_origin_unchanged(origin); !same) co_return fail(std::move(same).error());

  if (kind == SignInKind::Password && reply->requires_2fa == true) co_return SignInResult{std::move(*reply)};

  // Without an access token there is no session to answer with: saying
  // "signed in" would leave every later call failing.
  if (!reply->access_token) co_return fail(CoreError::network("sign-in response did not include an access token"));
  // Without a refresh token the access token serves alone until it
  // expires; the session then ends and asks for a new sign-in.
  co_await s->api.set_user_tokens(*reply->access_token, reply->refresh_token.value_or(std::string()));

  SignInResult out{std::move(*reply)};
  if (!remember) {
    co_await drop_refresh_token(s->calls);
  } else if (out.reply.refresh_token) {
    out.storage = co_await keep_refresh_token(*s, *out.reply.refresh_token, origin, true);
    install_persistence_sink(*s);
  } else {
    log::warn(kTarget, kind == SignInKind::Password ? "login response did not include a refresh token to remember"
                                                    : "2fa response did not include a refresh token to remember");
    out.storage = SessionStorage::NotStored;
  }
  co_return out;
}

asio::awaitable<Result<void>> logout_flow(SharedPtr s) {
  auto guard = co_await s->refresh_lock.lock();
  if (!guard) co_return fail(std::move(guard).error());

  auto stored = co_await s->calls.get(std::string(kRefreshTokenEntry));
  auto current = co_await s->api.current_refresh_token();
  // The stored token is revoked only at the server that issued it.
  std::optional<std::string> token = current;
  if (stored && stored->has_value()) {
    if (auto parsed = read_stored_refresh_token(**stored);
        parsed && parsed->server_origin == s->api.server_origin_key()) {
      token = parsed->refresh_token;
    }
  }

  if (token) {
    if (auto revoked = co_await s->api.logout(std::move(*token)); !revoked) {
      log::warn(kTarget, "remote session revoke failed; clearing the local session",
                {{"error", revoked.error().display()}});
    }
  }
  s->api.set_refresh_token_sink({});
  co_await s->api.clear_auth();
  auto deleted_refresh = co_await s->calls.remove(std::string(kRefreshTokenEntry));
  auto deleted_session = co_await s->calls.remove(std::string(kGlimmerholdSessionEntry));

  if (!stored) co_return fail(std::move(stored).error());
  if (!deleted_refresh) co_return fail(std::move(deleted_refresh).error());
  if (!deleted_session) co_return fail(std::move(deleted_session).error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> clear_local_session_flow(SharedPtr s) {
  auto guard = co_await s->refresh_lock.lock();
  if (!guard) co_return fail(std::move(guard).error());

  s->api.set_refresh_token_sink({});
  co_await s->api.clear_auth();
  // Both entries go even when the first deletion fails.
  auto deleted_refresh = co_await s->calls.remove(std::string(kRefreshTokenEntry));
  auto deleted_session = co_await s->calls.remove(std::string(kGlimmerholdSessionEntry));
  guard->unlock();

  if (!deleted_refresh) co_return fail(std::move(deleted_refresh).error());
  if (!deleted_session) co_return fail(std::move(deleted_session).error());
  co_return Result<void>{};
}

asio::awaitable<Result<api::LinkLoginResponse>> login_link_flow(SharedPtr s, std::string link,
                                                                std::optional<std::string> password) {
  auto guard = co_await s->refresh_lock.lock();
  if (!guard) co_return fail(std::move(guard).error());

  co_await drop_launch_session(s->calls);
  const std::string origin = s->api.server_origin_key();
  auto reply = co_await s->api.login_link(std::move(link), std::move(password));
  if (!reply) co_return fail(std::move(reply).error());
  if (auto same = s->api.ensure_server_origin_unchanged(origin); !same) co_return fail(std::move(same).error());
  co_await s->api.set_room_token(reply->access_token);
  co_return std::move(*reply);
}

asio::awaitable<Result<api::AccountSessionResponse>> refresh_from_store_flow(SharedPtr s,
                                                                             std::optional<std::string> device_name,
                                                                             std::optional<std::string> device_id) {
  auto guard = co_await s->refresh_lock.lock();
  if (!guard) co_return fail(std::move(guard).error());

  auto stored = co_await s->calls.get(std::string(kRefreshTokenEntry));
  if (!stored) co_return fail(std::move(stored).error());
  if (!stored->has_value()) {
    log::info(kTarget, "no account refresh token found in secure storage");
    co_return fail(CoreError::unauthorized());
  }
  // A token goes only to the server that issued it. One of another server,
  // or one that names none, is dropped unsent: this start signs in anew.
  const std::string origin = s->api.server_origin_key();
  auto parsed = read_stored_refresh_token(**stored);
  if (!parsed || parsed->server_origin != origin) {
    log::info(kTarget, parsed ? "stored account session belongs to another server; discarded"
                              : "stored account session names no server; discarded");
    co_await drop_refresh_token(s->calls);
    co_return fail(CoreError::unauthorized());
  }
  log::info(kTarget, "account refresh token found in secure storage; refreshing session");
  install_persistence_sink(*s);

  // On failure the stored token stays: a passing network problem must not
  // cost the user the remembered session.
  auto reply = co_await s->api.refresh(std::move(parsed->refresh_token), std::move(device_name), std::move(device_id));
  if (!reply) co_return fail(std::move(reply).error());
  if (reply->refresh_token) {
    (void)co_await keep_refresh_token(*s, *reply->refresh_token, origin, false);
  } else {
    log::warn(kTarget, "refresh response did not include a rotated refresh token");
  }
  co_return std::move(*reply);
}

asio::awaitable<Result<std::optional<api::AccountSessionResponse>>> refresh_if_signed_out(
    SharedPtr s, std::optional<std::string> device_name, std::optional<std::string> device_id) {
  const api::AuthState state = co_await s->api.auth_state();
  if (!std::holds_alternative<api::SignedOut>(state)) co_return std::optional<api::AccountSessionResponse>{};
  auto reply = co_await refresh_from_store_flow(s, std::move(device_name), std::move(device_id));
  if (!reply) co_return fail(std::move(reply).error());
  co_return std::optional<api::AccountSessionResponse>{std::move(*reply)};
}

asio::awaitable<Result<api::RoomSessionResponse>> create_room_session_flow(SharedPtr s, std::string room_id) {
  // Takes the lock itself, so it runs before ours.
  (void)co_await refresh_if_signed_out(s, std::nullopt, std::nullopt);

  auto guard = co_await s->refresh_lock.lock();
  if (!guard) co_return fail(std::move(guard).error());

  const bool account = std::holds_alternative<api::AccountSession>(co_await s->api.auth_state());
  auto reply = co_await s->api.create_room_session(std::move(room_id));
  if (!reply) co_return fail(std::move(reply).error());
  // An account session reaches every room of the user: keep it.
  if (!account) co_await s->api.set_room_token(reply->access_token);
  co_return std::move(*reply);
}

asio::awaitable<Result<api::GlimmerholdClaimResponse>> claim_flow(SharedPtr s, std::string server,
                                                                  std::string launch_token) {
  auto guard = co_await s->refresh_lock.lock();
  if (!guard) co_return fail(std::move(guard).error());

  // The previous launch session goes whatever this claim gives.
  co_await drop_launch_session(s->calls);

  const std::string origin = s->api.server_origin_key();
  // Refuses a server other than the connected one before anything is sent.
  auto reply = co_await s->api.claim_glimmerhold_launch(std::move(server), std::move(launch_token));
  if (!reply) co_return fail(std::move(reply).error());
  if (auto same = s->api.ensure_server_origin_unchanged(origin); !same) co_return fail(std::move(same).error());

  co_await s->api.set_room_token(reply->access_token);

  if (!reply->access_expires_at) {
    log::warn(kTarget, "Glimmerhold claim omitted access expiry; scoped session remains memory-only");
    co_return std::move(*reply);
  }
  const api::PersistedGlimmerholdSession session{
      .server_origin = s->api.server_origin_key(),
      .access_token = reply->access_token,
      .access_expires_at = *reply->access_expires_at,
      .room_id = reply->room_id,
      .label = reply->label,
  };
  // Compact JSON escapes line breaks inside values, so the text is one line.
  if (auto stored = co_await s->calls.set(std::string(kGlimmerholdSessionEntry), api::to_text(session)); stored) {
    log::info(kTarget, "Glimmerhold scoped session persisted to secure storage");
  } else {
    log::warn(kTarget, "Glimmerhold scoped session could not be persisted; downloads continue in memory",
              {{"error", stored.error().display()}});
  }
  co_return std::move(*reply);
}

asio::awaitable<Result<std::optional<RestoredGlimmerholdSession>>> restore_flow(SharedPtr s) {
  using Out = std::optional<RestoredGlimmerholdSession>;
  auto guard = co_await s->refresh_lock.lock();
  if (!guard) co_return fail(std::move(guard).error());

  if (!std::holds_alternative<api::SignedOut>(co_await s->api.auth_state())) co_return Out{};

  auto text = co_await s->calls.get(std::string(kGlimmerholdSessionEntry));
  if (!text) co_return fail(std::move(text).error());
  if (!text->has_value()) co_return Out{};

  auto session = api::read_record<api::PersistedGlimmerholdSession>(**text);
  if (!session) {
    co_await drop_launch_session(s->calls);
    log::warn(kTarget, "discarded invalid persisted Glimmerhold session", {{"error", session.error().text()}});
    co_return Out{};
  }
  const auto expires_at = util::parse_rfc3339(session->access_expires_at);
  if (!expires_at) {
    co_await drop_launch_session(s->calls);
    log::warn(kTarget, "discarded Glimmerhold session with invalid expiry",
              {{"error", "accessExpiresAt is not an RFC 3339 date-time"}});
    co_return Out{};
  }
  // A token of another backend must never be sent to this one.
  if (session->server_origin != s->api.server_origin_key()) {
    co_await drop_launch_session(s->calls);
    co_return Out{};
  }
  if (*expires_at <= s->api.utc_now()) {
    co_await drop_launch_session(s->calls);
    co_return Out{};
  }

  co_await s->api.set_room_token(std::move(session->access_token));
  log::info(kTarget, "restored Glimmerhold scoped session from secure storage",
            {{"room_id", session->room_id}, {"expires_at", util::format_rfc3339(*expires_at)}});
  co_return Out{RestoredGlimmerholdSession{std::move(session->room_id), std::move(session->label)}};
}

asio::awaitable<Result<api::RoomListResponse>> list_rooms_flow(SharedPtr s) {
  (void)co_await refresh_if_signed_out(s, std::nullopt, std::nullopt);
  co_return co_await s->api.list_rooms();
}

asio::awaitable<Result<api::FileListResponse>> list_files_flow(SharedPtr s, std::string room_id,
                                                               std::optional<std::string> folder,
                                                               std::optional<std::string> query,
                                                               std::optional<std::uint32_t> page,
                                                               std::optional<std::uint32_t> page_size) {
  (void)co_await refresh_if_signed_out(s, std::nullopt, std::nullopt);
  co_return co_await s->api.list_files(std::move(room_id), std::move(folder), std::move(query), page, page_size);
}

asio::awaitable<bool> flush_flow(SharedPtr s) { co_return co_await s->calls.settle(); }

}  // namespace

AuthClient::AuthClient(api::ApiClient api, std::shared_ptr<SecretsStore> store, AuthClientOptions options)
    : s_(std::make_shared<Shared>(
          Shared{std::move(api), SecretCalls(std::move(store), options.keyring_wait), runtime::AsyncMutex{}})) {}

const api::ApiClient& AuthClient::api() const { return s_->api; }
const std::shared_ptr<SecretsStore>& AuthClient::store() const { return s_->calls.store(); }

void AuthClient::enable_refresh_token_persistence() const { install_persistence_sink(*s_); }

void AuthClient::set_session_saved_sink(SessionSavedSink sink) const {
  SessionSavedSink old;
  {
    std::lock_guard lock(s_->saved_sink->mutex);
    old = std::exchange(s_->saved_sink->sink, std::move(sink));
  }
  // `old` is dropped here, outside the lock.
}

asio::awaitable<bool> AuthClient::flush_secrets() const { return flush_flow(s_); }

asio::awaitable<Result<SignInResult>> AuthClient::login(std::string email, std::string password,
                                                        std::optional<std::string> device_name,
                                                        std::optional<std::string> device_id, bool remember) const {
  return account_sign_in(s_, SignInKind::Password, std::move(email), std::move(password), std::move(device_name),
                         std::move(device_id), remember);
}

asio::awaitable<Result<SignInResult>> AuthClient::verify_2fa(std::string pending_token, std::string code,
                                                             std::optional<std::string> device_name,
                                                             std::optional<std::string> device_id,
                                                             bool remember) const {
  return account_sign_in(s_, SignInKind::TwoFactor, std::move(pending_token), std::move(code), std::move(device_name),
                         std::move(device_id), remember);
}

asio::awaitable<Result<void>> AuthClient::logout() const { return logout_flow(s_); }

asio::awaitable<Result<void>> AuthClient::clear_local_session() const { return clear_local_session_flow(s_); }

asio::awaitable<Result<api::LinkResolveResponse>> AuthClient::resolve_link(std::string link) const {
  return s_->api.resolve_link(std::move(link));
}

asio::awaitable<Result<api::LinkLoginResponse>> AuthClient::login_link(std::string link,
                                                                       std::optional<std::string> password) const {
  return login_link_flow(s_, std::move(link), std::move(password));
}

asio::awaitable<Result<api::RoomSessionResponse>> AuthClient::create_room_session(std::string room_id) const {
  return create_room_session_flow(s_, std::move(room_id));
}

asio::awaitable<Result<api::GlimmerholdClaimResponse>> AuthClient::claim_glimmerhold_launch(
    std::string server, std::string launch_token) const {
  return claim_flow(s_, std::move(server), std::move(launch_token));
}

asio::awaitable<Result<std::optional<RestoredGlimmerholdSession>>> AuthClient::restore_glimmerhold_from_store() const {
  return restore_flow(s_);
}

asio::awaitable<Result<api::AccountSessionResponse>> AuthClient::refresh_from_store(
    std::optional<std::string> device_name, std::optional<std::string> device_id) const {
  return refresh_from_store_flow(s_, std::move(device_name), std::move(device_id));
}

asio::awaitable<Result<std::optional<api::AccountSessionResponse>>>
AuthClient::refresh_account_from_store_if_not_room_scoped(std::optional<std::string> device_name,
                                                          std::optional<std::string> device_id) const {
  return refresh_if_signed_out(s_, std::move(device_name), std::move(device_id));
}

asio::awaitable<Result<api::RoomListResponse>> AuthClient::list_rooms() const { return list_rooms_flow(s_); }

asio::awaitable<Result<api::FileListResponse>> AuthClient::list_files(std::string room_id,
                                                                      std::optional<std::string> folder,
                                                                      std::optional<std::string> query,
                                                                      std::optional<std::uint32_t> page,
                                                                      std::optional<std::uint32_t> page_size) const {
  return list_files_flow(s_, std::move(room_id), std::move(folder), std::move(query), page, page_size);
}

}  // namespace tessellane::auth
