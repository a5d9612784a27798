#include "url/origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessellane::url {
namespace {

// Expected origin key on success, or the exact InvalidInput text.
struct Rule {
  const char* input;
  const char* key;
  const char* error = nullptr;
};

constexpr const char* kHttps = "Server URLs require HTTPS outside this computer";
constexpr const char* kCreds = "Server URL cannot include credentials";
constexpr const char* kRoot = "Server URL must be a root origin";

TEST(ServerOrigin, AcceptsRootOriginsAndRefusesEverythingElse) {
  const Rule rules[] = {
      {"https://files.example.com", "https://files.example.com"},
      {"https://files.example.com/", "https://files.example.com"},
      {"https://Files.Example.COM:443/", "https://files.example.com"},
      {"HTTPS://files.example.com:8443", "https://files.example.com:8443"},
      {"https://B\xC3\xBC"
       "cher.de",
       "https://xn--bcher-kva.de"},
      {"http://localhost", "http://localhost"},
      {"http://LOCALHOST:3000/", "http://localhost:3000"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://[0:0::1]", "http://[::1]"},
      {"http://127.1", "http://127.0.0.1"},  // the parser writes it 127.0.0.1
      {"http://127.0.0.2", nullptr, kHttps},
      {"http://localhost.", nullptr, kHttps},
      {"http://files.example.com", nullptr, kHttps},
      {"http://[::2]", nullptr, kHttps},
      {"ftp://files.example.com", nullptr, "unsupported server scheme 'ftp'"},
      {"tessellane://login", nullptr, "unsupported server scheme 'tessellane'"},
      {"localhost:3000", nullptr, "unsupported server scheme 'localhost'"},
      {"https://user@files.example.com", nullptr, kCreds},
      {"https://user:pw@files.example.com", nullptr, kCreds},
      {"https://:pw@files.example.com", nullptr, kCreds},
      {"http://user@localhost", nullptr, kCreds},
      {"https://files.example.com/api", nullptr, kRoot},
      {"https://files.example.com//", nullptr, kRoot},
      {"https://files.example.com/?", nullptr, kRoot},
      {"https://files.example.com?a=1", nullptr, kRoot},
      {"https://files.example.com#", nullptr, kRoot},
      {"files.example.com", nullptr, "relative URL without a base"},
      {"https://", nullptr, "empty host"},
      {"https://files.example.com:70000", nullptr, "invalid port number"},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.input);
    const auto got = normalize_server_origin(r.input);
    if (r.key) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(origin_key(*got), r.key);
      EXPECT_EQ(got->pathname(), "/");
    } else {
      ASSERT_FALSE(got) << got->href();
      EXPECT_EQ(got.error(), CoreError::invalid_input(r.error)) << got.error().display();
    }
  }
}

TEST(TransferTarget, KeepsPathAndQueryAndRefusesUnsafeAddresses) {
  const std::string presigned =
      "https://bucket.r2.example.com/rooms/r1/obj%20name?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
      std::string(2000, 'a') + "%2F20260101&X-Amz-Signature=abc";
  const auto ok = validate_transfer_target_url(presigned);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->href(), presigned);

  const Rule rules[] = {
      {"http://127.0.0.1:9000/bucket/key?sig=1", "http://127.0.0.1:9000"},
      {"https://cdn.example.com:8443/f", "https://cdn.example.com:8443"},
      {"http://cdn.example.com/f", nullptr, "Transfer URLs require HTTPS outside this computer"},
      {"ftp://cdn.example.com/f", nullptr, "unsupported transfer URL scheme 'ftp'"},
      {"https://u:p@cdn.example.com/f", nullptr, "Transfer URL must have a host and cannot include credentials"},
      {"https://u@cdn.example.com/f", nullptr, "Transfer URL must have a host and cannot include credentials"},
      {"https://cdn.example.com/f?sig=1#", nullptr, "Transfer URL cannot include a fragment"},
      {"https://cdn.example.com/f#part", nullptr, "Transfer URL cannot include a fragment"},
      {"/relative/path", nullptr, "relative URL without a base"},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.input);
    const auto got = validate_transfer_target_url(r.input);
    if (r.key) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(origin_key(*got), r.key);
    } else {
      ASSERT_FALSE(got) << got->href();
      EXPECT_EQ(got.error(), CoreError::invalid_input(r.error)) << got.error().display();
    }
  }
}

