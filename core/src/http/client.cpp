// libcurl's multi interface on an Asio io_context: socket and timer
// callbacks, transfers, pull-based bodies and error mapping.
#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/internal/cancel_state.hpp"
#include "http/internal/curl_url.hpp"
#include "http/internal/errors.hpp"
#include "http/name_lookup.hpp"
#include "http/route.hpp"
#include "runtime/runtime.hpp"
#include "util/ascii.hpp"

namespace asio = boost::asio;

namespace tessellane::http {

namespace {

constexpr std::string_view kInsecureTlsVariable = "TESSELLANE_LINK_INSECURE_TLS";
constexpr long kReceiveBufferBytes = 512 * 1024;
// Reply bytes are handed to the reader in pieces of at most this size: small
// enough to stay in the CPU's caches between curl's copy and the reader's
// use, large enough to keep the per-piece cost low. Never above curl's
// buffer (see flush_wakes).
constexpr std::size_t kMaxPieceBytes = 256 * 1024;
constexpr std::size_t kMinPieceBytes = 16 * 1024;
constexpr std::size_t kPooledPieceBytes = 16 << 20;
// A waiting reader with less than a piece buffered is woken this long after
// the first of those bytes came (slow streams), unless a piece fills first.
constexpr std::chrono::milliseconds kPartialWakeDelay{2};
constexpr long kUploadBufferBytes = 256 * 1024;
constexpr long kMaxRedirects = 10;
// Lanes of a pool whose options leave the count open: one per thread, but
// no more than this (beyond it, a lane's connections are reused less and
// the threads gain nothing).
constexpr std::size_t kMaxDefaultLanes = 8;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, for methods and header names.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool header_value_ok(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  s = trim(s);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

using internal::CurluPtr;
using internal::parse_url;
using internal::url_part;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool parse_insecure_tls_value(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string v = util::ascii_lowered(*value);
  return v == "1" || v == "true" || v == "yes";
}

bool insecure_tls_from_env() {
  const char* v = std::getenv(std::string(kInsecureTlsVariable).c_str());
  if (v == nullptr) return false;
  return parse_insecure_tls_value(std::string_view(v));
}

bool is_loopback_host(std::string_view host) {
  const std::string h = util::ascii_lowered(host);
  if (h == "localhost" || h == "127.0.0.1") return true;
  std::string_view inner = h;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  if (inner.find(':') == std::string_view::npos) return false;
  in6_addr addr{};
  if (inet_pton(AF_INET6, std::string(inner).c_str(), &addr) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&addr);
}

std::optional<std::string> url_host(std::string_view url) {
  global_init();
  CurluPtr u = parse_url(url);
  if (!u) return std::nullopt;
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return util::ascii_lowered(*host);
}

namespace {

bool tls_checks_off_for(const ClientOptions& options, CURLU* u) {
  if (!options.insecure_tls_for_loopback) return false;
  auto scheme = url_part(u, CURLUPART_SCHEME);
  if (!scheme || util::ascii_lowered(*scheme) != "https") return false;
  auto host = url_part(u, CURLUPART_HOST);
  return host && is_loopback_host(*host);
}

}  // namespace

bool tls_checks_off(const ClientOptions& options, std::string_view url) {
  global_init();
  CurluPtr u = parse_url(url);
  return u && tls_checks_off_for(options, u.get());
}

namespace internal {

template <typename T>
using Handler = asio::any_completion_handler<void(T)>;
using HeadResult = Result<ResponseHead>;
using ChunkResult = Result<BodyChunk>;
using Strand = asio::strand<asio::io_context::executor_type>;

// Boost 1.81's move assignment of any_completion_handler wraps the source
// in a new handler instead of taking it over; move construction is sound.
template <typename T>
void assign(Handler<T>& dst, Handler<T>&& src) {
  Handler<T> taken(std::move(src));
  dst.swap(taken);
}

// Hands a result to its awaiter, always through a post: the awaiter must
// never resume inside a curl callback.
template <typename T>
void complete(asio::io_context& io, Handler<T>& slot, T value) {
  if (!slot) return;
  Handler<T> handler = std::move(slot);
  // Runs on the awaiter's own executor; `io` only tracks the work.
  asio::post(io.get_executor(), asio::append(std::move(handler), std::move(value)));
}

std::atomic<std::size_t> live_pool_count{0};

CoreError stopped_error() { return CoreError::state("the HTTP connection pool has stopped with its run time"); }

// One socket curl asked us to watch.
struct Watcher {
  explicit Watcher(asio::io_context& io) : sd(io) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd = CURL_SOCKET_BAD;
  int want = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

struct Lane;

// One request from set-up to the last byte handed out. Everything below is
// touched on its lane's strand only, except in set-up before the transfer
// is started.
struct Transfer : std::enable_shared_from_this<Transfer> {
  explicit Transfer(std::shared_ptr<ClientState> c);
  ~Transfer();

  std::shared_ptr<ClientState> client;
  // The lane the request runs on, chosen before set-up; owned by `client`.
  Lane* lane = nullptr;
  // Whether the request still counts in its lane's `load`.
  std::atomic<bool> lane_held{false};
  CURL* easy = nullptr;
  CurluPtr url;
  curl_slist* header_list = nullptr;
  bool is_head = false;
  bool follow_redirects = false;
  // The request's own limit, kept by the client as well as by curl: curl
  // checks none while a transfer waits in its pending queue.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<asio::steady_timer> deadline;

  // Request body: in memory, or pulled from a source.
  std::optional<std::string> body;
  BodySource source;
  std::shared_ptr<BodyFiller> filler;
  std::uint64_t source_length = 0;
  std::uint64_t pulled = 0;
  std::string up_chunk;
  std::size_t up_off = 0;
  bool pulling = false;
  bool up_ended = false;
  std::optional<CoreError> up_error;
  asio::cancellation_signal pull_cancel;
  // Set once the request has ended. A pull is started on the source's own
  // strand and may only get there after the end; it then leaves the source
  // alone, so nothing reads, counts or checksums a chunk for a request its
  // caller has already been told is over.
  std::atomic<bool> closed{false};
  // Where the body source runs; made on first use, dropped with the pool.
  std::optional<Strand> pull_strand;

  bool recv_paused = false;
  bool send_paused = false;
  bool request_sent = false;  // a connection stood and the request went out
  bool refuse_this_computer = false;
  // Where the request may go (http/route.hpp): its host, its proxy and
  // whether and how long the client looks the host up before curl sees it.
  RouteTarget target;
  ProxyChoice proxy;
  LookupPlan plan;
  // What the look-up handed curl: the addresses of a direct request's host.
  curl_slist* resolved = nullptr;
  std::optional<std::string> refusal;  // why a connection to this computer was refused
  bool in_multi = false;
  bool finished = false;
  std::optional<CoreError> result_error;  // the outcome once finished

  bool head_done = false;
  ResponseHead head;
  // The first Location line of the reply block, as curl reads it when it
  // follows: a folded continuation line is not part of it.
  std::optional<std::string> location;
  Handler<HeadResult> head_waiter;

  // Reply bytes read ahead of the reader. Filled on the strand and taken by
  // the reader on whatever thread it runs, hence the mutex: a reader takes
  // bytes only in `take`, never inside a completion that a cancelled wait
  // could discard.
  //
  // The bytes sit in pieces of `piece_bytes`, handed out whole (moved, not
  // copied). A reader that hands a piece's buffer back (`recycle`) gets it
  // filled again, so a steady stream runs on a few warm buffers instead of
  // a fresh allocation (and fresh pages) per piece.
  std::mutex q_mutex;
  std::size_t read_ahead = 0;      // set before the transfer starts
  std::size_t piece_bytes = 0;     // size of the pieces handed out
  std::deque<std::string> q_full;  // complete pieces, in order
  std::string q_filling;           // the piece curl appends to
  std::size_t q_bytes = 0;         // in q_full and q_filling together
  std::uint64_t q_received = 0;    // strand only: every body byte so far
  std::vector<std::string> q_spare;
  bool q_done = false;
  bool q_paused = false;  // curl was told to pause on a full read-ahead
  std::optional<CoreError> q_error;
  // Strand only.
  bool wake_marked = false;  // listed in the pool's to_wake
  std::optional<asio::steady_timer> wake_timer;
  bool wake_timer_armed = false;
  Handler<Result<void>> ready_waiter;
  std::uint64_t ready_waiter_id = 0;
  std::atomic<std::uint64_t> waiter_seq{0};

  CancelHandle cancel;
  std::uint64_t cancel_listener = 0;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

// One lane of the pool: a curl multi handle with its own connections, the
// sockets and the timer curl asked for, and the strand every call into that
// multi handle runs on. Lanes run in parallel on the io_context's threads;
// a request stays on the lane it was given from start to end.
struct Lane {
  Lane(ClientState& c, asio::io_context& io, std::size_t i)
      : client(c), index(i), strand_(asio::make_strand(io)), timer_(std::in_place, io) {}
  ~Lane();

  ClientState& client;  // owns the lane
  const std::size_t index;
  std::optional<Strand> strand_;
  Strand& strand() { return *strand_; }
  CURLM* multi = nullptr;
  std::optional<asio::steady_timer> timer_;
  asio::steady_timer& timer() { return *timer_; }
  std::unordered_map<curl_socket_t, std::shared_ptr<Watcher>> watchers;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
  // Readers with bytes waiting for them since the last flush_wakes.
  std::vector<std::shared_ptr<Transfer>> to_wake;
  // Requests given to the lane and not finished yet, counted from the
  // moment the lane is chosen (any thread), so that requests opened at the
  // same time spread over the lanes.
  std::atomic<std::size_t> load{0};
  // Requests the lane has started in all (tests).
  std::atomic<std::uint64_t> started{0};

  Result<void> init(const ClientOptions& options, std::size_t lanes);
  // Ends the lane's requests without resuming their awaiters and frees curl
  // and the lane's Asio objects (the io_context is shutting down).
  void teardown();
  // Posts `f` to the lane's strand unless the pool has stopped.
  template <typename F>
  bool post(F&& f);

  // Strand only.
  void start(const std::shared_ptr<Transfer>& t, Handler<HeadResult> h);
  void on_action(curl_socket_t fd, int ev);
  void drain();
  void close(const std::shared_ptr<Transfer>& t, std::optional<CoreError> err);
  void abort(const std::shared_ptr<Transfer>& t, const CoreError& err) { close(t, err); }
  void arm(const std::shared_ptr<Watcher>& w);
  void forget(curl_socket_t fd);
  void apply_pause(Transfer& t);
  void start_pull(Transfer& t);
  void on_pulled(const std::shared_ptr<Transfer>& t, std::exception_ptr ep, ChunkResult r);
  void start_fill_wait(Transfer& t);
  void on_fill_waited(const std::shared_ptr<Transfer>& t, std::exception_ptr ep, Result<void> r);
  void want_ready(const std::shared_ptr<Transfer>& t, Handler<Result<void>> h, std::uint64_t id);
  void cancel_wait(Transfer& t, std::uint64_t id);
  void resume_reading(Transfer& t);
  void flush_wakes();
  CoreError map_error(const Transfer& t, CURLcode rc) const;
};

// The pool: its lanes and what they share (options, the set of live
// requests, spare piece buffers). Its Asio objects (the lanes' strands,
// timers and socket watchers, the strands of body sources) belong to the
// io_context and go when the io_context shuts down (`teardown`, called by
// the PoolRegistry service), even while handles are still held: afterwards
// every handle answers with the stopped error and its destruction touches
// nothing of the io_context.
struct ClientState : std::enable_shared_from_this<ClientState> {
  ClientState(asio::io_context& io_, ClientOptions o)
      : io(io_), options(std::move(o)), this_computer(options.interface_addresses) {
    live_pool_count.fetch_add(1);
  }
  ~ClientState();

  asio::io_context& io;
  // Set once the io_context shuts down; nothing is posted afterwards.
  std::atomic<bool> down{false};
  ClientOptions options;
  // What counts as this computer for requests that may not reach it (any
  // thread: it keeps its interface reading under a lock of its own).
  mutable ThisComputer this_computer;
  curl_slist* resolve_list = nullptr;
  // Looks up the hosts of requests (any thread); made once the lanes are.
  std::shared_ptr<NameLookup> lookup;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> next_lane{0};
  // Every Transfer object alive (finished ones held by a BodyStream too),
  // for teardown.
  std::mutex live_mutex;
  std::unordered_map<Transfer*, std::weak_ptr<Transfer>> live;
  // Piece buffers left by finished requests, for the next ones: a download
  // of many range requests in a row then reuses warm memory instead of
  // leaving the allocator to fragment. At most kPooledPieceBytes in all.
  std::mutex spare_mutex;
  std::vector<std::string> spare_pieces;
  std::size_t spare_bytes = 0;
  void keep_pieces(std::vector<std::string>& pieces, std::size_t piece);
  bool take_piece(std::string& out, std::size_t piece);
  std::atomic<std::size_t> active_count{0};

  Result<void> init(std::size_t lane_count);
  // The lane for a new request: the pinned one, else the one with the
  // fewest requests (the first of those, so that requests one after
  // another stay on one lane and reuse its connections).
  Lane& pick(const Request& req);
  Result<void> prepare(Transfer& t, Request& req) const;
  // Why the target of a redirect from the URL a transfer is at names this
  // computer by its host; none when it does not.
  std::optional<std::string> redirect_refusal(CURL* easy, std::string_view location) const;
  // Looks the request's host up as its plan says (the time it takes comes
  // off the connect time-out and the request's own), asks the rules where
  // the request goes (http/route.hpp) and applies the answer to its handle.
  asio::awaitable<Result<void>> look_up_host(Transfer& t) const;
  // The client's lookup of `host`: a fixed entry, else the lookup threads.
  asio::awaitable<Result<Looked>> look_up(Transfer& t, const std::string& host) const;
  Result<void> apply_route(Transfer& t, const Route& route) const;
  // The io_context is shutting down: ends every request without resuming
  // its awaiter, frees curl and drops every Asio object of the pool.
  void teardown();

  // Any thread.
  static void post_abort(const std::shared_ptr<Transfer>& t, CoreError err) {
    t->lane->post([t, err = std::move(err)] { t->lane->abort(t, err); });
  }

  static asio::awaitable<Result<BodyStream>> open_impl(std::shared_ptr<ClientState> st, Request req);
  static asio::awaitable<Result<Response>> send_impl(std::shared_ptr<ClientState> st, Request req, std::uint64_t limit);
  static BodyStream make_stream(std::shared_ptr<Transfer> t, ResponseHead head) {
    return BodyStream(std::move(t), std::move(head));
  }
};

template <typename F>
bool Lane::post(F&& f) {
  if (client.down.load()) return false;
  asio::post(*strand_, std::forward<F>(f));
  return true;
}

void release_lane(Transfer& t);

Transfer::Transfer(std::shared_ptr<ClientState> c) : client(std::move(c)) {}

void ClientState::keep_pieces(std::vector<std::string>& pieces, std::size_t piece) {
  std::lock_guard lock(spare_mutex);
  for (auto& p : pieces) {
    if (spare_bytes + p.capacity() > kPooledPieceBytes) break;
    if (p.capacity() < piece) continue;
    spare_bytes += p.capacity();
    spare_pieces.push_back(std::move(p));
  }
  pieces.clear();
}

bool ClientState::take_piece(std::string& out, std::size_t piece) {
  std::lock_guard lock(spare_mutex);
  for (std::size_t i = spare_pieces.size(); i-- > 0;) {
    const std::size_t cap = spare_pieces[i].capacity();
    if (cap < piece || cap > 2 * piece) continue;
    out = std::move(spare_pieces[i]);
    spare_pieces[i] = std::move(spare_pieces.back());
    spare_pieces.pop_back();
    spare_bytes -= cap;
    out.clear();
    return true;
  }
  return false;
}

void release_lane(Transfer& t) {
  if (t.lane && t.lane_held.exchange(false)) t.lane->load.fetch_sub(1);
}

Transfer::~Transfer() {
  release_lane(*this);
  {
    std::lock_guard lock(client->live_mutex);
    client->live.erase(this);
  }
  if (piece_bytes != 0) client->keep_pieces(q_spare, piece_bytes);
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
  if (resolved) curl_slist_free_all(resolved);
}

std::shared_ptr<Transfer> make_transfer(const std::shared_ptr<ClientState>& st) {
  auto t = std::make_shared<Transfer>(st);
  std::lock_guard lock(st->live_mutex);
  st->live.emplace(t.get(), t);
  return t;
}

// ---- curl callbacks -------------------------------------------------------

namespace {

int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* st = static_cast<Lane*>(userp);
  if (what == CURL_POLL_REMOVE) {
    st->forget(s);
    return 0;
  }
  if (st->client.down.load()) return 0;
  std::shared_ptr<Watcher> w;
  if (auto it = st->watchers.find(s); it != st->watchers.end()) {
    w = it->second;
  } else {
    w = std::make_shared<Watcher>(st->client.io);
    w->fd = s;
    boost::system::error_code ec;
    w->sd.assign(s, ec);
    if (ec) return -1;
    st->watchers.emplace(s, w);
  }
  w->want = what;
  st->arm(w);
  return 0;
}

int timer_cb(CURLM*, long timeout_ms, void* userp) {
  auto* st = static_cast<Lane*>(userp);
  if (st->client.down.load()) return 0;
  if (timeout_ms < 0) {
    st->timer().cancel();
    return 0;
  }
  auto weak = st->client.weak_from_this();
  if (timeout_ms == 0) {
    // "At once", as every new request asks: a post, where a timer due now
    // would cost a timer-fd change and a reactor wake-up of its own.
    st->timer().cancel();
    st->post([weak, st] {
      if (auto self = weak.lock()) st->on_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  st->timer().expires_after(std::chrono::milliseconds(timeout_ms));
  st->timer().async_wait(asio::bind_executor(st->strand(), [weak, st](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) st->on_action(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

int closesocket_cb(void* clientp, curl_socket_t s) {
  static_cast<Lane*>(clientp)->forget(s);
  return ::close(s);
}

// Opens the sockets of a request that may not reach this computer: an
// address of this computer gets none, so no connection is even tried. A
// request through a proxy opens sockets to the proxy only, which the user
// chose, wherever it runs.
curl_socket_t opensocket_cb(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  if (!through_clients_proxy(t->proxy) && t->client->this_computer.holds(&address->addr, ThisComputer::Read::Now)) {
    if (!t->refusal) t->refusal = why_this_computer(*IpAddress::of(&address->addr));
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int prereq_cb(void* clientp, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(clientp);
  // A reused connection was opened by another request, without that check.
  // (A connection through a proxy goes to the proxy.)
  if (t->refuse_this_computer && !through_clients_proxy(t->proxy)) {
    if (auto ip = primary_ip ? IpAddress::parse(primary_ip) : std::nullopt;
        ip && t->client->this_computer.holds(*ip, ThisComputer::Read::Recent)) {
      t->refusal = why_this_computer(*ip);
      return CURL_PREREQFUNC_ABORT;
    }
  }
  t->request_sent = true;
  return CURL_PREREQFUNC_OK;
}

size_t header_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->head.headers = Headers{};  // a new reply block: interim or redirect replies start over
    t->location.reset();
    return len;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;
    if (t->follow_redirects && code >= 300 && code < 400 && t->location) {
      // curl follows the redirect once this head has ended. A target that
      // names this computer by its host is refused first: through a proxy,
      // the connection would show no address of it.
      if (t->refuse_this_computer) {
        if (auto why = t->client->redirect_refusal(t->easy, *t->location)) {
          t->refusal = std::move(why);
          return 0;
        }
      }
      return len;
    }
    t->head_done = true;
    t->head.status = static_cast<std::uint16_t>(code);
    if (!t->is_head && code != 204 && code != 304) {
      if (auto cl = t->head.headers.get("content-length")) t->head.content_length = parse_length(*cl);
    }
    complete<HeadResult>(t->client->io, t->head_waiter, t->head);
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field, appended in
    // place: the cost stays linear in the head however many lines come.
    t->head.headers.continue_last(content);
    return len;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name(content.substr(0, colon));
  std::string value(trim(content.substr(colon + 1)));
  if (!t->location && util::ascii_iequals(name, "location")) t->location = value;
  t->head.headers.add(std::move(name), std::move(value));
  return len;
}

size_t write_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (len == 0) return 0;
  const std::size_t piece = t->piece_bytes;
  {
    std::lock_guard lock(t->q_mutex);
    if (t->q_bytes >= t->read_ahead) {
      // The reader is behind: let curl hold this piece and stop reading the
      // socket until the reader has taken half of what is buffered.
      t->recv_paused = true;
      t->q_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    for (std::size_t off = 0; off < len;) {
      // A short body gets a buffer of its own size, not a whole piece.
      std::size_t want = piece;
      if (t->head.content_length && *t->head.content_length > t->q_received + off)
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *t->head.content_length - t->q_received - off));
      if (t->q_filling.empty() && t->q_filling.capacity() < want) {
        if (!t->q_spare.empty() && want == piece) {
          t->q_filling = std::move(t->q_spare.back());
          t->q_spare.pop_back();
          t->q_filling.clear();
        } else if (want != piece || !t->client->take_piece(t->q_filling, piece)) {
          t->q_filling.reserve(want);
        }
      }
      const std::size_t k = std::min(len - off, piece - t->q_filling.size());
      t->q_filling.append(data + off, k);
      off += k;
      if (t->q_filling.size() >= piece) {
        t->q_full.push_back(std::move(t->q_filling));
        t->q_filling = std::string();
      }
    }
    t->q_bytes += len;
    t->q_received += len;
  }
  // A waiting reader is considered once curl has handed over everything
  // this socket event brought (flush_wakes), not once per piece.
  if (t->ready_waiter && !t->wake_marked) {
    t->wake_marked = true;
    t->lane->to_wake.push_back(t->shared_from_this());
  }
  return len;
}

// The body filler writes into curl's buffer itself; the client only keeps
// it within the declared length and holds the upload while it waits.
size_t fill_cb(Transfer& t, char* buffer, size_t room) {
  if (t.up_error) return CURL_READFUNC_ABORT;
  if (t.pulled >= t.source_length) return 0;
  if (t.pulling) {  // a wait is still running
    t.send_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  room = static_cast<size_t>(std::min<std::uint64_t>(room, t.source_length - t.pulled));
  Result<std::optional<std::size_t>> r = fail(CoreError::unknown("the body filler raised an exception"));
  try {
    r = t.filler->fill(buffer, room);
  } catch (...) {
  }
  if (!r) {
    t.up_error = body_stream_error(r.error());
    return CURL_READFUNC_ABORT;
  }
  if (!r->has_value()) {
    t.up_error = error_of(kBodyShort);
    return CURL_READFUNC_ABORT;
  }
  const std::size_t k = **r;
  if (k > room) {
    t.up_error = error_of(kBodyLong);
    return CURL_READFUNC_ABORT;
  }
  if (k > 0) {
    t.pulled += k;
    return k;
  }
  t.lane->start_fill_wait(t);
  t.send_paused = true;
  return CURL_READFUNC_PAUSE;
}

size_t read_cb(char* buffer, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t room = size * n;
  if (t->filler) return fill_cb(*t, buffer, room);
  if (t->up_error) return CURL_READFUNC_ABORT;
  if (t->up_off < t->up_chunk.size()) {
    const size_t k = std::min(room, t->up_chunk.size() - t->up_off);
    std::memcpy(buffer, t->up_chunk.data() + t->up_off, k);
    t->up_off += k;
    if (t->up_off == t->up_chunk.size()) {
      t->up_chunk.clear();
      t->up_off = 0;
      // Ask for the next piece while curl sends this one.
      if (!t->up_ended && t->pulled < t->source_length && !t->pulling) t->lane->start_pull(*t);
    }
    return k;
  }
  if (t->pulled >= t->source_length) return 0;
  if (t->up_ended) {
    t->up_error = error_of(kBodyShort);
    return CURL_READFUNC_ABORT;
  }
  if (!t->pulling) t->lane->start_pull(*t);
  t->send_paused = true;
  return CURL_READFUNC_PAUSE;
}

}  // namespace

// ---- the client state -----------------------------------------------------

Lane::~Lane() {
  if (multi) curl_multi_cleanup(multi);  // closes the idle connections through closesocket_cb
  for (auto& [fd, w] : watchers) {
    w->gone = true;
    w->sd.release();
  }
  watchers.clear();
}

ClientState::~ClientState() {
  lanes.clear();
  if (resolve_list) curl_slist_free_all(resolve_list);
  live_pool_count.fetch_sub(1);
}

void Lane::teardown() {
  std::vector<std::shared_ptr<Transfer>> running;
  running.reserve(active.size());
  for (auto& [raw, t] : active) running.push_back(t);
  active.clear();
  for (auto& t : running) {
    t->finished = true;
    t->result_error = stopped_error();
    t->deadline.reset();
    t->wake_timer.reset();
    if (t->in_multi) {
      curl_multi_remove_handle(multi, t->easy);
      t->in_multi = false;
    }
    release_lane(*t);
    if (t->cancel_listener != 0) {
      t->cancel.state()->unlisten(t->cancel_listener);
      t->cancel_listener = 0;
    }
    {
      std::lock_guard lock(t->q_mutex);
      t->q_done = true;
      t->q_error = stopped_error();
    }
    // The awaiters cannot be resumed any more: their handlers are dropped,
    // which unwinds the waiting coroutines the way asio unwinds its own.
    Handler<HeadResult> head_waiter(std::move(t->head_waiter));
    Handler<Result<void>> ready_waiter(std::move(t->ready_waiter));
    t->work.reset();
  }
  running.clear();
  to_wake.clear();
  if (multi) {
    curl_multi_cleanup(multi);  // closes the idle connections through closesocket_cb
    multi = nullptr;
  }
  for (auto& [fd, w] : watchers) {
    w->gone = true;
    w->sd.release();
  }
  watchers.clear();
  timer_.reset();
}

void ClientState::teardown() {
  if (down.exchange(true)) return;
  const auto self = shared_from_this();  // handlers dropped below may hold the last handle
  for (auto& lane : lanes) lane->teardown();
  active_count.store(0);
  {
    std::lock_guard lock(live_mutex);
    for (auto& [raw, weak] : live) {
      if (auto t = weak.lock()) t->pull_strand.reset();
    }
  }
  for (auto& lane : lanes) lane->strand_.reset();
}

// Knows every pool built on one io_context and tears them down when the
// io_context shuts down, before its services go. This is what lets a pool
// handle outlive the io_context, and what breaks the cycle between the pool
// and the requests it still holds.
class PoolRegistry : public asio::execution_context::service {
 public:
  using key_type = PoolRegistry;
  static inline asio::execution_context::id id;
  explicit PoolRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<ClientState>& st) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const std::weak_ptr<ClientState>& w) { return w.expired(); });
    pools_.push_back(st);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ClientState>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (auto& weak : pools) {
      if (auto st = weak.lock()) st->teardown();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ClientState>> pools_;
};

Result<void> Lane::init(const ClientOptions& options, std::size_t lane_count) {
  multi = curl_multi_init();
  if (!multi) return fail(CoreError::network("could not create the HTTP connection pool"));
  // The idle connections are shared out between the lanes.
  const std::size_t idle = (options.max_idle_connections + lane_count - 1) / lane_count;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, socket_cb);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, timer_cb);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(idle));
  if (options.max_host_connections > 0) {
    const std::size_t per_host = (options.max_host_connections + lane_count - 1) / lane_count;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(per_host));
  }
  return {};
}

Result<void> ClientState::init(std::size_t lane_count) {
  for (const auto& entry : options.resolve) {
    curl_slist* next = curl_slist_append(resolve_list, entry.c_str());
    if (!next) return fail(CoreError::network("could not create the HTTP connection pool"));
    resolve_list = next;
  }
  lane_count = std::max<std::size_t>(lane_count, 1);
  lanes.reserve(lane_count);
  for (std::size_t i = 0; i < lane_count; ++i) {
    lanes.push_back(std::make_unique<Lane>(*this, io, i));
    if (auto r = lanes.back()->init(options, lane_count); !r) return r;
  }
  return {};
}

Lane& ClientState::pick(const Request& req) {
  if (req.lane) return *lanes[*req.lane % lanes.size()];
  Lane* best = lanes.front().get();
  std::size_t least = best->load.load();
  for (std::size_t i = 1; i < lanes.size() && least > 0; ++i) {
    const std::size_t l = lanes[i]->load.load();
    if (l < least) {
      least = l;
      best = lanes[i].get();
    }
  }
  return *best;
}

Result<void> ClientState::prepare(Transfer& t, Request& req) const {
  if (!is_token(req.method)) return fail(CoreError::invalid_input("invalid request method"));
  for (const auto& f : req.headers.fields()) {
    if (!is_token(f.name)) return fail(CoreError::invalid_input("invalid header name"));
    if (!header_value_ok(f.value)) return fail(CoreError::invalid_input("header value contains a line break"));
  }
  if ((req.body ? 1 : 0) + (req.body_source ? 1 : 0) + (req.body_filler ? 1 : 0) > 1)
    return fail(CoreError::invalid_input("request has two bodies"));
  const std::uint64_t body_length = req.body ? req.body->size() : req.body_length;
  const bool has_body = req.body || req.body_source || req.body_filler;
  if (auto cl = req.headers.get("content-length")) {
    auto declared = parse_length(*cl);
    if (!declared || (has_body && *declared != body_length) || (!has_body && *declared != 0))
      return fail(CoreError::invalid_input("Content-Length header does not match the body"));
  }

  t.url = parse_url(req.url);
  if (!t.url) return fail(error_of(kBuilderInvalidUrl));
  auto scheme = url_part(t.url.get(), CURLUPART_SCHEME);
  if (!scheme || (util::ascii_lowered(*scheme) != "http" && util::ascii_lowered(*scheme) != "https"))
    return fail(error_of(kBuilderScheme));
  auto host = url_part(t.url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail(error_of(kBuilderInvalidUrl));
  const bool insecure = tls_checks_off_for(options, t.url.get());
  t.refuse_this_computer = req.refuse_this_computer;
  t.target.scheme = util::ascii_lowered(*scheme);
  t.target.host = *host;
  t.target.zone = url_part(t.url.get(), CURLUPART_ZONEID).value_or("");
  t.target.refuse_this_computer = req.refuse_this_computer;
  {
    char* port_text = nullptr;
    if (curl_url_get(t.url.get(), CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT) == CURLUE_OK && port_text) {
      t.target.port = std::atoi(port_text);
      curl_free(port_text);
    }
  }
  t.proxy = choose_proxy(t.target, options.environment);
  t.plan = plan_lookup(t.target, t.proxy, RouteTiming{options.connect_timeout, options.proxy_lookup_bound},
                       req.timeout, options.resolve, this_computer);
  if (t.plan.refused) return fail(*t.plan.refused);

  t.easy = curl_easy_init();
  if (!t.easy) return fail(error_of(kBuilder));
  CURL* e = t.easy;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };

  set(CURLOPT_CURLU, t.url.get());
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_NOSIGNAL, 1L);
  // A lookup curl makes itself (a proxy's name, a redirect to another host)
  // is left to end on its thread when the transfer ends before it, instead
  // of being waited for on the lane's thread.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_TCP_NODELAY, 1L);
  // Waiting for a connection that may multiplex only pays off where HTTP/2
  // can be negotiated (https); over http a second request to a host would
  // sit in curl's queue until the first one ended.
  set(CURLOPT_PIPEWAIT, util::ascii_lowered(*scheme) == "https" ? 1L : 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // A request with a small read-ahead gets a receive buffer to match: curl
  // holds a buffer of this size, and as much again while paused.
  const std::size_t read_ahead = std::max<std::size_t>(req.read_ahead_bytes.value_or(options.read_ahead_bytes), 1);
  set(CURLOPT_BUFFERSIZE, std::clamp(static_cast<long>(read_ahead / 2), 16384L, kReceiveBufferBytes));
  set(CURLOPT_HEADERFUNCTION, header_cb);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, write_cb);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_PREREQFUNCTION, prereq_cb);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
  set(CURLOPT_CLOSESOCKETFUNCTION, closesocket_cb);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(t.lane));
  if (t.refuse_this_computer) {
    set(CURLOPT_OPENSOCKETFUNCTION, opensocket_cb);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
  }
  if (!options.trusted_ca_pem.empty()) {
    curl_blob ca{const_cast<char*>(options.trusted_ca_pem.data()), options.trusted_ca_pem.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &ca);
  }
  if (resolve_list) set(CURLOPT_RESOLVE, resolve_list);
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (req.timeout) {
    t.timeout = std::max(std::chrono::milliseconds(1), *req.timeout);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout->count()));
  }
  if (req.low_speed) {
    set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(req.low_speed->bytes_per_second));
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed->window.count()));
  }
  // Certificate checks are off only where the request's own host is this
  // computer. A redirect could lead elsewhere on the same unchecked
  // settings, so such requests never follow redirects.
  t.follow_redirects = req.follow_redirects && !insecure;
  set(CURLOPT_FOLLOWLOCATION, t.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  if (insecure) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
  }

  const std::string& method = req.method;
  if (req.body_source || req.body_filler) {
    t.source = std::move(req.body_source);
    t.filler = std::move(req.body_filler);
    t.source_length = req.body_length;
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    set(CURLOPT_READFUNCTION, read_cb);
    set(CURLOPT_READDATA, static_cast<void*>(&t));
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.source_length));
    if (method != "PUT") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (req.body) {
    t.body = std::move(req.body);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    set(CURLOPT_POSTFIELDS, t.body->data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    t.is_head = true;
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Header list: the caller's fields as given ("Name;" sends an empty value;
  // "Name:" would remove curl's own field instead), without Content-Length,
  // which curl writes from the body. curl's default Expect and form
  // Content-Type are suppressed.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next)
      ok = false;
    else
      t.header_list = next;
  };
  for (const auto& f : req.headers.fields()) {
    if (util::ascii_iequals(f.name, "content-length")) continue;
    append(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  if (!req.headers.contains("expect")) append("Expect:");
  if (t.body && !req.headers.contains("content-type")) append("Content-Type:");
  if (t.header_list) set(CURLOPT_HTTPHEADER, t.header_list);

  if (!ok) return fail(error_of(kBuilder));
  t.cancel = req.cancel;
  t.read_ahead = read_ahead;
  t.piece_bytes = std::clamp(t.read_ahead / 4, kMinPieceBytes, kMaxPieceBytes);
  return {};
}

std::optional<std::string> ClientState::redirect_refusal(CURL* easy, std::string_view location) const {
  char* at = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &at) != CURLE_OK || at == nullptr) return std::nullopt;
  return http::redirect_refusal(at, location, this_computer);
}

