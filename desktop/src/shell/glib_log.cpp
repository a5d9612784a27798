// GLib log writer that hands records to the program's log facade.
#include "shell/glib_log.hpp"

#include <glib.h>

#include <string>

#include "log.hpp"

namespace tessellane::shell {
namespace {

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
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& f = fields[i];
    const std::string_view key = f.key;
    if (key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
    const char* v = static_cast<const char*>(f.value);
    std::string value = f.length < 0 ? std::string(v ? v : "") : std::string(v, static_cast<std::size_t>(f.length));
    (key == "MESSAGE" ? message : domain) = std::move(value);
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
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_bridge() { g_log_set_writer_func(write_glib_record, nullptr, nullptr); }

}  // namespace tessellane::shell
