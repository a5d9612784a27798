// The web UI bundle compiled into the program, and how a request path of the
// app's own URI scheme is answered from it.
//
//   AssetTable table(embedded_assets());
//   AssetResponse r = serve_asset(table, "/rooms", csp);  // the page "/index.html"
//
// The bundle is a fixed in-memory table, so no request can reach a file
// outside it: a path is only ever a lookup key.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessellane::shell {

struct Asset {
  std::string_view path;  // absolute inside the bundle: "/index.html", "/assets/index-abc.js"
  std::span<const unsigned char> bytes;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const Asset> assets) : assets_(assets) {}
  const Asset* find(std::string_view path) const;
  std::span<const Asset> all() const { return assets_; }

 private:
  std::span<const Asset> assets_;
};

struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::span<const unsigned char> body;
};

// The asset a request path names: the path itself, else the path with
// ".html", else the path with "/index.html", else "/index.html" (so every
// page route of the single-page UI gets the page). Percent escapes in the
// path are decoded first. Returns null only when even "/index.html" is missing.
const Asset* resolve_asset(const AssetTable& table, std::string_view request_path);

// The full answer for a request path: 200 with the asset's bytes, its
// content type and the content security policy, or 404 with a short text.
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp);

// MIME type by file extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace tessellane::shell
