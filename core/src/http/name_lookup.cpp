// Host names looked up on threads of their own, shared per name, each wait
// with its own bound.
#include "http/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/internal/cancel_state.hpp"
#include "http/internal/errors.hpp"
#include "http/internal/expiring_names.hpp"
#include "util/ascii.hpp"

namespace tessellane::http {

namespace asio = boost::asio;

namespace {

// "localhost" and the names under it, with or without the final dot.
bool names_localhost(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view kLocal = "localhost";
  if (name.size() < kLocal.size() || !util::ascii_iequals(name.substr(name.size() - kLocal.size()), kLocal))
    return false;
  return name.size() == kLocal.size() || name[name.size() - kLocal.size() - 1] == '.';
}

using Answer = Result<std::vector<IpAddress>>;
using Clock = std::chrono::steady_clock;

}  // namespace

// Everything a lookup thread touches lives here, held by the threads as
// long as they run: they may outlive the NameLookup, its client and the
// io_context.
struct NameLookup::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io_, Resolver r, Settings s)
      : io(io_),
        resolver(std::move(r)),
        settings(s),
        kept(s.keep, s.max_kept),
        overdue_names(kOverdueMemory, s.max_kept) {}

  // How long a name whose lookup outran a waiter's bound is held to the
  // overdue threads: longer than a name server that never answers keeps a
  // lookup (glibc gives up after 10 to 30 s).
  static constexpr std::chrono::minutes kOverdueMemory{5};

  // One awaiter: answered once, by the lookup, its bound or its cancel.
  struct Wait {
    explicit Wait(asio::io_context& io) : timer(io) {}
    std::string name;
    asio::steady_timer timer;
    asio::any_completion_handler<void(Answer)> handler;
    CancelHandle cancel;
    std::uint64_t cancel_listener = 0;
  };

  // Which threads a lookup may take (see `may_start_locked`).
  enum class Share : std::uint8_t { Own, Fresh, Overdue };

  struct Flight {
    Share share = Share::Fresh;
    bool overdue = false;        // a waiter's bound passed while it ran
    bool holds_overdue = false;  // counted in `overdue_running`
    std::list<std::string>::iterator queued_at;
    std::string name;  // as asked first (the resolver gets this spelling)
    std::vector<std::uint64_t> waits;
    bool started = false;
    Clock::time_point asked_at{};  // when the first waiter asked (see `outran`)
  };

  asio::io_context& io;
  const Resolver resolver;
  const Settings settings;

  // Everything below, and every Wait's timer, is touched under the mutex.
  std::atomic<std::uint64_t> next_id{1};
  std::mutex mutex;
  bool down = false;  // the io_context shut down
  std::unordered_map<std::uint64_t, std::shared_ptr<Wait>> waits;
  std::unordered_map<std::string, Flight> flights;  // by lower-cased name
  // Flights waiting for a thread, oldest first: those of names that have not
  // outrun a bound (the own host's at the front), and the others.
  std::list<std::string> fresh_queue;
  std::list<std::string> overdue_queue;
  internal::ExpiringNames<LookupAnswer> kept;
  internal::ExpiringNames<bool> overdue_names;  // names whose last lookup outran a bound
  std::string own_host;                         // lower-cased; may take the last thread
  std::size_t threads = 0;
  std::size_t overdue_running = 0;

  // Under the mutex: hands `answer` to wait `id` unless it has had one.
  void answer_locked(std::uint64_t id, Answer answer) {
    auto it = waits.find(id);
    if (it == waits.end()) return;
    std::shared_ptr<Wait> w = std::move(it->second);
    waits.erase(it);
    w->timer.cancel();
    if (w->cancel_listener != 0) w->cancel.state()->unlisten(w->cancel_listener);
    if (auto f = flights.find(w->name); f != flights.end()) {
      std::erase(f->second.waits, id);
      // Nobody waits for a flight that has no thread yet: it goes.
      if (!f->second.started && f->second.waits.empty()) {
        queue_of(f->second.share).erase(f->second.queued_at);
        flights.erase(f);
      }
    }
    if (down) return;
    // Never resumed inside this call: the awaiter runs on its own executor.
    asio::post(io.get_executor(), asio::append(std::move(w->handler), std::move(answer)));
  }

  void answer(std::uint64_t id, Answer a) {
    std::lock_guard lock(mutex);
    answer_locked(id, std::move(a));
  }

  // The bound of wait `id` passed: a flight that ran that long counts as
  // overdue from now on; a wait whose name never got a thread fails as a
  // lookup that could not be made, not as the caller's time-out.
  void expire(std::uint64_t id, CoreError timeout) {
    std::lock_guard lock(mutex);
    auto w = waits.find(id);
    if (w == waits.end()) return;
    auto f = flights.find(w->second->name);
    if (f == flights.end() || !f->second.started) {
      answer_locked(id, fail(lookup_failed_for_now_error()));
      return;
    }
    f->second.overdue = true;
    if (!f->second.holds_overdue) {
      f->second.holds_overdue = true;
      ++overdue_running;
    }
    answer_locked(id, fail(std::move(timeout)));
  }

  static Answer as_result(const LookupAnswer& a) {
    switch (a.outcome) {
      case LookupAnswer::Outcome::Found: return a.addresses;
      case LookupAnswer::Outcome::NoSuchName: return std::vector<IpAddress>{};
      case LookupAnswer::Outcome::TryLater: break;
    }
    return fail(lookup_failed_for_now_error());
  }

  std::list<std::string>& queue_of(Share share) { return share == Share::Overdue ? overdue_queue : fresh_queue; }

  // Under the mutex: whether a lookup of `share` may take a thread now. At
  // most `max_threads` run (a hard bound, whatever floods in); the last of
  // them only the own host may take, so the backend's name never waits
  // behind names that hang; and lookups of names that outran a bound take
  // at most `overdue_threads`, with those still running that outran one,
  // so names that hang again leave the other threads to names that answer.
  bool may_start_locked(Share share) const {
    switch (share) {
      case Share::Own: return threads < settings.max_threads;
      case Share::Fresh: return threads + 1 < settings.max_threads;
      case Share::Overdue: return threads + 1 < settings.max_threads && overdue_running < settings.overdue_threads;
    }
    return false;
  }

  // Under the mutex: counts the thread that runs flight `f` from now on.
  void take_thread_locked(Flight& f) {
    f.started = true;
    ++threads;
    if (f.share == Share::Overdue) {
      f.holds_overdue = true;
      ++overdue_running;
    }
  }

  // Under the mutex: starts the new flight of `key` on a thread of its own,
  // or queues it while it may take none.
  void start_locked(const std::string& key) {
    Flight& f = flights.at(key);
    f.share = key == own_host                                    ? Share::Own
              : overdue_names.find(key, Clock::now()) != nullptr ? Share::Overdue
                                                                 : Share::Fresh;
    if (!may_start_locked(f.share)) {
      auto& queue = queue_of(f.share);
      f.queued_at = f.share == Share::Own ? queue.insert(queue.begin(), key) : queue.insert(queue.end(), key);
      return;
    }
    try {
      std::thread([self = shared_from_this(), key] { self->run(key); }).detach();
      take_thread_locked(f);
    } catch (const std::system_error&) {
      settle_locked(key, LookupAnswer::try_later(), false);
    }
  }

  // Under the mutex: the queued flight a thread that just came free takes
  // next (names that have not outrun a bound first); empty: none may.
  std::string next_queued_locked() {
    for (auto* queue : {&fresh_queue, &overdue_queue}) {
      if (queue->empty()) continue;
      Flight& f = flights.at(queue->front());
      if (!may_start_locked(f.share)) continue;
      std::string key = std::move(queue->front());
      queue->pop_front();
      take_thread_locked(f);
      return key;
    }
    return {};
  }

  // Under the mutex: the flight of `key` ended with `a`.
  void settle_locked(const std::string& key, const LookupAnswer& a, bool keep) {
    auto f = flights.find(key);
    if (f == flights.end()) return;
    const std::vector<std::uint64_t> ids = std::move(f->second.waits);
    const bool overdue = f->second.overdue;
    flights.erase(f);
    const auto now = Clock::now();
    if (overdue) {
      overdue_names.put(key, true, now);
    } else if (a.outcome != LookupAnswer::Outcome::TryLater) {
      overdue_names.erase(key);
    }
    // A failure that says nothing of the name is asked again next time.
    if (keep && a.outcome != LookupAnswer::Outcome::TryLater) kept.put(key, a, now);
    for (std::uint64_t id : ids) answer_locked(id, as_result(a));
  }

  // A lookup thread: the flight it was started for, then queued ones.
  void run(std::string key) {
    for (;;) {
      std::string name;
      {
        std::lock_guard lock(mutex);
        name = flights.at(key).name;
      }
      LookupAnswer a = LookupAnswer::try_later();
      try {
        a = resolver(name);
      } catch (...) {
      }
      if (a.outcome == LookupAnswer::Outcome::Found && a.addresses.empty()) a = LookupAnswer::no_such_name();
      std::lock_guard lock(mutex);
      --threads;
      if (flights.at(key).holds_overdue) --overdue_running;
      settle_locked(key, a, true);
      key = next_queued_locked();
      if (key.empty()) return;
    }
  }

  // Registers wait `id` for `name` and answers it from what is kept, or
  // joins or starts the name's flight.
  void ask(std::uint64_t id, const std::string& name, std::chrono::milliseconds bound, CoreError timeout,
           asio::any_completion_handler<void(Answer)> handler, CancelHandle cancel) {
    auto w = std::make_shared<Wait>(io);
    const std::string key = util::ascii_lowered(name);
    w->name = key;
    w->handler.swap(handler);  // (a move assignment would wrap it in Boost 1.81)
    w->cancel = std::move(cancel);
    std::lock_guard lock(mutex);
    if (down) return;
    waits.emplace(id, w);
    if (const LookupAnswer* k = kept.find(key, Clock::now())) {
      answer_locked(id, as_result(*k));
      return;
    }
    // The bound is armed before the wait can be answered: every answer
    // then finds it armed and cancels it.
    w->timer.expires_after(bound);
    w->timer.async_wait([weak = weak_from_this(), id, timeout = std::move(timeout)](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->expire(id, timeout);
    });
    if (w->cancel) {
      w->cancel_listener = w->cancel.state()->listen([weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->answer(id, fail(cancelled_error()));
      });
      if (w->cancel_listener == 0) {
        answer_locked(id, fail(cancelled_error()));
        return;
      }
    }
    auto [f, fresh] = flights.try_emplace(key);
    f->second.waits.push_back(id);
    if (fresh) {
      f->second.name = name;
      f->second.asked_at = Clock::now();
      start_locked(key);
    }
  }

  // The io_context is shutting down: every wait ends without its awaiter
  // resuming, and nothing is posted from now on.
  void shutdown() {
    std::unordered_map<std::uint64_t, std::shared_ptr<Wait>> dropped;
    {
      std::lock_guard lock(mutex);
      down = true;
      dropped.swap(waits);
      for (auto& [id, w] : dropped) {
        w->timer.cancel();
        if (w->cancel_listener != 0) w->cancel.state()->unlisten(w->cancel_listener);
      }
      for (auto& [key, f] : flights) f.waits.clear();
    }
    // The handlers (and the coroutines behind them) go outside the lock.
    dropped.clear();
  }
};