asio::awaitable<Result<Looked>> ClientState::look_up(Transfer& t, const std::string& host) const {
  if (auto fixed = fixed_addresses(host, t.target.port, options.resolve))
    co_return Looked{fixed->empty() ? Looked::Outcome::NoSuchName : Looked::Outcome::Found, std::move(*fixed)};
  // A lookup of the name that has already outrun a bound the request may
  // go on after is not waited for again while it runs.
  if (t.plan.go_on_without_answer && lookup->outran(host, t.plan.bound))
    co_return Looked{Looked::Outcome::NoAnswerInTime, {}};
  // A marker only this wait can end with: told apart from every answer.
  const CoreError no_answer = CoreError::network("no answer within the lookup's bound");
  auto found = co_await lookup->addresses_of(host, t.plan.bound, no_answer, t.cancel);
  if (found) co_return Looked{found->empty() ? Looked::Outcome::NoSuchName : Looked::Outcome::Found, std::move(*found)};
  if (found.error() == no_answer) co_return Looked{Looked::Outcome::NoAnswerInTime, {}};
  if (found.error() == lookup_failed_for_now_error()) co_return Looked{Looked::Outcome::TryLater, {}};
  co_return fail(found.error());  // cancelled
}

asio::awaitable<Result<void>> ClientState::look_up_host(Transfer& t) const {
  const auto started = std::chrono::steady_clock::now();
  Looked looked;
  if (t.plan.look_up) {
    auto answer = co_await look_up(t, t.target.host);
    if (!answer) co_return fail(answer.error());
    looked = std::move(*answer);
  }
  const Route route = route_of(t.target, t.proxy, t.plan, looked, this_computer);
  if (route.way == Route::Way::Refused) co_return fail(*route.error);
  if (auto applied = apply_route(t, route); !applied) co_return applied;
  if (!t.plan.look_up) co_return Result<void>{};
  // The lookup took part of the connect time-out and of the request's own.
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(t.easy, opt, value) == CURLE_OK; };
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::max<std::chrono::milliseconds>(options.connect_timeout - spent, std::chrono::milliseconds(1)).count()));
  if (t.timeout) {
    t.timeout = std::max<std::chrono::milliseconds>(*t.timeout - spent, std::chrono::milliseconds(1));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout->count()));
  }
  if (!ok) co_return fail(error_of(kBuilder));
  co_return Result<void>{};
}

