// Request-path resolution and answers for the embedded UI bundle.
#include "shell/assets.hpp"

#include <algorithm>
#include <array>

#include "util/ascii.hpp"

namespace tessellane::shell {
namespace {

// Returns 0 to 15 for a hex digit in either case and -1 for any other character, which
// percent_decode uses to spot a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a malformed escape is kept as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound needs two characters after the percent sign, so a cut-off escape such as "%4" at
    // the end is copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F", hi is 2 and lo is 15, giving 47, the slash. Output is not scanned again, so
        // "%2541" becomes "%41" and stays that way.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Linear, case-sensitive scan; with duplicate paths the first entry wins. The result points into
// the table's own entries, or is null when nothing matches.
const Asset* AssetTable::find(std::string_view path) const {
  for (const Asset& a : assets_) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

const Asset* resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  // Query and fragment never name an asset.
  if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  // Runs after the cut, so a request holding only a query also becomes "/".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  // The order sets precedence: "docs" tries "/docs", "/docs.html", "/docs/index.html", then the
  // root "/index.html".
  if (const Asset* a = table.find(path)) return a;
  if (const Asset* a = table.find(path + ".html")) return a;
  if (const Asset* a = table.find(ends_with(path, "/") ? path + "index.html" : path + "/index.html")) return a;
  // Unknown paths get the root page, so the result is null only when the table lacks
  // "/index.html".
  return table.find("/index.html");
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp) {
  AssetResponse r;
  const Asset* a = resolve_asset(table, request_path);
  if (!a) {
    static constexpr std::string_view kNotFound = "not found";
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    // The bytes belong to a string literal with static storage, so they outlive this call.
    r.body = std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(kNotFound.data()), kNotFound.size());
    return r;
  }
  r.status = 200;
  // Typed by the asset found, not the path requested: a missing script that falls back to the root
  // page is sent as HTML.
  r.content_type = std::string(content_type_for(a->path));
  r.body = a->bytes;
  // Sent with every answer: a page needs it, and for scripts and styles it
  // is inert, so there is no way to serve a page without it.
  r.headers.emplace_back("Content-Security-Policy", std::string(csp));
  return r;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  // Dropping directories first keeps a dot in a folder name from counting: "/v1.2/LICENSE" has no
  // extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The last dot decides, so "app.min.JS" yields ".js".
  const std::string ext = util::ascii_lowered(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace tessellane::shell
