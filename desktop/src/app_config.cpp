// The built-in configuration values. Settings shared with the web UI's build
// (version, policy, backend default, update origin and key) come from
// config/app.json through the generated app_config_values.hpp.
#include "app_config.hpp"

#include "app_config_values.hpp"

namespace tessellane::app {

AppConfig build_app_config() {
  AppConfig c;
  c.product_name = "Tessellane Glimmerhold";
  c.version = std::string(kVersion);
  c.identifier = std::string(kAppId);
  c.package_name = "tessellane-link-desktop";
  c.window = WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = "Tessellane Glimmerhold",
      .width = 1280,
      .height = 860,
      .min_width = 960,
      .min_height = 640,
      .drag_drop_enabled = true,
  };
  c.content_security_policy = std::string(kContentSecurityPolicy);
  c.freeze_prototype = true;
  c.deep_link_schemes = {"tessellane"};
  c.update_origin = std::string(generated::kUpdateOrigin);
  c.updater_endpoints = {c.update_origin + "/desktop/updater.json"};
  c.updater_pubkey = std::string(generated::kUpdatePublicKey);
  c.default_server_url = std::string(generated::kDefaultServerUrl);
  c.grants = {
      PageGrant{.command = "plugin:event|listen", .windows = {"main"}},
      PageGrant{.command = "plugin:event|unlisten", .windows = {"main"}},
  };
  return c;
}

std::string start_url(const AppConfig& config) { return std::string(kAppOrigin) + "/" + config.window.url; }

}  // namespace tessellane::app
