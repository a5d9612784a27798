// The tray icon: a StatusNotifier item through the appindicator library,
// loaded at run time so that a desktop without it still runs the program.
//
// The ayatana library is tried first, then the older one. The menu is a
// GtkMenu built from kMenu; choosing an entry calls `on_menu` with its id on
// the main thread. The tray protocol gives no tooltip and no left-click to
// an appindicator: the tooltip text is set as the item's title (which hosts
// show on hover), and the middle click, the one click the library reports,
// opens the window like the first menu entry does.
//
//   auto tray = tray::Indicator::create({icon_path, [](std::string_view id) { ... }});
//   if (!tray) log::warn(..., "failed to initialize tray: " + tray.error());
//   (*tray)->set_tooltip("Tessellane Glimmerhold — 2 active");   // main thread
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessellane::tray {

struct IndicatorOptions {
  std::string icon_path;  // the application's icon; empty: "missing default icon"
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void()> on_activate;  // the click the library reports
  // Library names tried in order (tests pass their own).
  std::vector<std::string> libraries = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
};

class Indicator {
 public:
  // Main thread, GTK initialised. Fails with the reason text.
  [[nodiscard]] static std::expected<std::unique_ptr<Indicator>, std::string> create(IndicatorOptions options);
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // Main thread.
  void set_tooltip(const std::string& text);

 private:
  struct Impl;
  explicit Indicator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessellane::tray
