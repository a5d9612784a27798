// GLib's log records in the program's log: warnings echoed to standard
// error, fatal records reported as a panic and ended with 101.
#include "shell/glib_log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "dirs.hpp"
#include "log.hpp"
#include "logging.hpp"
#include "test_dir.hpp"

namespace tessellane::shell {
namespace {

using tessellane::testing::read_file;
using tessellane::testing::TempDir;

TEST(DesktopGlibLog, WarningsReachTheLogAndStandardError) {
  // The "info" level lets the message record through as well; it is expected below as an INFO
  // line.
  log::Capture cap("info");
  install_glib_log_bridge();
  ::testing::internal::CaptureStderr();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "theme parsing error: %s", "line 3");
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "just a message");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Gtk-WARNING"), std::string::npos) << err;
  EXPECT_NE(err.find("theme parsing error: line 3"), std::string::npos) << err;
  // Only the warning is echoed to standard error; the plain message goes to the log alone.
  EXPECT_EQ(err.find("just a message"), std::string::npos) << err;
  const std::string text = cap.text();
  EXPECT_NE(text.find("WARN glib::Gtk: theme parsing error: line 3"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO glib::Gtk: just a message"), std::string::npos) << text;
}

// EXPECT_EXIT runs its block in a child process, so the writer, the hook and the bridge installed
// there do not touch this one. The parent then reads the log file the child left behind.
TEST(DesktopGlibLogDeathTest, FatalRecordIsAPanicWithItsMessageAnd101) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        auto writer = app::LogWriter::start(tmp.path());
        if (!writer) ::_exit(3);
        app::install_panic_hook(writer->get());
        log::install(app::make_sink(**writer), app::filter_from("off"));
        install_glib_log_bridge();
        g_error("cannot create the rendering context: %s", "no GPU");
      },
      ::testing::ExitedWithCode(101), "cannot create the rendering context: no GPU");
  // The child's filter was "off", so finding the record shows that a panic reaches the file
  // regardless of the filter.
  const std::string text = read_file(tmp.path() / app::daily_log_file_name(util::now_utc()));
  EXPECT_NE(text.find("ERROR panic: panic hook fired payload=cannot create the rendering context: no GPU location="),
            std::string::npos)
      << text;
  // The location must not start with a slash, which would mean an absolute source path in the log.
  EXPECT_EQ(text.find("location=/"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessellane::shell
