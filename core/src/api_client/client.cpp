// ApiClient construction, the server address, the sign-in state with token
// renewal, and the control-plane send with its breaker gate and deadline.
#include "api_client/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "api_client/client_internal.hpp"
#include "log.hpp"
#include "runtime/errors.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "url/encoding.hpp"
#include "url/origin.hpp"
#include "util/open_files.hpp"

namespace tessellane::api {

namespace asio = boost::asio;

// ---- construction ----------------------------------------------------------------

namespace {
// The backend's name may always take the lookup thread kept for one host, so
// that its commands never wait behind storage names whose lookups hang.
void keep_lookup_thread_for(const http::HttpClient& http, const url::Url& origin) {
  http.lookup()->keep_thread_for(origin.host().value_or(std::string_view{}));
}
}  // namespace

std::size_t host_connection_bound(std::uint64_t open_files_limit) {
  const std::uint64_t spare = open_files_limit > kDescriptorReserve ? open_files_limit - kDescriptorReserve : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(spare / 2, 16, kMaxHostConnections));
}

Result<ApiClient> ApiClient::create(asio::io_context& io, std::string_view server_url, ApiClientOptions options) {
  net::CircuitBreaker breaker(net::CircuitBreakerConfig{.failure_window = std::chrono::seconds(30),
                                                        .open_duration = std::chrono::seconds(60),
                                                        .failure_threshold = 5},
                              options.clock);
  return create_with_breaker(io, server_url, std::move(breaker), std::move(options));
}

Result<ApiClient> ApiClient::create_with_breaker(asio::io_context& io, std::string_view server_url,
                                                 net::CircuitBreaker breaker, ApiClientOptions options) {
  auto origin = url::normalize_server_origin(server_url);
  if (!origin) return fail(std::move(origin).error());

  // Certificate checks go off only for an https server on this computer and
  // only when the user asked for it; the HTTP client then exempts loopback
  // hosts alone, so every other host stays checked.
  const bool insecure = origin->scheme() == "https" && url::is_loopback_host(*origin) && http::insecure_tls_from_env();

  http::ClientOptions http_options;
  http_options.connect_timeout = std::chrono::seconds(15);
  http_options.max_idle_connections = 128;
  http_options.max_host_connections = host_connection_bound(util::open_files_limit());
  http_options.insecure_tls_for_loopback = insecure;
  http_options.resolve = std::move(options.resolve);
  http_options.resolver = std::move(options.resolver);
  auto http = http::HttpClient::create(io, std::move(http_options));
  if (!http) return fail(CoreError::network(http.error().message()));
  keep_lookup_thread_for(*http, *origin);

  auto s = std::make_shared<Shared>(std::move(breaker), std::move(*http), std::move(*origin));
  s->clock = std::move(options.clock);
  s->utc_now = options.utc_now ? std::move(options.utc_now) : UtcClock(&util::now_utc);
  s->insecure_tls = insecure;
  return ApiClient(std::move(s));
}

Result<ApiClient> ApiClient::create(runtime::Runtime& rt, std::string_view server_url, ApiClientOptions options) {
  return create(rt.io_context(), server_url, std::move(options));
}

Result<ApiClient> ApiClient::create_with_breaker(runtime::Runtime& rt, std::string_view server_url,
                                                 net::CircuitBreaker breaker, ApiClientOptions options) {
  return create_with_breaker(rt.io_context(), server_url, std::move(breaker), std::move(options));
}

const http::HttpClient& ApiClient::http() const { return s_->http; }
const net::CircuitBreaker& ApiClient::breaker() const { return s_->breaker; }
bool ApiClient::insecure_tls() const { return s_->insecure_tls; }
const runtime::Clock& ApiClient::clock() const { return s_->clock; }
util::UtcTime ApiClient::utc_now() const { return s_->utc_now(); }

// ---- server address ----------------------------------------------------------------

url::Url ApiClient::server_url() const {
  std::shared_lock lock(s_->base_mutex);
  return s_->base_url;
}

Result<url::Url> ApiClient::url(std::string_view path) const { return url::join_path(server_url(), path); }

Result<void> ApiClient::set_server_url(std::string_view text) const {
  auto origin = url::normalize_server_origin(text);
  if (!origin) return fail(std::move(origin).error());
  keep_lookup_thread_for(s_->http, *origin);
  std::unique_lock lock(s_->base_mutex);
  s_->base_url = std::move(*origin);
  return {};
}

