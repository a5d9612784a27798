// The page's content security policy for each kind of backend origin.
#include "page_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"

namespace tessellane::app {
namespace {

// The sources of one directive of a policy text; empty when it is absent.
std::vector<std::string> sources(std::string_view policy, std::string_view directive) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < policy.size()) {
    std::size_t end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(at, end - at);
    while (d.starts_with(' ')) d.remove_prefix(1);
    std::vector<std::string> words;
    std::size_t w = 0;
    while (w < d.size()) {
      std::size_t next = d.find(' ', w);
      if (next == std::string_view::npos) next = d.size();
      if (next > w) words.emplace_back(d.substr(w, next - w));
      w = next + 1;
    }
    if (!words.empty() && words.front() == directive) return {words.begin() + 1, words.end()};
    at = end + 1;
  }
  return out;
}

bool names_this_computer(const std::string& source) {
  for (std::string_view host : {"localhost", "127.", "[::1]", "ws:", "ipc"}) {
    if (source.find(host) != std::string::npos) return true;
  }
  return false;
}

TEST(PagePolicy, LoopbackSourcesOnlyForABackendOnThisComputer) {
  const std::string_view base = kContentSecurityPolicy;
  struct Case {
    const char* backend;
    const char* added;  // the source added to img-src and media-src; "" for none
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://localhost:8787", "http://localhost:8787"},
      {"http://LOCALHOST:8787/", "http://localhost:8787"},
      {"http://127.0.0.1", "http://127.0.0.1"},  // port 80: the source without a port means exactly that
      {"https://files.example.com", ""},
      {"https://files.example.com:8443", ""},
      // Over https the backend's own media are https sources already.
      {"https://127.0.0.1:8443", ""},
      // A host source cannot name an IPv6 literal; WebKit drops such a source.
      {"http://[::1]:8787", ""},
      // Plain http elsewhere is never a backend; never a source either.
      {"http://files.example.com", ""},
      {"http://127.0.0.2:8787", ""},
      {"not an origin", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    const std::string policy = page_policy(base, c.backend);
    for (std::string_view d : {"img-src", "media-src"}) {
      std::vector<std::string> expected = sources(base, d);
      if (*c.added) expected.emplace_back(c.added);
      EXPECT_EQ(sources(policy, d), expected) << d;
    }
    if (!*c.added) {
      EXPECT_EQ(policy, base);
    }
    // Every other directive stays as written, and page script reaches no
    // address beyond the page's own origin, whatever the backend.
    for (std::string_view d :
         {"default-src", "style-src", "font-src", "object-src", "base-uri", "frame-ancestors", "form-action"}) {
      EXPECT_EQ(sources(policy, d), sources(base, d)) << d;
    }
    EXPECT_EQ(sources(policy, "connect-src"), std::vector<std::string>{"'self'"});
  }
}

TEST(PagePolicy, TheBuiltInTextNamesNothingOnThisComputer) {
  const std::string_view base = kContentSecurityPolicy;
  for (std::string_view d : {"connect-src", "img-src", "media-src", "default-src"}) {
    for (const auto& s : sources(base, d)) EXPECT_FALSE(names_this_computer(s)) << d << " " << s;
    for (const auto& s : sources(base, d)) EXPECT_NE(s, "http:") << d;
  }
  // The media directives still take https media from anywhere and the
  // page's own data: and blob: pictures.
  EXPECT_EQ(sources(base, "img-src"), (std::vector<std::string>{"'self'", "asset:", "data:", "blob:", "https:"}));
  EXPECT_EQ(sources(base, "media-src"), (std::vector<std::string>{"'self'", "asset:", "blob:", "https:"}));
}

}  // namespace
}  // namespace tessellane::app
