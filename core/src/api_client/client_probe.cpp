// The online probe loop: a HEAD of the health path, outside the breaker.
#include "api_client/client.hpp"
#include "api_client/client_internal.hpp"
#include "runtime/task.hpp"

namespace tessellane::api {

namespace asio = boost::asio;

std::string online_probe_url(const ApiClient& client) {
  const url::Url base = client.server_url();
  auto health = base.join(kHealthPath);
  return health ? health->href() : base.href();
}

asio::awaitable<bool> check_backend_health(ApiClient client, runtime::Duration timeout) {
  http::Request req;
  req.method = "HEAD";
  req.url = online_probe_url(client);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto reply = co_await client.http().open(std::move(req));
  if (!reply) co_return false;
  co_return net::is_healthy_status(reply->status());
}

namespace {

// One cycle's check. A backend found back after being offline closes the
// breaker as well: what it opened for (calls that could not reach the
// backend) is over, and a sign-in right after the return must not be
// refused for the rest of the open period.
asio::awaitable<bool> check_and_reopen(ApiClient client, net::OnlineProbe probe, runtime::Duration timeout) {
  const bool was_offline = probe.state() == net::OnlineState::Offline;
  const bool up = co_await check_backend_health(client, timeout);
  if (up && was_offline) co_await client.breaker().reset();
  co_return up;
}

}  // namespace

asio::awaitable<void> run_online_probe(net::OnlineProbe probe, ApiClient client, runtime::Duration interval,
                                       runtime::Duration request_timeout, runtime::Clock clock,
                                       std::optional<runtime::Duration> offline_interval) {
  net::OnlineProbe::Check check = [client, probe, request_timeout]() {
    return check_and_reopen(client, probe, request_timeout);
  };
  co_await probe.run(std::move(check), interval, std::move(clock), offline_interval);
}

void spawn_online_probe(const asio::any_io_executor& ex, net::OnlineProbe probe, ApiClient client,
                        runtime::Duration interval, runtime::Duration request_timeout, runtime::Clock clock,
                        std::optional<runtime::Duration> offline_interval) {
  runtime::spawn(ex,
                 run_online_probe(std::move(probe), std::move(client), interval, request_timeout, std::move(clock),
                                  offline_interval),
                 "online probe");
}

void start_online_probe(const asio::any_io_executor& ex, net::OnlineProbe probe, ApiClient client) {
  spawn_online_probe(ex, std::move(probe), std::move(client), std::chrono::seconds(30), std::chrono::seconds(5),
                     runtime::Clock::steady(), std::chrono::seconds(3));
}

}  // namespace tessellane::api