std::string ApiClient::server_origin_key() const { return url::origin_key(server_url()); }

Result<void> ApiClient::ensure_server_origin_unchanged(std::string_view key) const {
  if (server_origin_key() != key) return fail(CoreError::state(std::string(kOriginChangedMessage)));
  return {};
}

void ApiClient::set_refresh_token_sink(RefreshTokenSink sink) const {
  std::shared_ptr<const RefreshTokenSink> next;
  if (sink) next = std::make_shared<const RefreshTokenSink>(std::move(sink));
  std::shared_ptr<const RefreshTokenSink> old;
  {
    // A delivery in progress finishes first: a sign-out that removes the
    // sink and then deletes the stored token never sees a token stored
    // behind its back.
    std::lock_guard order(s_->sink_order_mutex);
    std::unique_lock lock(s_->sink_mutex);
    old = std::exchange(s_->sink, std::move(next));
  }
  // `old` is dropped here, outside the locks.
}

void ApiClient::set_session_ended_sink(SessionEndedSink sink) const {
  std::shared_ptr<const SessionEndedSink> next;
  if (sink) next = std::make_shared<const SessionEndedSink>(std::move(sink));
  std::lock_guard lock(s_->health_mutex);
  s_->session_ended = std::move(next);
}

void ApiClient::set_online_probe(std::optional<net::OnlineProbe> probe) const {
  std::lock_guard lock(s_->health_mutex);
  s_->online = std::move(probe);
}

// ---- sign-in state -------------------------------------------------------------------

namespace {

bool is_fresh(const AccountSession& s, util::UtcTime now) { return s.expires_at > now + kTokenRefreshMargin; }

struct AuthSnapshot {
  AuthState state;
  std::string origin;
};

// A copy of the state under the shared lock; fails only when the wait is
// cancelled.
asio::awaitable<Result<AuthSnapshot>> read_auth(std::shared_ptr<ApiClient::Shared> s) {
  auto guard = co_await s->auth_lock.read();
  if (!guard) co_return fail(std::move(guard).error());
  co_return AuthSnapshot{s->auth, s->auth_origin};
}

// Hands installation `seq` to the sink unless a later one was handed on
// already (two installations may reach here in either order).
void hand_to_sink(const std::shared_ptr<ApiClient::Shared>& s, std::uint64_t seq, const std::string& refresh_token,
                  const std::string& origin) {
  if (refresh_token.empty()) return;  // nothing that could be kept
  std::lock_guard order(s->sink_order_mutex);
  if (seq <= s->sink_delivered_seq) return;
  s->sink_delivered_seq = seq;
  std::shared_ptr<const RefreshTokenSink> sink;
  {
    std::shared_lock lock(s->sink_mutex);
    sink = s->sink;
  }
  if (sink) (*sink)(refresh_token, origin);
}

// The coroutine bodies of the members take the shared state (or a client)
// by value, so the awaitable a member returns holds its own reference.

asio::awaitable<AuthState> auth_state_of(std::shared_ptr<ApiClient::Shared> s) {
  auto st = co_await read_auth(s);
  // Only a cancelled wait fails; unwind like every other aborted wait.
  if (!st) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(st->state);
}

asio::awaitable<std::optional<std::string>> refresh_token_of(std::shared_ptr<ApiClient::Shared> s) {
  const AuthState st = co_await auth_state_of(s);
  if (const auto* a = std::get_if<AccountSession>(&st); a && !a->refresh_token.empty()) co_return a->refresh_token;
  co_return std::nullopt;
}

std::string origin_key_of(std::shared_ptr<ApiClient::Shared> s) {
  return internal::ClientAccess::client(std::move(s)).server_origin_key();
}

asio::awaitable<void> install_user_tokens(std::shared_ptr<ApiClient::Shared> s, std::string access_token,
                                          std::string refresh_token, std::optional<util::UtcTime> expires_at) {
  std::uint64_t seq = 0;
  std::string origin;
  {
    auto guard = co_await s->auth_lock.write();
    if (!guard) co_return;  // abandoned by the caller: nothing installed
    const util::UtcTime expiry = expires_at ? *expires_at : s->utc_now() + kAccountSessionLifetime;
    s->auth = AccountSession{std::move(access_token), refresh_token, expiry};
    s->auth_origin = origin_key_of(s);
    seq = ++s->install_seq;
    origin = s->auth_origin;
  }
  hand_to_sink(s, seq, refresh_token, origin);
}

asio::awaitable<void> install_room_token(std::shared_ptr<ApiClient::Shared> s, std::string access_token) {
  auto guard = co_await s->auth_lock.write();
  if (!guard) co_return;
  s->auth = RoomScoped{std::move(access_token)};
  s->auth_origin = origin_key_of(s);
}

asio::awaitable<void> sign_out_locally(std::shared_ptr<ApiClient::Shared> s) {
  auto renewal = co_await s->refresh_lock.lock();
  if (!renewal) co_return;
  auto guard = co_await s->auth_lock.write();
  if (!guard) co_return;
  s->auth = SignedOut{};
  s->auth_origin.clear();
  guard->unlock();
  renewal->unlock();
}

}  // namespace

