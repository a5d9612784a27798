/*
 * Copies a semicolon-separated policy, adding one source for a plain http loopback backend. The
 * address checks come first, and a failed one returns the base text as it was. Otherwise a single
 * pass keeps the directives in order and extends the media ones.
 */
#include "page_policy.hpp"

#include <array>

#include "url/origin.hpp"
#include "url/url.hpp"

namespace tessellane::app {
namespace {

// The directives that load what the backend hands out: thumbnails (<img>)
// and previews (<video>, <audio>).
constexpr std::array<std::string_view, 2> kMediaDirectives = {"img-src", "media-src"};

bool is_media_directive(std::string_view directive) {
  const std::size_t start = directive.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  directive.remove_prefix(start);
  // With no space after the name, find gives npos and substr keeps the whole rest, so a bare
  // "img-src" still matches.
  const std::string_view name = directive.substr(0, directive.find(' '));
  for (const auto d : kMediaDirectives) {
    if (name == d) return true;
  }
  return false;
}

}  // namespace

std::string page_policy(std::string_view base, std::string_view backend_origin) {
  auto url = url::Url::parse(backend_origin);
  if (!url || url->scheme() != "http" || !url::is_loopback_host(*url)) return std::string(base);
  const auto host = url->host();
  if (!host || host->starts_with('[')) return std::string(base);
  const std::string source = url::origin_key(*url);

  std::string out;
  out.reserve(base.size() + 2 * (source.size() + 1));
  std::size_t at = 0;
  while (at <= base.size()) {
    std::size_t end = base.find(';', at);
    if (end == std::string_view::npos) end = base.size();
    const std::string_view directive = base.substr(at, end - at);
    out.append(directive);
    if (is_media_directive(directive)) {
      out.push_back(' ');
      out.append(source);
    }
    // Leaving before the push keeps "a;b" from gaining a final ';'.
    if (end == base.size()) break;
    out.push_back(';');
    at = end + 1;
  }
  return out;
}

}  // namespace tessellane::app
