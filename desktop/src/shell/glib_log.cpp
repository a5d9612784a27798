// GLib log writer that hands records to the program's log facade.
#include "shell/glib_log.hpp"

#include <glib.h>

#include <cstdio>
#include <string>

#include "log.hpp"
#include "logging.hpp"

namespace tessellane::shell {
namespace {

std::string field_text(const GLogField& f) {
  const char* v = static_cast<const char*>(f.value);
  return f.length < 0 ? std::string(v ? v : "") : std::string(v, static_cast<std::size_t>(f.length));
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  log::Level level = log::Level::Debug;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    level = log::Level::Error;
  } else if (flags & G_LOG_LEVEL_WARNING) {
    level = log::Level::Warn;
  } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    level = log::Level::Info;
  }
  std::string domain;
  std::string message;
  std::string code_file;
  std::string code_line;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") {
      domain = field_text(fields[i]);
    } else if (key == "MESSAGE") {
      message = field_text(fields[i]);
    } else if (key == "CODE_FILE") {
      code_file = field_text(fields[i]);
    } else if (key == "CODE_LINE") {
      code_line = field_text(fields[i]);
    }
  }
  std::string target = "glib";
  if (!domain.empty()) {
    target += "::";
    for (char c : domain) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      target += ok ? c : '_';
    }
  }
  if (log::enabled(level, target)) log::emit(level, target, message);

  // Warnings and worse also go to standard error, in GLib's own format, so
  // that someone running the program from a terminal sees them.
  const bool fatal = (flags & G_LOG_FLAG_FATAL) != 0 || (flags & G_LOG_LEVEL_ERROR) != 0;
  if (fatal || level >= log::Level::Warn) {
    gchar* text = g_log_writer_format_fields(flags, fields, n_fields, FALSE);
    std::fprintf(stderr, "%s\n", text ? text : message.c_str());
    std::fflush(stderr);
    g_free(text);
  }
  // GLib would end the process with a breakpoint trap after a fatal record
  // (no panic line, exit 133); end it the program's way instead.
  if (fatal) {
    const std::string location = code_file.empty() ? std::string("unknown:0") : code_file + ":" + code_line;
    app::report_panic(message.empty() ? std::string("fatal GLib error") : message, location);
    app::exit_process(101);
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_bridge() { g_log_set_writer_func(write_glib_record, nullptr, nullptr); }

}  // namespace tessellane::shell
