// The fixed configuration the window shell starts with: identity, the one
// window, the page's content security policy, facility settings (deep-link
// scheme, update source and signing key) and the permissions granted to the
// page. Pure data, built once at start-up and never changed.
//
//   const AppConfig config = build_app_config();
//   config.window.title   // "Tessellane Glimmerhold"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_config_values.hpp"

namespace tessellane::app {

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the embedded bundle, relative to the app origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool drag_drop_enabled = true;
};

// A shell command the page may call, for the windows whose label matches one
// of the patterns ("*" and "?" wildcards), on the app's own pages only.
struct PageGrant {
  std::string command;  // "plugin:event|listen"
  std::vector<std::string> windows;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  WindowConfig window;
  std::string content_security_policy;
  bool freeze_prototype = true;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;  // base64 of a minisign public-key file
  std::string update_origin;
  std::string default_server_url;
  std::vector<PageGrant> grants;
};

// The URI scheme and host the embedded bundle is served from; together they
// are the app's own origin.
inline constexpr std::string_view kAppScheme = "tessellane-app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "tessellane-app://localhost";

// The application identifier: D-Bus name, program name, window class and
// the name of the desktop entry and icons.
inline constexpr std::string_view kAppId = "app.tessellane.glimmerhold";

// Both come from config/app.json (generated header).
inline constexpr std::string_view kVersion = generated::kVersion;
// The page's content security policy for a backend elsewhere; the policy
// served is built from it for the backend origin in force (page_policy.hpp).
inline constexpr std::string_view kContentSecurityPolicy = generated::kContentSecurityPolicy;

AppConfig build_app_config();

// The address of the window's first page: "tessellane-app://localhost/index.html".
std::string start_url(const AppConfig& config);

}  // namespace tessellane::app