namespace {

// Knows every lookup made on one io_context and ends their waits when it
// shuts down, before the io_context's other services go.
class LookupRegistry : public asio::execution_context::service {
 public:
  using key_type = LookupRegistry;
  static inline asio::execution_context::id id;
  explicit LookupRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<NameLookup::State>& s) {
    std::lock_guard lock(mutex_);
    std::erase_if(states_, [](const auto& w) { return w.expired(); });
    states_.push_back(s);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<NameLookup::State>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (auto& weak : states) {
      if (auto s = weak.lock()) s->shutdown();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<NameLookup::State>> states_;
};

}  // namespace

CoreError lookup_failed_for_now_error() { return internal::error_of(internal::kResolveForNow); }

LookupAnswer::Outcome outcome_of_getaddrinfo_error(int code) {
  switch (code) {
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
      return LookupAnswer::Outcome::NoSuchName;
    default: return LookupAnswer::Outcome::TryLater;
  }
}

LookupAnswer system_resolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: every address the name has counts, whether or not this
  // computer has an interface of its family configured.
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return {outcome_of_getaddrinfo_error(rc), {}};
  std::vector<IpAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (auto ip = IpAddress::of(a->ai_addr); ip && std::find(out.begin(), out.end(), *ip) == out.end())
      out.push_back(*ip);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return LookupAnswer::no_such_name();
  return LookupAnswer::found(std::move(out));
}

