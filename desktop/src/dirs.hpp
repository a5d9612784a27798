// Where the program keeps its files: the state directory (state database,
// backend settings, logs), the log directory, the log folder opened for the
// user and the log file reported to the user.
//
// The state directory is the user's data directory joined with "link": the
// data directory is $XDG_DATA_HOME when that is an absolute path, else
// ~/.local/share; the home directory is $HOME when set and not empty, else the
// user database's entry. With no home directory at all the state directory is
// "." and nothing is created. Every call recomputes from the environment and
// creates the directory it returns; failures to create are ignored (whoever
// opens a file there meets the error). The program's own folders ("link",
// "logs", "webview") are the owner's alone (0700), narrowed when an earlier
// run left them open, and so are the log files (0600).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/time.hpp"

namespace tessellane::app {

// Where the functions below read the environment from; tests pass their own.
struct DirEnv {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::optional<std::string>()> passwd_home;  // home directory in the user database
};

const DirEnv& system_dir_env();

inline constexpr const char* kLogFilePrefix = "tessellane-link.log";

std::optional<std::filesystem::path> home_dir(const DirEnv& env = system_dir_env());
std::optional<std::filesystem::path> data_dir(const DirEnv& env = system_dir_env());

std::filesystem::path default_state_dir(const DirEnv& env = system_dir_env());
// default_state_dir()/"logs", created.
std::filesystem::path log_directory(const DirEnv& env = system_dir_env());
// data_dir()/"link"/"logs", created; none without a home directory.
std::optional<std::filesystem::path> log_folder(const DirEnv& env = system_dir_env());

// The web view's storage (local storage, databases): default_state_dir()/"webview",
// created. Beside the state it holds, it is the owner's alone.
std::filesystem::path web_data_directory(const DirEnv& env = system_dir_env());

// The web view's cache (rebuildable data, kept out of the state directory):
// $XDG_CACHE_HOME when that is an absolute path, else ~/.cache, joined with
// "link" and "webview", created. None without a home directory.
std::optional<std::filesystem::path> web_cache_directory(const DirEnv& env = system_dir_env());

// "tessellane-link.log.2026-12-15": the daily file that holds lines of `t`'s UTC day.
std::string daily_log_file_name(util::UtcTime t);

// Records the common prefix of the daily log files (log directory joined
// with "tessellane-link.log") once; later calls are ignored.
void record_log_path(const std::filesystem::path& path);
std::optional<std::filesystem::path> recorded_log_path();

// The log file to show the user: today's dated file (UTC) in the recorded
// log directory, or in log_directory() before logging is set up. The file is
// created empty when no line has been written to it yet, so the path offered
// always names a file that exists.
std::filesystem::path current_log_path(const DirEnv& env = system_dir_env(), util::UtcTime now = util::now_utc());

// Opens a daily log file for appending, creating it when missing; the file
// is readable by its owner only (one left open by an earlier build is
// narrowed). The descriptor, or -1 with errno set.
int open_log_file(const std::filesystem::path& file);

}  // namespace tessellane::app
