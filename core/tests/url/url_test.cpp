#include "url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url/encoding.hpp"

namespace tessellane::url {
namespace {

struct Case {
  const char* input;
  // Expected href on success; null when a failure is expected.
  const char* href;
  std::optional<ParseError> error = std::nullopt;
};

std::string show(const std::expected<Url, ParseError>& r) {
  return r ? r->href() : "error: " + std::string{describe(r.error())};
}

void expect_case(const Case& c, const std::expected<Url, ParseError>& got) {
  SCOPED_TRACE(c.input);
  if (c.href) {
    ASSERT_TRUE(got) << show(got);
    EXPECT_EQ(got->href(), c.href);
    // Parsing the serialisation again gives the same URL.
    const auto again = Url::parse(got->href());
    ASSERT_TRUE(again) << show(again);
    EXPECT_EQ(again->href(), got->href());
  } else {
    ASSERT_FALSE(got) << show(got);
    EXPECT_EQ(got.error(), c.error) << describe(got.error());
  }
}

constexpr auto kNoBase = ParseError::RelativeUrlWithoutBase;
constexpr auto kEmptyHost = ParseError::EmptyHost;
constexpr auto kPort = ParseError::InvalidPort;
constexpr auto kV4 = ParseError::InvalidIpv4Address;
constexpr auto kV6 = ParseError::InvalidIpv6Address;
constexpr auto kDomainChar = ParseError::InvalidDomainCharacter;
constexpr auto kIdna = ParseError::InvalidInternationalDomainName;

TEST(UrlParse, AbsoluteUrlsSerialiseLikeBrowsers) {
  const Case cases[] = {
      // Trimming, tab/newline removal, scheme case.
      {"  \t HTTP://example.com/ \n", "http://example.com/"},
      {"\x01https://x.org\x1f", "https://x.org/"},
      {"h\tt\ntp://exa\rmple.com/p\na\tth", "http://example.com/path"},
      // Backslashes and missing or extra slashes in special schemes.
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:example.com/x", "https://example.com/x"},
      {"https:////example.com", "https://example.com/"},
      // Credentials.
      {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
      {"https://a@b@example.com/", "https://a%40b@example.com/"},
      {"https://us:er:pw@h/", "https://us:er%3Apw@h/"},
      {"https://:@example.com/", "https://example.com/"},
      // Domains: case, percent-decoding, IDNA, full-width dots, trailing dot.
      {"https://EXAMPLE.com./", "https://example.com./"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://B\xC3\xBC"
       "cher.de/",
       "https://xn--bcher-kva.de/"},
      {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},  // non-transitional: ß stays
      {"https://\xEF\xBC\xA5\xEF\xBC\xB8.com", "https://ex.com/"},
      {"https://a.b\xE3\x80\x82"
       "c/",
       "https://a.b.c/"},
      {"https://XN--BCHER-KVA.de", "https://xn--bcher-kva.de/"},
      {"https://exa mple.com/", nullptr, kDomainChar},
      {"https://exa<mple/", nullptr, kDomainChar},
      {"https://%00.com", nullptr, kDomainChar},
      {"https://a%25b/", nullptr, kDomainChar},
      {"https://xn--a.com", nullptr, kIdna},
      // IPv4 in its legacy forms.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.01/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://09.foo/", "http://09.foo/"},
      {"http://192.168.0.257/", nullptr, kV4},
      {"http://256.0.0.1/", nullptr, kV4},
      {"http://1.2.3.4.5/", nullptr, kV4},
      {"http://4294967296/", nullptr, kV4},
      {"http://1.2.3.08/", nullptr, kV4},
      {"http://foo.09/", nullptr, kV4},
      {"http://1..2/", nullptr, kV4},
      // IPv6: compression of the first longest zero run, embedded IPv4.
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[::1:2:3:4:5:6:7]/", "http://[0:1:2:3:4:5:6:7]/"},
      {"http://[1:0:0:0:0:0:0:0]", "http://[1::]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[ABCD::]:8080/", "http://[abcd::]:8080/"},
      {"http://[1::2::3]/", nullptr, kV6},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, kV6},
      {"http://[:1]/", nullptr, kV6},
      {"http://[1:]/", nullptr, kV6},
      {"http://[::1.2.3.]/", nullptr, kV6},
      {"http://[::127.0.0.01]/", nullptr, kV6},
      {"http://[::1/", nullptr, kV6},
      // Ports.
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:0443/", "https://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:65535", "http://example.com:65535/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:65536/", nullptr, kPort},
      {"http://example.com:99999999999999999999/", nullptr, kPort},
      {"http://example.com:8a/", nullptr, kPort},
      // Empty hosts.
      {"https://", nullptr, kEmptyHost},
      {"https:///", nullptr, kEmptyHost},
      {"https://user@/", nullptr, kEmptyHost},
      {"https://:443/", nullptr, kEmptyHost},
      // Paths: dot segments (also percent-encoded), encode set.
      {"https://h/a/./b/../c/", "https://h/a/c/"},
      {"https://h/a/%2e%2E/b", "https://h/b"},
      {"https://h/a/.%2e", "https://h/"},
      {"https://h/a/b/..", "https://h/a/"},
      {"https://h/../../x", "https://h/x"},
      {"https://h/a b/\"<>`{}^?q", "https://h/a%20b/%22%3C%3E%60%7B%7D%5E?q"},
      {"https://h/\xC3\xBC", "https://h/%C3%BC"},
      {"https://h/%zz%41", "https://h/%zz%41"},
      // Query and fragment sets; a bare "?" or "#" is kept.
      {"https://h/?a b'\"<>#f g`", "https://h/?a%20b%27%22%3C%3E#f%20g%60"},
      {"https://h/?", "https://h/?"},
      {"https://h/#", "https://h/#"},
      // Invalid UTF-8 is read as U+FFFD.
      {"https://h/\xFF", "https://h/%EF%BF%BD"},
      // Non-special schemes: opaque hosts keep their case, paths may be opaque.
      {"tessellane://LOGIN", "tessellane://LOGIN"},
      {"TESSELLANE://room/extra/parts#frag", "tessellane://room/extra/parts#frag"},
      {"tessellane://room?a b'", "tessellane://room?a%20b'"},
      {"tessellane:login", "tessellane:login"},
      {"tessellane:/login", "tessellane:/login"},
      {"tessellane:///login", "tessellane:///login"},
      {"tessellane://", "tessellane://"},
      {"tessellane:", "tessellane:"},
      {"tessellane://[::1]:5/", "tessellane://[::1]:5/"},
      {"sc://\xC3\xB1/", "sc://%C3%B1/"},
      {"x:/.//p", "x:/.//p"},
      {"example.com:8080", "example.com:8080"},
      {"tessellane://a b", nullptr, kDomainChar},
      {"tessellane://h\\x", nullptr, kDomainChar},
      // File URLs.
      {"file:///C|/x", "file:///C:/x"},
      {"file://localhost/etc", "file:///etc"},
      {"file:c:\\x", "file:///c:/x"},
      // Relative references need a base.
      {"example.com", nullptr, kNoBase},
      {"//example.com", nullptr, kNoBase},
      {"", nullptr, kNoBase},
  };
  for (const Case& c : cases) expect_case(c, Url::parse(c.input));
}

// Hosts as the URL rules map them (UTS #46 non-transitional, no hyphen,
// STD3 or DNS-length checks; joiner and bidirectional checks on): the
// standard's own domain-to-ASCII examples, and names every browser opens.
TEST(UrlParse, HostsMapAsTheUrlRulesSay) {
  struct HostCase {
    const char* host;
    // The ASCII host; null when the host is refused.
    const char* ascii;
    ParseError error = kIdna;
  };
  const std::string long_label = "x01234567890123456789012345678901234567890123456789012345678901";
  const std::string fifty = "01234567890123456789012345678901234567890123456789";
  const std::string long_name = fifty + "." + fifty + "." + fifty + "." + fifty + "." + fifty.substr(0, 49) + ".";
  const std::string long_label_dagger = long_label + "\u2020", long_label_x = long_label + "x.\u03B2",
                    long_name_beta = long_name + "\u03B2";
  const std::string long_label_x_ascii = long_label + "x.xn--nxa", long_name_ascii = long_name + "xn--nxa";
  // Twenty one-letter labels: an ASCII form well over twice the name's
  // length.
  std::string umlauts = "\u00E4", umlauts_ascii = "xn--4ca";
  for (int i = 1; i < 20; ++i) umlauts += ".\u00C4", umlauts_ascii += ".xn--4ca";
  const HostCase cases[] = {
      // Symbols and emoji, which IDNA2008 alone refuses.
      {"\u2603.net", "xn--n3h.net"},
      {"\U0001F4A9.la", "xn--ls8h.la"},
      // Hyphens anywhere, beside non-ASCII labels too.
      {"a-.\u00FC.com", "a-.xn--tda.com"},
      {"ab--\u00FC.com", "xn--ab---3ra.com"},
      {"aa--", "aa--"},
      {"a\u2020--", "xn--a---kp0a"},
      {"ab--c.\u03B2", "ab--c.xn--nxa"},
      {"-x.\u03B2", "-x.xn--nxa"},
      {"-\u2020", "xn----xhn"},
      {"x-.xn--nxa", "x-.xn--nxa"},
      // Empty labels, valid Punycode, mixed labels.
      {"x..\u03B2", "x..xn--nxa"},
      {"xn--nxa.xn--nxa", "xn--nxa.xn--nxa"},
      {"xn--nxa.\u03B2", "xn--nxa.xn--nxa"},
      // Non-transitional: the joiners of these words stay.
      {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "xn--10cl1a0b660p"},
      {"\u0646\u0627\u0645\u0647\u200C\u0627\u06CC", "xn--mgba3gch31f060k"},
      // No DNS length limits.
      {long_label_dagger.c_str(), "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b"},
      {long_label_x.c_str(), long_label_x_ascii.c_str()},
      {long_name_beta.c_str(), long_name_ascii.c_str()},
      {umlauts.c_str(), umlauts_ascii.c_str()},
      // Ignored code points go; a host of nothing else is empty.
      {"a\u00ADb", "ab"},
      {"a%C2%ADb", "ab"},
      {"\u00AD", nullptr, kEmptyHost},
      {"%C2%AD", nullptr, kEmptyHost},
      // Refused by those rules too: broken Punycode, a misplaced joiner,
      // a label that breaks the bidirectional rule, U+FFFD.
      {"xn--a", nullptr},
      {"xn--a.xn--nxa", nullptr},
      {"xn--a.\u03B2", nullptr},
      {"xn--", nullptr},
      {"\u200D.example", nullptr},
      {"xn--1ug.example", nullptr},
      {"\u064Aa", nullptr},
      {"xn--a-yoc", nullptr},
      {"\uFFFD.com", nullptr},
      {"xn--zn7c.com", nullptr},
      {"\xFF.com", nullptr},
  };
  for (const HostCase& c : cases) {
    const std::string input = "https://" + std::string{c.host} + "/";
    const std::string href = c.ascii ? "https://" + std::string{c.ascii} + "/" : "";
    expect_case(Case{input.c_str(), c.ascii ? href.c_str() : nullptr, c.error}, Url::parse(input));
  }
}

TEST(UrlParse, RelativeReferencesResolveAgainstTheBase) {
  const auto base = Url::parse("https://h.example/a/b?q#f");
  ASSERT_TRUE(base);
  const Case cases[] = {
      {"/api/desktop-transfer/v1/health", "https://h.example/api/desktop-transfer/v1/health"},
      {"c", "https://h.example/a/c"},
      {"../c", "https://h.example/c"},
      {"/a/../../..", "https://h.example/"},
      {"?z", "https://h.example/a/b?z"},
      {"#g", "https://h.example/a/b?q#g"},
      {"", "https://h.example/a/b?q"},
      {"//other.example/x", "https://other.example/x"},
      {"\\\\other\\y", "https://other/y"},
      {"https:x", "https://h.example/a/x"},
      {"http:x", "http://x/"},
      {"//", nullptr, kEmptyHost},
  };
  for (const Case& c : cases) expect_case(c, Url::parse(c.input, *base));

  const auto local = Url::parse("http://localhost:8080");
  ASSERT_TRUE(local);
  expect_case({"/api/x?y=1", "http://localhost:8080/api/x?y=1"}, local->join("/api/x?y=1"));

  const auto opaque = Url::parse("mailto:a");
  ASSERT_TRUE(opaque);
  expect_case({"b", nullptr, ParseError::RelativeUrlWithOpaqueBase}, opaque->join("b"));
  expect_case({"#x", "mailto:a#x"}, opaque->join("#x"));
}

TEST(UrlParse, ComponentsAndOrigin) {
  const auto u = Url::parse("HTTPS://us%41:pw@Example.COM:8443/a%2Fb/c?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_TRUE(u->is_special());
  EXPECT_EQ(u->username(), "us%41");
  EXPECT_EQ(u->password(), "pw");
  EXPECT_EQ(u->host(), "example.com");
  EXPECT_EQ(u->host_kind(), HostKind::Domain);
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->pathname(), "/a%2Fb/c");
  EXPECT_EQ(u->path_segments(), (std::vector<std::string>{"a%2Fb", "c"}));
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_EQ(u->origin(), "https://example.com:8443");

  const auto plain = Url::parse("https://example.com/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_known_default(), 443);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);

  const auto v6 = Url::parse("http://[::1]:3000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind(), HostKind::Ipv6);
  EXPECT_EQ(v6->origin(), "http://[::1]:3000");

  // Non-special URLs have an opaque origin; an opaque path has no segments.
  const auto link = Url::parse("tessellane:login?x");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->has_opaque_path());
  EXPECT_EQ(link->host(), std::nullopt);
  EXPECT_EQ(link->pathname(), "login");
  EXPECT_TRUE(link->path_segments().empty());
  EXPECT_EQ(link->origin(), "null");
  const auto empty_host = Url::parse("tessellane:///login");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->host(), "");
  EXPECT_EQ(empty_host->host_kind(), HostKind::Empty);
}

TEST(UrlEncoding, PercentEncodingAndDecoding) {
  EXPECT_EQ(percent_encode("a b/c?d", EncodeSet::Path), "a%20b/c%3Fd");
  EXPECT_EQ(percent_encode("a/b%c\\d", EncodeSet::PathSegment), "a%2Fb%25c%5Cd");
  EXPECT_EQ(percent_encode("$%&+,=", EncodeSet::Component), "%24%25%26%2B%2C%3D");
  EXPECT_EQ(percent_encode("\xC3\xBC~!", EncodeSet::FormUrlencoded), "%C3%BC%7E%21");
  EXPECT_EQ(percent_decode("%41%2f%zz%4"), "A/%zz%4");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%00x"), std::string("\0x", 2));
}

TEST(UrlEncoding, FormUrlencodedPairs) {
  const QueryPairs parsed = form_urlencoded_parse("a=1&&b=+x%20y&c&=v&d=%zz&e=%FF&f=a=b");
  const QueryPairs expected = {{"a", "1"},   {"b", " x y"},         {"c", ""},   {"", "v"},
                               {"d", "%zz"}, {"e", "\xEF\xBF\xBD"}, {"f", "a=b"}};
  EXPECT_EQ(parsed, expected);
  EXPECT_TRUE(form_urlencoded_parse("").empty());
  EXPECT_TRUE(form_urlencoded_parse("&&").empty());

  const QueryPairs pairs = {{"folder", "a b/c"}, {"q", "\xC3\xBC&=+*"}};
  const std::string text = form_urlencoded_serialize(pairs);
  EXPECT_EQ(text, "folder=a+b%2Fc&q=%C3%BC%26%3D%2B*");
  EXPECT_EQ(form_urlencoded_parse(text), pairs);
}

TEST(UrlEncoding, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80 \t\nx y\xE2\x80\xA8\r\x0B"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85x\xE2\x80\x8A"), "x");
  EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
  // Zero-width space is not White_Space; invalid bytes are kept.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_unicode_whitespace(" \xC2"), "\xC2");
  EXPECT_EQ(trim_unicode_whitespace("\xC0\xA0x"), "\xC0\xA0x");  // overlong space
}

}  // namespace
}  // namespace tessellane::url
