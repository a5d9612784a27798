// The text of the files through which the desktop starts the program: its
// desktop entries (the link handler and the start-at-login entry) and the
// D-Bus service file that lets the session bus start it.
//
// An Exec value is read in two steps. The key file is read first, which
// turns "\\" into "\" (and "\s", "\n", "\t", "\r" into their characters;
// any other backslash makes the whole file unreadable). The value is then
// split into arguments with the shell's quoting rules: an argument holding
// a reserved character stands in double quotes, inside which each of
// ", `, $ and the backslash carries a backslash. In a desktop entry "%" starts a field code, so a
// literal one is written "%%"; a service file has no field codes.
//
//   desktop_exec_argument("/opt/tl $1/tessellane-link")  // "\"/opt/tl \\\\$1/tessellane-link\""
//   service_exec_argument("/opt/tl/tessellane-link")     // "/opt/tl/tessellane-link"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessellane::deep_link {

// One argument of a desktop entry's Exec value, as written in the file.
std::string desktop_exec_argument(std::string_view argument);

// One argument of a D-Bus service file's Exec value, as written in the file.
std::string service_exec_argument(std::string_view argument);

// A plain string value (Name, TryExec) as written in a key file.
std::string key_file_string(std::string_view value);

// What the program's own desktop entry says about it.
struct ProgramEntry {
  std::filesystem::path executable;
  std::string app_id;  // also the window class and the icon name
  std::string name = "Tessellane Glimmerhold";
  std::vector<std::string> schemes = {"tessellane"};
};

// The desktop entry that starts the program for links of its schemes. It is
// D-Bus activatable, so a launcher that honours that hands links over the
// session bus (never in a command line); the Exec line, with the link as
// %u, is for launchers that do not. Its file must be named
// "<app_id>.desktop".
std::string handler_entry_text(const ProgramEntry& entry);

// The D-Bus service file that starts the program as a bus service, for the
// file "<app_id>.service" in a dbus-1/services folder.
std::string service_file_text(const ProgramEntry& entry);

// The XDG autostart entry that starts the program at login.
std::string autostart_entry_text(const std::filesystem::path& executable, std::string_view name);

}  // namespace tessellane::deep_link
