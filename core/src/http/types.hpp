// Requests, replies, request bodies and transport failures of the HTTP client.
//
// This header has no libcurl or Asio dependency beyond the awaitable type of
// streamed request bodies, so record and API headers can include it cheaply.
//
//   http::Request req;
//   req.method = "POST";
//   req.url = "https://example.test/api/items";
//   req.headers.add("Content-Type", "application/json");
//   req.body = R"({"name":"a"})";
//
// Transport failures reach callers as CoreError values whose text never
// names the address, its query or any header value ("error sending request:
// connection refused"). `classify_failure` tells them apart again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "runtime/errors.hpp"

namespace tessellane::http {

// An ordered list of header fields. Names compare without regard to ASCII
// letter case; a name may occur more than once.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // Appends a space and `more` to the value of the last field (an obsolete
  // folded continuation line); nothing when there is no field.
  void continue_last(std::string_view more);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// One piece of a streamed request body, or the end of it (empty optional).
using BodyChunk = std::optional<std::string>;

// Produces a request body piece by piece. The client calls it again each time
// it has handed the previous piece to the connection, so a source that takes
// its time (a paused transfer, a bandwidth pause, a slow file read) holds the
// upload back without buffering. A failure ends the request. Runs on the
// client's io_context; the function object lives as long as the request.
//
//   http::BodySource src = [file]() -> asio::awaitable<Result<http::BodyChunk>> {
//     co_return co_await file->read_some(4 << 20);   // empty optional at the end
//   };
using BodySource = std::function<boost::asio::awaitable<Result<BodyChunk>>()>;

// A streamed request body written by its owner straight into the client's
// send buffer, on the client's own thread: no piece is built, moved or
// copied on its way, and no other thread is woken while bytes flow. For
// bodies read from memory-speed sources (a file in the page cache).
//
// `fill` writes up to `room` bytes at `out` and says how many; it must never
// wait (it runs on the strand that serves every connection of the request's
// lane). Fillers of different requests may be called at the same time on
// different threads.
// When it cannot give bytes at once (a pause, bandwidth pacing, data still
// on disk) it returns 0, the client holds the upload and awaits `wait`, on
// a strand of its own, before it calls `fill` again; `wait` may take its
// time and is cancelled when the request is abandoned. An empty optional
// ends the body, and a failure of either ends the request, as with a
// BodySource. The client never asks for more than the declared length in
// all and never calls the two at the same time.
class BodyFiller {
 public:
  virtual ~BodyFiller() = default;
  virtual Result<std::optional<std::size_t>> fill(char* out, std::size_t room) = 0;
  virtual boost::asio::awaitable<Result<void>> wait() = 0;
};

// Lets a caller abandon requests from any thread. One handle may be given to
// any number of requests; cancelling it ends each of them (those in flight
// within milliseconds, later ones at once) with the cancelled error. A
// default-constructed handle cancels nothing.
class CancelHandle {
 public:
  CancelHandle() = default;
  static CancelHandle make();

  void cancel() const;
  bool cancelled() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Minimum transfer rate: the request fails with a time-out when fewer than
// `bytes_per_second` move for `window`. Off unless set.
struct LowSpeedLimit {
  std::uint64_t bytes_per_second = 1;
  std::chrono::seconds window{30};
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;

  // A body held in memory. Mutually exclusive with `body_source` and
  // `body_filler`.
  std::optional<std::string> body;
  // A streamed body of exactly `body_length` bytes; Content-Length is sent.
  BodySource body_source;
  // The same, written straight into the send buffer (see BodyFiller).
  std::shared_ptr<BodyFiller> body_filler;
  std::uint64_t body_length = 0;

  // Limit for the whole exchange, reply body included. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<LowSpeedLimit> low_speed;
  // Off by default: a 3xx reply is handed back as it is.
  bool follow_redirects = false;
  CancelHandle cancel;
  // Reply bytes buffered ahead of the reader before the transfer pauses;
  // none: the client's `read_ahead_bytes`. Many parallel streams of one
  // file keep their memory bounded with a smaller figure.
  std::optional<std::size_t> read_ahead_bytes;
  // Runs the request on this lane of the client (taken modulo the lane
  // count) instead of the least busy one; see HttpClient::lanes().
  std::optional<std::size_t> lane;
  // Refuses every address of this computer, whatever name or redirect led
  // there (see http/this_computer.hpp: loopback, unspecified, the addresses
  // of its network interfaces, their IPv4-mapped forms). A URL host that is
  // such an address or "localhost" is refused before anything is sent (a
  // redirect's target before it is followed); the address of a name is
  // checked before each connection is opened and again on a reused one.
  // Through a proxy (the one the environment names for the URL, see
  // http/proxy.hpp) the connection goes to the proxy, which is allowed
  // wherever it runs, and the proxy is asked for the host by name; the
  // client's own lookup of the name, waited for a short bound only, still
  // refuses a name it sees resolving to this computer (http/route.hpp). A
  // refused request fails with `this_computer_refused_error` and nothing is
  // sent.
  bool refuse_this_computer = false;
};

// The status line and header fields of a reply.
struct ResponseHead {
  std::uint16_t status = 0;
  Headers headers;
  // The length the reply declares in Content-Length, when it declares one.
  std::optional<std::uint64_t> content_length;
};

// A reply read to its end.
struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

// What went wrong with an exchange, recovered from its CoreError.
enum class Failure : std::uint8_t {
  Builder,         // the request could not be built (bad address, scheme)
  Connect,         // no connection: refused, unreachable, name, TLS
  ConnectTimeout,  // the connect time-out passed before a connection stood
  Timeout,         // the request's own time-out (or low-speed limit) passed
  Send,            // the connection failed before a reply head arrived
  Redirect,        // a redirect could not be followed
  Body,            // the reply body could not be read to its end
  BodyStream,      // the streamed request body failed or had the wrong length
  BodyTooLarge,    // the reply body exceeds the caller's limit
  Cancelled,       // the caller abandoned the request
};

// The failure behind an error returned by the client; none for any other
// error (including invalid_input for a malformed header).
std::optional<Failure> classify_failure(const CoreError& e);

// Failures of the connection itself, which a caller may count against the
// health of a server: connect problems, time-outs and failures while sending.
bool is_transport_failure(Failure f);

// The error values the client returns; callers and tests compare against
// these instead of spelling the texts. An abandoned request ends with the
// run time's one cancelled error (State "operation cancelled"), the same
// value every cancelled wait ends with, so callers test for it one way.
using runtime::cancelled_error;
CoreError body_too_large_error(std::uint64_t limit);
// What a request with `refuse_this_computer` ends with when it would reach
// this computer (InvalidInput): "<reason>, which this request may not
// reach", the reason saying what was refused ("192.0.2.2 is an address of
// this computer", "localhost names this computer").
CoreError this_computer_refused_error(std::string_view reason);
bool is_this_computer_refused(const CoreError& e);
// The reason of such an error; empty for any other error.
std::string this_computer_refusal_reason(const CoreError& e);

}  // namespace tessellane::http
