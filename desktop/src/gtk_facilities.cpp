/*
 * Answers the command layer's desktop requests through GTK and the session bus. The three picks
 * share one helper, which blocks in a modal dialog, so they belong on the GTK main thread. Start
 * at login has no stored flag: the presence of one desktop entry is the setting, and switching it
 * writes or deletes that file. The deep links and the preset folder answer can be set from outside
 * at any time and are guarded by one mutex, which is released before a dialog opens. The Secret
 * Service check stands apart and uses no state of the class.
 */
#include "gtk_facilities.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>

#include "deep_link/register.hpp"
#include "dirs.hpp"
#include "tray/notifier.hpp"
#include "util/utf8.hpp"

namespace tessellane::app {

namespace {

namespace fs = std::filesystem;

// The window the dialogs belong to: the application's active window, else
// its first one. A dialog without a parent can open behind the window and
// away from it.
GtkWindow* dialog_parent() {
  // Null until the process has a default application; the dialog then opens without a parent.
  auto* app = GTK_APPLICATION(g_application_get_default());
  if (!app) return nullptr;
  if (GtkWindow* active = gtk_application_get_active_window(app)) return active;
  // The list belongs to the application and must not be freed or changed here.
  GList* windows = gtk_application_get_windows(app);
  return windows ? GTK_WINDOW(windows->data) : nullptr;
}

// Shows the dialog and waits for it. None means that it was not accepted; `start` may be null,
// which leaves the first folder to GTK.
std::optional<std::vector<std::string>> run_chooser(const ChooserText& text, GtkFileChooserAction action, bool multiple,
                                                    const std::string* start) {
  // GTK reads the texts as C strings, so the views must end in a null byte. The literals from
  // chooser_text do.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(text.title.data(), dialog_parent(), action, text.accept.data(), nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
  // Runs a nested main loop: other events of the program are handled while the dialog is open, so
  // a lock held across this call could block them.
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  std::optional<std::vector<std::string>> out;
  if (response == GTK_RESPONSE_ACCEPT) {
    out.emplace();
    // The list and each name in it belong to the caller: the loop frees the names, the call after
    // it the list.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = names; it; it = it->next) {
      // File names are bytes and need not be valid UTF-8, so they are converted before they go on
      // as text.
      out->push_back(util::to_utf8_lossy(static_cast<const char*>(it->data)));
      g_free(it->data);
    }
    g_slist_free(names);
  }
  // GTK does not own a native chooser as it owns a window, so this reference has to be dropped
  // here.
  g_object_unref(dialog);
  return out;
}

// A relative XDG_CONFIG_HOME is passed over like an unset one. With the home /home/u and the
// identifier "a.b" the result is /home/u/.config/autostart/a.b.desktop.
fs::path autostart_file(const std::string& identifier) {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else if (auto home = home_dir()) {
    config = *home / ".config";
  }
  return config / "autostart" / (identifier + ".desktop");
}

}  // namespace

ChooserText chooser_text(Chooser which) {
  switch (which) {
    case Chooser::UploadFiles: return {"Choose Files to Upload", "_Upload"};
    case Chooser::UploadFolders: return {"Choose Folders to Upload", "_Upload"};
    case Chooser::DownloadFolder: return {"Choose a Download Folder", "_Download Here"};
  }
  // Reached only by a value that is none of the enumerators.
  return {"Choose", "_Choose"};
}

GtkDesktopFacilities::GtkDesktopFacilities(std::string identifier, std::vector<std::string> start_links,
                                           std::optional<std::filesystem::path> program)
    : identifier_(std::move(identifier)), program_(std::move(program)), links_(std::move(start_links)) {}

std::optional<std::vector<std::string>> GtkDesktopFacilities::pick_files() {
  return run_chooser(chooser_text(Chooser::UploadFiles), GTK_FILE_CHOOSER_ACTION_OPEN, true, nullptr);
}

std::optional<std::vector<std::string>> GtkDesktopFacilities::pick_folders() {
  return run_chooser(chooser_text(Chooser::UploadFolders), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, true, nullptr);
}

