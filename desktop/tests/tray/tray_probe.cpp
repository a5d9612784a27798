// Brings up the real tray icon and posts one notification, for the desktop
// test script that runs it under a private display and session bus with a
// mock notification server. Exit code 0 when everything was created.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "tray/indicator.hpp"
#include "tray/notifier.hpp"

using namespace tessellane;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);

  // A missing library and a missing icon are reported, not fatal.
  auto no_lib = tray::Indicator::create({argv[1], nullptr, nullptr, {"libno-such-tray.so.1"}});
  if (no_lib || no_lib.error().find("no tray library could be loaded") == std::string::npos) return 3;
  auto no_icon = tray::Indicator::create({"", nullptr, nullptr});
  if (no_icon || no_icon.error() != "missing default icon") return 4;

  auto indicator = tray::Indicator::create({argv[1], nullptr, nullptr});
  if (!indicator) {
    std::fprintf(stderr, "tray: %s\n", indicator.error().c_str());
    return 5;
  }
  (*indicator)->set_tooltip(tray::tooltip_text(2, 0));

  tray::Notifier notifier("Tessellane Link");
  state::ProgressEvent done;
  done.transfer_id = "<b>clip</b>";
  done.state = state::TransferState::Completed;
  state::TransferRecord record;
  record.file_name = "<b>clip</b>.mov";
  notifier.show_now(*tray::notification_for(done, &record));
  return 0;
}
