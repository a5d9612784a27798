// Self-update: versions, dates, signatures, and whole updates against a
// local HTTPS server with a key pair made for the test.
#include "updater/updater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/python_child.hpp"
#include "support/resolvers.hpp"
#include "test_dir.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"

namespace {

using namespace tessellane;
using namespace tessellane::updater;
namespace fs = std::filesystem;

std::string b64(const std::uint8_t* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair and signer, made fresh for each test.
struct TestKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  std::string public_key_file() const {
    std::vector<std::uint8_t> bytes{'E', 'd'};
    bytes.insert(bytes.end(), id.begin(), id.end());
    bytes.insert(bytes.end(), pk.begin(), pk.end());
    return "untrusted comment: minisign public key\n" + b64(bytes.data(), bytes.size()) + "\n";
  }

  // The signature file of `data` with `trusted`; `prehashed` picks "ED" or "Ed".
  std::string sign(const std::string& data, const std::string& trusted, bool prehashed = true,
                   const std::array<std::uint8_t, 8>* key_id = nullptr) const {
    std::array<std::uint8_t, 64> sig{};
    if (prehashed) {
      std::array<std::uint8_t, 64> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                           sk.data());
    }
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    const auto& kid = key_id ? *key_id : id;
    line.insert(line.end(), kid.begin(), kid.end());
    line.insert(line.end(), sig.begin(), sig.end());
    std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), sk.data());
    return "untrusted comment: signature from a test key\n" + b64(line.data(), line.size()) +
           "\ntrusted comment: " + trusted + "\n" + b64(global.data(), global.size()) + "\n";
  }
};

TEST(UpdaterVersions, SemanticVersionOrder) {
  const std::vector<std::string> ascending = {"0.1.6",        "0.1.7-alpha",   "0.1.7-alpha.1", "0.1.7-alpha.beta",
                                              "0.1.7-beta.2", "0.1.7-beta.11", "0.1.7-rc.1",    "0.1.7",
                                              "0.1.10",       "0.2.0",         "1.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    auto a = SemVer::parse(ascending[i]), b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
  }
  EXPECT_EQ(*SemVer::parse("1.2.3+build.5"), *SemVer::parse("1.2.3"));
  for (std::string bad : {"1.2", "1.2.3.4", "01.2.3", "v1.2.3", "1.2.3-", "1.2.3-01", "", "1..3", "1.2.x"}) {
    EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
  }
}

TEST(UpdaterRelease, DatesAndStatus) {
  const std::vector<std::pair<std::string, std::string>> dates = {
      {"2024-05-01T09:30:00Z", "2024-05-01 9:30:00.0 +00:00:00"},
      {"2024-05-01T19:05:07.250Z", "2024-05-01 19:05:07.25 +00:00:00"},
      {"2024-12-31T00:00:00.000000001+02:30", "2024-12-31 0:00:00.000000001 +02:30:00"},
      {"2024-01-02T03:04:05-07:00", "2024-01-02 3:04:05.0 -07:00:00"},
  };
  for (const auto& [in, out] : dates) EXPECT_EQ(format_pub_date(in).value_or("bad"), out) << in;
  EXPECT_FALSE(format_pub_date("2024-05-01").has_value());
  EXPECT_FALSE(format_pub_date("2024-13-01T00:00:00Z").has_value());

  EXPECT_EQ(to_json_text(UpdateStatus{false, "0.1.7", {}, {}, {}}),
            R"({"available":false,"currentVersion":"0.1.7","latestVersion":null,"notes":null,"pubDate":null})");

  auto top = parse_release_description(R"({"name":"0.2.0","url":"https://x/f","signature":"s"})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->version, "0.2.0");
  EXPECT_FALSE(top->notes || top->pub_date);
  auto nested = parse_release_description(
      R"({"version":"0.2.0","notes":"n","platforms":{"darwin-aarch64":{"url":"a","signature":"b"},"linux-x86_64":{"url":"https://x/l","signature":"c"}}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->url, "https://x/l");
  EXPECT_FALSE(
      parse_release_description(R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"a","signature":"b"}}})"));
  EXPECT_FALSE(parse_release_description("[]"));
}

TEST(UpdaterEndpoints, BackendFirstWhenHttps) {
  const std::string builtin = "https://updates.tessellane.io/desktop/updater.json";
  EXPECT_EQ(endpoint_list("https://app.example.com:8443", "https://updates.tessellane.io"),
            (std::vector<std::string>{"https://app.example.com:8443/desktop/updater.json", builtin}));
  EXPECT_EQ(endpoint_list("http://127.0.0.1:8080", "https://updates.tessellane.io"),
            (std::vector<std::string>{builtin}));
  EXPECT_EQ(endpoint_list("https://updates.tessellane.io", "https://updates.tessellane.io"),
            (std::vector<std::string>{builtin}));
}

