// Where the files of a download batch go, and the rules that keep them there.
//
// Names and relative paths come from the backend, so they are refused, never
// repaired: a NUL byte, an absolute path or drive prefix, an empty, "." or
// ".." segment each reject the entry. An accepted path is joined below the
// chosen destination folder; every component below that folder is then
// inspected without following symbolic links, and nothing that exists is
// ever a target.
//
//   auto target = download_local_path(dest, entry);     // dest / "Day 1/A001.mov"
//   if (!target) return fail(target.error());
//   if (auto ok = ensure_safe_download_destination(dest, target->path); !ok) ...
//
// The partial file of a transfer sits beside its destination:
//   download_part_path("/d/clip.mov", T)  ==  "/d/clip.mov.T.part"
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.hpp"
#include "error.hpp"

namespace tessellane::download {

namespace fs = std::filesystem;

// A batch holds at most this many files (ids before cleaning, manifest files).
inline constexpr std::size_t kMaxBatchFiles = 10000;

// Removes Unicode white space (White_Space property) from both ends of UTF-8
// text.
std::string strip_unicode_space(std::string_view text);

// Unicode simple lower case of UTF-8 text (invalid bytes kept as they are).
std::string unicode_lower(std::string_view text);

// The destination folder as planning compares it: absolute (against the
// current folder) and lexically normal ("a/./b/../c" -> "a/c"), without a
// trailing separator. No file is touched, so links are not resolved.
fs::path normalize_destination(const fs::path& destination_dir);

// Whether `p` lies inside `root` by whole path components (equal counts).
bool path_within(const fs::path& root, const fs::path& p);

// The local target of one manifest entry.
struct LocalTarget {
  fs::path path;         // destination_dir / relative
  std::string relative;  // the relative path as produced, segments joined by "/"
};

// relativePath when it is not blank, else fileName; refused with
// invalid_input when empty, holding a NUL, absolute ("/x", "C:x") or with an
// empty, "." or ".." segment. Backslashes count as separators.
[[nodiscard]] Result<LocalTarget> download_local_path(const fs::path& destination_dir,
                                                      const api::DownloadManifestFile& entry);

// Names the disk must never be given, though they are safe paths: a hidden
// file or folder (a segment starting with "."; a room could otherwise drop
// ".config/autostart/x.desktop" into a home folder), C0 and C1 control
// characters and DEL, and the bidirectional formatting characters U+202A to
// U+202E and U+2066 to U+2069, which make a name read differently from what
// it is ("invoice\u202Etxt.exe" shows as "invoiceexe.txt"). invalid_input,
// the path shown with such characters written as <U+XXXX>; none when the
// target is fine. Refused files are left out of their batch one by one.
[[nodiscard]] std::optional<CoreError> refuse_unsafe_download_name(const LocalTarget& target);

// The text with every such character written as <U+XXXX>, for showing a
// refused name without letting it reorder what is around it.
std::string escape_unsafe_name_characters(std::string_view text);

// Walks the components of `local_path` below `destination_dir` with lstat:
// a symbolic link anywhere, an existing target, or a non-folder on the way
// is refused. Missing components are fine. Blocking.
[[nodiscard]] Result<void> ensure_safe_download_destination(const fs::path& destination_dir,
                                                            const fs::path& local_path);

// "<destination file name>.<transfer id>.part" beside the destination;
// "download" stands in for a missing file name.
fs::path download_part_path(const fs::path& destination, std::string_view transfer_id);

// The longest name the download creates beside a destination: the range
// manifest's temporary file of the partial.
std::string longest_companion_name(const fs::path& destination, std::string_view transfer_id);

// Refuses (invalid_input "download file name is too long for this file system:
// {}") a destination whose partial or manifest names would exceed `name_max`
// bytes.
[[nodiscard]] Result<void> ensure_companion_names_fit(const fs::path& destination, std::size_t name_max);

// The file-name limit of the file system holding `folder` (the nearest
// existing ancestor), 255 when it cannot be asked.
std::size_t file_name_limit(const fs::path& folder);

// "r2_origin_proxy", "direct_r2_download", "direct_bunny_download" or
// "server_origin_download": where the signed address of the entry points.
std::string download_transfer_strategy(const api::DownloadManifestFile& entry);

// The job label: the caller's label when not blank, the only file's name for
// a batch of one, else "{n} files".
std::string download_job_label(const std::optional<std::string>& label,
                               const std::vector<const api::DownloadManifestFile*>& plan);

// Decimal text with an optional leading '+' into 64 bits; invalid_input
// "invalid numeric string '{}': {}" otherwise.
[[nodiscard]] Result<std::uint64_t> parse_size(std::string_view text);

}  // namespace tessellane::download