Result<void> ClientState::apply_route(Transfer& t, const Route& route) const {
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(t.easy, opt, value) == CURLE_OK; };
  auto append = [&](curl_slist*& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next)
      ok = false;
    else
      list = next;
  };
  if (route.curl_proxy) {
    // "" stands for no proxy, whatever the environment says; a proxy set
    // here is used for every host ("" as the exemption list).
    set(CURLOPT_PROXY, route.curl_proxy->c_str());
    if (!route.curl_proxy->empty()) set(CURLOPT_NOPROXY, "");
  }
  if (route.resolve_entry) {
    // After the fixed entries, which this list replaces for the handle.
    for (const auto& entry : options.resolve) append(t.resolved, entry);
    append(t.resolved, *route.resolve_entry);
    set(CURLOPT_RESOLVE, t.resolved);
  }
  if (!ok) return fail(error_of(kBuilder));
  return {};
}

void Lane::start(const std::shared_ptr<Transfer>& t, Handler<HeadResult> h) {
  if (t->finished) {  // abandoned before it started
    complete<HeadResult>(client.io, h, fail(t->result_error.value_or(cancelled_error())));
    return;
  }
  if (t->cancel) {
    std::weak_ptr<Transfer> weak = t;
    t->cancel_listener = t->cancel.state()->listen([weak] {
      if (auto held = weak.lock()) {
        held->lane->post([weak] {
          if (auto tr = weak.lock()) tr->lane->abort(tr, cancelled_error());
        });
      }
    });
    if (t->cancel_listener == 0) {
      t->finished = true;
      release_lane(*t);
      complete<HeadResult>(client.io, h, fail(cancelled_error()));
      return;
    }
  }
  assign(t->head_waiter, std::move(h));
  if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
    close(t, error_of(kBuilder));
    return;
  }
  t->in_multi = true;
  active.emplace(t.get(), t);
  client.active_count.fetch_add(1);
  started.fetch_add(1);
  t->work.emplace(client.io.get_executor());
  if (t->timeout) {
    t->deadline.emplace(client.io, *t->timeout);
    std::weak_ptr<Transfer> weak = t;
    t->deadline->async_wait(asio::bind_executor(strand(), [weak](boost::system::error_code ec) {
      if (ec) return;
      auto tr = weak.lock();
      if (!tr || tr->finished) return;
      const Phrase& p = !tr->request_sent ? kConnectTimeout : (tr->head_done ? kBodyTimeout : kTimeout);
      tr->lane->abort(tr, error_of(p));
    }));
  }
}

