// The machine's own resolver under a name server that never answers: run
// by scripts/with-silent-name-server (ctest http_lookup_silent_name_server),
// which gives the process a network and resolver configuration of its own;
// skipped anywhere else.
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "http_fixture.hpp"

namespace tessellane::http::test {
namespace {

// Four downloads on names the name server never answers, each tried again
// when it fails, on a client of one lane: direct, through a proxy (the
// client looks the name up first) and through a proxy whose own name does
// not answer (curl looks that up):
// each fails at its connect time-out, while a request to this computer,
// sent every 250 ms on the same lane the whole time, is answered at once.
// Tearing the client and its io_context down then waits for no lookup.
TEST_F(HttpTest, ASilentNameServerHoldsUpNoOtherRequest) {
  if (std::getenv("TL_SILENT_NAME_SERVER") == nullptr)
    GTEST_SKIP() << "runs under scripts/with-silent-name-server, with a name server that never answers";
  auto& server = http_server();
  server.svr->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  // A proxy that never gets a request: the names are looked up first.
  RawServer& proxy = raw_server([](int fd) { write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"); });
  const auto connect_timeout = 2000ms;
  ClientOptions o = with_lanes(1);
  o.connect_timeout = connect_timeout;
  const std::string token = std::to_string(::getpid());
  o.environment = [port = proxy.port(), token](const std::string& name) -> std::optional<std::string> {
    if (name == "https_proxy") return fmt::format("http://127.0.0.1:{}", port);
    if (name == "http_proxy") return fmt::format("http://proxy-{}.tessellane-test.invalid:3128", token);
    return std::nullopt;
  };
  start_client(std::move(o));

  struct Outcome {
    std::string what;
    std::int64_t at = 0;
    Result<Response> r = fail(CoreError::network("not run"));
  };
  const auto start = Clock::now();
  enum class Way { Direct, Proxied, ProxyByName };
  auto hanging = [&](int i, Way way) -> asio::awaitable<std::vector<Outcome>> {
    std::vector<Outcome> out;
    for (int round = 0; round < 2; ++round) {
      const std::string name = fmt::format("hang{}-{}-{}.tessellane-test.invalid", i, round, token);
      Request r = get(way == Way::Direct    ? fmt::format("http://{}/obj", name)
                      : way == Way::Proxied ? fmt::format("https://{}/obj", name)
                                            : std::string("http://192.0.2.1/obj"));
      r.refuse_this_computer = way != Way::Direct;
      auto got = co_await client().send(std::move(r), 1 << 20);
      const char* what = way == Way::Direct ? "direct" : way == Way::Proxied ? "proxied" : "proxy by name";
      out.push_back({fmt::format("{} {} round {}", what, i, round), ms_since(start), std::move(got)});
    }
    co_return out;
  };
  std::vector<std::future<std::vector<Outcome>>> downloads;
  for (int i = 0; i < 4; ++i) {
    for (Way way : {Way::Direct, Way::Proxied, Way::ProxyByName})
      downloads.push_back(asio::co_spawn(io(), hanging(i, way), asio::use_future));
  }
  auto all_done = [&] {
    for (auto& f : downloads)
      if (f.wait_for(0ms) != std::future_status::ready) return false;
    return true;
  };
  std::int64_t slowest = 0;
  int answered = 0;
  while (!all_done() && ms_since(start) < 30000) {
    const auto asked = Clock::now();
    auto r =
        send(get(fmt::format("http://{}:{}/ok", answered % 2 ? "localhost" : "127.0.0.1", server.port())), 1 << 20);
    ASSERT_TRUE(r) << r.error().display();
    slowest = std::max(slowest, ms_since(asked));
    ++answered;
    std::this_thread::sleep_for(250ms);
  }
  std::cout << fmt::format("requests to this computer: {} answered, the slowest in {} ms\n", answered, slowest);
  EXPECT_LT(slowest, 1000);
  for (auto& f : downloads) {
    ASSERT_EQ(f.wait_for(0ms), std::future_status::ready);
    std::int64_t previous = 0;
    for (auto& o : f.get()) {
      std::cout << fmt::format("{}: {} at {} ms\n", o.what, o.r ? "answered" : o.r.error().display(), o.at);
      ASSERT_FALSE(o.r);
      EXPECT_EQ(classify_failure(o.r.error()), Failure::ConnectTimeout) << o.r.error().display();
      EXPECT_GE(o.at - previous, connect_timeout.count());
      EXPECT_LT(o.at - previous, connect_timeout.count() + 1500);
      previous = o.at;
    }
  }
  EXPECT_EQ(proxy.connections(), 0);

  const auto down = Clock::now();
  stop_io();
  client_.reset();
  io_.reset();
  std::cout << fmt::format("client and io_context gone in {} ms\n", ms_since(down));
  EXPECT_LT(ms_since(down), 1000);

  // The lookups were the machine's own: they reached the silent server.
  if (const char* record = std::getenv("TL_SILENT_NAME_SERVER_RECORD")) {
    std::ifstream in(record);
    std::string line;
    int seen = 0;
    while (std::getline(in, line)) seen += line.find(token) != std::string::npos;
    EXPECT_GE(seen, 8) << "the lookups did not reach the name server";
  }
}

// Under a silent name server curl asks it nothing: a direct name goes to
// curl with every address the client's lookup gave, and one with no address
// fails at once, as does a name server that fails for now. Through a proxy,
// a name the machine's resolver never answers goes on to the proxy by name
// after the short bound, and a second request for it does not wait again.
TEST_F(HttpTest, UnderASilentNameServerCurlAsksItNothing) {
  if (std::getenv("TL_SILENT_NAME_SERVER") == nullptr)
    GTEST_SKIP() << "runs under scripts/with-silent-name-server, with a name server that never answers";
  auto& server = http_server();
  server.svr->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  const std::string token = std::to_string(::getpid());
  const std::string here = fmt::format("here-{}.tessellane-test.invalid", token);
  ClientOptions o;
  o.connect_timeout = 3000ms;
  o.resolver = [here](const std::string& host) {
    return host == here ? LookupAnswer::found({*IpAddress::parse("127.0.0.1")}) : LookupAnswer::no_such_name();
  };
  start_client(std::move(o));
  auto asked = Clock::now();
  auto r = send(get(fmt::format("http://{}:{}/ok", here, server.port())), 1 << 20);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "ok");
  EXPECT_LT(ms_since(asked), 1000);
  asked = Clock::now();
  auto missing = send(get(fmt::format("http://missing-{}.tessellane-test.invalid:{}/ok", token, server.port())), 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "error sending request: could not resolve host");
  EXPECT_LT(ms_since(asked), 1000);

  // The machine's own resolver before a proxy, which notes what it is asked.
  std::mutex m;
  std::vector<std::string> lines;
  RawServer& proxy = raw_server([&](int fd) {
    const std::string head = read_request_head(fd);
    {
      std::lock_guard lock(m);
      lines.push_back(head.substr(0, head.find("\r\n")));
    }
    write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  });
  ClientOptions p;
  p.connect_timeout = 6000ms;
  p.environment = [port = proxy.port()](const std::string& name) -> std::optional<std::string> {
    if (name == "https_proxy") return fmt::format("http://127.0.0.1:{}", port);
    return std::nullopt;
  };
  start_client(std::move(p));
  const std::string hang = fmt::format("hang-{}.tessellane-test.invalid", token);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    asked = Clock::now();
    Request storage = get(fmt::format("https://{}/obj", hang));
    storage.refuse_this_computer = true;
    auto through = send(std::move(storage), 1 << 20);
    ASSERT_FALSE(through);
    EXPECT_NE(classify_failure(through.error()), Failure::ConnectTimeout) << through.error().display();
    if (round == 0) {
      EXPECT_GE(ms_since(asked), 2000);
      EXPECT_LT(ms_since(asked), 3500);
    } else {
      EXPECT_LT(ms_since(asked), 1000);
    }
  }
  std::lock_guard lock(m);
  EXPECT_EQ(lines, std::vector<std::string>(2, fmt::format("CONNECT {}:443 HTTP/1.1", hang)));
}

}  // namespace
}  // namespace tessellane::http::test
