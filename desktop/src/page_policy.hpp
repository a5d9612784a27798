// The page's content security policy for the backend origin in force.
//
// The built-in text (config/app.json) is the policy for a backend elsewhere:
// media from https addresses and the app's own sources, nothing over plain
// http and nothing on this computer, and no network reach for page script
// beyond the page's own origin (the page talks to the program through its
// message channel, not over the network). A backend on this computer over
// plain http serves its own thumbnails and previews from its origin, so that
// origin, and only it, is added to img-src and media-src.
//
//   page_policy(base, "https://files.example.com")  // == base
//   page_policy(base, "http://127.0.0.1:8787")      // img-src ... https: http://127.0.0.1:8787; ...
#pragma once

#include <string>
#include <string_view>

namespace tessellane::app {

// `base` with the loopback http backend's origin added to its img-src and
// media-src directives; `base` unchanged for any other origin, for text that
// is not an origin, and for an IPv6 loopback host, which a host source cannot
// name (WebKit ignores "http://[::1]:…" as invalid).
std::string page_policy(std::string_view base, std::string_view backend_origin);

}  // namespace tessellane::app
