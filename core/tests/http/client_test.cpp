// Exchanges, reply limits, refusals and transport failures of the HTTP client
// against real loopback servers.
#include "http/client.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http_fixture.hpp"

namespace tessellane::http::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Echoes what the server received, so a case can check method, body and
// the headers that actually went over the wire.
void add_echo_routes(httplib::Server& s) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    std::string out = "method=" + req.method + "\n";
    out += "body=" + req.body + "\n";
    for (const char* h : {"X-Trace", "X-Empty", "Content-Type", "Expect", "Content-Length"}) {
      out += fmt::format("{}={}|{}\n", h, req.has_header(h) ? "yes" : "no", req.get_header_value(h));
    }
    res.set_header("X-Reply", "Mixed-Case-Value");
    const int status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
    res.status = status;
    if (status != 204) res.set_content(out, "text/plain");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Delete("/echo", echo);
  s.Patch("/echo", echo);
}

TEST_F(HttpTest, ExchangesCarryMethodBodyHeadersAndStatus) {
  auto& srv = http_server();
  add_echo_routes(*srv.svr);
  srv.svr->Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1234, 'x'), "application/octet-stream");
  });
  srv.start();

  struct Case {
    std::string method;
    std::string query;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::vector<std::string> body_has;
  };
  const std::vector<Case> cases = {
      {"GET", "", std::nullopt, {{"X-Trace", "t-1"}}, 200, {"method=GET", "X-Trace=yes|t-1", "Expect=no"}},
      // A raw body gets no form content type and no Expect handshake.
      {"POST", "", std::string(2 << 20, 'p'), {}, 200, {"method=POST", "Content-Type=no|", "Expect=no|"}},
      {"POST",
       "?status=201",
       std::string(R"({"a":1})"),
       {{"Content-Type", "application/json"}},
       201,
       {"body={\"a\":1}", "Content-Type=yes|application/json"}},
      {"PUT", "", std::string("put-body"), {}, 200, {"method=PUT", "body=put-body", "Content-Length=yes|8"}},
      {"PATCH", "", std::string("patch-body"), {}, 200, {"method=PATCH", "body=patch-body"}},
      {"DELETE", "", std::nullopt, {}, 200, {"method=DELETE", "body=\n"}},
      {"POST", "", std::string(""), {}, 200, {"method=POST", "Content-Length=yes|0"}},
      // Error statuses are replies, not failures.
      {"GET", "?status=404", std::nullopt, {}, 404, {"method=GET"}},
      {"GET", "?status=503", std::nullopt, {}, 503, {"method=GET"}},
      {"GET", "?status=204", std::nullopt, {}, 204, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.query);
    Request req = get(srv.url("/echo" + c.query));
    req.method = c.method;
    req.body = c.body;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    auto r = send(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->status, c.status);
    for (const auto& s : c.body_has) EXPECT_NE(r->body.find(s), std::string::npos) << s << " in\n" << r->body;
    if (c.status == 204) {
      EXPECT_TRUE(r->body.empty());
    }
    // Reply header names are looked up without regard to case.
    EXPECT_EQ(r->headers.get("x-reply"), std::optional<std::string_view>("Mixed-Case-Value"));
    EXPECT_EQ(r->headers.get("X-REPLY"), std::optional<std::string_view>("Mixed-Case-Value"));
  }

  // HEAD: the declared length is in the headers, no body is read and the
  // length does not count against the body limit.
  Request head = get(srv.url("/file"));
  head.method = "HEAD";
  auto h = send(std::move(head), 10);
  ASSERT_TRUE(h.has_value()) << h.error().display();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers.get("content-length"), std::optional<std::string_view>("1234"));
  EXPECT_TRUE(h->body.empty());
}