void Lane::on_action(curl_socket_t fd, int ev) {
  auto self = client.shared_from_this();  // the state may lose its last owner below
  int running = 0;
  curl_multi_socket_action(multi, fd, ev, &running);
  drain();
  flush_wakes();
}

// Wakes a waiting reader at the end of a socket event once a whole piece
// is ready or the body has ended. Less than a piece wakes it only after
// kPartialWakeDelay, so a fast stream that arrives in many small socket
// reads costs one wake (and one thread hand-over) per piece, not one per
// read, while a slow stream still hands out what it has at once in human
// terms.
void Lane::flush_wakes() {
  auto list = std::move(to_wake);
  to_wake.clear();
  for (auto& t : list) {
    t->wake_marked = false;
    if (!t->ready_waiter) continue;
    bool whole = false;
    bool some = false;
    {
      std::lock_guard lock(t->q_mutex);
      whole = !t->q_full.empty() || t->q_done;
      some = t->q_bytes > 0;
    }
    if (whole) {
      complete<Result<void>>(client.io, t->ready_waiter, Result<void>{});
    } else if (some && !t->wake_timer_armed && !client.down.load()) {
      if (!t->wake_timer) t->wake_timer.emplace(client.io);
      t->wake_timer_armed = true;
      t->wake_timer->expires_after(kPartialWakeDelay);
      std::weak_ptr<Transfer> weak = t;
      t->wake_timer->async_wait(asio::bind_executor(strand(), [weak](boost::system::error_code) {
        auto tr = weak.lock();
        if (!tr) return;
        tr->wake_timer_armed = false;
        if (!tr->ready_waiter) return;
        bool some = false;
        {
          std::lock_guard lock(tr->q_mutex);
          some = tr->q_bytes > 0 || tr->q_done;
        }
        // Nothing there (a piece woke the reader meanwhile): the next bytes
        // arm the timer again.
        if (some) complete<Result<void>>(tr->client->io, tr->ready_waiter, Result<void>{});
      }));
    }
  }
}

