// Request-path resolution and answers of the embedded bundle.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_config.hpp"

namespace tessellane::shell {
namespace {

// The span only points at the characters, so the argument must outlive it; string literals do,
// which lets kBundle hold these views. The length comes from string_view and leaves out the
// terminating zero: "body{}" gives 6 bytes.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The entries are picked so that each fallback has one target: "/about" matches only with ".html"
// added, "/docs" only with "/index.html" added, and nothing matches "/rooms". Adding a file here
// can change which step answers a request below.
const Asset kBundle[] = {
    {"/index.html", bytes("<!doctype html><div id=root></div>")},
    {"/assets/app.js", bytes("console.log(1)")},
    {"/assets/app.css", bytes("body{}")},
    {"/about.html", bytes("about")},
    {"/docs/index.html", bytes("docs")},
};

TEST(ShellAssetResolve, FollowsTheFallbackOrder) {
  const AssetTable table(kBundle);
  const struct {
    const char* request;
    const char* expected;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},      // path + ".html"
      {"/docs", "/docs/index.html"},  // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/rooms", "/index.html"},  // a page route of the UI
      {"/rooms/abc/files", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/assets/app%2Ejs", "/assets/app.js"},  // escapes decoded
      {"/assets/app.js?v=2", "/assets/app.js"},
      {"/../../etc/passwd", "/index.html"},  // never leaves the bundle
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"/assets/app.js%", "/index.html"},  // malformed escape kept literally
  };
  for (const auto& c : cases) {
    const Asset* a = resolve_asset(table, c.request);
    // Stops the test before the next line would dereference a null result; the request in the
    // message tells which row failed.
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.expected) << c.request;
  }
}

// "/rooms" is not in the bundle and has no extension, so an HTML type here shows that the type
// follows the file found, not the path asked for.
TEST(ShellAssetServe, EveryAnswerCarriesThePolicyAndItsType) {
  const AssetTable table(kBundle);
  const std::string csp(app::kContentSecurityPolicy);

  const AssetResponse page = serve_asset(table, "/rooms", csp);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(std::string(page.body.begin(), page.body.end()), "<!doctype html><div id=root></div>");
  // The count is asserted before headers[0] is read. It is 1 because the type travels in
  // content_type, not among the headers.
  ASSERT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(page.headers[0].second, csp);

  const AssetResponse script = serve_asset(table, "/assets/app.js", csp);
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body.size(), std::string_view("console.log(1)").size());
  ASSERT_EQ(script.headers.size(), 1u);
  EXPECT_EQ(script.headers[0].second, csp);
}

// Without "/index.html" the last fallback has no target, so "/rooms" gets 404 with no headers, not
// even the policy. An exact path is still answered with 200.
TEST(ShellAssetServe, NotFoundOnlyWithoutAPage) {
  const Asset no_page[] = {{"/assets/app.js", bytes("x")}};
  const AssetTable table(no_page);
  const AssetResponse r = serve_asset(table, "/rooms", "csp");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(serve_asset(table, "/assets/app.js", "csp").status, 200);
}

// The extension is matched without regard to case ("/a/b.JS") and taken from the last path segment
// only: the dot in "/dir.v2/noext" belongs to a folder, so the default type applies.
TEST(ShellAssetServe, ContentTypes) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a/b.JS", "text/javascript; charset=utf-8"},
      {"/x.css", "text/css; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.v2/noext", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace tessellane::shell
