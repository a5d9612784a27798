// Routes GLib's structured log (GTK, GIO, WebKit's GLib side) into the
// program's log, under the targets "glib::<domain>" and with the same filter.
#pragma once

namespace tessellane::shell {

void install_glib_log_bridge();

}  // namespace tessellane::shell
