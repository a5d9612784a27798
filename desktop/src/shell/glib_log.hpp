// Routes GLib's structured log (GTK, GIO, WebKit's GLib side) into the
// program's log, under the targets "glib::<domain>" and with the same filter.
// Warnings and worse are echoed to standard error. A fatal record (g_error,
// or a critical under G_DEBUG=fatal-criticals) is reported as a panic, the
// log is flushed (at most one second) and the process ends with 101.
#pragma once

namespace tessellane::shell {

void install_glib_log_bridge();

}  // namespace tessellane::shell
