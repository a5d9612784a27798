// Local folders the user names: the default download folder and the
// resolution of a typed or chosen folder into an absolute path.
//
//   normalize_user_path("~/Movies", default_dir, env) == home / "Movies"
//   normalize_user_path("   ", default_dir, env)      == default_dir
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessellane::commands {

// Where the helpers read the home folder, the desktop's download folder and
// the working directory from; tests pass their own.
struct PathEnv {
  std::function<std::optional<std::filesystem::path>()> home;
  // The XDG user directory for downloads, when the desktop names one.
  std::function<std::optional<std::filesystem::path>()> download_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> current_dir;

  static PathEnv system();
};

// The XDG_DOWNLOAD_DIR entry of a user-dirs.dirs text, "$HOME/" expanded;
// none when absent or not absolute.
std::optional<std::filesystem::path> parse_user_dirs_download(std::string_view content,
                                                              const std::filesystem::path& home);

std::filesystem::path default_download_directory_path(const PathEnv& env);

// "home directory is unavailable", "resolve current directory failed: {}".
std::expected<std::filesystem::path, std::string> normalize_user_path(std::string_view input,
                                                                      const std::filesystem::path& default_path,
                                                                      const PathEnv& env);

}  // namespace tessellane::commands