void Lane::drain() {
  CURLMsg* m = nullptr;
  int left = 0;
  while ((m = curl_multi_info_read(multi, &left)) != nullptr) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* e = m->easy_handle;
    const CURLcode rc = m->data.result;
    Transfer* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
    auto it = active.find(raw);
    if (it == active.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    std::optional<CoreError> err;
    if (rc != CURLE_OK) err = t->up_error ? *t->up_error : map_error(*t, rc);
    close(t, std::move(err));
  }
}

void Lane::close(const std::shared_ptr<Transfer>& held, std::optional<CoreError> err) {
  const std::shared_ptr<Transfer> t = held;  // `held` may be the pool's own reference
  if (t->finished) return;
  t->finished = true;
  t->closed.store(true);
  t->result_error = std::move(err);
  t->deadline.reset();
  t->wake_timer.reset();
  if (t->in_multi) {
    curl_multi_remove_handle(multi, t->easy);
    t->in_multi = false;
  }
  // Out of the pool before any awaiter resumes (it may run on another
  // thread at once and look at the pool).
  if (active.erase(t.get()) > 0) client.active_count.fetch_sub(1);
  release_lane(*t);
  if (t->cancel_listener != 0) {
    t->cancel.state()->unlisten(t->cancel_listener);
    t->cancel_listener = 0;
  }
  if (t->pulling && t->pull_strand) {
    // The source runs on its own strand; the signal is raised there.
    asio::post(*t->pull_strand, [t] { t->pull_cancel.emit(asio::cancellation_type::terminal); });
  }
  if (!t->head_done) {
    if (t->result_error) {
      complete<HeadResult>(client.io, t->head_waiter, fail(*t->result_error));
    } else {
      // Finished without a final header block (cannot happen over HTTP, kept
      // for safety): report what curl saw.
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->head_done = true;
      t->head.status = static_cast<std::uint16_t>(code);
      complete<HeadResult>(client.io, t->head_waiter, t->head);
    }
  }
  {
    std::lock_guard lock(t->q_mutex);
    t->q_done = true;
    t->q_error = t->result_error;
  }
  if (t->ready_waiter) complete<Result<void>>(client.io, t->ready_waiter, Result<void>{});
  t->work.reset();
}