TEST(UpdaterSignature, ParsesAndVerifies) {
  TestKey key;
  auto pk = minisign::PublicKey::parse(key.public_key_file());
  ASSERT_TRUE(pk) << pk.error();
  for (bool prehashed : {true, false}) {
    auto sig = minisign::Signature::parse(key.sign("payload", "file:f\tversion:1.0.0", prehashed));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_TRUE(minisign::verify_trusted_comment(*pk, *sig));
    EXPECT_EQ(minisign::trusted_field(sig->trusted_comment, "version"), "1.0.0");
    EXPECT_EQ(minisign::trusted_field(sig->trusted_comment, "file"), "f");
    auto tampered = *sig;
    tampered.trusted_comment = "file:f\tversion:9.0.0";
    EXPECT_FALSE(minisign::verify_trusted_comment(*pk, tampered));
  }
  EXPECT_FALSE(minisign::Signature::parse("not a signature").has_value());
}

// A local HTTPS server over a folder, with a certificate made for the test
// (or a plain HTTP one).
class UpdateServer {
 public:
  explicit UpdateServer(const fs::path& root, bool tls = true) : root_(root), tls_(tls) {
    fs::create_directories(root / "www");
    const std::string cmd =
        !tls ? std::string("true")
             : "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
               "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:updates.test -keyout '" +
                   (root / "key.pem").string() + "' -out '" + (root / "cert.pem").string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::string> args{TL_UPDATE_SERVER_SCRIPT, "--dir", (root / "www").string()};
    if (tls) args.insert(args.end(), {"--cert", (root / "cert.pem").string(), "--key", (root / "key.pem").string()});
    const tessellane::test::PythonCommand python(std::move(args));
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      python.exec();
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[32] = {};
    if (!std::fgets(line, sizeof line, f)) ADD_FAILURE() << "update server did not start";
    std::fclose(f);
    port_ = std::atoi(line);
  }
  ~UpdateServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  std::string ca_file() const { return (root_ / "cert.pem").string(); }
  void put(const std::string& path, const std::string& body) const {
    std::ofstream(root_ / "www" / path, std::ios::binary) << body;
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(root_ / "www" / "requests.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  fs::path root_;
  bool tls_ = true;
  pid_t pid_ = -1;
  int port_ = 0;
};

class UpdaterFlow : public ::testing::Test {
 protected:
  tessellane::testing::TempDir dir;
  UpdateServer server{dir.path() / "server"};
  TestKey key;
  fs::path install = dir.path() / "app" / "tessellane-link";
  int restarts = 0;
  const std::string new_build = std::string(300'000, 'N') + "new build";

  void SetUp() override {
    fs::create_directories(install.parent_path());
    std::ofstream(install, std::ios::binary) << "old build";
  }

  UpdaterSettings settings(std::vector<std::string> endpoints = {}) {
    UpdaterSettings s;
    s.endpoints = endpoints.empty() ? std::vector<std::string>{server.url("/desktop/updater.json")} : endpoints;
    s.public_key = key.public_key_file();
    s.current_version = "0.1.7";
    s.install_path = install;
    s.restart = [this] { ++restarts; };
    s.ca_file = server.ca_file();
    // A test server on a loaded machine may say nothing for seconds; only the
    // stalling-server case asks for a short limit.
    s.low_speed_time = std::chrono::seconds(30);
    return s;
  }

  // Publishes `file` as "tessellane-link" with a description of `version`
  // whose signature names `signed_version` and `signed_file`.
  void publish(const std::string& version, const std::string& file, std::string signed_version = "",
               std::string signed_file = "tessellane-link", const std::string* signature_override = nullptr) {
    if (signed_version.empty()) signed_version = version;
    server.put("tessellane-link", file);
    const std::string sig =
        signature_override
            ? *signature_override
            : key.sign(file, "timestamp:1714555800\tfile:" + signed_file + "\tversion:" + signed_version);
    nlohmann::json d = {{"version", version},
                        {"notes", "Faster uploads"},
                        {"pub_date", "2024-05-01T09:30:00Z"},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", server.url("/tessellane-link")},
                            {"signature", b64(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size())}}}}}};
    fs::create_directories(dir.path() / "server" / "www" / "desktop");
    server.put("desktop/updater.json", d.dump());
  }

  void expect_untouched() {
    EXPECT_EQ(tessellane::testing::read_file(install), "old build");
    EXPECT_EQ(restarts, 0);
    for (const auto& e : fs::directory_iterator(install.parent_path())) {
      EXPECT_EQ(e.path().filename(), "tessellane-link") << "left behind: " << e.path();
    }
  }
};

