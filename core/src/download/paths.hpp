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

// Names the disk must never be given, though they are safe paths:
// - a hidden file or folder (a segment starting with "."; a room could
//   otherwise drop ".config/autostart/x.desktop" into a home folder);
// - a control character: C0 and C1 controls and DEL, the line and paragraph
//   separators U+2028 and U+2029, and the invisible format characters U+00AD,
//   U+200B to U+200D, U+2060 to U+2064, U+FEFF and the tags U+E0000 to
//   U+E007F ("\u200B.config" is not hidden, yet shows as ".config");
// - a bidirectional formatting character, U+061C, U+200E, U+200F, U+202A to
//   U+202E and U+2066 to U+2069, which make a name read differently from
//   what it is ("invoice\u202Etxt.exe" shows as "invoiceexe.txt");
// - a segment of nothing but white space ("Docs/ /x"), refused as an unsafe
//   segment.
// invalid_input, the path shown with such characters written as <U+XXXX>;
// none when the target is fine. Refused files are left out of their batch
// one by one.
[[nodiscard]] std::optional<CoreError> refuse_unsafe_download_name(const LocalTarget& target);

// The reason a name or path too long for the file system is refused with;
// it never holds the path, which may be thousands of characters long.
inline constexpr std::string_view kNameTooLong = "download manifest path has a name too long for this file system";

// Whether `error` is that refusal.
bool is_name_too_long(const CoreError& error);

// Refuses (invalid_input kNameTooLong) a target with a segment longer than
// `name_max` bytes, whose partial or manifest names would exceed it, or
// whose longest companion path does not fit in PATH_MAX with its NUL. Like
// the names above, such a file is left out of its batch on its own.
[[nodiscard]] std::optional<CoreError> refuse_overlong_download_name(const LocalTarget& target, std::size_t name_max);

// The text with every such character written as <U+XXXX>, for showing a
// refused name without letting it reorder what is around it.
std::string escape_unsafe_name_characters(std::string_view text);

// Walks the components of `local_path` below `destination_dir` with lstat:
// a symbolic link anywhere, an existing target, or a non-folder on the way
// is refused. Missing components are fine; a component the file system
// finds too long is refused with kNameTooLong. Blocking.
[[nodiscard]] Result<void> ensure_safe_download_destination(const fs::path& destination_dir,
                                                            const fs::path& local_path);

// "<destination file name>.<transfer id>.part" beside the destination;
// "download" stands in for a missing file name.
fs::path download_part_path(const fs::path& destination, std::string_view transfer_id);

// The longest name the download creates beside a destination: the range
// manifest's temporary file of the partial.
std::string longest_companion_name(const fs::path& destination, std::string_view transfer_id);

// Refuses (invalid_input kNameTooLong) a destination whose own, partial or
// manifest names would exceed `name_max` bytes.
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