void Lane::arm(const std::shared_ptr<Watcher>& w) {
  using asio::posix::descriptor_base;
  auto weak = client.weak_from_this();
  Lane* lane = this;
  if ((w->want & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->sd.async_wait(descriptor_base::wait_read,
                     asio::bind_executor(strand(), [weak, lane, w](boost::system::error_code ec) {
                       w->reading = false;
                       if (ec || w->gone || !(w->want & CURL_POLL_IN)) return;
                       auto self = weak.lock();
                       if (!self) return;
                       lane->on_action(w->fd, CURL_CSELECT_IN);
                       if (!w->gone) lane->arm(w);
                     }));
  }
  if ((w->want & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->sd.async_wait(descriptor_base::wait_write,
                     asio::bind_executor(strand(), [weak, lane, w](boost::system::error_code ec) {
                       w->writing = false;
                       if (ec || w->gone || !(w->want & CURL_POLL_OUT)) return;
                       auto self = weak.lock();
                       if (!self) return;
                       lane->on_action(w->fd, CURL_CSELECT_OUT);
                       if (!w->gone) lane->arm(w);
                     }));
  }
}

void Lane::forget(curl_socket_t fd) {
  auto it = watchers.find(fd);
  if (it == watchers.end()) return;
  auto w = it->second;
  watchers.erase(it);
  w->gone = true;
  w->sd.release();  // stops watching; curl still owns (and closes) the socket
}

void Lane::apply_pause(Transfer& t) {
  if (!t.in_multi) return;
  const int mask =
      (t.recv_paused ? CURLPAUSE_RECV : CURLPAUSE_RECV_CONT) | (t.send_paused ? CURLPAUSE_SEND : CURLPAUSE_SEND_CONT);
  curl_easy_pause(t.easy, mask);
  flush_wakes();  // an unpause may hand over held-back bytes at once
}

// The source's next piece, unless the request ended before this pull began.
asio::awaitable<ChunkResult> pull_unless_closed(std::shared_ptr<Transfer> t) {
  if (t->closed.load()) co_return fail(cancelled_error());
  co_return co_await t->source();
}

void Lane::start_pull(Transfer& t) {
  t.pulling = true;
  auto shared = t.shared_from_this();
  if (!t.pull_strand) t.pull_strand.emplace(asio::make_strand(client.io));
  asio::co_spawn(*t.pull_strand, pull_unless_closed(shared),
                 asio::bind_cancellation_slot(t.pull_cancel.slot(), [shared](std::exception_ptr ep, ChunkResult r) {
                   shared->lane->post(
                       [shared, ep, r = std::move(r)]() mutable { shared->lane->on_pulled(shared, ep, std::move(r)); });
                 }));
}

void Lane::on_pulled(const std::shared_ptr<Transfer>& t, std::exception_ptr ep, ChunkResult r) {
  t->pulling = false;
  if (t->finished) return;
  if (ep) {
    t->up_error = body_stream_error(CoreError::unknown("the body source raised an exception"));
  } else if (!r) {
    t->up_error = body_stream_error(r.error());
  } else if (!r->has_value()) {
    t->up_ended = true;
  } else if ((*r)->empty()) {
    start_pull(*t);
    return;
  } else if (t->pulled + (*r)->size() > t->source_length) {
    t->up_error = error_of(kBodyLong);
  } else {
    t->pulled += (*r)->size();
    t->up_chunk = std::move(**r);
    t->up_off = 0;
  }
  if (t->send_paused) {
    t->send_paused = false;
    auto self = client.shared_from_this();
    apply_pause(*t);  // curl asks the read callback again, now with data
  }
}

void Lane::start_fill_wait(Transfer& t) {
  t.pulling = true;
  auto shared = t.shared_from_this();
  if (!t.pull_strand) t.pull_strand.emplace(asio::make_strand(client.io));
  asio::co_spawn(*t.pull_strand, t.filler->wait(),
                 asio::bind_cancellation_slot(t.pull_cancel.slot(), [shared](std::exception_ptr ep, Result<void> r) {
                   shared->lane->post([shared, ep, r = std::move(r)]() mutable {
                     shared->lane->on_fill_waited(shared, ep, std::move(r));
                   });
                 }));
}

void Lane::on_fill_waited(const std::shared_ptr<Transfer>& t, std::exception_ptr ep, Result<void> r) {
  t->pulling = false;
  if (t->finished) return;
  if (ep)
    t->up_error = body_stream_error(CoreError::unknown("the body filler raised an exception"));
  else if (!r)
    t->up_error = body_stream_error(r.error());
  if (t->send_paused) {
    t->send_paused = false;
    auto self = client.shared_from_this();
    apply_pause(*t);  // curl asks the read callback again
  }
}

void Lane::resume_reading(Transfer& t) {
  if (t.recv_paused && !t.finished) {
    t.recv_paused = false;
    apply_pause(t);  // curl hands over what it held back, then reads on
    flush_wakes();
  }
}

void Lane::want_ready(const std::shared_ptr<Transfer>& t, Handler<Result<void>> h, std::uint64_t id) {
  bool ready = false;
  {
    std::lock_guard lock(t->q_mutex);
    ready = t->q_bytes > 0 || t->q_done;
  }
  if (ready) {
    complete<Result<void>>(client.io, h, Result<void>{});
    return;
  }
  if (t->ready_waiter) {
    complete<Result<void>>(client.io, h, fail(CoreError::state("a body stream was read twice at once")));
    return;
  }
  assign(t->ready_waiter, std::move(h));
  t->ready_waiter_id = id;
  resume_reading(*t);
}

void Lane::cancel_wait(Transfer& t, std::uint64_t id) {
  if (t.ready_waiter && t.ready_waiter_id == id)
    complete<Result<void>>(client.io, t.ready_waiter, fail(cancelled_error()));
}

CoreError Lane::map_error(const Transfer& t, CURLcode rc) const {
  if (t.refusal) return this_computer_refused_error(*t.refusal);
  const bool body = t.head_done;
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // The scheme was checked when the request was built, so this is a
      // redirect to another scheme or a reply in no HTTP version we accept.
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (t.follow_redirects && code >= 300 && code < 400) return error_of(kRedirect);
      return error_of(body ? kBodyCut : kBadReply);
    }
    case CURLE_URL_MALFORMAT: return error_of(kBuilderInvalidUrl);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return error_of(kResolve);
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno == ECONNREFUSED) return error_of(kRefused);
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) return error_of(kUnreachable);
      return error_of(kCouldNotConnect);
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (!t.request_sent) return error_of(kConnectTimeout);
      return error_of(body ? kBodyTimeout : kTimeout);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return error_of(kCertificate);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED: return error_of(kTls);
    case CURLE_TOO_MANY_REDIRECTS: return error_of(kRedirect);
    case CURLE_BAD_CONTENT_ENCODING: return error_of(kBodyEncoding);
    case CURLE_SEND_ERROR: return error_of(body ? kBodyCut : kSendFailed);
    case CURLE_WEIRD_SERVER_REPLY: return error_of(body ? kBodyCut : kBadReply);
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return error_of(body ? kBodyCut : kClosedBeforeReply);
    default: return error_of(body ? kBody : kSend);
  }
}

