// Upload admission: the paths dropped onto the window or chosen in a picker
// become a checked, de-duplicated list of regular files, each with the
// remote folder it lands in. Reads the local file system only; blocking,
// so callers run it on the blocking pool.
//
//   auto cleaned = normalize_upload_batch_paths(paths);          // trims, de-duplicates
//   auto files = expand_upload_paths(*cleaned, "Project X\\Day 2");
//   // dropping /home/u/Shots (b.mov, A/c.mov) gives
//   //   /home/u/Shots/A/c.mov -> "Project X/Day 2/Shots/A"
//   //   /home/u/Shots/b.mov   -> "Project X/Day 2/Shots"
//
// Folders are walked depth-first in byte order of their names, links never
// followed; links, special files, system metadata files and hidden folders
// inside them are passed over silently. Any error fails the whole batch.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellane::commands {

inline constexpr std::size_t kUploadBatchLimit = 10000;
inline constexpr std::string_view kUploadBatchLimitMessage =
    "A single upload batch is limited to 10,000 files. Split this selection by shot or folder and queue each group "
    "separately.";

struct AdmittedUpload {
  std::filesystem::path path;
  std::optional<std::string> folder_path;
  friend bool operator==(const AdmittedUpload&, const AdmittedUpload&) = default;
};

// Operating-system metadata names, skipped wherever they appear.
bool is_ignored_upload_name(std::string_view name);

[[nodiscard]] std::expected<std::vector<std::string>, std::string> normalize_upload_batch_paths(
    const std::vector<std::string>& paths);

[[nodiscard]] std::expected<std::optional<std::string>, std::string> normalize_remote_folder_path(
    const std::optional<std::string>& folder);

[[nodiscard]] std::expected<std::vector<AdmittedUpload>, std::string> expand_upload_paths(
    const std::vector<std::string>& cleaned, const std::optional<std::string>& folder);

}  // namespace tessellane::commands
