// Scheme handler registration through a desktop entry and xdg-mime.
#include "deep_link/register.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessellane::deep_link {
namespace {

// A desktop entry's Exec argument: reserved characters force quoting, and
// inside quotes ", `, $ and \ are escaped with a backslash; a literal % is
// written %% so that it is not read as a field code.
std::string exec_quote(const std::string& arg) {
  std::string escaped;
  bool needs_quotes = arg.empty();
  for (char c : arg) {
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c)) needs_quotes = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    if (c == '%') {
      escaped += "%%";
      continue;
    }
    escaped += c;
  }
  return needs_quotes ? "\"" + escaped + "\"" : escaped;
}

bool write_atomically(const std::filesystem::path& path, const std::string& text, std::string& error) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  if (!ok) error = std::strerror(errno);
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

std::string scheme_handler_entry(const SchemeRegistration& r) {
  std::string mime;
  for (const auto& s : r.schemes) mime += "x-scheme-handler/" + s + ";";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         r.name +
         "\n"
         "Exec=" +
         exec_quote(r.executable.string()) +
         " %u\n"
         "MimeType=" +
         mime +
         "\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

std::expected<void, std::string> register_scheme_handler(const SchemeRegistration& r) {
  std::error_code ec;
  // An entry naming a file that is not there ("… (deleted)" after the
  // program was replaced) would leave every link without a handler.
  if (!r.executable.is_absolute() || !std::filesystem::is_regular_file(r.executable, ec)) {
    return std::unexpected("the program file " + r.executable.string() + " is not there; the handler is left as it is");
  }
  std::filesystem::create_directories(r.applications_dir, ec);
  if (ec) return std::unexpected("the applications folder cannot be created: " + ec.message());
  std::string error;
  if (!write_atomically(r.applications_dir / r.desktop_id, scheme_handler_entry(r), error)) {
    return std::unexpected("the scheme handler entry cannot be written: " + error);
  }
  const auto run = r.run ? r.run : run_program;
  for (const auto& scheme : r.schemes) {
    const int status = run({"xdg-mime", "default", r.desktop_id, "x-scheme-handler/" + scheme});
    if (status != 0) return std::unexpected("xdg-mime failed for the scheme " + scheme);
  }
  return {};
}

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessellane::deep_link