std::optional<std::vector<IpAddress>> fixed_addresses(std::string_view host, int port,
                                                      const std::vector<std::string>& entries) {
  for (std::string_view entry : entries) {
    // "+host:port:..." adds an entry that ages like a looked-up one;
    // "-host:port" removes one and names no address.
    if (entry.starts_with('+')) entry.remove_prefix(1);
    if (entry.starts_with('-')) continue;
    const auto first = entry.find(':');
    const auto second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (!util::ascii_iequals(entry.substr(0, first), host)) continue;
    const std::string_view digits = entry.substr(first + 1, second - first - 1);
    int entry_port = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), entry_port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || entry_port != port) continue;
    std::vector<IpAddress> out;
    std::string_view list = entry.substr(second + 1);
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (auto a = IpAddress::parse(list.substr(0, comma))) out.push_back(*a);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return out;
  }
  return std::nullopt;
}

std::shared_ptr<NameLookup> NameLookup::create(asio::io_context& io, Resolver resolver) {
  return create(io, std::move(resolver), Settings{});
}

std::shared_ptr<NameLookup> NameLookup::create(asio::io_context& io, Resolver resolver, Settings settings) {
  if (!resolver) resolver = system_resolver;
  settings.max_threads = std::max<std::size_t>(settings.max_threads, 2);
  settings.overdue_threads = std::clamp<std::size_t>(settings.overdue_threads, 1, settings.max_threads - 1);
  // The timer service comes before the registry, so that it is still there
  // when the registry's shutdown drops the waits' timers.
  { asio::steady_timer touch(io); }
  auto state = std::make_shared<State>(io, std::move(resolver), settings);
  asio::use_service<LookupRegistry>(io).add(state);
  return std::make_shared<NameLookup>(std::move(state));
}

