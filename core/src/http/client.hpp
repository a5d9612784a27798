// The HTTP client: libcurl's multi interface driven from an Asio io_context.
//
// How it works. One HttpClient owns a few curl multi handles ("lanes"),
// shared by every copy of the client; each lane is a connection pool of its
// own (HTTP/1.1 keep-alive and HTTP/2 multiplexing). curl tells us which
// sockets it wants to read or write and when it next needs a timer; we
// watch those sockets with Asio descriptors and a steady_timer, and call
// curl back when they are ready. Every call into curl for one lane happens
// on that lane's strand, so the client is safe to use from any thread of
// the io_context, no request owns a thread or polls, and the lanes run in
// parallel on the io_context's threads: many large transfers at once are
// not held to the speed of one thread.
//
// A request is given a lane when it starts and keeps it to its end: the
// one it is pinned to (`Request::lane`), else the lane with the fewest
// requests, the first of those when several tie. Requests one after
// another therefore stay on the first lane and reuse its connections,
// while parallel requests spread over the lanes; a connection is reused
// only by requests on its own lane.
//
// Bodies are pulled, never pushed: a reply body is handed out chunk by
// chunk by `BodyStream::next`, and when the caller stops asking (a pause,
// bandwidth pacing, a slow disk), the transfer is paused in curl once a
// small buffer is full, which stops reading from the socket. A streamed
// request body works the other way round: the client asks the caller's
// BodySource for the next chunk only when the previous one has left.
//
//   auto client = http::HttpClient::create(runtime).value();
//   http::Request req{.url = "https://example.test/api/ping"};
//   Result<http::Response> r = co_await client.send(std::move(req), 1 << 20);
//
// Names: the client looks up each request's host itself, on lookup threads
// of its own (http/name_lookup.hpp), and hands curl the answer, so that no
// lane waits for a name server: a name that never answers costs its own
// requests their connect time-out and nothing else.
// Where each request may go (directly, to a proxy by name, or nowhere) is
// decided by the rules in http/route.hpp, which the client applies to its
// curl handle.
//
// Cancellation: the awaiting coroutine's cancellation slot (for example the
// loser of `a || b`) and the request's CancelHandle both abandon a request;
// it is removed from the pool at once and the caller gets `cancelled_error()`.
// Cancelling a wait in `BodyStream::next` only ends that wait; the stream
// stays usable, and destroying a BodyStream abandons its request.
//
// Errors never carry the address, its query or header values: the texts are
// fixed phrases ("error sending request: connection refused"). The one
// exception is the refusal of a request that may not reach this computer,
// which names the IP address (or "localhost" host) it refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http/name_lookup.hpp"
#include "http/proxy.hpp"
#include "http/this_computer.hpp"
#include "http/types.hpp"

namespace boost::asio {
class io_context;
}

namespace tessellane::runtime {
class Runtime;
}

namespace tessellane::http {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  // The longest a request through the proxy the client chose waits for its
  // own lookup of the host (which refuses a name of this computer) before
  // it goes on to the proxy by name (see http/route.hpp).
  std::chrono::milliseconds proxy_lookup_bound{2000};
  // Idle connections kept open for reuse, over all hosts together (shared
  // out evenly between the lanes).
  std::size_t max_idle_connections = 128;
  // Connections open at once to one host (name and port), over all lanes
  // together (shared out evenly between them); requests beyond it wait in
  // curl for a connection of that host. 0: no bound.
  std::size_t max_host_connections = 0;
  // curl multi handles the requests are spread over, each driven on a
  // strand of its own. 0: one per thread running the io_context (the
  // worker threads of a Runtime; for a bare io_context, as many as a
  // Runtime has by default), at most 8. 1 puts every request on one strand and one
  // connection pool. `HttpClient::options()` reports the count in use.
  std::size_t lanes = 0;
  // Turns certificate checks off for https requests whose host is this
  // computer ("localhost", "127.0.0.1", "[::1]"); every other host is always
  // checked. See `insecure_tls_from_env`.
  bool insecure_tls_for_loopback = false;
  // Sent as User-Agent when not empty.
  std::string user_agent;
  // Fixed name-to-address entries in curl's "host:port:address" form, tried
  // before the resolver (diagnostics and tests).
  std::vector<std::string> resolve;
  // Looks up the names no fixed entry gives, on lookup threads of the client
  // (see http/name_lookup.hpp); empty: the system resolver. The lookup and
  // the connection share the connect time-out.
  Resolver resolver;
  // Reply bytes buffered ahead of the reader before the transfer pauses.
  std::size_t read_ahead_bytes = 4 << 20;
  // Where a request that refuses this computer (`Request::refuse_this_computer`)
  // reads its proxy settings (see http/proxy.hpp) and this computer's
  // interface addresses; empty: the process environment and getifaddrs
  // (tests set their own).
  EnvironmentReader environment;
  InterfaceAddressSource interface_addresses;
  // Certificate authorities (PEM text) trusted instead of the system's;
  // empty: the system's (tests).
  std::string trusted_ca_pem;
};

// True when TESSELLANE_LINK_INSECURE_TLS is "1", "true" or "yes" in any
// letter case; unset or anything else is false.
bool insecure_tls_from_env();
bool parse_insecure_tls_value(std::optional<std::string_view> value);

