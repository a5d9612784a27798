// Host names looked up off the client's threads, with a time bound.
//
// The client looks up the host of each request itself before curl sees the
// request, and hands curl the answer: a direct request connects to those
// addresses, and a request through a proxy is checked by them before it
// goes to the proxy by name. curl then never waits for a resolver on
// the threads that drive the connections.
//
// A lookup runs on a thread of its own, because the system resolver
// (getaddrinfo) blocks and cannot be stopped: a name server that never
// answers holds it for as long as glibc keeps asking. So:
//   - Each waiter has its own bound (and its cancellation); when it passes,
//     the waiter is answered and the lookup is left to end on its thread.
//   - Every name has at most one lookup running, shared by all that ask for
//     it meanwhile; its answer is kept a short time for the next requests
//     (a download's parts ask for the same name again and again).
//   - At most `max_threads` lookups run at once (a backend handing out many
//     names that hang could otherwise start a thread per name), and a name
//     asked beyond that waits, within its own bound, for a thread to come
//     free; one that never got one fails as a lookup that failed for now.
//     The last thread is kept for the own host (the backend's), so that its
//     name never waits behind names that hang. A name whose lookup outran a
//     waiter's bound takes, for a while, only `overdue_threads` of them (with
//     the lookups still running that outran one): names that hang again and
//     again leave the other threads to names that answer.
//   - Kept answers live `keep` each and are at most `max_kept`: the expired
//     ones go as new ones are kept, the oldest when the count is full.
//   - Shutting down the io_context waits for no lookup: the waits end with
//     it (without resuming their awaiters) and a lookup still running finds
//     nobody to answer.
//
//   auto lookup = NameLookup::create(io, system_resolver);
//   auto found = co_await lookup->addresses_of("storage.example.com", 15s, timeout_error, cancel);
//   // addresses; an empty list: no such name; an error: the bound passed,
//   // the name server failed for now, or the wait was cancelled
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http/this_computer.hpp"
#include "http/types.hpp"

namespace boost::asio {
class io_context;
}

namespace tessellane::http {

// What a resolver says of one name.
struct LookupAnswer {
  enum class Outcome : std::uint8_t {
    Found,       // `addresses` holds at least one address
    NoSuchName,  // the name server says the name has no address
    TryLater,    // no answer that says either (a failing name server)
  };
  Outcome outcome = Outcome::TryLater;
  std::vector<IpAddress> addresses;

  static LookupAnswer found(std::vector<IpAddress> a) { return {Outcome::Found, std::move(a)}; }
  static LookupAnswer no_such_name() { return {Outcome::NoSuchName, {}}; }
  static LookupAnswer try_later() { return {Outcome::TryLater, {}}; }
};

// Looks one name up and returns once it has an answer, as getaddrinfo does.
// It runs on a lookup thread and may take as long as it likes, or never
// return.
using Resolver = std::function<LookupAnswer(const std::string& host)>;

// The system resolver: getaddrinfo for every address family.
LookupAnswer system_resolver(const std::string& host);

// How a getaddrinfo failure counts: only "no such name" (EAI_NONAME,
// EAI_NODATA) says the name has no address; every other failure (EAI_AGAIN
// for a name server that failed or did not answer, EAI_FAIL, ...) says
// nothing about the name.
LookupAnswer::Outcome outcome_of_getaddrinfo_error(int code);

// The addresses a fixed entry gives `host` at `port` (ASCII case ignored);
// none when no entry names them. Entries are curl's
// "[+]host:port:address[,address...]" form; "-host:port" names none.
std::optional<std::vector<IpAddress>> fixed_addresses(std::string_view host, int port,
                                                      const std::vector<std::string>& entries);

class NameLookup {
 public:
  struct Settings {
    // Lookups running at once, over every name (at least 2: the last one is
    // kept for the own host).
    std::size_t max_threads = 64;
    // Of those, the lookups of names that outran a waiter's bound.
    std::size_t overdue_threads = 8;
    // How long an answer (addresses or "no such name") serves later asks.
    std::chrono::milliseconds keep{10000};
    // Answers kept at most (also the names remembered as having outrun a
    // bound).
    std::size_t max_kept = 1024;
  };

  // `resolver` empty: system_resolver. The lookup lives on `io`: when `io`
  // shuts down, every wait ends without resuming its awaiter.
  static std::shared_ptr<NameLookup> create(boost::asio::io_context& io, Resolver resolver);
  static std::shared_ptr<NameLookup> create(boost::asio::io_context& io, Resolver resolver, Settings settings);

  // The addresses of `host` ("localhost" and names under it are this
  // computer's loopback addresses, asked of nobody, as curl answers them).
  // An empty list: no such name. Fails with `timeout` when no answer came
  // within `bound` (a lookup of it ran all that time), with the cancelled
  // error when the awaiting coroutine or `cancel` is cancelled first, and
  // with "could not resolve host for now" (a network error, worth a retry)
  // when the name server failed or the name got no thread within `bound`.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<IpAddress>>> addresses_of(std::string host,
                                                                                    std::chrono::milliseconds bound,
                                                                                    CoreError timeout,
                                                                                    CancelHandle cancel = {});

  // The host whose lookups may take the thread kept for it (the backend's
  // own, which every command needs); empty: none. Names are compared
  // without regard to ASCII case.
  void keep_thread_for(std::string_view host);

  // Answers kept for later asks now (tests).
  std::size_t kept() const;

  // Lookups running on their threads now, including those nobody waits for
  // any more (tests).
  std::size_t running() const;

  // Whether a lookup of `host` was asked for more than `age` ago and has
  // not answered yet: a caller that waits only a short time for a name
  // need not wait again while that lookup still runs.
  bool outran(std::string_view host, std::chrono::milliseconds age) const;

  struct State;
  explicit NameLookup(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// The error of a lookup whose name server failed for now.
CoreError lookup_failed_for_now_error();

}  // namespace tessellane::http