void NameLookup::keep_thread_for(std::string_view host) {
  std::lock_guard lock(state_->mutex);
  state_->own_host = util::ascii_lowered(host);
}

std::size_t NameLookup::kept() const {
  std::lock_guard lock(state_->mutex);
  return state_->kept.size();
}

std::size_t NameLookup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

bool NameLookup::outran(std::string_view host, std::chrono::milliseconds age) const {
  std::lock_guard lock(state_->mutex);
  auto f = state_->flights.find(util::ascii_lowered(host));
  return f != state_->flights.end() && Clock::now() - f->second.asked_at > age;
}

asio::awaitable<Answer> NameLookup::addresses_of(std::string host, std::chrono::milliseconds bound, CoreError timeout,
                                                 CancelHandle cancel) {
  if (names_localhost(host)) co_return std::vector{*IpAddress::parse("127.0.0.1"), *IpAddress::parse("::1")};
  auto state = state_;
  const std::uint64_t id = state->next_id.fetch_add(1);
  auto initiation = [state, id, host = std::move(host), bound, timeout = std::move(timeout),
                     cancel = std::move(cancel)](auto handler) mutable {
    asio::any_completion_handler<void(Answer)> h(std::move(handler));
    // The slot is the wrapped handler's: one taken from the handler before
    // it is wrapped is not the one cancellation reaches in Boost 1.81. Its
    // handler is set before the wait can be answered.
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
        if (auto s = weak.lock()) s->answer(id, fail(cancelled_error()));
      });
    }
    state->ask(id, host, bound, std::move(timeout), std::move(h), std::move(cancel));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(std::move(initiation),
                                                                                        asio::use_awaitable);
}

}  // namespace tessellane::http
