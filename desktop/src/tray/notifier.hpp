// Desktop notifications through libnotify. Text is escaped for servers
// that read the body as markup; posting happens on the main thread.
//
//   tray::Notifier notifier("Tessellane Link");
//   notifier.show({"Transfer complete", "Transfer 42 finished."});  // any thread
#pragma once

#include <string>

#include "tray/tray_model.hpp"

namespace tessellane::tray {

class Notifier {
 public:
  explicit Notifier(std::string app_name, std::string icon_path = {});
  // Shows `n`; failures (no notification server) are dropped. Any thread:
  // the work is posted to the main loop.
  void show(const Notification& n) const;
  // The same, on the calling thread. It waits for the notification server's
  // answer (a D-Bus round trip), so the program calls it on the blocking
  // pool; the main thread only for a notification the user asked for.
  void show_now(const Notification& n) const;
  // Shows a title and a body that is already escaped markup, on the calling
  // thread; false when no notification server took it. Calls from several
  // threads are taken one at a time.
  bool show_markup_now(const std::string& title, const std::string& markup_body) const;

 private:
  std::string app_name_;
  std::string icon_path_;
};

}  // namespace tessellane::tray
