// The desktop entries and the D-Bus service file the program writes, read
// back and started by the code that starts the program from them: GLib's
// desktop-entry launcher (what `gio open` and GLib-based desktops use) and
// the session bus. The program sits in folders whose names hold each
// character these formats reserve.
#include "deep_link/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deep_link/register.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellane::deep_link;

// With "%" too: GLib looks for an entry's program before it expands field
// codes, so such a program is named by a link without one
// (entry_program_path).
const std::vector<std::string> kFolderNames = {
    "plain",
    "with space",
    "dollar $HOME",
    "quote \"q\"",
    "backtick `id`",
    "backslash \\n\\",
    "apostrophe it's",
    "all $\"`\\'; #(x) \\$HOME",
    "100%",
    "%u %f %%",
    "My Apps $HOME 100% \"q\"",
};

// A stand-in for the program: writes the path it was started by and its
// arguments, one a line, to `out`.
fs::path make_program(const fs::path& folder, const fs::path& out) {
  fs::create_directories(folder);
  const fs::path program = folder / "tessellane-link";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string() << ".tmp'\nmv '"
                         << out.string() << ".tmp' '" << out.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// The lines `out` gets once the stand-in ran (waits up to 20 s).
std::vector<std::string> wait_for_run(const fs::path& out) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// GLib reads the entry, and starting it runs `program` (by the path
// `named`, a link to it or the same path).
void expect_launches(const fs::path& entry, const fs::path& named, const fs::path& program,
                     const std::vector<std::string>& uris, const fs::path& out) {
  // The key file's own escapes first, read strictly: GLib's launcher lets
  // an invalid escape through as it stands, other readers of the entry
  // (and newer GLib) refuse the value.
  GKeyFile* keys = g_key_file_new();
  GError* error = nullptr;
  ASSERT_TRUE(g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, &error)) << error->message;
  gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", &error);
  EXPECT_EQ(error, nullptr) << error->message << "\n" << tessellane::testing::read_file(entry);
  g_clear_error(&error);
  g_free(exec);
  g_key_file_unref(keys);

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << "GLib cannot read " << entry << ":\n" << tessellane::testing::read_file(entry);
  GList* list = nullptr;
  for (const auto& uri : uris) list = g_list_append(list, const_cast<char*>(uri.c_str()));
  const gboolean launched = g_app_info_launch_uris(G_APP_INFO(info), list, nullptr, &error);
  g_list_free(list);
  EXPECT_TRUE(launched) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(info);
  std::vector<std::string> expected{named.string()};
  expected.insert(expected.end(), uris.begin(), uris.end());
  EXPECT_EQ(wait_for_run(out), expected);
  EXPECT_TRUE(fs::equivalent(named, program));
}

class DesktopEntryQuoting : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus: a D-Bus activatable entry is then started through its
    // Exec line, which is what is checked here.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tl-no-bus", 1);
    ::unsetenv("DISPLAY");
  }
  tessellane::testing::TempDir dir_;
};

// As the program writes them at start: named by entry_program_path, the
// handler entry by register_scheme_handler, the autostart entry by
// write_autostart_entry.
TEST_F(DesktopEntryQuoting, HandlerAndAutostartEntriesStartTheProgramAtItsPath) {
  int n = 0;
  for (const auto& name : kFolderNames) {
    SCOPED_TRACE(name);
    const fs::path out = dir_.path() / ("ran-" + std::to_string(n++));
    const fs::path program = make_program(dir_.path() / "opt" / name, out);
    const fs::path data = dir_.path() / ("data-" + std::to_string(n));
    const auto named = entry_program_path(program, data / "link" / "bin" / "tessellane-link");
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(*named == program, name.find('%') == std::string::npos) << *named;

    SchemeRegistration r;
    r.executable = *named;
    r.data_dir = data;
    r.app_id = "app.tessellane.glimmerhold";
    r.run = [](const std::vector<std::string>&) { return 0; };
    ASSERT_TRUE(register_scheme_handler(r));
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(handler_entry_path(r).c_str());
    ASSERT_NE(info, nullptr) << tessellane::testing::read_file(handler_entry_path(r));
    char* try_exec = g_desktop_app_info_get_string(info, "TryExec");
    EXPECT_EQ(std::string(try_exec ? try_exec : ""), named->string());
    g_free(try_exec);
    g_object_unref(info);
    expect_launches(handler_entry_path(r), *named, program, {"tessellane://room?slug=aurora&token=t%20k"}, out);

    fs::remove(out);
    const fs::path autostart = dir_.path() / ("config-" + std::to_string(n)) / "autostart" / "tl.desktop";
    ASSERT_TRUE(write_autostart_entry(autostart, *named, "Tessellane Glimmerhold"));
    expect_launches(autostart, *named, program, {}, out);
  }
}