void GtkDesktopFacilities::answer_next_directory_pick(std::optional<std::string> folder) {
  std::lock_guard lock(mu_);
  // The outer optional says that an answer is waiting, the inner one is the answer. Passing
  // nullopt therefore still sets the outer one, and the next pick returns none without a dialog. A
  // second call before that pick replaces the first.
  next_directory_answer_ = std::move(folder);
}

std::optional<std::string> GtkDesktopFacilities::pick_directory(const std::string& start_folder) {
  {
    std::lock_guard lock(mu_);
    if (next_directory_answer_) {
      auto answer = std::move(*next_directory_answer_);
      // Moving the answer out leaves the outer optional set; without the reset later picks would
      // be answered too.
      next_directory_answer_.reset();
      return answer;
    }
  }
  auto chosen =
      run_chooser(chooser_text(Chooser::DownloadFolder), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, &start_folder);
  // An accepted dialog can still give no name, when the choice has no local path.
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen->front();
}

std::expected<void, std::string> GtkDesktopFacilities::notify(const std::string& title, const std::string& body) {
  if (!tray::Notifier("Tessellane Link").show_markup_now(title, body)) {
    return std::unexpected(std::string("no notification server took the notification"));
  }
  return {};
}

std::expected<bool, std::string> GtkDesktopFacilities::autostart_enabled() {
  std::error_code ec;
  // A lookup that fails counts as not enabled, so this never answers with an error.
  return fs::exists(autostart_file(identifier_), ec);
}

std::expected<void, std::string> GtkDesktopFacilities::set_autostart_enabled(bool enabled) {
  const fs::path file = autostart_file(identifier_);
  std::error_code ec;
  if (!enabled) {
    // Removing a file that is not there sets no error, so switching off twice succeeds.
    fs::remove(file, ec);
    if (ec) return std::unexpected("remove autostart entry failed: " + ec.message());
    return {};
  }
  // The installed program as named at start: once its file is replaced
  // while this process runs (an update, a package upgrade), this process's
  // own file is "… (deleted)", and the installed path the new build.
  if (!program_) {
    return std::unexpected(std::string("locate the program failed: its path could not be named when it started"));
  }
  return deep_link::write_autostart_entry(file, *program_, "Tessellane Glimmerhold");
}

std::expected<std::optional<std::vector<std::string>>, std::string> GtkDesktopFacilities::current_deep_links() {
  std::lock_guard lock(mu_);
  // No links are answered as none, not as an empty list. Reading does not clear them, so a
  // repeated call gives the same links until set_links replaces them.
  if (links_.empty()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>{links_};
}

void GtkDesktopFacilities::set_links(std::vector<std::string> links) {
  std::lock_guard lock(mu_);
  links_ = std::move(links);
}

bool secret_service_present() {
  GError* error = nullptr;
  // The session connection is shared in the process; the unref at the end gives back only the
  // reference taken here.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // Asks the bus one question and reads the reply in the shape that `list` names. A failed call,
  // or one without a reply in 2000 ms, counts as no, so both questions together can block for
  // about four seconds.
  auto has = [&](const char* method, bool list) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, list ? nullptr : g_variant_new("(s)", "org.freedesktop.secrets"), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    bool found = false;
    if (list) {
      GVariantIter* iter = nullptr;
      const char* name = nullptr;
      g_variant_get(reply, "(as)", &iter);
      // "&s" lends the name from the reply without a copy, so it is compared before the reply is
      // released.
      while (g_variant_iter_next(iter, "&s", &name)) {
        if (std::string_view(name) == "org.freedesktop.secrets") found = true;
      }
      g_variant_iter_free(iter);
    } else {
      // "b" writes a gboolean, which is as wide as an int, so a C++ bool cannot take its place.
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      found = owned;
    }
    g_variant_unref(reply);
    return found;
  };
  // The second question is asked only when nobody owns the name: the service may not run yet, but
  // the bus can start it on demand.
  const bool present = has("NameHasOwner", false) || has("ListActivatableNames", true);
  g_object_unref(bus);
  return present;
}

}  // namespace tessellane::app