TEST_F(UpdaterFlow, SignedNewerReleaseIsInstalledAndRestarts) {
  publish("0.2.0", new_build);
  Updater u(settings());
  auto status = u.check_for_updates();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(to_json_text(*status),
            R"({"available":true,"currentVersion":"0.1.7","latestVersion":"0.2.0","notes":"Faster uploads",)"
            R"("pubDate":"2024-05-01 9:30:00.0 +00:00:00"})");
  auto installed = u.install_update();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(tessellane::testing::read_file(install), new_build);
  EXPECT_EQ(fs::status(install).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdaterFlow, RefusalsReplaceNothing) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error_part;
  };
  const std::string other_key_sig = [&] {
    std::array<std::uint8_t, 8> wrong{};
    return key.sign(new_build, "file:tessellane-link\tversion:0.2.0", true, &wrong);
  }();
  const std::vector<Case> cases = {
      {"tampered file",
       [&] {
         publish("0.2.0", new_build);
         server.put("tessellane-link", new_build + "!");
       },
       "signature does not verify"},
      {"older build offered as newer", [&] { publish("0.2.0", new_build, "0.1.5"); }, "does not name version 0.2.0"},
      {"signature for another file", [&] { publish("0.2.0", new_build, "", "other-program"); },
       "does not name the offered file"},
      {"wrong key id", [&] { publish("0.2.0", new_build, "", "tessellane-link", &other_key_sig); }, "another key"},
      {"same version", [&] { publish("0.1.7", new_build); }, "no update available"},
      {"lower version", [&] { publish("0.1.0", new_build); }, "no update available"},
      {"missing file",
       [&] {
         publish("0.2.0", new_build);
         server.put("tessellane-link.status", "404");
       },
       "Download request failed with status: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / "server" / "www" / "tessellane-link.status");
    c.setup();
    auto r = Updater(settings()).install_update();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    expect_untouched();
  }
  // A tampered trusted comment is caught at the check, before any download.
  publish("0.2.0", new_build);
  auto good_sig = key.sign(new_build, "file:tessellane-link\tversion:0.2.0");
  auto pos = good_sig.find("version:0.2.0");
  good_sig.replace(pos, 13, "version:0.3.0");
  publish("0.3.0", new_build, "", "tessellane-link", &good_sig);
  auto status = Updater(settings()).check_for_updates();
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("trusted comment does not verify"), std::string::npos) << status.error();
}

// A program replaced or removed while it runs is named "<path> (deleted)"
// by the kernel. Such a path is no install target: an update must not be
// written beside the program under that name, and nothing restarts.
TEST_F(UpdaterFlow, APathThatNamesNoFileIsNotUpdated) {
  publish("0.2.0", new_build);
  for (const fs::path& target : {fs::path(install.string() + " (deleted)"), fs::path()}) {
    SCOPED_TRACE(target.string());
    auto s = settings();
    s.install_path = target;
    auto r = Updater(s).install_update();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("the installed program cannot be found"), std::string::npos) << r.error();
    expect_untouched();
  }
}