// What goes over the wire, read raw: an empty header value is sent as an
// empty field (not dropped), and curl adds no Expect handshake and no form
// content type of its own to a raw body.
TEST_F(HttpTest, RequestHeadOnTheWireIsTheCallersOwn) {
  std::mutex m;
  std::string seen;
  auto& srv = raw_server([&](int fd) {
    std::string head = read_request_head(fd);
    {
      std::lock_guard lock(m);
      seen = head;
    }
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    wait_peer_closed(fd, 1s);
  });
  Request req = get(srv.url("/wire"));
  req.method = "POST";
  req.body = std::string(3 << 20, 'b');
  req.headers.add("X-Empty", "");
  req.headers.add("X-Two", "a");
  req.headers.add("X-Two", "b");
  auto r = send(std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::lock_guard lock(m);
  EXPECT_TRUE(seen.starts_with("POST /wire HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("\r\nX-Empty:\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nX-Two: a\r\nX-Two: b\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: 3145728\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Expect"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Content-Type"), std::string::npos) << seen;
}

// Obsolete folded header lines join the field they continue, with one
// space each. A hostile server may send tens of thousands of them; the head
// is still read in one pass (rebuilding the field list per line took
// seconds on a head like this one, minutes under the sanitizers).
TEST_F(HttpTest, FoldedHeaderLinesJoinTheFieldTheyContinue) {
  constexpr int kFields = 5000;
  constexpr int kContinuations = 20000;
  auto& srv = raw_server([&](int fd) {
    read_request_head(fd);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n";
    for (int i = 0; i < kFields; ++i) head += fmt::format("X-F{}: v\r\n", i);
    head += "X-Folded: start\r\n";
    for (int i = 0; i < kContinuations; ++i) head += (i % 2 == 0) ? " c\r\n" : "\td\r\n";
    head += "X-After: after\r\n\tfolded too\r\n\r\nok";
    write_all(fd, head);
    wait_peer_closed(fd, 5s);
  });
  // A long hang guard: this head takes seconds under the sanitizers on a
  // loaded machine.
  auto r = run(client().send(get(srv.url("/folded")), 64 << 20), 45s);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->body, "ok");
  std::string want = "start";
  for (int i = 0; i < kContinuations; ++i) want += (i % 2 == 0) ? " c" : " d";
  ASSERT_TRUE(r->headers.get("x-folded"));
  EXPECT_TRUE(*r->headers.get("x-folded") == want);
  EXPECT_EQ(r->headers.get("x-after"), std::optional<std::string_view>("after folded too"));
  EXPECT_EQ(r->headers.get("x-f4999"), std::optional<std::string_view>("v"));
  EXPECT_EQ(r->headers.size(), static_cast<std::size_t>(kFields + 4));
}

TEST_F(HttpTest, BodyLimitAcceptsExactSizeAndRefusesMore) {
  auto& srv = http_server();
  srv.svr->Get("/sized", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pattern(0, 100000), "application/octet-stream");
  });
  // No declared length: the limit must trip while reading.
  srv.svr->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 100000) {
        sink.done();
        return true;
      }
      const std::string piece = pattern(offset, 10000);
      sink.write(piece.data(), piece.size());
      return true;
    });
  });
  srv.start();

  struct Case {
    std::string path;
    std::uint64_t limit;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"/sized", 100000, true},
                                         {"/sized", 99999, false},
                                         {"/sized", 0, false},
                                         {"/chunked", 100000, true},
                                         {"/chunked", 99999, false},
                                         {"/chunked", 25000, false}}) {
    SCOPED_TRACE(fmt::format("{} limit {}", c.path, c.limit));
    auto r = send(get(srv.url(c.path)), c.limit);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->body, pattern(0, 100000));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), body_too_large_error(c.limit));
      EXPECT_EQ(classify_failure(r.error()), Failure::BodyTooLarge);
    }
  }
  EXPECT_EQ(client().active_requests(), 0u);
}

