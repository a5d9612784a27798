// Name lookups off the client's threads: each wait ends at its bound or its
// cancel whatever the resolver does, names are looked up side by side, one
// lookup serves every request for its name, and nothing waits for a lookup
// that hangs (not the other requests, not the shutdown).
#include "http/name_lookup.hpp"

#include <netdb.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http_fixture.hpp"
#include "lookup_fixture.hpp"
#include "retry.hpp"

namespace tessellane::http::test {
namespace {

using Found = Result<std::vector<IpAddress>>;

std::vector<std::string> texts(const std::vector<IpAddress>& found) {
  std::vector<std::string> out;
  for (const IpAddress& a : found) out.push_back(a.text());
  return out;
}

// An io_context on two threads for lookups alone.
class LookupTest : public ::testing::Test {
 protected:
  LookupTest() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LookupTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::future<Found> ask(NameLookup& lookup, std::string host, std::chrono::milliseconds bound = 10s,
                         CancelHandle cancel = {}) {
    return asio::co_spawn(io_, lookup.addresses_of(std::move(host), bound, timeout(), std::move(cancel)),
                          asio::use_future);
  }
  static CoreError timeout() { return CoreError::network("lookup timed out"); }
  static Found get(std::future<Found>& f, std::chrono::seconds limit = 10s) {
    if (f.wait_for(limit) != std::future_status::ready) {
      std::cerr << "a lookup did not end in time\n";
      std::abort();
    }
    return f.get();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// A name server that never answers: the wait ends at its bound, or at its
// cancel, and the lookup is left running on its thread.
TEST_F(LookupTest, TheBoundOrTheCancelEndsTheWaitForALookupThatNeverAnswers) {
  HeldNameServer names({"hang.test"}, {});
  auto lookup = NameLookup::create(io_, names.resolver());
  for (auto bound : {200ms, 600ms}) {
    SCOPED_TRACE(bound.count());
    const auto start = Clock::now();
    auto f = ask(*lookup, "hang.test", bound);
    Found r = get(f);
    const auto took = ms_since(start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), timeout());
    EXPECT_GE(took, bound.count());
    EXPECT_LT(took, bound.count() + 2000);
  }
  // One lookup for the name the whole time.
  EXPECT_EQ(names.asked("hang.test"), 1);
  EXPECT_EQ(lookup->running(), 1u);

  CancelHandle cancel = CancelHandle::make();
  const auto start = Clock::now();
  auto f = ask(*lookup, "hang.test", 60s, cancel);
  ASSERT_TRUE(names.wait_held(1));
  cancel.cancel();
  Found r = get(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cancelled_error());
  EXPECT_LT(ms_since(start), 5000);

  // The awaiting coroutine's own cancellation (the loser of `||`) too.
  using namespace asio::experimental::awaitable_operators;
  auto raced =
      asio::co_spawn(io_, lookup->addresses_of("hang.test", 60s, timeout()) || sleep_for(100ms), asio::use_future);
  ASSERT_EQ(raced.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(raced.get().index(), 1u);
}

// Lookups of different names run at once: the resolver below answers only
// once all four are inside it together, so lookups that queued behind one
// another would all end at their bound.
TEST_F(LookupTest, NamesAreLookedUpSideBySide) {
  constexpr int kNames = 4;
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto inside = std::make_shared<int>(0);
  auto lookup = NameLookup::create(io_, [=](const std::string&) {
    std::unique_lock lock(*m);
    ++*inside;
    cv->notify_all();
    if (!cv->wait_for(lock, 10s, [&] { return *inside >= kNames; })) return LookupAnswer::try_later();
    return found({"192.0.2.1"});
  });
  std::vector<std::future<Found>> asked;
  for (int i = 0; i < kNames; ++i) asked.push_back(ask(*lookup, fmt::format("n{}.test", i), 20s));
  for (auto& f : asked) {
    Found r = get(f, 30s);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.1"});
  }
}

// Every wait for a name while its lookup runs shares that lookup, whatever
// the letter case; its answer serves the next asks for a short time, and
// after that the name is looked up again. A late answer is kept as well.
TEST_F(LookupTest, OneLookupServesEveryRequestForItsName) {
  HeldNameServer names({"Shared.test"}, {{"Shared.test", found({"192.0.2.5"})}});
  auto lookup = NameLookup::create(io_, names.resolver(), {.max_threads = 4, .keep = 300ms});
  std::vector<std::future<Found>> asked;
  asked.push_back(ask(*lookup, "Shared.test"));
  ASSERT_TRUE(names.wait_held(1));
  for (const char* spelling : {"shared.test", "SHARED.TEST", "Shared.test"}) asked.push_back(ask(*lookup, spelling));
  // One that gives up before the answer comes.
  auto gave_up = ask(*lookup, "shared.test", 100ms);
  EXPECT_EQ(get(gave_up).error(), timeout());
  names.release();
  for (auto& f : asked) {
    Found r = get(f);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.5"});
  }
  EXPECT_EQ(names.asked("Shared.test"), 1);
  auto kept = ask(*lookup, "shared.test");
  ASSERT_TRUE(get(kept));
  EXPECT_EQ(names.asked("Shared.test"), 1);
  std::this_thread::sleep_for(400ms);  // past the keep time
  auto again = ask(*lookup, "shared.test");
  ASSERT_TRUE(get(again));
  EXPECT_EQ(names.asked("shared.test"), 1);
}

// What the resolver says becomes the answer: addresses, no such name (an
// empty list, kept), or a failure for now, which is worth a retry and is
// asked again next time. getaddrinfo's codes sort the same way.
TEST_F(LookupTest, OnlyNoSuchNameSaysANameHasNoAddress) {
  HeldNameServer names({}, {{"found.test", found({"192.0.2.1", "2001:db8::1"})},
                            {"later.test", LookupAnswer::try_later()},
                            {"empty.test", LookupAnswer::found({})}});
  auto lookup = NameLookup::create(io_, names.resolver());
  auto f = ask(*lookup, "found.test");
  Found r = get(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  for (const char* host : {"missing.test", "empty.test"}) {
    SCOPED_TRACE(host);
    for (int i = 0; i < 2; ++i) {
      auto none = ask(*lookup, host);
      Found n = get(none);
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_TRUE(n->empty());
    }
    EXPECT_EQ(names.asked(host), 1);
  }
  for (int i = 1; i <= 2; ++i) {
    auto later = ask(*lookup, "later.test");
    Found l = get(later);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), lookup_failed_for_now_error());
    EXPECT_EQ(retry::classify(l.error()), retry::RetryClass::Retryable);
    EXPECT_EQ(names.asked("later.test"), i);
  }

  const std::pair<int, LookupAnswer::Outcome> codes[] = {
      {EAI_NONAME, LookupAnswer::Outcome::NoSuchName}, {EAI_NODATA, LookupAnswer::Outcome::NoSuchName},
      {EAI_AGAIN, LookupAnswer::Outcome::TryLater},    {EAI_FAIL, LookupAnswer::Outcome::TryLater},
      {EAI_MEMORY, LookupAnswer::Outcome::TryLater},   {EAI_SYSTEM, LookupAnswer::Outcome::TryLater},
      {EAI_SERVICE, LookupAnswer::Outcome::TryLater},
  };
  for (const auto& [code, outcome] : codes) EXPECT_EQ(outcome_of_getaddrinfo_error(code), outcome) << code;
}

// At most `max_threads` lookups run at once, the last of them only for the
// own host; a name asked beyond that waits (within its bound) for a thread,
// and one whose waits all gave up is never looked up: it fails as a lookup
// that failed for now, not as the caller's time-out.
TEST_F(LookupTest, LookupsBeyondTheThreadBoundWaitForAThread) {
  HeldNameServer names({"a.test", "b.test", "own.test"}, {{"c.test", found({"192.0.2.3"})}});
  auto lookup = NameLookup::create(io_, names.resolver(), {.max_threads = 3, .keep = 10s});
  lookup->keep_thread_for("OWN.test");
  auto a = ask(*lookup, "a.test");
  auto b = ask(*lookup, "b.test");
  ASSERT_TRUE(names.wait_held(2));
  auto abandoned = ask(*lookup, "d.test", 100ms);
  EXPECT_EQ(get(abandoned).error(), lookup_failed_for_now_error());
  auto c = ask(*lookup, "c.test");
  auto own = ask(*lookup, "own.test");
  ASSERT_TRUE(names.wait_held(3));
  EXPECT_EQ(c.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(lookup->running(), 3u);
  names.release();
  Found rc = get(c);
  ASSERT_TRUE(rc) << rc.error().display();
  EXPECT_EQ(texts(*rc), std::vector<std::string>{"192.0.2.3"});
  EXPECT_TRUE(get(a));
  EXPECT_TRUE(get(b));
  EXPECT_TRUE(get(own));
  EXPECT_EQ(names.asked("d.test"), 0);
}

// Waits until a lookup of `host` has been asked for (it runs or waits for a
// thread); false after ten seconds.
bool wait_asked(const NameLookup& lookup, const std::string& host) {
  const auto start = Clock::now();
  while (!lookup.outran(host, 0ms)) {
    if (ms_since(start) > 10000) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The backend's new name, after a change of server while every thread is
// taken (the last by the old backend's name), takes the first thread that
// comes free, ahead of a name that was queued before it.
TEST_F(LookupTest, ANewOwnHostTakesTheFirstThreadThatComesFree) {
  HeldNameServer names({"a.test", "b.test", "old.test", "queued.test"}, {{"new.test", found({"192.0.2.6"})}});
  auto lookup = NameLookup::create(io_, names.resolver(), {.max_threads = 3});
  lookup->keep_thread_for("old.test");
  auto a = ask(*lookup, "a.test");
  auto b = ask(*lookup, "b.test");
  ASSERT_TRUE(names.wait_held(2));
  auto old = ask(*lookup, "old.test");
  ASSERT_TRUE(names.wait_held(3));
  auto queued = ask(*lookup, "queued.test");
  ASSERT_TRUE(wait_asked(*lookup, "queued.test"));
  lookup->keep_thread_for("new.test");
  auto own = ask(*lookup, "new.test", 3s);
  ASSERT_TRUE(wait_asked(*lookup, "new.test"));
  EXPECT_EQ(names.asked("new.test"), 0);
  names.let_go("a.test");
  Found r = get(own);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.6"});
  EXPECT_EQ(names.asked("queued.test"), 0);
  names.release();
  EXPECT_TRUE(get(queued));
}

// A name whose lookup outran a waiter's bound takes only the overdue
// threads when it is looked up again: names that hang again and again get
// `overdue_threads` lookups at once (the others fail as lookups that failed
// for now), while a name that has not hung gets a thread at once.
TEST_F(LookupTest, NamesThatOutranTheirBoundTakeOnlyTheOverdueThreads) {
  HeldNameServer names({"o1.test", "o2.test", "o3.test", "fresh.test"}, {{"o1.test", LookupAnswer::try_later()},
                                                                         {"o2.test", LookupAnswer::try_later()},
                                                                         {"o3.test", LookupAnswer::try_later()},
                                                                         {"good.test", found({"192.0.2.4"})}});
  auto lookup = NameLookup::create(io_, names.resolver(), {.max_threads = 8, .overdue_threads = 2});
  const std::vector<std::string> overdue{"o1.test", "o2.test", "o3.test"};
  std::vector<std::future<Found>> first;
  for (const auto& h : overdue) first.push_back(ask(*lookup, h, 100ms));
  for (auto& f : first) EXPECT_EQ(get(f).error(), timeout());
  names.answer_held();
  const auto start = Clock::now();
  while (lookup->running() != 0 && ms_since(start) < 10000) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lookup->running(), 0u);

  std::vector<std::future<Found>> again;
  for (const auto& h : overdue) again.push_back(ask(*lookup, h, 1s));
  ASSERT_TRUE(names.wait_held(2));
  auto fresh = ask(*lookup, "fresh.test", 1s);
  ASSERT_TRUE(names.wait_held(3));
  const auto asked = Clock::now();
  auto good = ask(*lookup, "good.test", 5s);
  ASSERT_TRUE(get(good));
  EXPECT_LT(ms_since(asked), 1000);
  int timed_out = 0;
  int never_looked_up = 0;
  for (auto& f : again) {
    Found r = get(f);
    ASSERT_FALSE(r);
    timed_out += r.error() == timeout();
    never_looked_up += r.error() == lookup_failed_for_now_error();
  }
  EXPECT_EQ(timed_out, 2);
  EXPECT_EQ(never_looked_up, 1);
  EXPECT_EQ(names.asked("o1.test") + names.asked("o2.test") + names.asked("o3.test"), 5);
  EXPECT_EQ(get(fresh).error(), timeout());
}

// A name that outran a bound and then answered in time takes any thread
// again: it does not wait for the overdue one, which another hanging name
// holds.
TEST_F(LookupTest, ANameThatAnswersInTimeAgainLeavesTheOverdueThreads) {
  HeldNameServer names({"x.test", "h.test"}, {{"x.test", found({"192.0.2.2"})}});
  auto lookup = NameLookup::create(io_, names.resolver(), {.max_threads = 8, .overdue_threads = 1, .keep = 0ms});
  for (const char* host : {"x.test", "h.test"}) {
    auto f = ask(*lookup, host, 100ms);
    EXPECT_EQ(get(f).error(), timeout());
  }
  names.answer_held();
  const auto start = Clock::now();
  while (lookup->running() != 0 && ms_since(start) < 10000) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lookup->running(), 0u);

  names.let_go("x.test");
  auto in_time = ask(*lookup, "x.test");  // on the overdue thread, answered at once
  ASSERT_TRUE(get(in_time));
  auto hang = ask(*lookup, "h.test", 60s);  // holds the overdue thread
  ASSERT_TRUE(names.wait_held(1));
  auto again = ask(*lookup, "x.test", 3s);
  Found r = get(again);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(names.asked("x.test"), 3);
}

// Twenty names whose name server never answers, asked together, hold up no
// other name on the default settings: one that answers is served at once,
// while they hang and after their waits gave up.
TEST_F(LookupTest, ANameThatAnswersIsServedWhileTwentyOthersHang) {
  std::set<std::string> held;
  for (int i = 0; i < 20; ++i) held.insert(fmt::format("hang{}.test", i));
  HeldNameServer names(held, {{"good.test", found({"192.0.2.7"})}, {"good2.test", found({"192.0.2.8"})}});
  auto lookup = NameLookup::create(io_, names.resolver());
  std::vector<std::future<Found>> hanging;
  for (const auto& h : held) hanging.push_back(ask(*lookup, h, 1s));
  EXPECT_TRUE(names.wait_held(20, 5s)) << "lookups running: " << lookup->running();
  for (const char* good : {"good.test", "good2.test"}) {
    SCOPED_TRACE(good);
    const auto start = Clock::now();
    auto f = ask(*lookup, good, 5s);
    Found r = get(f);
    const auto took = ms_since(start);
    std::cout << good << " answered in " << took << " ms: " << (r ? "found" : r.error().display()) << "\n";
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_LT(took, 1000);
    // The second good name is asked once every hanging wait has ended.
    for (auto& h : hanging) EXPECT_EQ(get(h).error(), timeout());
    hanging.clear();
  }
}

// A flood of names whose name server never answers holds no more threads
// than the default bound, one short of it: the last is kept for the own host,
// which is answered at once. A name that never got a thread fails at its
// bound with the lookup's own failure, not the caller's time-out.
TEST_F(LookupTest, AFloodOfHangingNamesHoldsNoMoreThanTheThreadBound) {
  const std::size_t bound = NameLookup::Settings{}.max_threads;
  std::set<std::string> held;
  for (std::size_t i = 0; i < bound + 20; ++i) held.insert(fmt::format("flood{}.test", i));
  HeldNameServer names(held, {{"backend.test", found({"192.0.2.9"})}});
  auto lookup = NameLookup::create(io_, names.resolver());
  std::vector<std::future<Found>> flood;
  for (const auto& h : held) flood.push_back(ask(*lookup, h, 2s));
  std::size_t timed_out = 0;
  std::size_t never_looked_up = 0;
  for (auto& f : flood) {
    Found r = get(f);
    ASSERT_FALSE(r);
    if (r.error() == timeout()) ++timed_out;
    if (r.error() == lookup_failed_for_now_error()) ++never_looked_up;
  }
  EXPECT_EQ(timed_out, bound - 1);
  EXPECT_EQ(never_looked_up, 21u);
  EXPECT_EQ(names.asked(), static_cast<int>(bound - 1));
  EXPECT_EQ(lookup->running(), bound - 1);
  auto other = ask(*lookup, "other.test", 200ms);
  EXPECT_EQ(get(other).error(), lookup_failed_for_now_error());
  EXPECT_EQ(names.asked("other.test"), 0);
  lookup->keep_thread_for("backend.test");
  const auto asked = Clock::now();
  auto own = ask(*lookup, "backend.test", 5s);
  Found r = get(own);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_LT(ms_since(asked), 1000);
}

// Answers are kept a short time, and no more of them than the bound: the
// expired ones go as new ones are kept, and the oldest go when the bound is
// full, so a backend that hands out a fresh name per request (here 100,000,
// each asked once) leaves no more kept than that.
TEST_F(LookupTest, KeptAnswersStayWithinTheirBound) {
  auto m = std::make_shared<std::mutex>();
  auto asked = std::make_shared<std::map<std::string, int>>();
  Resolver counting = [=](const std::string& host) {
    std::lock_guard lock(*m);
    ++(*asked)[host];
    return found({"192.0.2.1"});
  };
  auto times_asked = [=](const std::string& host) {
    std::lock_guard lock(*m);
    return (*asked)[host];
  };
  const std::size_t cap = NameLookup::Settings{}.max_kept;
  auto lookup = NameLookup::create(io_, counting, {.max_threads = 2});
  std::size_t most = 0;
  for (int batch = 0; batch < 100; ++batch) {
    std::vector<std::future<Found>> asks;
    for (int i = 0; i < 1000; ++i) asks.push_back(ask(*lookup, fmt::format("n{}-{}.test", batch, i)));
    for (auto& f : asks) ASSERT_TRUE(get(f));
    most = std::max(most, lookup->kept());
  }
  EXPECT_LE(most, cap);
  // The newest answer still serves; the oldest was dropped for it.
  auto newest = ask(*lookup, "n99-999.test");
  ASSERT_TRUE(get(newest));
  EXPECT_EQ(times_asked("n99-999.test"), 1);
  auto oldest = ask(*lookup, "n0-0.test");
  ASSERT_TRUE(get(oldest));
  EXPECT_EQ(times_asked("n0-0.test"), 2);

  // Expired answers go when the next one is kept, asked again or not.
  // A keep time far longer than ten lookups take on a loaded machine.
  auto brief = NameLookup::create(io_, counting, {.keep = 2s});
  for (int i = 0; i < 10; ++i) {
    auto f = ask(*brief, fmt::format("brief{}.test", i));
    ASSERT_TRUE(get(f));
  }
  EXPECT_EQ(brief->kept(), 10u);
  std::this_thread::sleep_for(2500ms);  // past the keep time of all ten
  auto next = ask(*brief, "brief-next.test");
  ASSERT_TRUE(get(next));
  EXPECT_EQ(brief->kept(), 1u);
}

// The io_context shuts down while a lookup hangs: that takes no time, the
// awaiter is not resumed, and the lookup ends later on its own thread
// without touching what has gone.
TEST(NameLookupShutdown, WaitsForNoLookup) {
  HeldNameServer names({"hang.test"}, {});
  std::shared_ptr<NameLookup> lookup;
  std::atomic<bool> resumed{false};
  Clock::time_point stopped;
  {
    asio::io_context io;
    lookup = NameLookup::create(io, names.resolver());
    asio::co_spawn(io, lookup->addresses_of("hang.test", 60s, CoreError::network("slow")),
                   [&](std::exception_ptr, Found) { resumed = true; });
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(names.wait_held(1));
    stopped = Clock::now();
    io.stop();
    runner.join();
  }
  EXPECT_LT(ms_since(stopped), 1000);
  names.release();
  const auto start = Clock::now();
  while (lookup->running() != 0 && ms_since(start) < 10000) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(lookup->running(), 0u);
  EXPECT_FALSE(resumed.load());
}

// ---- the client --------------------------------------------------------------------

// A client on one lane whose name server never answers for hang.test and
// answers late for late.test: each such request fails at its connect
// time-out, or at its cancel, while a good name, an address and a request
// on the same lane are answered at once.
TEST_F(HttpTest, ANameServerThatNeverAnswersHoldsUpNoOtherRequest) {
  auto& server = http_server();
  server.svr->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  HeldNameServer names({"hang.test", "late.test"},
                       {{"good.test", found({"127.0.0.1"})}, {"late.test", found({"127.0.0.1"})}});
  ClientOptions o = with_lanes(1);
  o.connect_timeout = 1500ms;
  o.resolver = names.resolver();
  start_client(std::move(o));
  const std::string path = fmt::format(":{}/ok", server.port());

  const auto start = Clock::now();
  std::vector<std::future<Timed>> hanging;
  auto timed = [&](Request r) { return send_timed(io(), client(), std::move(r), start); };
  for (int i = 0; i < 4; ++i) hanging.push_back(timed(get("http://hang.test" + path)));
  hanging.push_back(timed(get("http://late.test" + path)));
  ASSERT_TRUE(names.wait_held(2));
  CancelHandle cancel = CancelHandle::make();
  Request cancelled = get("http://hang.test" + path);
  cancelled.cancel = cancel;
  auto cancelled_f = timed(std::move(cancelled));

  for (const std::string host : {"good.test", "127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto asked = Clock::now();
    auto r = send(get("http://" + host + path));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "ok");
    EXPECT_LT(ms_since(asked), 1000);
  }
  cancel.cancel();
  auto [c, c_at] = cancelled_f.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), cancelled_error());
  EXPECT_LT(c_at, 1500);
  for (auto& f : hanging) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [r, at] = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(classify_failure(r.error()), Failure::ConnectTimeout) << r.error().display();
    EXPECT_GE(at, 1500);
    EXPECT_LT(at, 4000);
  }
  EXPECT_EQ(names.asked("hang.test"), 1);

