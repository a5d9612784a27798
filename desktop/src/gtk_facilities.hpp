// The desktop facilities of the command layer on GTK: native file and
// folder choosers, notifications through the GApplication, start at login
// through an XDG autostart entry, and the deep links of this start.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/facilities.hpp"

namespace tessellane::app {

// What each native chooser says it is for: its title and the label of its
// accept button (with a mnemonic), so a download folder is not "Open"ed.
enum class Chooser { UploadFiles, UploadFolders, DownloadFolder };
struct ChooserText {
  std::string_view title;
  std::string_view accept;
};
ChooserText chooser_text(Chooser which);

class GtkDesktopFacilities final : public commands::DesktopFacilities {
 public:
  // `identifier` names the autostart entry; `start_links` are the links
  // this process was started with; `program` is the path the autostart
  // entry starts the program by, found at start (none when the program
  // file could not be named then).
  GtkDesktopFacilities(std::string identifier, std::vector<std::string> start_links,
                       std::optional<std::filesystem::path> program);

  std::optional<std::vector<std::string>> pick_files() override;
  std::optional<std::vector<std::string>> pick_folders() override;
  std::optional<std::string> pick_directory(const std::string& start_folder) override;
  std::expected<void, std::string> notify(const std::string& title, const std::string& body) override;
  std::expected<bool, std::string> autostart_enabled() override;
  std::expected<void, std::string> set_autostart_enabled(bool enabled) override;
  std::expected<std::optional<std::vector<std::string>>, std::string> current_deep_links() override;

  // A link forwarded by a second start replaces the list.
  void set_links(std::vector<std::string> links);

  // Test automation only: the next folder pick answers `folder` without
  // showing a dialog (nullopt answers as a cancelled dialog would).
  void answer_next_directory_pick(std::optional<std::string> folder);

 private:
  std::string identifier_;
  std::optional<std::filesystem::path> program_;
  std::mutex mu_;
  std::vector<std::string> links_;
  std::optional<std::optional<std::string>> next_directory_answer_;  // guarded by mu_
};

// Whether a Secret Service owns, or can be started for, its bus name.
bool secret_service_present();

}  // namespace tessellane::app