TEST_F(HttpTest, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
  auto& srv = raw_server([](int fd) {
    read_request_head(fd);
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  struct Case {
    std::string label;
    std::function<void(Request&)> spoil;
    ErrorKind kind;
    std::optional<Failure> failure;
  };
  const std::vector<Case> cases = {
      {"CRLF in value", [](Request& r) { r.headers.add("X-A", "v\r\nX-Injected: 1"); }, ErrorKind::InvalidInput, {}},
      {"LF in value", [](Request& r) { r.headers.add("X-A", "v\nw"); }, ErrorKind::InvalidInput, {}},
      {"CR in value", [](Request& r) { r.headers.add("X-A", "v\rw"); }, ErrorKind::InvalidInput, {}},
      {"NUL in value", [](Request& r) { r.headers.add("X-A", std::string("v\0w", 3)); }, ErrorKind::InvalidInput, {}},
      {"space in name", [](Request& r) { r.headers.add("X A", "v"); }, ErrorKind::InvalidInput, {}},
      {"colon in name", [](Request& r) { r.headers.add("X:A", "v"); }, ErrorKind::InvalidInput, {}},
      {"CRLF in method", [](Request& r) { r.method = "GET\r\nX: y"; }, ErrorKind::InvalidInput, {}},
      {"length mismatch",
       [](Request& r) {
         r.method = "PUT";
         r.body = "abc";
         r.headers.add("Content-Length", "4");
       },
       ErrorKind::InvalidInput,
       {}},
      {"two bodies",
       [](Request& r) {
         r.body = "abc";
         r.body_source = []() -> asio::awaitable<Result<BodyChunk>> { co_return BodyChunk{}; };
       },
       ErrorKind::InvalidInput,
       {}},
      {"ftp scheme", [](Request& r) { r.url = "ftp://127.0.0.1/x"; }, ErrorKind::Network, Failure::Builder},
      {"file scheme", [](Request& r) { r.url = "file:///etc/passwd"; }, ErrorKind::Network, Failure::Builder},
      {"not a URL", [](Request& r) { r.url = "not a url"; }, ErrorKind::Network, Failure::Builder},
      // Not cut at the NUL, which would leave a sound URL of the same server.
      {"NUL in URL", [](Request& r) { r.url += std::string("\0/y", 3); }, ErrorKind::Network, Failure::Builder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Request req = get(srv.url("/x"));
    c.spoil(req);
    auto r = send(std::move(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_EQ(classify_failure(r.error()), c.failure);
    EXPECT_EQ(r.error().display().find("Injected"), std::string::npos);
  }
  EXPECT_EQ(srv.connections(), 0);
  // The same server answers a sound request.
  auto ok = send(get(srv.url("/x")));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->status, 200);
}

// Every transport failure: a fixed phrase, the failure it stands for, and
// nothing of the address, its query or the header values.
TEST_F(HttpTest, TransportFailuresHaveFixedTextsWithoutAddressOrSecrets) {
  std::atomic<int> mode{0};
  auto& srv = raw_server([&](int fd) {
    read_request_head(fd);
    switch (mode.load()) {
      case 0:  // never answers
        wait_peer_closed(fd, 5s);
        break;
      case 1:  // closes without a reply
        break;
      case 2:  // cuts the body
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'));
        break;
      case 3:  // not HTTP at all
        write_all(fd, "SSH-2.0-nonsense\r\n\r\n");
        break;
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  const int refused = closed_port();
  const std::string secret = "SeCrEtToKeN";

  struct Case {
    std::string label;
    int mode;
    std::string url;
    std::optional<std::chrono::milliseconds> timeout;
    std::string text;
    Failure failure;
  };
  const std::vector<Case> cases = {
      {"refused", 0, fmt::format("http://127.0.0.1:{}/p?token={}", refused, secret), std::nullopt,
       "error sending request: connection refused", Failure::Connect},
      {"stalled", 0, srv.url("/p?token=" + secret), 300ms, "error sending request: operation timed out",
       Failure::Timeout},
      {"dropped", 1, srv.url("/p?token=" + secret), std::nullopt,
       "error sending request: connection closed before a reply", Failure::Send},
      {"cut body", 2, srv.url("/p?token=" + secret), std::nullopt,
       "error decoding response body: connection closed before the body was complete", Failure::Body},
      {"garbage", 3, srv.url("/p?token=" + secret), std::nullopt, "error sending request: invalid reply from server",
       Failure::Send},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    mode = c.mode;
    Request req = get(c.url);
    req.timeout = c.timeout;
    req.headers.add("Authorization", "Bearer " + secret);
    const auto started = Clock::now();
    auto r = send(std::move(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::network(c.text));
    EXPECT_EQ(classify_failure(r.error()), c.failure);
    const std::string shown = r.error().display();
    for (const std::string& leak :
         {secret, std::string("127.0.0.1"), std::to_string(srv.port()), std::to_string(refused), std::string("/p")}) {
      EXPECT_EQ(shown.find(leak), std::string::npos) << leak << " in " << shown;
    }
    if (c.timeout) {
      // Well short of the 5 s the server would hold the connection open.
      EXPECT_LT(ms_since(started), 4000);
    }
  }
  EXPECT_TRUE(is_transport_failure(Failure::Connect));
  EXPECT_TRUE(is_transport_failure(Failure::Timeout));
  EXPECT_FALSE(is_transport_failure(Failure::Body));
  EXPECT_FALSE(is_transport_failure(Failure::BodyTooLarge));
}

TEST_F(HttpTest, ConnectTimeoutIsToldApartFromTheRequestTimeout) {
  // A listener whose accept queue is full drops further handshakes, so the
  // client's connect never completes.
  int port = 0;
  const int listener = listen_loopback(0, &port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);

  ClientOptions options;
  options.connect_timeout = 300ms;
  start_client(options);
  Request req = get(fmt::format("http://127.0.0.1:{}/x", port));
  req.timeout = 5s;
  const auto started = Clock::now();
  auto r = send(std::move(req));
  const auto elapsed = ms_since(started);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::network("error sending request: connect timed out"));
  EXPECT_EQ(classify_failure(r.error()), Failure::ConnectTimeout);
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 4000);  // the connect limit ended it, not the 5 s request limit
}

TEST_F(HttpTest, CancellationAbandonsARequestInFlightPromptly) {
  std::atomic<std::int64_t> close_seen_ms{-1};
  auto& srv = raw_server([&](int fd) {
    read_request_head(fd);
    const auto since = Clock::now();
    if (wait_peer_closed(fd, 5s)) close_seen_ms = ms_since(since);
  });

  // Through a cancel handle, from another thread.
  {
    CancelHandle cancel = CancelHandle::make();
    Request req = get(srv.url("/stall"));
    req.cancel = cancel;
    std::thread canceller([cancel] {
      std::this_thread::sleep_for(150ms);
      cancel.cancel();
    });
    const auto started = Clock::now();
    auto r = send(std::move(req));
    const auto elapsed = ms_since(started);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), cancelled_error());
    EXPECT_EQ(classify_failure(r.error()), Failure::Cancelled);
    // One cancelled error for requests and for every other wait.
    EXPECT_TRUE(runtime::is_cancelled(r.error()));
    EXPECT_EQ(classify_failure(runtime::cancelled_error()), Failure::Cancelled);
    // Bounds on a loaded machine, far below the 5 s the server stalls for.
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(client().active_requests(), 0u);
  }
  // The server sees the connection go away.
  for (int i = 0; i < 400 && close_seen_ms < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(close_seen_ms.load(), 0);
  EXPECT_LT(close_seen_ms.load(), 3000);

  // Through the awaiting coroutine's cancellation: a timer wins the race.
  {
    auto c = client();
    const auto started = Clock::now();
    auto outcome = run([](HttpClient c, std::string url) -> asio::awaitable<int> {
      auto winner = co_await (c.send(get(url), 1024) || sleep_for(150ms));
      co_return static_cast<int>(winner.index());
    }(c, srv.url("/stall")));
    EXPECT_EQ(outcome, 1);
    EXPECT_LT(ms_since(started), 3000);
    for (int i = 0; i < 30 && client().active_requests() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client().active_requests(), 0u);
  }

  // A handle cancelled before the request starts: nothing is sent.
  {
    const int before = srv.connections();
    CancelHandle cancel = CancelHandle::make();
    cancel.cancel();
    Request req = get(srv.url("/stall"));
    req.cancel = cancel;
    auto r = send(std::move(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), cancelled_error());
    EXPECT_EQ(srv.connections(), before);
  }
}

// ---- certificate checks ---------------------------------------------------------

TEST(HttpTlsRules, InsecureSettingIsReadOnlyFromItsThreeWords) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {"", false},
                                         {"1", true},
                                         {"true", true},
                                         {"TRUE", true},
                                         {"True", true},
                                         {"yes", true},
                                         {"yEs", true},
                                         {"0", false},
                                         {"no", false},
                                         {"false", false},
                                         {"on", false},
                                         {" 1", false},
                                         {"true ", false},
                                         {"yes\n", false},
                                         {"11", false}}) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    EXPECT_EQ(parse_insecure_tls_value(c.value), c.on);
  }
  ::setenv("TESSELLANE_LINK_INSECURE_TLS", "YES", 1);
  EXPECT_TRUE(insecure_tls_from_env());
  ::setenv("TESSELLANE_LINK_INSECURE_TLS", "no", 1);
  EXPECT_FALSE(insecure_tls_from_env());
  ::unsetenv("TESSELLANE_LINK_INSECURE_TLS");
  EXPECT_FALSE(insecure_tls_from_env());
}

TEST(HttpTlsRules, OnlyTheRequestsOwnLoopbackHostGoesUnchecked) {
  ClientOptions on;
  on.insecure_tls_for_loopback = true;
  const ClientOptions off;
  struct Case {
    std::string url;
    bool unchecked;
  };
  const std::vector<Case> cases = {
      {"https://localhost/", true},
      {"https://LOCALHOST:8443/x?y=1", true},
      {"https://127.0.0.1/", true},
      {"https://127.0.0.1:9443/a/b", true},
      {"https://[::1]/", true},
      {"https://[::1]:9443/", true},
      {"https://[0:0:0:0:0:0:0:1]/", true},
      {"http://localhost/", false},  // plain http has no certificate to skip
      {"https://127.0.0.2/", false},
      {"https://127.1.0.1/", false},
      {"https://0.0.0.0/", false},
      {"https://[::2]/", false},
      {"https://[::ffff:127.0.0.1]/", false},
      {"https://localhost.example.com/", false},
      {"https://localhostx/", false},
      {"https://example.com/?host=localhost", false},
      {"https://example.com/localhost", false},
      {"https://localhost@example.com/", false},
      {"https://user:localhost@example.com/", false},
      {"https://example.com#@localhost", false},
      {"https://127.0.0.1.example.com/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(tls_checks_off(on, c.url), c.unchecked);
    EXPECT_FALSE(tls_checks_off(off, c.url));
  }
  EXPECT_EQ(url_host("https://user@Example.COM:8080/x"), std::optional<std::string>("example.com"));
  EXPECT_EQ(url_host("nonsense"), std::nullopt);
}

// A self-signed certificate made for the test; nobody trusts it.
struct SelfSigned {
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TEST_F(HttpTest, SelfSignedLoopbackServerIsAcceptedOnlyWhenAllowedAndOnlyForLoopbackHosts) {
  SelfSigned id;
  http_ = std::make_unique<HttplibServer>(std::make_unique<httplib::SSLServer>(id.cert, id.key));
  http_->svr->Get("/hello",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  http_->start();
  const int port = http_->port();

  struct Case {
    bool insecure;
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {false, fmt::format("https://127.0.0.1:{}/hello", port), false},
      {true, fmt::format("https://127.0.0.1:{}/hello", port), true},
      {true, fmt::format("https://localhost:{}/hello", port), true},
      // Same server, reached under a name that is not this computer's.
      {true, fmt::format("https://storage.example.test:{}/hello", port), false},
      {false, fmt::format("https://storage.example.test:{}/hello", port), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} insecure={}", c.url, c.insecure));
    ClientOptions options;
    options.insecure_tls_for_loopback = c.insecure;
    options.resolve = {fmt::format("storage.example.test:{}:127.0.0.1", port)};
    start_client(options);
    auto r = send(get(c.url));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->body, "hi");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError::network("error sending request: certificate verification failed"));
      EXPECT_EQ(classify_failure(r.error()), Failure::Connect);
    }
  }
}

}  // namespace
}  // namespace tessellane::http::test