// ---- awaitable entry points -------------------------------------------------

asio::awaitable<Result<BodyStream>> ClientState::open_impl(std::shared_ptr<ClientState> st, Request req) {
  if (st->down.load()) co_return fail(stopped_error());
  auto t = make_transfer(st);
  t->lane = &st->pick(req);
  t->lane->load.fetch_add(1);
  t->lane_held.store(true);
  if (auto prepared = st->prepare(*t, req); !prepared) co_return fail(prepared.error());
  if (auto looked = co_await st->look_up_host(*t); !looked) co_return fail(looked.error());
  // The initiation is a named object: g++ 12 mishandles lambda temporaries
  // inside a co_await expression (their captures are destroyed twice).
  auto initiation = [t](auto handler) {
    Handler<HeadResult> h(std::move(handler));
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
      std::weak_ptr<Transfer> weak = t;
      slot.assign([weak](asio::cancellation_type) {
        auto held = weak.lock();
        if (!held) return;
        held->lane->post([weak] {
          auto tr = weak.lock();
          if (tr && !tr->head_done) tr->lane->abort(tr, cancelled_error());
        });
      });
    }
    t->lane->post([t, h = std::move(h)]() mutable { t->lane->start(t, std::move(h)); });
  };
  try {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(HeadResult)>(std::move(initiation),
                                                                                     asio::use_awaitable);
    HeadResult head = co_await std::move(op);
    if (!head) co_return fail(head.error());
    co_return make_stream(t, std::move(*head));
  } catch (const std::exception&) {
    // The awaiting coroutine was cancelled before the request could start.
    post_abort(t, cancelled_error());
    co_return fail(cancelled_error());
  }
}

asio::awaitable<Result<Response>> ClientState::send_impl(std::shared_ptr<ClientState> st, Request req,
                                                         std::uint64_t limit) {
  try {
    auto stream = co_await open_impl(std::move(st), std::move(req));
    if (!stream) co_return fail(stream.error());
    auto body = co_await stream->read_all(limit);
    if (!body) co_return fail(body.error());
    co_return Response{stream->status(), stream->headers(), std::move(*body)};
  } catch (const std::exception&) {
    co_return fail(cancelled_error());
  }
}