// The installed path of a running program: its file while that is the file
// it runs, nothing once the file was replaced (as an update or a package
// manager does) or removed.
TEST(UpdaterInstalledPath, NamesTheRunningFileOnly) {
  tessellane::testing::TempDir dir;
  EXPECT_EQ(installed_program_path(), fs::read_symlink("/proc/self/exe"));

  const fs::path program = dir.path() / "tessellane link";
  fs::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), "tessellane-link", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path exe = "/proc/" + std::to_string(child) + "/exe";
  // Wait for the exec to have happened.
  for (int i = 0; i < 200 && fs::read_symlink(exe) != program; ++i) ::usleep(10'000);
  EXPECT_EQ(installed_program_path(exe), program);

  std::ofstream(dir.path() / "new build") << "#!/bin/sh\n";
  fs::rename(dir.path() / "new build", program);
  EXPECT_EQ(fs::read_symlink(exe).string(), program.string() + " (deleted)");
  EXPECT_EQ(installed_program_path(exe), std::nullopt) << "the path names another file now";
  // A leftover regular file under the kernel's name for the replaced file
  // (as updates of earlier builds wrote) is not the running program either.
  std::ofstream(program.string() + " (deleted)") << "#!/bin/sh\n";
  EXPECT_EQ(installed_program_path(exe), std::nullopt) << "a file named like the replaced one is another file";
  fs::remove(program.string() + " (deleted)");
  fs::remove(program);
  EXPECT_EQ(installed_program_path(exe), std::nullopt) << "the path names no file";

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(UpdaterFlow, LimitsAndTransport) {
  publish("0.2.0", new_build);
  auto small = settings();
  small.max_release_bytes = 1000;
  EXPECT_NE(Updater(small).install_update().error().find("size limit"), std::string::npos);
  expect_untouched();

  small = settings();
  small.max_description_bytes = 100;
  EXPECT_NE(Updater(small).check_for_updates().error().find("size limit"), std::string::npos);

  auto slow = settings({server.url("/slow/updater.json")});
  slow.low_speed_time = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Updater(slow).check_for_updates().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // Plain HTTP is never spoken off this computer (refused before any name
  // is looked up), and an untrusted certificate is refused.
  for (const char* elsewhere :
       {"http://updates.example.invalid/desktop/updater.json", "http://127.0.0.2:1/desktop/updater.json"}) {
    const auto refused = Updater(settings({elsewhere})).check_for_updates();
    ASSERT_FALSE(refused.has_value()) << elsewhere;
    EXPECT_NE(refused.error().find("Unsupported protocol"), std::string::npos) << refused.error();
  }
  auto untrusted = settings();
  untrusted.ca_file = "/dev/null";
  EXPECT_FALSE(Updater(untrusted).check_for_updates().has_value());
  expect_untouched();
}

TEST_F(UpdaterFlow, EndpointsInOrderAndNoContent) {
  publish("0.2.0", new_build);
  server.put("desktop/first.json.status", "204");
  auto s = settings({server.url("/desktop/first.json"), server.url("/desktop/updater.json")});
  auto status = Updater(s).check_for_updates();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->available);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/desktop/first.json"}));

  auto fallback = settings({server.url("/desktop/missing.json"), server.url("/desktop/updater.json")});
  status = Updater(fallback).check_for_updates();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->available);
}

// An io_context run on a thread of its own while the object lives (the
// program's, on which its lookup waits).
struct LookupLoop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  ~LookupLoop() {
    work.reset();
    io.stop();
    runner.join();
  }
};

// The endpoints' names are looked up by the program's lookup: the address it
// gives is the one connected to, a name without one fails the check, and
// behind a name server that never answers every check ends at its connect
// time-out, the one lookup of the name left running on its own thread.
TEST_F(UpdaterFlow, NamesAreLookedUpByTheProgramsLookup) {
  // "hang.test" is held until the test ends, however it ends (then fails
  // for now); every other name but "updates.test" has no address.
  http::test::HeldNameServer held({"hang.test"}, {{"updates.test", http::test::found({"127.0.0.1"})},
                                                  {"hang.test", http::LookupAnswer::try_later()}});
  LookupLoop loop;
  auto lookup = http::NameLookup::create(loop.io, held.resolver());
  auto looked_up = [&](const std::string& endpoint) {
    auto s = settings({endpoint});
    s.connect_timeout = std::chrono::seconds(1);
    s.look_up = look_up_by(lookup, loop.io.get_executor());
    return s;
  };

  publish("0.2.0", new_build);
  auto status = Updater(looked_up(server.url("/desktop/updater.json", "updates.test"))).check_for_updates();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->available);
  const auto missing = Updater(looked_up("https://missing.test/desktop/updater.json")).check_for_updates();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("resolve host"), std::string::npos) << missing.error();
  // Only addresses curl's lists cannot carry (scoped ones): the check fails
  // as unresolved rather than let curl look the name up on its own (curl
  // would answer "localhost" itself and reach the server).
  auto scoped_only = looked_up(server.url("/desktop/updater.json", "localhost"));
  scoped_only.look_up = [](const std::string&, std::chrono::milliseconds) {
    auto a = *http::IpAddress::parse("fe80::1");
    a.scope = 2;
    return std::expected<std::vector<http::IpAddress>, std::string>(std::vector{a});
  };
  const auto unscoped = Updater(std::move(scoped_only)).check_for_updates();
  ASSERT_FALSE(unscoped);
  EXPECT_NE(unscoped.error().find("resolve host"), std::string::npos) << unscoped.error();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto started = std::chrono::steady_clock::now();
    const auto silent = Updater(looked_up("https://hang.test/desktop/updater.json")).check_for_updates();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "the check behind a silent name server ended in " << took.count() << " ms\n";
    ASSERT_FALSE(silent);
    EXPECT_NE(silent.error().find("timed out"), std::string::npos) << silent.error();
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
  EXPECT_EQ(lookup->running(), 1u);
  EXPECT_EQ(held.asked("hang.test"), 1);
}