// ---- requests to a host with no connection yet ------------------------------------

namespace tessellane::http::test {
namespace {

// Over plain http there is no multiplexing to wait for: each request to a
// fresh host gets its own connection at once, and a request's own time-out
// holds whatever state curl keeps it in.
TEST_F(HttpTest, RequestsToAFreshHostDoNotWaitForEachOther) {
  // How many slow requests the server holds at once: all ten when none
  // waits for another.
  std::atomic<int> holding{0};
  std::atomic<int> most_held{0};
  auto& srv = raw_server([&](int fd) {
    const std::string head = read_request_head(fd);
    if (head.find("GET /stall ") == 0) {
      wait_peer_closed(fd, 10s);
      return;
    }
    const int now = ++holding;
    for (int seen = most_held.load(); now > seen && !most_held.compare_exchange_weak(seen, now);) {
    }
    // Held until the whole wave has arrived (or for at most 5 s).
    for (int i = 0; i < 500 && most_held.load() < 10; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    --holding;
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    wait_peer_closed(fd, 10s);
  });

  // A first request that is never answered does not hold a second one,
  // which ends with its own time-out.
  auto c = client();
  auto first = asio::co_spawn(io(), c.send(get(srv.url("/stall")), 1024), asio::use_future);
  (void)first;
  std::this_thread::sleep_for(50ms);
  Request second = get(srv.url("/stall"));
  second.timeout = 500ms;
  const auto started = Clock::now();
  auto r = send(std::move(second));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(classify_failure(r.error()), Failure::Timeout) << r.error().display();
  EXPECT_LT(ms_since(started), 5000);  // its own 500 ms, not the first one's 10 s stall

  // Ten parallel GETs to a slow host are answered together.
  auto results = run(
      [](HttpClient c, std::string url) -> asio::awaitable<int> {
        std::vector<std::future<std::optional<Result<Response>>>> all;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 10; ++i) {
          all.push_back(asio::co_spawn(
              ex,
              [](HttpClient c, std::string url) -> asio::awaitable<std::optional<Result<Response>>> {
                Request req = get(std::move(url));
                req.timeout = 5s;
                co_return co_await c.send(std::move(req), 1024);
              }(c, url),
              asio::use_future));
        }
        int ok = 0;
        for (auto& f : all) {
          while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
          auto got = f.get();
          if (got && *got && (*got)->status == 200) ++ok;
        }
        co_return ok;
      }(c, srv.url("/slow")),
      10s);
  EXPECT_EQ(results, 10);
  EXPECT_EQ(most_held.load(), 10);
}

}  // namespace
}  // namespace tessellane::http::test
