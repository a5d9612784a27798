// Desktop notifications over libnotify.
#include "tray/notifier.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "shell/main_thread.hpp"

namespace tessellane::tray {

Notifier::Notifier(std::string app_name, std::string icon_path)
    : app_name_(std::move(app_name)), icon_path_(std::move(icon_path)) {}

void Notifier::show(const Notification& n) const {
  shell::post_to_main([self = *this, n] { self.show_now(n); });
}

void Notifier::show_now(const Notification& n) const { show_markup_now(n.title, escape_notification_markup(n.body)); }

bool Notifier::show_markup_now(const std::string& title, const std::string& markup_body) const {
  // libnotify keeps one process-wide connection and is not made for calls
  // from several threads at once; the relay's notifications run on the
  // blocking pool, the page's on the main thread.
  static std::mutex libnotify_mutex;
  std::lock_guard lock(libnotify_mutex);
  if (!notify_is_initted() && !notify_init(app_name_.c_str())) return false;
  NotifyNotification* note =
      notify_notification_new(title.c_str(), markup_body.c_str(), icon_path_.empty() ? nullptr : icon_path_.c_str());
  const bool shown = notify_notification_show(note, nullptr);
  g_object_unref(note);
  return shown;
}

}  // namespace tessellane::tray
