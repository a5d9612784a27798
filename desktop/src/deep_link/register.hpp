// Registers the program as the handler of the "tessellane" scheme for the
// current user: a D-Bus activatable desktop entry under
// $XDG_DATA_HOME/applications naming the running executable, the D-Bus
// service file beside it under $XDG_DATA_HOME/dbus-1/services, then
// `xdg-mime default <entry> x-scheme-handler/<scheme>` started with an
// argument vector (never through a shell).
//
// A launcher that honours DBusActivatable hands a link to the program over
// the session bus (the bus starts the program first when it does not run),
// so the link is never part of a command line; one that runs the entry's
// Exec line still passes the link as an argument.
//
//   deep_link::register_scheme_handler({.executable = "/opt/tl/tessellane-link",
//                                       .data_dir = data_home,
//                                       .app_id = "app.tessellane.glimmerhold"});
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellane::deep_link {

struct SchemeRegistration {
  // The program, by the path entries may name it by (entry_program_path).
  std::filesystem::path executable;
  std::filesystem::path data_dir;  // $XDG_DATA_HOME
  // The application id: the bus name the program owns, and so the entry's
  // and the service file's names.
  std::string app_id;
  std::string name = "Tessellane Glimmerhold";
  std::vector<std::string> schemes = {"tessellane"};
  // Entries earlier versions wrote under applications/, removed.
  std::vector<std::string> stale_entries;
  // Runs a program with its arguments and answers its exit status; tests
  // replace it. The default spawns the program directly and waits.
  std::function<int(const std::vector<std::string>& argv)> run;
};

// Where the entry and the service file go.
std::filesystem::path handler_entry_path(const SchemeRegistration& r);
std::filesystem::path service_file_path(const SchemeRegistration& r);

// Writes the service file and the entry (each atomically) and makes the
// entry the default for each scheme.
// Refuses, writing nothing, when `executable` is not an absolute path that
// names a regular file.
[[nodiscard]] std::expected<void, std::string> register_scheme_handler(const SchemeRegistration& r);

// The path the desktop entries name the program by: `program` itself, or,
// when its path holds a "%", the symbolic link `link` to it, made (or
// pointed anew) here. GLib looks for an entry's program before it expands
// the entry's field codes, so a program path written with "%%" names no
// file and GLib refuses the whole entry. A link left at `link` by an
// earlier start is removed when `program` needs none. Refuses when
// `program` is not absolute, or when `link` holds a "%" too or cannot be
// made.
//
//   entry_program_path("/opt/100% tl/tessellane-link", state / "bin" / "tessellane-link")
//     // state/bin/tessellane-link -> /opt/100% tl/tessellane-link
[[nodiscard]] std::expected<std::filesystem::path, std::string> entry_program_path(const std::filesystem::path& program,
                                                                                   const std::filesystem::path& link);

// Writes the XDG autostart entry `file` (atomically, creating its folder)
// that starts `program` at login. Refuses, writing nothing, when `program`
// is not an absolute path that names a regular file.
[[nodiscard]] std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& file,
                                                                     const std::filesystem::path& program,
                                                                     std::string_view name);

// Spawns argv[0] (looked up in PATH) with the arguments, waits, answers the
// exit status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

}  // namespace tessellane::deep_link
