/*
 * Works out where downloads go and turns a path typed by the user into one the program can use.
 * PathEnv carries the lookups for home, download folder and current directory as replaceable
 * functions, and PathEnv::system fills them from the real machine. The default directory and the
 * normalizing of input both take a PathEnv and treat an unset function as an unavailable answer.
 */
#include "commands/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dirs.hpp"
#include "url/encoding.hpp"

namespace tessellane::commands {

namespace fs = std::filesystem;

PathEnv PathEnv::system() {
  PathEnv env;
  env.home = [] { return app::home_dir(); };
  env.download_dir = []() -> std::optional<fs::path> {
    auto home = app::home_dir();
    if (!home) return std::nullopt;
    fs::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
      config = fs::path(xdg);
    } else {
      config = *home / ".config";
    }
    std::ifstream in(config / "user-dirs.dirs");
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_user_dirs_download(ss.str(), *home);
  };
  env.current_dir = []() -> std::expected<fs::path, std::string> {
    std::error_code ec;
    auto p = fs::current_path(ec);
    if (ec) return std::unexpected(ec.message());
    return p;
  };
  return env;
}

// The last well-formed XDG_DOWNLOAD_DIR line decides: a later one naming the home folder or a
// relative path clears an earlier find, while badly quoted lines are skipped and change nothing.
std::optional<fs::path> parse_user_dirs_download(std::string_view content, const fs::path& home) {
  std::optional<fs::path> found;
  std::size_t pos = 0;
  while (pos <= content.size()) {
    std::size_t end = content.find('\n', pos);
    // Without this, a last line lacking a newline would make end + 1 wrap to 0 and the loop start
    // over forever.
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    line = line.substr(1, line.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A backslash is dropped and the character after it kept as it is; one at the very end
      // stays.
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else {
        value += line[i];
      }
    }
    fs::path p;
    if (value == "$HOME") {
      p = home;
    } else if (value.starts_with("$HOME/")) {
      // Skips the six characters of "$HOME/", so "$HOME/Music" under /home/u gives /home/u/Music.
      p = home / value.substr(6);
    } else {
      p = value;
    }
    // "$HOME/" alone means the desktop has no download folder of its own.
    if (p.is_absolute() && (p / "").lexically_normal() != (home / "").lexically_normal())
      found = p;
    else
      found.reset();
  }
  return found;
}

// Without a home folder the configured download folder is not even asked for; the current
// directory comes next, and the last resort is the relative path ".".
fs::path default_download_directory_path(const PathEnv& env) {
  if (auto home = env.home ? env.home() : std::nullopt) {
    if (auto d = env.download_dir ? env.download_dir() : std::nullopt) return *d;
    return *home / "Downloads";
  }
  if (env.current_dir) {
    if (auto cwd = env.current_dir()) return *cwd;
  }
  return fs::path(".");
}

std::expected<fs::path, std::string> normalize_user_path(std::string_view input, const fs::path& default_path,
                                                         const PathEnv& env) {
  const std::string_view text = url::trim_unicode_whitespace(input);
  // Blank input yields the default exactly as passed in, even if it is relative.
  if (text.empty()) return default_path;
  auto home = env.home ? env.home() : std::nullopt;
  fs::path p;
  if (text == "~") {
    if (!home) return std::unexpected(std::string("home directory is unavailable"));
    p = *home;
  } else if (text.starts_with("~/") || text.starts_with("~\\")) {
    if (!home) return std::unexpected(std::string("home directory is unavailable"));
    p = *home / fs::path(std::string(text.substr(2)));
  } else {
    // Only a bare "~" or one followed by a slash or backslash is expanded; "~bob/x" is an ordinary
    // relative name.
    p = fs::path(std::string(text));
  }
  if (p.is_absolute()) return p;
  // Relative input is taken from the home folder, not the current directory: "docs/a" becomes
  // /home/u/docs/a. The current directory serves only when there is no home.
  if (home) return *home / p;
  if (!env.current_dir) return std::unexpected(std::string("resolve current directory failed: unavailable"));
  auto cwd = env.current_dir();
  if (!cwd) return std::unexpected("resolve current directory failed: " + cwd.error());
  return *cwd / p;
}

}  // namespace tessellane::commands
