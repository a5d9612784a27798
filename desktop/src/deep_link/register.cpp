// Scheme handler registration through a desktop entry and xdg-mime.
#include "deep_link/register.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "deep_link/desktop_entry.hpp"

extern char** environ;

namespace tessellane::deep_link {
namespace {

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

std::filesystem::path handler_entry_path(const SchemeRegistration& r) {
  return r.data_dir / "applications" / (r.app_id + ".desktop");
}

std::filesystem::path service_file_path(const SchemeRegistration& r) {
  return r.data_dir / "dbus-1" / "services" / (r.app_id + ".service");
}

std::expected<void, std::string> register_scheme_handler(const SchemeRegistration& r) {
  std::error_code ec;
  // An entry naming a file that is not there ("… (deleted)" after the
  // program was replaced) would leave every link without a handler.
  if (!r.executable.is_absolute() || !std::filesystem::is_regular_file(r.executable, ec)) {
    return std::unexpected("the program file " + r.executable.string() + " is not there; the handler is left as it is");
  }
  const ProgramEntry program{.executable = r.executable, .app_id = r.app_id, .name = r.name, .schemes = r.schemes};
  // The service first: an entry that says DBusActivatable is only of use
  // once the bus can start the program.
  for (const auto& [path, text] : {std::pair{service_file_path(r), service_file_text(program)},
                                   std::pair{handler_entry_path(r), handler_entry_text(program)}}) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("the folder " + path.parent_path().string() + " cannot be created: " + ec.message());
    std::string error;
    if (!write_atomically(path, text, error)) {
      return std::unexpected("the file " + path.string() + " cannot be written: " + error);
    }
  }
  for (const auto& stale : r.stale_entries) std::filesystem::remove(r.data_dir / "applications" / stale, ec);
  const auto run = r.run ? r.run : run_program;
  for (const auto& scheme : r.schemes) {
    const int status = run({"xdg-mime", "default", r.app_id + ".desktop", "x-scheme-handler/" + scheme});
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