// True for the hosts of this computer: "localhost", "127.0.0.1" and the IPv6
// loopback address ("::1" or "[::1]"), ASCII case ignored. Nothing else of
// 127.0.0.0/8 and no other name counts.
bool is_loopback_host(std::string_view host);

// The host of an absolute URL as curl parses it (lower-cased, IPv6 in
// brackets); none when the URL does not parse or has no host.
std::optional<std::string> url_host(std::string_view url);

// Whether a request to `url` goes without certificate checks under `options`:
// only with `insecure_tls_for_loopback`, an https URL and a loopback host.
bool tls_checks_off(const ClientOptions& options, std::string_view url);

class HttpClient;

namespace internal {
struct ClientState;
struct Transfer;
// Connection pools alive in the process (handles, requests or teardown
// still holding them); for tests of the pool's lifetime.
std::size_t live_pools();
// Per lane of a client, in lane order: the requests it has started in all
// and those given to it and not yet finished (tests).
struct LaneCounts {
  std::uint64_t started = 0;
  std::size_t load = 0;
};
std::vector<LaneCounts> lane_counts(const HttpClient& client);
}  // namespace internal

// A reply whose head has arrived and whose body is read piece by piece.
// Move-only; destroying it abandons the request if it is still running.
class BodyStream {
 public:
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  const ResponseHead& head() const { return head_; }
  std::uint16_t status() const { return head_.status; }
  const Headers& headers() const { return head_.headers; }

  // The next piece of the body, or an empty optional once the body has
  // ended. Pieces arrive in order and together are exactly the body.
  // Do not race `next` against a timer with `||`: a piece read in the same
  // instant the timer fires is discarded with the losing branch. Race
  // `wait_ready` instead and take the piece with `try_next`:
  //
  //   auto r = co_await (stream.wait_ready() || tick.async_wait(asio::use_awaitable));
  //   if (r.index() == 0) {
  //     if (auto piece = stream.try_next()) ... // chunk, end or error
  //   }
  [[nodiscard]] boost::asio::awaitable<Result<BodyChunk>> next();

  // Completes when `try_next` has something to hand out: bytes, the end or
  // the failure. Cancelling it only ends the wait; nothing is lost.
  [[nodiscard]] boost::asio::awaitable<Result<void>> wait_ready();

  // Without waiting: the bytes read so far (one piece), the end (an empty
  // optional inside), the failure, or none when nothing is there yet.
  std::optional<Result<BodyChunk>> try_next();

  // Hands the buffer of a piece the caller is done with back to the stream,
  // which fills it again instead of allocating a new one. Optional; a
  // steady reader that recycles runs on a few warm buffers.
  //
  //   auto piece = co_await stream.next();   // ... use **piece, then:
  //   stream.recycle(std::move(**piece));
  void recycle(std::string buffer);

  // Reads the rest of the body into memory. A declared length above `limit`
  // fails at once and a body growing beyond it fails as soon as it does,
  // both with `body_too_large_error(limit)` and the request abandoned. A body
  // of exactly `limit` bytes is accepted.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> read_all(std::uint64_t limit);

  // Abandons the request; later `next` calls fail with the cancelled error.
  void cancel();

 private:
  friend struct internal::ClientState;
  BodyStream(std::shared_ptr<internal::Transfer> t, ResponseHead head);

  std::shared_ptr<internal::Transfer> transfer_;
  ResponseHead head_;
};

class HttpClient {
 public:
  // Builds the pool on the program's run time. The pool lives as long as
  // its handles and requests, but no longer than the run time's io_context:
  // when that shuts down (the Runtime is destroyed), every request still in
  // the pool ends without resuming its awaiter, curl and the sockets are
  // freed, and any handle or BodyStream still held answers with a State
  // error from then on. Handles may therefore be dropped in any order.
  [[nodiscard]] static Result<HttpClient> create(runtime::Runtime& rt, ClientOptions options = {});
  // The same on a bare io_context (tests, tools), with the same lifetime
  // rule tied to `io`.
  [[nodiscard]] static Result<HttpClient> create(boost::asio::io_context& io, ClientOptions options = {});

  // Sends the request and reads the whole reply body, at most `body_limit`
  // bytes (beyond it: `body_too_large_error`). Every status is a reply, not
  // an error.
  [[nodiscard]] boost::asio::awaitable<Result<Response>> send(Request request, std::uint64_t body_limit) const;

  // Sends the request and completes once the reply head has arrived; the
  // body is then read from the stream.
  [[nodiscard]] boost::asio::awaitable<Result<BodyStream>> open(Request request) const;

  const ClientOptions& options() const;
  // The lookup of the client's names, for whoever looks names up as the
  // client does, and to name the host it keeps a lookup thread for.
  const std::shared_ptr<NameLookup>& lookup() const;
  // The number of lanes (see the top of this file); a caller running N
  // streams that each send requests one after another may pin stream i to
  // lane i % lanes() so that each stream keeps reusing its connection.
  std::size_t lanes() const;
  // Requests currently in the pool (started and not finished).
  std::size_t active_requests() const;
  // Whether a URL host is an IP address of this computer (loopback,
  // unspecified or an interface's; brackets allowed), by the interface
  // addresses of `ClientOptions`. A name is not looked up.
  bool is_this_computer_address(std::string_view host) const;

 private:
  friend std::vector<internal::LaneCounts> internal::lane_counts(const HttpClient&);
  explicit HttpClient(std::shared_ptr<internal::ClientState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ClientState> state_;
};

}  // namespace tessellane::http