  // The late answer serves the next request without another lookup.
  names.release();
  auto late = send(get("http://late.test" + path));
  ASSERT_TRUE(late) << late.error().display();
  EXPECT_EQ(names.asked("late.test"), 1);
}

// A name with no address fails a direct request as curl would; a name
// server that fails for now fails it as worth a retry. No connection is
// tried for either.
TEST_F(HttpTest, ADirectRequestToANameWithoutAnAnswerFails) {
  RawServer& raw = raw_server([](int fd) { write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  ClientOptions o;
  o.resolver = answers({{"later.test", LookupAnswer::try_later()}});
  start_client(std::move(o));
  auto missing = send(get(fmt::format("http://missing.test:{}/", raw.port())));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "error sending request: could not resolve host");
  auto later = send(get(fmt::format("http://later.test:{}/", raw.port())));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), lookup_failed_for_now_error());
  EXPECT_EQ(retry::classify(later.error()), retry::RetryClass::Retryable);
  EXPECT_EQ(raw.connections(), 0);
}

}  // namespace
}  // namespace tessellane::http::test

namespace tessellane::http::test {
namespace {

// The client's lookup and the connection share the request's limits: a
// request's own time-out shorter than the connect time-out ends the wait
// for a name that never answers, and a slow answer leaves the connection
// only what remains of the connect time-out (here a TLS handshake the
// server never answers).
TEST_F(HttpTest, TheLookupAndTheConnectionShareTheRequestsLimits) {
  RawServer& silent = raw_server([](int fd) { read_request_head(fd); });
  HeldNameServer names({"hang.test", "slow.test"}, {{"slow.test", found({"127.0.0.1"})}});
  ClientOptions o;
  o.connect_timeout = 2000ms;
  o.resolver = names.resolver();
  start_client(std::move(o));

  const auto start = Clock::now();
  Request short_one = get(fmt::format("http://hang.test:{}/", silent.port()));
  short_one.timeout = 300ms;
  auto [r, at] = send_timed(io(), client(), std::move(short_one), start).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_failure(r.error()), Failure::ConnectTimeout) << r.error().display();
  EXPECT_GE(at, 300);
  EXPECT_LT(at, 1500);

  // slow.test answers 1.2 s after it was asked: the handshake then has the
  // 0.8 s left of the connect time-out, not another 2 s.
  const auto asked = Clock::now();
  auto slow = send_timed(io(), client(), get(fmt::format("https://slow.test:{}/", silent.port())), asked);
  ASSERT_TRUE(names.wait_held(2));
  std::this_thread::sleep_until(asked + 1200ms);
  names.release();
  auto [s, s_at] = slow.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(classify_failure(s.error()), Failure::ConnectTimeout) << s.error().display();
  EXPECT_GE(s_at, 2000);
  EXPECT_LT(s_at, 2900);
  EXPECT_EQ(silent.connections(), 1);
}

// Every address of a name goes to curl: the first one refuses the
// connection (nothing listens on 127.0.0.2), the second one answers.
TEST_F(HttpTest, EveryAddressOfANameIsTried) {
  auto& server = http_server();
  server.svr->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  ClientOptions o;
  o.resolver = answers({{"two.test", found({"127.0.0.2", "127.0.0.1"})}});
  start_client(std::move(o));
  auto r = send(get(fmt::format("http://two.test:{}/ok", server.port())));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace tessellane::http::test