// The link follows the program it names from one start to the next, and
// goes once the program's path needs none; a program that is not there is
// not written into an autostart entry.
TEST_F(DesktopEntryQuoting, TheLinkFollowsTheProgram) {
  const fs::path link = dir_.path() / "state" / "bin" / "tessellane-link";
  const fs::path first = make_program(dir_.path() / "opt" / "v1 100%", dir_.path() / "ran-1");
  const fs::path second = make_program(dir_.path() / "opt" / "v2 100%", dir_.path() / "ran-2");
  const fs::path plain = make_program(dir_.path() / "opt" / "plain", dir_.path() / "ran-3");
  EXPECT_EQ(entry_program_path(first, link), link);
  EXPECT_EQ(fs::read_symlink(link), first);
  EXPECT_EQ(entry_program_path(first, link), link);
  EXPECT_EQ(entry_program_path(second, link), link);
  EXPECT_EQ(fs::read_symlink(link), second);
  EXPECT_EQ(entry_program_path(plain, link), plain);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(entry_program_path(first, dir_.path() / "state 100%" / "tessellane-link"));
  EXPECT_FALSE(entry_program_path("relative/tessellane-link", link));

  const fs::path autostart = dir_.path() / "autostart" / "tl.desktop";
  EXPECT_FALSE(write_autostart_entry(autostart, dir_.path() / "opt" / "gone" / "tessellane-link", "T"));
  EXPECT_FALSE(write_autostart_entry(autostart, plain.string() + " (deleted)", "T"));
  EXPECT_FALSE(fs::exists(autostart));
}

// The session bus reads the service file and starts the program from it.
TEST_F(DesktopEntryQuoting, ServiceFileStartsTheProgramAtItsPath) {
  if (!g_find_program_in_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  const fs::path services = dir_.path() / "services";
  fs::create_directories(services);
  std::vector<std::pair<std::string, fs::path>> cases;  // bus name, program
  int n = 0;
  for (const auto& name : kFolderNames) {
    const std::string id = "app.tessellane.case" + std::to_string(n);
    const fs::path program = make_program(dir_.path() / "opt" / name, dir_.path() / ("bus-ran-" + std::to_string(n)));
    std::ofstream(services / (id + ".service")) << service_file_text({.executable = program, .app_id = id});
    cases.emplace_back(id, program);
    ++n;
  }
  const fs::path config = dir_.path() / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir="
                        << dir_.path().string() << "</listen><auth>EXTERNAL</auth><servicedir>" << services.string()
                        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  GError* error = nullptr;
  const std::string config_arg = "--config-file=" + config.string();
  GSubprocess* daemon = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", config_arg.c_str(),
                                         "--nofork", "--print-address=1", nullptr);
  ASSERT_NE(daemon, nullptr) << error->message;
  // Ended however the test ends.
  std::unique_ptr<GSubprocess, void (*)(GSubprocess*)> daemon_guard(daemon, [](GSubprocess* p) {
    g_subprocess_force_exit(p);
    g_subprocess_wait(p, nullptr, nullptr);
    g_object_unref(p);
  });
  GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon));
  char* address = g_data_input_stream_read_line(lines, nullptr, nullptr, &error);
  ASSERT_NE(address, nullptr) << (error ? error->message : "dbus-daemon printed no address");
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  // Every start is asked for at once: the stand-in ends without taking the
  // name, and the bus would answer each only when its start times out.
  for (const auto& [id, program] : cases) {
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "StartServiceByName", g_variant_new("(su)", id.c_str(), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
  }
  n = 0;
  for (const auto& [id, program] : cases) {
    SCOPED_TRACE(program.string());
    EXPECT_EQ(wait_for_run(dir_.path() / ("bus-ran-" + std::to_string(n++))),
              (std::vector<std::string>{program.string(), "--gapplication-service"}));
  }
  g_object_unref(bus);
  g_free(address);
  g_object_unref(lines);
}

// The escapes themselves, for the characters that need them.
TEST(DesktopEntryText, ExecArgumentEscapes) {
  struct Case {
    std::string arg, desktop, service;
  } cases[] = {
      {"/usr/bin/tessellane-link", "/usr/bin/tessellane-link", "/usr/bin/tessellane-link"},
      {"/opt/a b", "\"/opt/a b\"", "\"/opt/a b\""},
      {"/opt/$x", "\"/opt/\\\\$x\"", "\"/opt/\\\\$x\""},
      {"/opt/\"q\"", "\"/opt/\\\\\"q\\\\\"\"", "\"/opt/\\\\\"q\\\\\"\""},
      {"/opt/`c`", "\"/opt/\\\\`c\\\\`\"", "\"/opt/\\\\`c\\\\`\""},
      {"/opt/\\", "\"/opt/\\\\\\\\\"", "\"/opt/\\\\\\\\\""},
      {"/opt/100%", "/opt/100%%", "/opt/100%"},
      {"", "\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(desktop_exec_argument(c.arg), c.desktop);
    EXPECT_EQ(service_exec_argument(c.arg), c.service);
  }
}

}  // namespace
