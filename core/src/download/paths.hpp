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
// (shortened where the file system's name limit needs it).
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

// The form in which two paths are one to a reader: the canonical
// decomposition (NFD) in Unicode lower case, composed again (NFC), so
// "Caf\u00E9" and "CAFE\u0301" are one name, and so are "\u0130stanbul"
// and "I\u0307stanbul" (while "istanbul" is another).
std::string name_key(std::string_view text);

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

// Names the disk must never be given, though they are safe paths. Each
// segment is judged by what it shows (visible_name.hpp), and refused for
// - a control character: C0 and C1 controls, DEL, and the line and
//   paragraph separators U+2028 and U+2029;
// - a bidirectional formatting character, U+061C, U+200E, U+200F, U+202A to
//   U+202E and U+2066 to U+2069, which make a name read differently from
//   what it is ("invoice\u202Etxt.exe" shows as "invoiceexe.txt");
// - an invisible character: any other Default_Ignorable_Code_Point or
//   interlinear annotation character (U+FFF9 to U+FFFB), save a joiner
//   (U+200C, U+200D) or variation selector right after a character of its
//   segment that shows, as spelling and emoji place them ("\u200B.config"
//   is not hidden, yet shows as ".config");
// - a segment that shows as nothing, "." or ".." ("Docs/ /x", "\u2025",
//   "Docs/\u2800/x", "Docs/\u20DD/x": a combining mark shows only on a base
//   that shows), refused as an unsafe segment;
// - a hidden file or folder: a segment that shows with a leading "."
//   (".config", "\u00A0.config", "\uFF0Econfig", "\u0301.config"; a room
//   could otherwise drop ".config/autostart/x.desktop" into a home folder);
// - a segment that shows a slash or backslash ("x\uFF0F\uFF0E\uFF0E\uFF0Fy",
//   which reads as a path).
// A name that passes is written exactly as the backend gave it.
// invalid_input, the path shown with the refused characters (and blanks
// other than white space) written as <U+XXXX>; none when the target is
// fine. Refused files are left out of their batch one by one.
[[nodiscard]] std::optional<CoreError> refuse_unsafe_download_name(const LocalTarget& target);

// The reason a name or path too long for the file system is refused with;
// it never holds the path, which may be thousands of characters long.
inline constexpr std::string_view kNameTooLong = "download manifest path has a name too long for this file system";

// Whether `error` is that refusal.
bool is_name_too_long(const CoreError& error);

// Refuses (invalid_input kNameTooLong) a target with a segment longer than
// `name_max` bytes, whose partial and companions do not fit in it even in
// their shortened form, or whose longest companion path does not fit in
// PATH_MAX with its NUL. Like the names above, such a file is left out of
// its batch on its own.
[[nodiscard]] std::optional<CoreError> refuse_overlong_download_name(const LocalTarget& target, std::size_t name_max);

// The text with every character refused where it stands (and every blank
// other than white space) written as <U+XXXX>, for showing a refused name
// without letting it reorder or hide what is around it.
std::string escape_unsafe_name_characters(std::string_view text);

// Walks the components of `local_path` below `destination_dir` with lstat:
// a symbolic link anywhere, an existing target, or a non-folder on the way
// is refused. Missing components are fine; a component the file system
// finds too long is refused with kNameTooLong. Blocking.
[[nodiscard]] Result<void> ensure_safe_download_destination(const fs::path& destination_dir,
                                                            const fs::path& local_path);

// The partial file of a transfer sits beside its destination, and beside
// the partial its companions: the validator ("<partial>.validator"), the
// range manifest ("<partial>.ranges.json") and the manifest's temporary
// file ("<partial>.ranges.json.tmp", the longest).
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kLongestCompanionSuffix = ".ranges.json.tmp";
inline constexpr std::size_t kPartNameDigestChars = 16;
// A transfer id as planning measures it: ids are 36-character UUID texts.
inline constexpr std::string_view kSampleTransferId = "00000000-0000-4000-8000-000000000000";

// The partial's name for a destination named `file_name` on a file system
// that takes names of `name_max` bytes: "<file name>.<transfer id>.part"
// when every companion of that name fits; else the shortened form
// "<start of the file name>~<digest>.<transfer id>.part", the start cut at
// a UTF-8 boundary so that the longest companion is at most `name_max`
// bytes, the digest the first 16 hexadecimal digits of the SHA-256 of the
// whole file name. The same arguments always give the same name, so a
// resume finds its partial again. When not even the shortened form fits,
// the full form (planning refuses such a destination).
std::string download_part_name(std::string_view file_name, std::string_view transfer_id, std::size_t name_max);

// The partial beside `destination` by that rule, "download" standing in for
// a missing file name; without `name_max`, the limit of the file system
// holding the destination's folder (file_name_limit).
fs::path download_part_path(const fs::path& destination, std::string_view transfer_id, std::size_t name_max);
fs::path download_part_path(const fs::path& destination, std::string_view transfer_id);

// "<destination file name>.<transfer id>.part" whatever its length: the
// only form earlier versions wrote, looked for where the shortened form is
// now used.
fs::path full_download_part_path(const fs::path& destination, std::string_view transfer_id);

// The longest name the download creates beside a destination: the range
// manifest's temporary file of the partial.
std::string longest_companion_name(const fs::path& destination, std::string_view transfer_id, std::size_t name_max);

// Refuses (invalid_input kNameTooLong) a destination whose own name exceeds
// `name_max` bytes, or whose companions do not fit even in the shortened
// form.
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
