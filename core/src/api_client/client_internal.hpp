// The shared state behind every copy of an ApiClient, for the client's own
// source files only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "api_client/client.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/semaphore.hpp"

namespace tessellane::api {

struct ApiClient::Shared {
  Shared(net::CircuitBreaker b, http::HttpClient h, url::Url origin)
      : breaker(std::move(b)), http(std::move(h)), base_url(std::move(origin)) {}

  net::CircuitBreaker breaker;
  http::HttpClient http;
  // A slot for each control-plane request in flight (kControlRequestsAtOnce).
  runtime::Semaphore control_slots{kControlRequestsAtOnce};

  // The current server origin; held only for a copy or a swap.
  mutable std::shared_mutex base_mutex;
  url::Url base_url;

  // The sign-in state and the origin key of the server that issued it
  // (tokens go to that origin only); read and written only while holding
  // auth_lock.
  runtime::AsyncRwLock auth_lock;
  AuthState auth = SignedOut{};
  std::string auth_origin;
  // Counts installations of account tokens (under auth_lock), so that the
  // sink is handed each new refresh token in the order they were installed.
  std::uint64_t install_seq = 0;
  // Serialises renewals and local sign-out; guards no data.
  runtime::AsyncMutex refresh_lock;

  // The account-token renewal in progress, if any: a task of its own, so
  // that a rotated token is installed whatever happens to the callers
  // waiting for it.
  // The token a renewal hands out, and whether it is an account token.
  struct Bearer {
    std::string token;
    bool account = false;
  };
  struct Renewal {
    // The access token the backend refused, when that started the renewal:
    // it is then renewed whatever its expiry says.
    std::optional<std::string> rejected;
    runtime::Notify done;
    std::mutex mutex;
    bool finished = false;
    std::optional<Result<Bearer>> outcome;
  };
  std::mutex renewal_mutex;
  std::shared_ptr<Renewal> renewal;

  // Held only for a copy or a swap, never while the sink or the probe is called.
  mutable std::mutex health_mutex;
  std::shared_ptr<const SessionEndedSink> session_ended;
  std::optional<net::OnlineProbe> online;

  // Held only for a copy or a swap, never while the sink runs.
  mutable std::shared_mutex sink_mutex;
  std::shared_ptr<const RefreshTokenSink> sink;
  // Held while the sink runs (it only queues a write) and while it is
  // replaced; keeps deliveries in installation order.
  std::mutex sink_order_mutex;
  std::uint64_t sink_delivered_seq = 0;

  runtime::Clock clock = runtime::Clock::steady();
  UtcClock utc_now;
  bool insecure_tls = false;
};

namespace internal {

struct ClientAccess {
  static const std::shared_ptr<ApiClient::Shared>& shared(const ApiClient& c) { return c.s_; }
  static ApiClient client(std::shared_ptr<ApiClient::Shared> s) { return ApiClient(std::move(s)); }
};

// A failure of the HTTP client as the Network error callers see: the
// client's own phrase (it never names the address), or "builder error" for
// a request it refused to build.
inline CoreError transport_error(const CoreError& e) {
  if (e.kind() == ErrorKind::Network) return e;
  return CoreError::network("builder error");
}

// The JSON text of a request body. nlohmann's dump() throws on text that
// is not UTF-8 (a Latin-1 file name, a cut password); that is the caller's
// input, refused here before anything is sent.
inline Result<std::string> dump_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(CoreError::invalid_input("request text is not valid UTF-8"));
  }
}

}  // namespace internal

}  // namespace tessellane::api