// A name that takes a while to look up leaves the connection only what is
// left of the connect time-out: the check ends at the time-out counted from
// before the lookup, here behind a server whose queue takes the connection
// and never answers the TLS handshake.
TEST_F(UpdaterFlow, TheLookupAndTheConnectionShareTheConnectTimeout) {
  struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Listener() { ::close(fd); }
  } silent;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(silent.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(silent.fd, 8), 0);
  ASSERT_EQ(::getsockname(silent.fd, reinterpret_cast<sockaddr*>(&at), &len), 0);

  auto s = settings({fmt::format("https://slow-name.test:{}/desktop/updater.json", ntohs(at.sin_port))});
  s.connect_timeout = std::chrono::seconds(2);
  // The name server answers 1.5 s after it was asked.
  s.look_up = [](const std::string&,
                 std::chrono::milliseconds) -> std::expected<std::vector<http::IpAddress>, std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::vector<http::IpAddress>{*http::IpAddress::parse("127.0.0.1")};
  };
  const auto started = std::chrono::steady_clock::now();
  const auto r = Updater(s).check_for_updates();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Timeout"), std::string::npos) << r.error();
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the connection had its own 2 s after the lookup";
}

// Behind a name server that never answers (run by
// scripts/with-silent-name-server, ctest updater_silent_name_server; skipped
// anywhere else), a check ends at its connect time-out, whether curl looks
// the name up itself or the program's lookup does: nobody waits for the
// lookup that never ends.
TEST_F(UpdaterFlow, ASilentNameServerEndsTheCheckAtItsBound) {
  if (std::getenv("TL_SILENT_NAME_SERVER") == nullptr)
    GTEST_SKIP() << "runs under scripts/with-silent-name-server, with a name server that never answers";
  LookupLoop loop;
  auto lookup = http::NameLookup::create(loop.io, {});
  const std::string token = std::to_string(::getpid());
  for (const bool by_lookup : {false, true}) {
    SCOPED_TRACE(by_lookup ? "the program's lookup" : "curl's lookup");
    auto s = settings({fmt::format("https://updates-{}-{}.tessellane-test.invalid/desktop/updater.json", token,
                                   by_lookup ? "program" : "curl")});
    s.connect_timeout = std::chrono::seconds(2);
    if (by_lookup) s.look_up = look_up_by(lookup, loop.io.get_executor());
    const auto started = std::chrono::steady_clock::now();
    const auto silent = Updater(s).check_for_updates();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << (by_lookup ? "the program's lookup" : "curl's lookup") << ": the check ended in " << took.count()
              << " ms: " << (silent ? std::string("answered") : silent.error()) << "\n";
    ASSERT_FALSE(silent);
    EXPECT_LT(took, std::chrono::milliseconds(4000));
  }
}

// An update origin on this computer may speak plain http, as a development
// run's is; what it offers is still installed only with a good signature,
// and its release file only over HTTPS.
TEST_F(UpdaterFlow, PlainHttpOnThisComputer) {
  UpdateServer plain(dir.path() / "plain", false);
  fs::create_directories(dir.path() / "plain" / "www" / "desktop");
  plain.put("desktop/updater.json.status", "204");
  auto none = Updater(settings({plain.url("/desktop/updater.json")})).check_for_updates();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->available);
  EXPECT_EQ(plain.requests(), (std::vector<std::string>{"/desktop/updater.json"}));

  // The signed description of the HTTPS server, offered over plain http.
  publish("0.2.0", new_build);
  fs::remove(dir.path() / "plain" / "www" / "desktop" / "updater.json.status");
  plain.put("desktop/updater.json",
            tessellane::testing::read_file(dir.path() / "server" / "www" / "desktop" / "updater.json"));
  ASSERT_TRUE(Updater(settings({plain.url("/desktop/updater.json")})).install_update());
  EXPECT_EQ(tessellane::testing::read_file(install), new_build);
  EXPECT_EQ(restarts, 1);

  // A release file over plain http is not fetched, on this computer either.
  auto d =
      nlohmann::json::parse(tessellane::testing::read_file(dir.path() / "plain" / "www" / "desktop" / "updater.json"));
  d["platforms"]["linux-x86_64"]["url"] = plain.url("/tessellane-link");
  plain.put("desktop/updater.json", d.dump());
  const auto refused = Updater(settings({plain.url("/desktop/updater.json")})).check_for_updates();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("not an HTTPS address"), std::string::npos) << refused.error();
}

}  // namespace