TEST(TransferTarget, AddressesOnThisComputerOnlyForABackendOnThisComputer) {
  constexpr const char* kHttps = "Transfer URLs require HTTPS outside this computer";
  // The refusal names what it refused.
  constexpr const char* kHere4 =
      "Transfer URLs on this computer are accepted only from a backend on this computer: "
      "127.0.0.1 is an address of this computer";
  constexpr const char* kHere6 =
      "Transfer URLs on this computer are accepted only from a backend on this computer: "
      "::1 is an address of this computer";
  constexpr const char* kHereName =
      "Transfer URLs on this computer are accepted only from a backend on this computer: "
      "localhost names this computer";
  struct Case {
    const char* backend;
    const char* target;
    const char* refused;  // the error's text; none: accepted
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:8080", "http://127.0.0.1:9000/b/k?sig=1", nullptr},
           Case{"http://localhost:8080", "http://[::1]:9000/b/k", nullptr},
           Case{"https://localhost:8443", "http://localhost:9000/b/k", nullptr},
           Case{"http://127.0.0.1:8080", "https://127.0.0.1:9443/b/k", nullptr},
           Case{"https://[::1]:8443", "https://localhost:9443/b/k", nullptr},
           Case{"https://files.example.com", "http://127.0.0.1:9000/b/k?sig=1", kHttps},
           Case{"https://files.example.com", "http://localhost:22/", kHttps},
           Case{"https://files.example.com", "http://[::1]:631/", kHttps},
           Case{"https://127.0.0.2", "http://127.0.0.1:9000/b/k", kHttps},
           Case{"https://files.example.com", "https://127.0.0.1:9000/b/k", kHere4},
           Case{"https://files.example.com", "https://localhost:9443/b/k?sig=1", kHereName},
           Case{"https://files.example.com", "https://LocalHost/b/k", kHereName},
           Case{"https://files.example.com", "https://[::1]:8443/b/k", kHere6},
           Case{"https://files.example.com", "https://[0:0:0:0:0:0:0:1]/b/k", kHere6},
           Case{"https://files.example.com", "https://0x7f000001/b/k", kHere4},
           Case{"https://127.0.0.2", "https://127.0.0.1:9000/b/k", kHere4},
           Case{"https://files.example.com", "https://bucket.example.net/b/k?sig=1", nullptr},
       }) {
    SCOPED_TRACE(std::string(c.backend) + " hands out " + c.target);
    const auto backend = Url::parse(c.backend);
    ASSERT_TRUE(backend);
    const auto got = validate_transfer_target_url(c.target, *backend);
    if (!c.refused) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->href(), Url::parse(c.target)->href());
    } else {
      ASSERT_FALSE(got) << got->href();
      EXPECT_EQ(got.error(), CoreError::invalid_input(c.refused));
    }
  }
  // The rules of the address itself still come first.
  const auto backend = Url::parse("http://127.0.0.1:8080");
  EXPECT_EQ(validate_transfer_target_url("http://cdn.example.com/f", *backend).error(),
            CoreError::invalid_input("Transfer URLs require HTTPS outside this computer"));
  EXPECT_EQ(validate_transfer_target_url("https://cdn.example.com/f#x", *backend).error(),
            CoreError::invalid_input("Transfer URL cannot include a fragment"));
}

TEST(LoopbackHost, OnlyTheThreeNamesOfThisComputer) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (const Case& c :
       {Case{"http://localhost/", true}, Case{"https://LocalHost:1/", true}, Case{"http://127.0.0.1/", true},
        Case{"http://[::1]/", true}, Case{"http://0x7f000001/", true}, Case{"http://127.0.0.2/", false},
        Case{"http://localhost.localdomain/", false}, Case{"http://[::ffff:127.0.0.1]/", false},
        Case{"tessellane://localhost", true}, Case{"tessellane:localhost", false}}) {
    SCOPED_TRACE(c.url);
    const auto u = Url::parse(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(is_loopback_host(*u), c.loopback);
  }
}

TEST(PathSegment, IdentifiersStayOneSegment) {
  struct Case {
    const char* id;
    const char* encoded;
  };
  for (const Case& c : {Case{"room-1", "room-1"}, Case{"a/b", "a%2Fb"}, Case{"a?b", "a%3Fb"}, Case{"a#b", "a%23b"},
                        Case{"50%", "50%25"}, Case{"%2e%2e", "%252e%252e"}, Case{"a\\b", "a%5Cb"}, Case{"x y", "x%20y"},
                        Case{"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"}, Case{"...", "..."}, Case{".a", ".a"}}) {
    SCOPED_TRACE(c.id);
    const auto got = encode_path_segment(c.id);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.encoded);
  }
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    const auto got = encode_path_segment(id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
  }
}

TEST(PathSegment, JoinedRequestPathCannotEscapeItsEndpoint) {
  const auto origin = normalize_server_origin("https://files.example.com:8443");
  ASSERT_TRUE(origin);
  for (const char* id : {"a/b?c#d%e", "../../auth/login", "%2e%2e", "x\\..\\y", "?", "#"}) {
    SCOPED_TRACE(id);
    const auto segment = encode_path_segment(id);
    ASSERT_TRUE(segment);
    const auto url = join_path(*origin, "/api/desktop-transfer/v1/rooms/" + *segment + "/files");
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(origin_key(*url), "https://files.example.com:8443");
    EXPECT_EQ(url->query(), std::nullopt);
    EXPECT_EQ(url->fragment(), std::nullopt);
    const std::vector<std::string> expected = {"api", "desktop-transfer", "v1", "rooms", *segment, "files"};
    EXPECT_EQ(url->path_segments(), expected);
  }
}

TEST(JoinPath, ReplacesThePathAndKeepsTheOrigin) {
  const auto origin = normalize_server_origin("http://localhost:3000/");
  ASSERT_TRUE(origin);
  const auto url = join_path(*origin, "/api/desktop-transfer/v1/rooms/r1/files?page=2&pageSize=50");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://localhost:3000/api/desktop-transfer/v1/rooms/r1/files?page=2&pageSize=50");
  const auto bad = join_path(*origin, "https://[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), CoreError::invalid_input("invalid IPv6 address"));
}

}  // namespace
}  // namespace tessellane::url
