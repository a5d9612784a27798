// State and log directory resolution.
#include "dirs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace tessellane::app {
namespace {

void create_dirs(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);  // failure ignored by design
}

// Creates `p` (its missing parents with the usual modes) readable by its
// owner only: our folders hold the state database, the logs and the web
// view's storage, none of which another user of the computer may read. A
// folder of ours that an earlier build left open is narrowed; one that
// belongs to someone else is left alone. Failures are ignored as above.
void create_private_dir(const std::filesystem::path& p) {
  // The parents, such as ~/.local/share, are shared with other programs, so they get the usual
  // modes and are not narrowed.
  if (p.has_parent_path()) create_dirs(p.parent_path());
  (void)::mkdir(p.c_str(), 0700);
  struct stat st {};
  // The result of mkdir is not needed: stat shows what is there now, whether just made, made
  // earlier or missing. It follows symbolic links, so a folder reached through a link is treated
  // alike.
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // The mask keeps the permission and special bits and drops the file type: a folder left at 0755
  // differs from 0700 and is changed, one at 0700 costs no call.
  if ((st.st_mode & 07777) != 0700) (void)::chmod(p.c_str(), 0700);
}

// Holds the path set by record_log_path; `mu` guards every read and write of it.
struct LogPathSlot {
  std::mutex mu;
  std::optional<std::filesystem::path> path;
};

LogPathSlot& log_path_slot() {
  // Made on first use and never deleted, so a thread still running while the process exits can
  // lock it.
  static LogPathSlot* s = new LogPathSlot;
  return *s;
}

}  // namespace

const DirEnv& system_dir_env() {
  static const DirEnv env{
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      []() -> std::optional<std::string> {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf answers -1 when the system names no limit, and a buffer size is needed all the
        // same.
        if (size <= 0) size = 16384;
        std::vector<char> buf(static_cast<std::size_t>(size));
        passwd pw{};
        passwd* out = nullptr;
        // A user without an entry gives the result 0 with `out` null, so both are checked.
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir ||
            out->pw_dir[0] == '\0')
          return std::nullopt;
        // The strings of `pw` lie in `buf`, which ends with this function, so the folder is copied
        // out.
        return std::string(out->pw_dir);
      },
  };
  return env;
}

std::optional<std::filesystem::path> home_dir(const DirEnv& env) {
  if (auto home = env.getenv("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (auto home = env.passwd_home(); home && !home->empty()) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir(const DirEnv& env) {
  const auto home = home_dir(env);
  if (!home) return std::nullopt;  // no home: no data directory, whatever XDG_DATA_HOME says
  if (auto xdg = env.getenv("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    std::filesystem::path p(*xdg);
    // A relative value is passed over: with the home /home/u and XDG_DATA_HOME set to "data", the
    // answer is /home/u/.local/share.
    if (p.is_absolute()) return p;
  }
  return *home / ".local" / "share";
}

std::filesystem::path default_state_dir(const DirEnv& env) {
  const auto data = data_dir(env);
  if (!data) return ".";
  auto dir = *data / "link";
  create_private_dir(dir);
  return dir;
}

std::optional<std::filesystem::path> web_cache_directory(const DirEnv& env) {
  const auto home = home_dir(env);
  if (!home) return std::nullopt;
  std::filesystem::path cache = *home / ".cache";
  if (auto xdg = env.getenv("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    std::filesystem::path p(*xdg);
    if (p.is_absolute()) cache = p;
  }
  // Made in a step of its own: create_private_dir gives parents the usual modes, so asking only
  // for "webview" could leave a new "link" open to other users.
  create_private_dir(cache / "link");
  auto dir = cache / "link" / "webview";
  create_private_dir(dir);
  return dir;
}

std::filesystem::path web_data_directory(const DirEnv& env) {
  // Without a home directory this is "./webview", made under the working directory.
  auto dir = default_state_dir(env) / "webview";
  create_private_dir(dir);
  return dir;
}

std::filesystem::path log_directory(const DirEnv& env) {
  auto dir = default_state_dir(env) / "logs";
  create_private_dir(dir);
  return dir;
}

std::optional<std::filesystem::path> log_folder(const DirEnv& env) {
  const auto data = data_dir(env);
  // Unlike log_directory, this does not fall back to the working directory.
  if (!data) return std::nullopt;
  // As with the cache, "link" is narrowed before the folder inside it is made.
  create_private_dir(*data / "link");
  auto dir = *data / "link" / "logs";
  create_private_dir(dir);
  return dir;
}

std::string daily_log_file_name(util::UtcTime t) {
  using namespace std::chrono;
  // Rounds down to the start of the UTC day, so 23:59:59 still belongs to the day it ends. Month
  // and day are padded, as in "2026-01-05", which makes the names sort by date.
  const year_month_day ymd{floor<days>(t)};
  return fmt::format("{}.{:04}-{:02}-{:02}", kLogFilePrefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

void record_log_path(const std::filesystem::path& path) {
  LogPathSlot& s = log_path_slot();
  std::lock_guard lock(s.mu);
  if (!s.path) s.path = path;
}

std::optional<std::filesystem::path> recorded_log_path() {
  LogPathSlot& s = log_path_slot();
  std::lock_guard lock(s.mu);
  // The caller gets a copy, made while the lock is held.
  return s.path;
}

std::filesystem::path current_log_path(const DirEnv& env, util::UtcTime now) {
  const auto recorded = recorded_log_path();
  // What is recorded is a file prefix, not a folder: "/d/logs/tessellane-link.log" gives
  // "/d/logs".
  const std::filesystem::path dir = recorded ? recorded->parent_path() : log_directory(env);
  auto file = dir / daily_log_file_name(now);
  // Opened only to bring the file into being. If that fails, the path is returned all the same.
  const int fd = open_log_file(file);
  if (fd >= 0) ::close(fd);
  return file;
}

int open_log_file(const std::filesystem::path& file) {
  // Appending opens never truncate what the writer has already written.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  // The mode given to open counts only for a new file, so an existing one is checked here. Working
  // on the descriptor reaches the very file that was opened, whatever its name points to by now;
  // devices and files of other users keep their modes.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600) {
    (void)::fchmod(fd, 0600);
  }
  return fd;
}

}  // namespace tessellane::app
