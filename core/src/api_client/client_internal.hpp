// The shared state behind every copy of an ApiClient, for the client's own
// source files only.
#pragma once

#include <memory>
#include <shared_mutex>

#include "api_client/client.hpp"
#include "runtime/mutex.hpp"

namespace tessellane::api {

struct ApiClient::Shared {
  Shared(net::CircuitBreaker b, http::HttpClient h, url::Url origin)
      : breaker(std::move(b)), http(std::move(h)), base_url(std::move(origin)) {}

  net::CircuitBreaker breaker;
  http::HttpClient http;

  // The current server origin; held only for a copy or a swap.
  mutable std::shared_mutex base_mutex;
  url::Url base_url;

  // The sign-in state; read and written only while holding auth_lock.
  runtime::AsyncRwLock auth_lock;
  AuthState auth = SignedOut{};
  // Serialises renewals by auth_token and local sign-out; guards no data.
  runtime::AsyncMutex refresh_lock;

  // Held only for a copy or a swap, never while the sink runs.
  mutable std::shared_mutex sink_mutex;
  std::shared_ptr<const RefreshTokenSink> sink;

  runtime::Clock clock = runtime::Clock::steady();
  UtcClock utc_now;
  bool insecure_tls = false;
};

namespace internal {

// A failure of the HTTP client as the Network error callers see: the
// client's own phrase (it never names the address), or "builder error" for
// a request it refused to build.
inline CoreError transport_error(const CoreError& e) {
  if (e.kind() == ErrorKind::Network) return e;
  return CoreError::network("builder error");
}

}  // namespace internal

}  // namespace tessellane::api
