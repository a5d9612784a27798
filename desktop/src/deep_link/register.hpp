// Registers the program as the handler of the "tessellane" scheme for the
// current user: a desktop entry under $XDG_DATA_HOME/applications naming
// the running executable, then `xdg-mime default <entry> x-scheme-handler/<scheme>`
// started with an argument vector (never through a shell).
//
//   deep_link::register_scheme_handler({.executable = "/opt/tl/tessellane-link",
//                                       .applications_dir = data_home / "applications",
//                                       .desktop_id = "app.tessellane.glimmerhold-handler.desktop"});
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessellane::deep_link {

struct SchemeRegistration {
  std::filesystem::path executable;
  std::filesystem::path applications_dir;
  std::string desktop_id;  // file name of the entry, ending in ".desktop"
  std::string name = "Tessellane Glimmerhold";
  std::vector<std::string> schemes = {"tessellane"};
  // Runs a program with its arguments and answers its exit status; tests
  // replace it. The default spawns the program directly and waits.
  std::function<int(const std::vector<std::string>& argv)> run;
};

// The entry's text: Exec quotes the executable by the desktop-entry rules
// and passes the link as %u.
std::string scheme_handler_entry(const SchemeRegistration& r);

// Writes the entry (atomically) and makes it the default for each scheme.
// Refuses, writing nothing, when `executable` is not an absolute path that
// names a regular file.
[[nodiscard]] std::expected<void, std::string> register_scheme_handler(const SchemeRegistration& r);

// Spawns argv[0] (looked up in PATH) with the arguments, waits, answers the
// exit status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

}  // namespace tessellane::deep_link