asio::awaitable<AuthState> ApiClient::auth_state() const { return auth_state_of(s_); }

asio::awaitable<std::optional<std::string>> ApiClient::current_refresh_token() const { return refresh_token_of(s_); }

asio::awaitable<void> ApiClient::set_user_tokens(std::string access_token, std::string refresh_token,
                                                 std::optional<util::UtcTime> expires_at) const {
  return install_user_tokens(s_, std::move(access_token), std::move(refresh_token), expires_at);
}

asio::awaitable<void> ApiClient::set_room_token(std::string access_token) const {
  return install_room_token(s_, std::move(access_token));
}

asio::awaitable<void> ApiClient::clear_auth() const { return sign_out_locally(s_); }

namespace {

// POST auth/refresh on the current origin; installs nothing.
asio::awaitable<Result<AccountSessionResponse>> refresh_request(ApiClient self, std::string refresh_token,
                                                                std::optional<std::string> device_name,
                                                                std::optional<std::string> device_id) {
  auto address = self.url(std::string(kApiPrefix) + "/auth/refresh");
  if (!address) co_return fail(std::move(address).error());
  nlohmann::json body = nlohmann::json::object();
  body["refreshToken"] = std::move(refresh_token);
  body["deviceName"] = device_name ? nlohmann::json(*device_name) : nlohmann::json(nullptr);
  body["deviceId"] = device_id ? nlohmann::json(*device_id) : nlohmann::json(nullptr);
  auto text = internal::dump_json(body);
  if (!text) co_return fail(std::move(text).error());
  http::Request req;
  req.method = "POST";
  req.url = address->href();
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(*text);
  co_return co_await self.send_control_json<AccountSessionResponse>(std::move(req));
}

using Bearer = ApiClient::Shared::Bearer;

// The token a state hands out without renewing: a room token as it is, an
// account token while it has not expired; Unauthorized otherwise, and for
// a state issued by another origin than `origin`.
Result<Bearer> usable_token(const AuthSnapshot& snap, const std::string& origin, util::UtcTime now) {
  if (std::holds_alternative<SignedOut>(snap.state) || snap.origin != origin) return fail(CoreError::unauthorized());
  if (const auto* r = std::get_if<RoomScoped>(&snap.state)) return Bearer{r->access_token, false};
  const auto& a = std::get<AccountSession>(snap.state);
  if (a.expires_at > now) return Bearer{a.access_token, true};
  return fail(CoreError::unauthorized());
}

// Ends an account session that nothing can renew, unless another state
// was installed meanwhile.
asio::awaitable<Result<void>> end_session(std::shared_ptr<ApiClient::Shared> s, const AccountSession& ended,
                                          const std::string& origin) {
  bool cleared = false;
  {
    auto guard = co_await s->auth_lock.write();
    if (!guard) co_return fail(std::move(guard).error());
    if (s->auth == AuthState(ended) && s->auth_origin == origin) {
      s->auth = SignedOut{};
      s->auth_origin.clear();
      cleared = true;
    }
  }
  if (cleared) {
    std::shared_ptr<const SessionEndedSink> sink;
    {
      std::lock_guard lock(s->health_mutex);
      sink = s->session_ended;
    }
    if (sink) (*sink)(CoreError::unauthorized().display());
  }
  co_return Result<void>{};
}

// The renewal task: one at a time (with sign-out) under refresh_lock; the
// reply is installed only while the state is still the session it renewed
// on the origin that issued it, so a sign-in that landed meanwhile (a share
// link, a launch claim) or a sign-out stays.
//
// With `rejected` (the access token a backend answered 401 to), that token
// is renewed whatever its expiry says, and nothing but a new account token
// is an answer: a refused token is never handed out again.
asio::awaitable<Result<Bearer>> renew(ApiClient self, std::shared_ptr<ApiClient::Shared> s,
                                      std::optional<std::string> rejected) {
  auto lock = co_await s->refresh_lock.lock();
  if (!lock) co_return fail(std::move(lock).error());
  auto before = co_await read_auth(s);
  if (!before) co_return fail(std::move(before).error());
  const std::string origin = self.server_origin_key();
  const auto* account = std::get_if<AccountSession>(&before->state);
  if (rejected && (!account || before->origin != origin)) co_return fail(CoreError::unauthorized());
  // Another caller renewed the refused token already.
  const bool forced = rejected && account->access_token == *rejected;
  if (!account || before->origin != origin || (!forced && is_fresh(*account, s->utc_now())))
    co_return usable_token(*before, origin, s->utc_now());
  const AccountSession stale = *account;

  if (stale.refresh_token.empty()) {
    // A session signed in without a refresh token lasts as long as its
    // access token, then ends cleanly instead of failing every call.
    if (!forced && stale.expires_at > s->utc_now()) co_return Bearer{stale.access_token, true};
    if (auto ended = co_await end_session(s, stale, origin); !ended) co_return fail(std::move(ended).error());
    log::info(kClientLogTarget, "account session ended: it has no refresh token to renew it");
    co_return fail(CoreError::unauthorized());
  }

  auto renewed = co_await refresh_request(self, stale.refresh_token, std::nullopt, std::nullopt);
  if (!renewed && renewed.error().kind() == ErrorKind::Unauthorized) {
    // The backend refused the refresh token: nothing can renew this session
    // any more (a server that forgot its sessions answers so). It ends here,
    // as a start-up restore whose renewal is refused ends, instead of
    // leaving every later call to fail on its own.
    if (auto ended = co_await end_session(s, stale, origin); !ended) co_return fail(std::move(ended).error());
    log::warn(kClientLogTarget, "account session ended: the backend refused its refresh token");
    co_return fail(CoreError::unauthorized());
  }
  if (!renewed) {
    if (!forced && stale.expires_at > s->utc_now()) {
      log::warn(kClientLogTarget, "account token refresh deferred until the next request",
                {{"error", renewed.error().display()}});
      co_return Bearer{stale.access_token, true};
    }
    co_return fail(std::move(renewed).error());
  }
  if (auto same = self.ensure_server_origin_unchanged(origin); !same) co_return fail(std::move(same).error());
  std::optional<std::string> installed;
  std::uint64_t seq = 0;
  AuthSnapshot now;
  {
    auto guard = co_await s->auth_lock.write();
    if (!guard) co_return fail(std::move(guard).error());
    if (renewed->access_token && renewed->refresh_token && s->auth == AuthState(stale) && s->auth_origin == origin) {
      s->auth = AccountSession{*renewed->access_token, *renewed->refresh_token, s->utc_now() + kAccountSessionLifetime};
      installed = *renewed->refresh_token;
      seq = ++s->install_seq;
    }
    now = AuthSnapshot{s->auth, s->auth_origin};
  }
  // The new token is in place: later callers use it without waiting, and
  // the sink (which stores it) runs outside the renewal lock, so a keyring
  // that is slow to answer never holds up another renewal.
  lock->unlock();
  if (installed) hand_to_sink(s, seq, *installed, origin);
  // A reply without the token pair installs nothing, leaving the old
  // session; an already expired token is not handed out as if renewed.
  auto out = usable_token(now, origin, s->utc_now());
  if (out && forced && (!out->account || out->token == *rejected)) co_return fail(CoreError::unauthorized());
  co_return out;
}

asio::awaitable<void> run_renewal(ApiClient self, std::shared_ptr<ApiClient::Shared> s,
                                  std::shared_ptr<ApiClient::Shared::Renewal> r) {
  Result<Bearer> outcome = fail(CoreError::unauthorized());
  try {
    outcome = co_await renew(self, s, r->rejected);
  } catch (const std::exception&) {
    outcome = fail(CoreError::state("account token renewal was interrupted"));
  }
  {
    std::lock_guard lock(s->renewal_mutex);
    if (s->renewal == r) s->renewal.reset();
  }
  {
    std::lock_guard lock(r->mutex);
    r->outcome = std::move(outcome);
    r->finished = true;
  }
  r->done.notify_waiters();
}

// Joins the renewal in progress or starts one (refusing `rejected` when
// given). The renewal runs as its own task; a caller that is cancelled
// only stops waiting for it.
asio::awaitable<Result<Bearer>> await_renewal(ApiClient self, std::optional<std::string> rejected) {
  const auto s = internal::ClientAccess::shared(self);
  std::shared_ptr<ApiClient::Shared::Renewal> r;
  bool start = false;
  {
    std::lock_guard lock(s->renewal_mutex);
    if (!s->renewal) {
      s->renewal = std::make_shared<ApiClient::Shared::Renewal>();
      s->renewal->rejected = std::move(rejected);
      start = true;
    }
    r = s->renewal;
  }
  auto waiter = r->done.notified();
  // Started outside renewal_mutex: a renewal with nothing to wait for may
  // run to its end (and take that mutex) before co_spawn returns.
  if (start) asio::co_spawn(co_await asio::this_coro::executor, run_renewal(self, s, r), asio::detached);
  {
    std::lock_guard lock(r->mutex);
    if (r->finished) co_return *r->outcome;
  }
  if (auto woke = co_await waiter.wait(); !woke) co_return fail(std::move(woke).error());
  std::lock_guard lock(r->mutex);
  co_return *r->outcome;
}

// The bearer token for a request to `origin`, and whether it is an account
// token (one a 401 may renew).
asio::awaitable<Result<Bearer>> bearer_for(ApiClient self, std::string origin) {
  const auto s = internal::ClientAccess::shared(self);

  // Fast path: one shared read, no request.
  auto first = co_await read_auth(s);
  if (!first) co_return fail(std::move(first).error());
  if (std::holds_alternative<SignedOut>(first->state) || first->origin != origin)
    co_return fail(CoreError::unauthorized());
  if (auto* r = std::get_if<RoomScoped>(&first->state)) co_return Bearer{std::move(r->access_token), false};
  if (auto* a = std::get_if<AccountSession>(&first->state); is_fresh(*a, s->utc_now()))
    co_return Bearer{std::move(a->access_token), true};

  // Stale: join the renewal in progress or start one.
  co_return co_await await_renewal(self, std::nullopt);
}

// A fresh account token after the backend refused `rejected`: the renewal
// that refuses it (or one already under way, when that one hands out
// another account token). Unauthorized when no new account token comes.
asio::awaitable<Result<Bearer>> bearer_after_refusal(ApiClient self, std::string rejected) {
  for (int round = 0; round < 2; ++round) {
    // A renewal that was under way for the expiry alone may hand back the
    // refused token (its request failed while the token looked valid);
    // then one more that refuses it.
    auto next = co_await await_renewal(self, rejected);
    if (!next) co_return next;
    if (next->account && next->token != rejected) co_return next;
    if (!next->account) break;
  }
  co_return fail(CoreError::unauthorized());
}

}  // namespace

