// The window shell: a GtkApplication with the one window "main" holding a
// WebKitWebView that shows the embedded UI bundle.
//
// What it sets up, all on the main thread:
//   - the app's URI scheme "tessellane-app", registered as secure, serving the
//     bundle with the content security policy on every answer;
//   - main-frame navigation locked to the app's own origin, new windows refused;
//   - the page interface (page_script.hpp) at document start, its messages
//     routed by IpcRouter, answers delivered on the main thread;
//   - events to the page through EventEmitter, from any thread;
//   - single instance over D-Bus: a second start hands its arguments to the
//     running one and exits 0 (without a session bus the program runs alone);
//   - links opened over D-Bus (org.freedesktop.Application.Open, which the
//     desktop uses for a D-Bus activatable entry): the window comes up as
//     for a start, then the links go to `on_open`. When the program does not
//     run, the bus starts it with "--gapplication-service" and then opens;
//   - with `automation`, WebKit automation for WebKitWebDriver, answering a
//     new automation session with the main view.
//
//   shell::Application shell(std::move(context), hooks, options);
//   int code = shell.run(argc, argv);  // returns after the exit request
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "error.hpp"
#include "shell/assets.hpp"
#include "shell/command_port.hpp"

namespace tessellane::shell {

// The fixed record the shell starts with.
struct AppContext {
  app::AppConfig config;
  std::span<const Asset> assets;
};

struct ShellHooks {
  // Runs on the main thread once the window exists; an error is fatal.
  std::function<Result<void>()> setup;
  // Receives the arguments of a second start (main thread).
  std::function<void(std::vector<std::string>)> on_second_instance;
  // Receives the URIs opened over the session bus, once the window exists
  // and the setup hook has run (main thread).
  std::function<void(std::vector<std::string>)> on_open;
  // Handles every application command; may be null.
  CommandDispatcher* dispatcher = nullptr;
};

struct ShellOptions {
  bool automation = false;    // allow WebKitWebDriver to drive the window
  std::string web_data_dir;   // the web view's storage (local storage, databases)
  std::string web_cache_dir;  // the web view's caches; empty: under web_data_dir
};

// Opens the display before anything else of GTK runs; fails with a message
// naming the display when there is none. Sets the program name to `app_id`
// and prefers the dark theme for native menus and dialogs.
[[nodiscard]] Result<void> init_toolkit(int& argc, char**& argv, const std::string& app_id);

class Application {
 public:
  Application(AppContext context, ShellHooks hooks, ShellOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the event loop until an exit is requested; returns the exit code.
  int run(int argc, char** argv);

  // Ends the event loop; run() then returns `code`. Main thread.
  void request_exit(int code);

  // Shows, un-minimises and focuses the window "main" when it exists. Any
  // thread: the request runs on the main loop; failures are ignored.
  void present_main_window();

  // Writes the default window icon as a PNG file (for the tray); false
  // when there is none or it cannot be written.
  static bool save_window_icon(const std::string& png_path);

  // Replaces the command dispatcher (main thread, before run()).
  void set_dispatcher(CommandDispatcher* dispatcher);

  // The content security policy of the pages served from now on. A page
  // already shown under another policy is loaded again, so that no page
  // keeps sources the new policy drops. Any thread: runs on the main loop.
  void set_page_policy(std::string policy);

  // Emits events to the page; usable from any thread, also after the shell is gone.
  EventEmitter emitter() const;

  // Test hook: runs the file-drop handling as a real drop of `paths` at
  // (x, y) would (drag-enter, drag-over, drag-drop to the page). Main thread.
  void simulate_file_drop(const std::vector<std::string>& paths, int x, int y);

  // The arguments of this process's own start (without the program name).
  const std::vector<std::string>& start_arguments() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessellane::shell
