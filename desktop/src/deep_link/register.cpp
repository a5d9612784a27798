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

// POSIX leaves this declaration to the program. run_program passes it on, so that the child sees
// the same PATH and XDG variables as this process.
extern char** environ;

namespace tessellane::deep_link {
namespace {

// Fills a temporary file and renames it over `path`, so a reader finds either the old text or the
// whole new one. The folder must exist already. On failure `error` is set, the temporary file is
// removed and the old file stays.
bool write_atomically(const std::filesystem::path& path, const std::string& text, std::string& error) {
  // The temporary file lies in the target's folder because a rename cannot cross file systems. For
  // "/d/a.desktop" the pattern is "/d/.a.desktop.tmp-XXXXXX"; mkostemp overwrites the six X in
  // place, so `temp` then holds the real name that the rename and the unlink need.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // The data is synced before the rename, so that after a crash the final name does not stand for
  // a file whose text never reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Read before the close below, which may change errno.
  if (!ok) error = std::strerror(errno);
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Follows symbolic links, so a link made by entry_program_path passes when its target is a regular
// file. The error code turns a failed lookup into false instead of an exception.
bool names_program(const std::filesystem::path& program) {
  std::error_code ec;
  return program.is_absolute() && std::filesystem::is_regular_file(program, ec);
}

}  // namespace

std::expected<std::filesystem::path, std::string> entry_program_path(const std::filesystem::path& program,
                                                                     const std::filesystem::path& link) {
  if (!program.is_absolute()) return std::unexpected("the program path " + program.string() + " is not absolute");
  std::error_code ec;
  if (program.string().find('%') == std::string::npos) {
    // Only a symbolic link is removed: a regular file or a folder at `link` stays. A failed
    // removal does not change the answer.
    if (std::filesystem::is_symlink(link, ec)) std::filesystem::remove(link, ec);
    return program;
  }
  if (link.string().find('%') != std::string::npos || !link.is_absolute()) {
    return std::unexpected("no path without \"%\" names the program " + program.string());
  }
  std::filesystem::create_directories(link.parent_path(), ec);
  if (ec) return std::unexpected("the folder " + link.parent_path().string() + " cannot be created: " + ec.message());
  // Compares the stored target as written. When `link` is missing or is no link, the call gives an
  // empty path, which never equals the absolute `program`, and the link is made below.
  if (std::filesystem::read_symlink(link, ec) == program) return link;
  // Made beside it and renamed over it, so the link never names nothing.
  const std::filesystem::path fresh = link.parent_path() / ("." + link.filename().string() + ".new");
  // An interrupted run may have left this name behind, and create_symlink fails on a name that
  // exists.
  std::filesystem::remove(fresh, ec);
  std::filesystem::create_symlink(program, fresh, ec);
  if (!ec) std::filesystem::rename(fresh, link, ec);
  if (ec) {
    // A second error code, so that the cleanup does not overwrite the cause reported below.
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    return std::unexpected("the link " + link.string() + " cannot be made: " + ec.message());
  }
  return link;
}

std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& file,
                                                       const std::filesystem::path& program, std::string_view name) {
  if (!names_program(program)) return std::unexpected("the program file " + program.string() + " is not there");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("create autostart folder failed: " + ec.message());
  std::string error;
  if (!write_atomically(file, autostart_entry_text(program, name), error)) {
    return std::unexpected("write autostart entry failed: " + error);
  }
  return {};
}

std::filesystem::path handler_entry_path(const SchemeRegistration& r) {
  // The suffix is appended as text: replacing an extension would cut the last part off a dotted id
  // such as "app.tessellane.glimmerhold".
  return r.data_dir / "applications" / (r.app_id + ".desktop");
}

std::filesystem::path service_file_path(const SchemeRegistration& r) {
  return r.data_dir / "dbus-1" / "services" / (r.app_id + ".service");
}

std::expected<void, std::string> register_scheme_handler(const SchemeRegistration& r) {
  std::error_code ec;
  // An entry naming a file that is not there ("… (deleted)" after the
  // program was replaced) would leave every link without a handler.
  if (!names_program(r.executable)) {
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
  // Reached only when both new files are written, so a failed write leaves the old entries in
  // place. A missing entry is no error, and other failures are ignored.
  for (const auto& stale : r.stale_entries) std::filesystem::remove(r.data_dir / "applications" / stale, ec);
  const auto run = r.run ? r.run : run_program;
  // Stops at the first scheme that fails. The files and the defaults set before it stay, and a
  // later call goes through all of it again.
  for (const auto& scheme : r.schemes) {
    const int status = run({"xdg-mime", "default", r.app_id + ".desktop", "x-scheme-handler/" + scheme});
    if (status != 0) return std::unexpected("xdg-mime failed for the scheme " + scheme);
  }
  return {};
}

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlive the call; the list must end with a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads an empty standard input, so it cannot wait for someone to type.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped and its status
  // unknown.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and counts as -1, so callers that test for 0 see
  // a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessellane::deep_link
