// The desktop around the program, as the commands use it: native pickers,
// notifications, start at login, the deep links of this start, and the
// file manager. The window shell implements it; tests fake it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tessellane::commands {

class DesktopFacilities {
 public:
  virtual ~DesktopFacilities() = default;

  // Native dialogs on the GUI thread; none when the user cancelled. Paths
  // as texts (invalid UTF-8 replaced).
  virtual std::optional<std::vector<std::string>> pick_files() = 0;
  virtual std::optional<std::vector<std::string>> pick_folders() = 0;
  virtual std::optional<std::string> pick_directory(const std::string& start_folder) = 0;

  // Shows one notification with a plain title and a body already escaped
  // for the notification server's markup; the facility's error text.
  virtual std::expected<void, std::string> notify(const std::string& title, const std::string& body) = 0;

  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  virtual std::expected<void, std::string> set_autostart_enabled(bool enabled) = 0;

  // The URLs this process was started with (or the latest forwarded one);
  // none when there is no list.
  virtual std::expected<std::optional<std::vector<std::string>>, std::string> current_deep_links() = 0;

  // Starts the file manager on `folder` (an existing folder) without
  // waiting; the system's error text when it cannot be started. The default
  // runs "xdg-open" with the folder's file:// URI as its one argument.
  virtual std::expected<void, std::string> open_folder(const std::string& folder);
};

// The file:// URI of an absolute path, every byte outside the unreserved
// set and "/" percent-encoded.
std::string file_uri(const std::string& absolute_path);

// Starts `argv[0]` (looked up on PATH) with exactly these arguments, no
// shell, without waiting; reaped in the background.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// "&", "<", ">", "'" and '"' as markup entities.
std::string escape_markup(std::string_view text);

}  // namespace tessellane::commands