namespace {

asio::awaitable<Result<AccountSessionResponse>> refresh_and_install(ApiClient self, std::string refresh_token,
                                                                    std::optional<std::string> device_name,
                                                                    std::optional<std::string> device_id) {
  const std::string origin = self.server_origin_key();
  auto reply = co_await refresh_request(self, std::move(refresh_token), std::move(device_name), std::move(device_id));
  if (!reply) co_return fail(std::move(reply).error());
  if (auto same = self.ensure_server_origin_unchanged(origin); !same) co_return fail(std::move(same).error());
  if (reply->access_token && reply->refresh_token) {
    co_await self.set_user_tokens(*reply->access_token, *reply->refresh_token);
  }
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<Result<AccountSessionResponse>> ApiClient::refresh(std::string refresh_token,
                                                                   std::optional<std::string> device_name,
                                                                   std::optional<std::string> device_id) const {
  return refresh_and_install(*this, std::move(refresh_token), std::move(device_name), std::move(device_id));
}

asio::awaitable<Result<std::string>> ApiClient::auth_token() const {
  // The origin is read when the call is made, with the handle.
  return internal::auth_token_for(*this, server_origin_key());
}

asio::awaitable<Result<std::string>> internal::auth_token_for(ApiClient self, std::string origin) {
  auto bearer = co_await bearer_for(std::move(self), std::move(origin));
  if (!bearer) co_return fail(std::move(bearer).error());
  co_return std::move(bearer->token);
}

// ---- control-plane send ------------------------------------------------------------

namespace {

asio::awaitable<Result<http::BodyStream>> breaker_send(std::shared_ptr<ApiClient::Shared> s, http::Request request) {
  if (auto allowed = co_await s->breaker.allow(); !allowed) co_return fail(std::move(allowed).error());

  log::info(kClientLogTarget, "api_request", {{"method", request.method.empty() ? std::string("?") : request.method}});
  auto reply = co_await s->http.open(std::move(request));
  if (!reply) {
    const CoreError& e = reply.error();
    const auto failure = http::classify_failure(e);
    if (failure == http::Failure::Cancelled) co_return fail(e);  // abandoned: nothing to account
    if (failure && http::is_transport_failure(*failure)) co_await s->breaker.record_failure();
    log::warn(kClientLogTarget, "api_request transport error", {{"error", e.message()}});
    co_return fail(internal::transport_error(e));
  }
  const std::uint16_t status = reply->status();
  if (status >= 500 && status <= 599) {
    co_await s->breaker.record_failure();
    log::warn(kClientLogTarget, "api_request server error", {{"status", status}});
  } else {
    co_await s->breaker.reset();
    // An answer proves the backend reachable.
    std::optional<net::OnlineProbe> online;
    {
      std::lock_guard lock(s->health_mutex);
      online = s->online;
    }
    if (online) online->set_state(net::OnlineState::Online);
  }
  co_return std::move(*reply);
}

asio::awaitable<Result<std::string>> send_and_map(ApiClient self, http::Request request) {
  // Many slow calls at once wait here for a slot, within their deadline,
  // rather than each holding a connection (and a descriptor).
  auto slot = co_await internal::ClientAccess::shared(self)->control_slots.acquire();
  if (!slot) co_return fail(std::move(slot).error());
  auto reply = co_await self.send_breaker_request(std::move(request));
  if (!reply) co_return fail(std::move(reply).error());
  co_return co_await ApiClient::map_reply_body(std::move(*reply));
}

asio::awaitable<Result<std::string>> control_send(ApiClient self, http::Request request) {
  co_return co_await runtime::with_timeout<std::string>(self.clock(), kControlPlaneTimeout,
                                                        send_and_map(self, std::move(request)),
                                                        CoreError::network(std::string(kControlTimeoutMessage)));
}

}  // namespace

asio::awaitable<Result<http::BodyStream>> ApiClient::send_breaker_request(http::Request request) const {
  return breaker_send(s_, std::move(request));
}

asio::awaitable<Result<std::string>> ApiClient::send_control(http::Request request) const {
  return control_send(*this, std::move(request));
}

// ---- request building ----------------------------------------------------------------

namespace {

Result<void> attach_bearer(http::Request& req, const std::string& token) {
  if (has_line_break(token)) return fail(CoreError::invalid_input("access token cannot contain line breaks"));
  req.headers.set("Authorization", "Bearer " + token);
  return {};
}

// A request on the current origin with the query pairs appended, and the
// origin key of its address (where its bearer token must come from).
Result<std::pair<http::Request, std::string>> unsigned_request(
    const ApiClient& self, std::string method, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& query) {
  auto address = self.url(path);
  if (!address) return fail(std::move(address).error());
  http::Request req;
  req.method = std::move(method);
  req.url = address->href();
  if (!query.empty()) {
    // The origin carries no query of its own, so the pairs make the whole query.
    if (!address->query())
      req.url += '?';
    else if (!address->query()->empty())
      req.url += '&';
    req.url += url::form_urlencoded_serialize(query);
  }
  return std::pair{std::move(req), url::origin_key(*address)};
}

asio::awaitable<Result<http::Request>> build_request(ApiClient self, std::string method, std::string path,
                                                     std::vector<std::pair<std::string, std::string>> query,
                                                     bool auth_required) {
  auto built = unsigned_request(self, std::move(method), path, query);
  if (!built) co_return fail(std::move(built).error());
  auto& [req, origin] = *built;
  if (auth_required) {
    // The token of the origin this request goes to, or none at all.
    auto token = co_await internal::auth_token_for(self, origin);
    if (!token) co_return fail(std::move(token).error());
    if (auto ok = attach_bearer(req, *token); !ok) co_return fail(std::move(ok).error());
  }
  co_return std::move(req);
}

asio::awaitable<Result<std::string>> control_call(ApiClient self, std::string method, std::string path,
                                                  std::vector<std::pair<std::string, std::string>> query,
                                                  bool auth_required, std::optional<std::string> json_body) {
  auto built = unsigned_request(self, std::move(method), path, query);
  if (!built) co_return fail(std::move(built).error());
  auto& [req, origin] = *built;
  if (json_body) {
    req.body = std::move(*json_body);
    req.headers.set("Content-Type", "application/json");
  }
  if (!auth_required) co_return co_await self.send_control(std::move(req));

  auto bearer = co_await bearer_for(self, origin);
  if (!bearer) co_return fail(std::move(bearer).error());
  http::Request first = req;
  if (auto ok = attach_bearer(first, bearer->token); !ok) co_return fail(std::move(ok).error());
  auto reply = co_await self.send_control(std::move(first));
  // Only an account token can be renewed; a room token the backend refuses
  // is the end of that session.
  if (reply || reply.error().kind() != ErrorKind::Unauthorized || !bearer->account) co_return reply;

  // The backend refused a token our own estimate still took for valid (it
  // revoked it early, or keeps shorter lifetimes): renew now, send once more.
  log::info(kClientLogTarget, "account token refused by the backend; renewing the session", {{"path", path}});
  auto renewed = co_await bearer_after_refusal(self, std::move(bearer->token));
  if (!renewed) co_return fail(std::move(renewed).error());
  if (auto ok = attach_bearer(req, renewed->token); !ok) co_return fail(std::move(ok).error());
  co_return co_await self.send_control(std::move(req));
}

}  // namespace

asio::awaitable<Result<http::Request>> ApiClient::prepare_request(
    std::string method, std::string path, std::vector<std::pair<std::string, std::string>> query,
    bool auth_required) const {
  return build_request(*this, std::move(method), std::move(path), std::move(query), auth_required);
}

asio::awaitable<Result<std::string>> ApiClient::call_control(std::string method, std::string path,
                                                             std::vector<std::pair<std::string, std::string>> query,
                                                             bool auth_required,
                                                             std::optional<std::string> json_body) const {
  return control_call(*this, std::move(method), std::move(path), std::move(query), auth_required, std::move(json_body));
}

asio::awaitable<Result<std::string>> ApiClient::json_call(ApiClient self, std::string method, std::string path,
                                                          bool auth_required, std::optional<nlohmann::json> body) {
  log::info(kClientLogTarget, "request_json", {{"method", method}, {"auth_required", auth_required}, {"path", path}});
  std::optional<std::string> text;
  if (body) {
    // nlohmann::json objects keep their keys sorted, so the text is too.
    auto dumped = internal::dump_json(*body);
    if (!dumped) co_return fail(std::move(dumped).error());
    text = std::move(*dumped);
  }
  co_return co_await control_call(self, std::move(method), std::move(path), {}, auth_required, std::move(text));
}

// ---- data plane ------------------------------------------------------------------------

namespace {

// A storage request's failure as its caller sees it. A name or redirect
// that led to this computer is refused as the address itself would be.
CoreError transfer_failure(const CoreError& e) {
  if (http::classify_failure(e) == http::Failure::Cancelled) return e;
  if (http::is_this_computer_refused(e))
    return CoreError::invalid_input(
        fmt::format("{}: {}", url::kThisComputerTransferRefused, http::this_computer_refusal_reason(e)));
  return internal::transport_error(e);
}

// For the storage rule a backend is on this computer when its host is: a
// loopback host, or any other address of this computer (a backend reached
// by this machine's LAN address).
bool backend_on_this_computer(const ApiClient& self, const url::Url& origin) {
  return url::is_loopback_host(origin) || (origin.host() && self.http().is_this_computer_address(*origin.host()));
}

asio::awaitable<Result<http::BodyStream>> transfer_send(ApiClient self, http::Request request) {
  // curl is handed the serialisation our rules checked, never the caller's
  // text: the two parsers read some addresses differently ("\@" in the
  // authority), and the host curl connects to must be the one we checked.
  const bool backend_here = backend_on_this_computer(self, self.server_url());
  auto target = url::validate_transfer_target_url(request.url, backend_here);
  if (!target) co_return fail(std::move(target).error());
  request.url = target->href();
  request.refuse_this_computer = !backend_here;
  auto reply = co_await self.http().open(std::move(request));
  if (!reply) co_return fail(transfer_failure(reply.error()));
  co_return std::move(*reply);
}

// The request body of a direct PUT: streamed pieces or a filler.
void set_put_body(http::Request& req, http::BodySource body) { req.body_source = std::move(body); }
void set_put_body(http::Request& req, std::shared_ptr<http::BodyFiller> body) { req.body_filler = std::move(body); }

template <typename Body>
asio::awaitable<Result<http::BodyStream>> direct_put(ApiClient self, std::string address, std::string content_type,
                                                     std::uint64_t content_length, Body body) {
  const bool backend_here = backend_on_this_computer(self, self.server_url());
  auto target = url::validate_transfer_target_url(address, backend_here);
  if (!target) co_return fail(std::move(target).error());
  if (has_line_break(content_type)) co_return fail(CoreError::invalid_input("content type cannot contain line breaks"));
  http::Request req;
  req.method = "PUT";
  req.url = target->href();  // what the rules checked, not the caller's text
  req.refuse_this_computer = !backend_here;
  req.headers.set("Content-Type", std::move(content_type));
  set_put_body(req, std::move(body));
  req.body_length = content_length;  // the client sends it as Content-Length
  auto reply = co_await self.http().open(std::move(req));
  if (!reply) co_return fail(transfer_failure(reply.error()));
  const std::uint16_t status = reply->status();
  if (status < 200 || status > 299) {
    std::string text = co_await ApiClient::response_error_message(*reply);
    if (text.empty()) text = std::string(reason_phrase(status));
    if (text.empty()) text = "direct upload failed";
    co_return fail(CoreError::server(status, std::move(text)));
  }
  co_return std::move(*reply);
}

template <typename Body>
asio::awaitable<Result<void>> put_whole(ApiClient self, std::string url, std::string content_type,
                                        std::uint64_t content_length, Body body) {
  auto reply = co_await direct_put(self, std::move(url), std::move(content_type), content_length, std::move(body));
  if (!reply) co_return fail(std::move(reply).error());
  co_return Result<void>{};
}

template <typename Body>
asio::awaitable<Result<std::string>> put_part(ApiClient self, std::string url, std::string content_type,
                                              std::uint64_t content_length, Body body) {
  auto reply = co_await direct_put(self, std::move(url), std::move(content_type), content_length, std::move(body));
  if (!reply) co_return fail(std::move(reply).error());
  auto etag = usable_etag(reply->headers().get("ETag"));
  if (!etag) co_return fail(CoreError::network("direct upload response missing ETag"));
  co_return std::move(*etag);
}

}  // namespace

asio::awaitable<Result<http::BodyStream>> ApiClient::send_transfer_request(http::Request request) const {
  return transfer_send(*this, std::move(request));
}

asio::awaitable<Result<void>> ApiClient::upload_direct_single_stream(std::string url, std::string content_type,
                                                                     std::uint64_t content_length,
                                                                     http::BodySource body) const {
  return put_whole(*this, std::move(url), std::move(content_type), content_length, std::move(body));
}

asio::awaitable<Result<void>> ApiClient::upload_direct_single_stream(std::string url, std::string content_type,
                                                                     std::uint64_t content_length,
                                                                     std::shared_ptr<http::BodyFiller> body) const {
  return put_whole(*this, std::move(url), std::move(content_type), content_length, std::move(body));
}

asio::awaitable<Result<std::string>> ApiClient::upload_direct_part_stream(std::string url, std::string content_type,
                                                                          std::uint64_t content_length,
                                                                          http::BodySource body) const {
  return put_part(*this, std::move(url), std::move(content_type), content_length, std::move(body));
}

asio::awaitable<Result<std::string>> ApiClient::upload_direct_part_stream(
    std::string url, std::string content_type, std::uint64_t content_length,
    std::shared_ptr<http::BodyFiller> body) const {
  return put_part(*this, std::move(url), std::move(content_type), content_length, std::move(body));
}

}  // namespace tessellane::api