namespace {

asio::awaitable<Result<void>> wait_ready_impl(std::shared_ptr<Transfer> t) {
  if (!t) co_return fail(CoreError::state("the body stream was moved from"));
  // A stopped pool answers at once: the stream holds its final state.
  if (t->client->down.load()) co_return Result<void>{};
  auto initiation = [t](auto handler) {
    Handler<Result<void>> h(std::move(handler));
    const std::uint64_t id = t->waiter_seq.fetch_add(1) + 1;
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
      std::weak_ptr<Transfer> weak = t;
      slot.assign([weak, id](asio::cancellation_type) {
        auto held = weak.lock();
        if (!held) return;
        held->lane->post([weak, id] {
          if (auto tr = weak.lock()) tr->lane->cancel_wait(*tr, id);
        });
      });
    }
    t->lane->post([t, h = std::move(h), id]() mutable { t->lane->want_ready(t, std::move(h), id); });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(std::move(initiation),
                                                                                     asio::use_awaitable);
  Result<void> r = co_await std::move(op);
  co_return r;
}

std::optional<ChunkResult> take(const std::shared_ptr<Transfer>& t) {
  if (!t) return ChunkResult(fail(CoreError::state("the body stream was moved from")));
  std::string chunk;
  bool resume = false;
  {
    std::lock_guard lock(t->q_mutex);
    if (!t->q_full.empty()) {
      chunk = std::move(t->q_full.front());
      t->q_full.pop_front();
    } else if (!t->q_filling.empty()) {
      chunk = std::move(t->q_filling);
      t->q_filling = std::string();
    } else {
      if (!t->q_done) return std::nullopt;
      if (t->q_error) return ChunkResult(fail(*t->q_error));
      return ChunkResult(BodyChunk{});
    }
    t->q_bytes -= chunk.size();
    // Resumed with hysteresis: only once half the read-ahead is free, so
    // that a reader a little slower than the network does not pause and
    // resume the transfer for every piece.
    if (t->q_paused && t->q_bytes <= t->read_ahead / 2) {
      t->q_paused = false;
      resume = true;
    }
  }
  if (resume) t->lane->post([t] { t->lane->resume_reading(*t); });
  return ChunkResult(BodyChunk(std::move(chunk)));
}

void recycle(const std::shared_ptr<Transfer>& t, std::string buffer) {
  if (!t) return;
  const std::size_t piece = t->piece_bytes;
  // Only buffers of the stream's own size class; anything else is freed.
  if (buffer.capacity() < piece || buffer.capacity() > 2 * piece) return;
  std::lock_guard lock(t->q_mutex);
  // As many as the read-ahead holds: that memory is the stream's budget
  // anyway, and a reader that falls behind and catches up again then finds
  // every buffer it needs.
  if (t->q_spare.size() * piece < t->read_ahead + piece) t->q_spare.push_back(std::move(buffer));
}

asio::awaitable<ChunkResult> next_impl(std::shared_ptr<Transfer> t) {
  for (;;) {
    if (auto r = take(t)) co_return std::move(*r);
    Result<void> ready = co_await wait_ready_impl(t);
    if (!ready) co_return fail(ready.error());
  }
}

// Abandons the transfer on the strand and resumes once it is out of the
// pool, so that a caller that saw the failure also sees the pool settled.
asio::awaitable<void> abort_and_wait(std::shared_ptr<Transfer> t, CoreError err) {
  if (t->client->down.load()) co_return;
  auto initiation = [t, err](auto handler) {
    asio::any_completion_handler<void()> h(std::move(handler));
    t->lane->post([t, err, h = std::move(h)]() mutable {
      t->lane->abort(t, err);
      asio::post(t->client->io.get_executor(), std::move(h));
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(op);
}

asio::awaitable<Result<std::string>> read_all_impl(std::shared_ptr<Transfer> t, std::optional<std::uint64_t> declared,
                                                   std::uint64_t limit) {
  if (!t) co_return fail(CoreError::state("the body stream was moved from"));
  std::string out;
  try {
    if (declared && *declared > limit) {
      co_await abort_and_wait(t, body_too_large_error(limit));
      co_return fail(body_too_large_error(limit));
    }
    out.reserve(static_cast<std::size_t>(std::min(declared.value_or(0), limit)));
    for (;;) {
      ChunkResult c = co_await next_impl(t);
      if (!c) co_return fail(c.error());
      if (!c->has_value()) break;
      if (out.size() + (*c)->size() > limit) {
        co_await abort_and_wait(t, body_too_large_error(limit));
        co_return fail(body_too_large_error(limit));
      }
      out += **c;
      recycle(t, std::move(**c));
    }
  } catch (const std::exception&) {
    ClientState::post_abort(t, cancelled_error());
    co_return fail(cancelled_error());
  }
  co_return out;
}

}  // namespace

}  // namespace internal

// ---- public classes ---------------------------------------------------------

BodyStream::BodyStream(std::shared_ptr<internal::Transfer> t, ResponseHead head)
    : transfer_(std::move(t)), head_(std::move(head)) {}

BodyStream::BodyStream(BodyStream&& o) noexcept = default;

BodyStream& BodyStream::operator=(BodyStream&& o) noexcept {
  if (this != &o) {
    if (transfer_) internal::ClientState::post_abort(std::exchange(transfer_, nullptr), cancelled_error());
    transfer_ = std::move(o.transfer_);
    head_ = std::move(o.head_);
  }
  return *this;
}

BodyStream::~BodyStream() {
  if (transfer_) internal::ClientState::post_abort(std::exchange(transfer_, nullptr), cancelled_error());
}

void BodyStream::cancel() {
  if (transfer_) internal::ClientState::post_abort(transfer_, cancelled_error());
}

asio::awaitable<Result<BodyChunk>> BodyStream::next() { return internal::next_impl(transfer_); }

asio::awaitable<Result<void>> BodyStream::wait_ready() { return internal::wait_ready_impl(transfer_); }

std::optional<Result<BodyChunk>> BodyStream::try_next() { return internal::take(transfer_); }

void BodyStream::recycle(std::string buffer) { internal::recycle(transfer_, std::move(buffer)); }

asio::awaitable<Result<std::string>> BodyStream::read_all(std::uint64_t limit) {
  return internal::read_all_impl(transfer_, head_.content_length, limit);
}

namespace {
std::size_t default_lanes(std::size_t threads) { return std::clamp<std::size_t>(threads, 1, kMaxDefaultLanes); }
}  // namespace

Result<HttpClient> HttpClient::create(asio::io_context& io, ClientOptions options) {
  global_init();
  if (options.lanes == 0) options.lanes = default_lanes(runtime::default_worker_threads());
  auto state = std::make_shared<internal::ClientState>(io, std::move(options));
  if (auto r = state->init(state->options.lanes); !r) return fail(r.error());
  state->lookup = NameLookup::create(io, state->options.resolver);
  asio::use_service<internal::PoolRegistry>(io).add(state);
  return HttpClient(std::move(state));
}

Result<HttpClient> HttpClient::create(runtime::Runtime& rt, ClientOptions options) {
  if (options.lanes == 0) options.lanes = default_lanes(rt.worker_threads());
  return create(rt.io_context(), std::move(options));
}

namespace internal {
std::size_t live_pools() { return live_pool_count.load(); }

std::vector<LaneCounts> lane_counts(const HttpClient& client) {
  std::vector<LaneCounts> out;
  for (const auto& lane : client.state_->lanes) out.push_back({lane->started.load(), lane->load.load()});
  return out;
}
}  // namespace internal

asio::awaitable<Result<Response>> HttpClient::send(Request request, std::uint64_t body_limit) const {
  return internal::ClientState::send_impl(state_, std::move(request), body_limit);
}

asio::awaitable<Result<BodyStream>> HttpClient::open(Request request) const {
  return internal::ClientState::open_impl(state_, std::move(request));
}

const ClientOptions& HttpClient::options() const { return state_->options; }
const std::shared_ptr<NameLookup>& HttpClient::lookup() const { return state_->lookup; }

std::size_t HttpClient::lanes() const { return state_->lanes.size(); }

std::size_t HttpClient::active_requests() const { return state_->active_count.load(); }

bool HttpClient::is_this_computer_address(std::string_view host) const {
  const auto a = IpAddress::parse(host);
  return a && state_->this_computer.holds(*a, ThisComputer::Read::Now);
}

}  // namespace tessellane::http
