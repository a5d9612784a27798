/*
 * Turns dropped or picked paths into upload entries in three steps that callers chain: trimming
 * and de-duplicating the raw text, checking the remote destination, then expanding each path
 * against the disk. Expansion feeds single files and whole folder walks into one shared batch, so
 * the duplicate check and the size limit span the entire selection. Types are read without
 * following links. Unwanted entries are passed over, while the first real error travels back up
 * through the recursion and discards everything gathered so far.
 */
#include "commands/admission.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "url/encoding.hpp"
#include "util/utf8.hpp"

namespace tessellane::commands {

namespace fs = std::filesystem;

namespace {

// Compared byte for byte, which is why some names are listed in two spellings; "THUMBS.DB" would
// not match.
constexpr std::array<std::string_view, 14> kIgnoredNames = {".Trashes",         "__MACOSX",
                                                            ".DS_Store",        ".ds_store",
                                                            "Thumbs.db",        "thumbs.db",
                                                            ".fseventsd",       ".directory",
                                                            "Desktop.ini",      "desktop.ini",
                                                            ".Spotlight-V100",  ".TemporaryItems",
                                                            ".VolumeIcon.icns", ".com.apple.timemachine.donotpresent"};

// Lossy conversion lets an error message name a path whose bytes are not valid UTF-8.
std::string shown(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

// A file name that admission passes over: AppleDouble companions and
// metadata files.
bool skipped_file_name(std::string_view name) {
  // Only the "._" prefix counts here, so an ordinary dot file such as ".env" is still uploaded,
  // unlike a dot folder, which is not entered.
  return (name.size() >= 2 && name.starts_with("._")) || is_ignored_upload_name(name);
}

// The final name the way a path reads to the user: "a/b/" names "b"; "/",
// "." and ".." name nothing.
std::optional<std::string> final_name(const fs::path& p) {
  fs::path q = p;
  // A trailing slash leaves the last component empty, so "a/b/" is first cut to "a/b". The root
  // has no relative part and is left alone; its empty name is then refused below.
  if (!q.has_filename() && q.has_relative_path()) q = q.parent_path();
  std::string name = q.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Paths compared as paths: repeated separators, a trailing one and inner
// "." components do not make two paths different.
std::string path_key(const fs::path& p) {
  // "/a//b/./" becomes "/a/b". A leading "." is kept, so "./a" and "a" stay different keys, and
  // ".." is not resolved because the text alone cannot tell where a link would lead.
  std::string key;
  bool first = true;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty()) continue;
    if (s == "." && !first) continue;
    // The root component is itself "/", so a separator is added only when the key does not already
    // end in one.
    if (!key.empty() && key.back() != '/') key += '/';
    key += s;
    first = false;
  }
  return key;
}

// One instance serves all paths of a call; `seen` holds path_key() texts, not the paths as typed.
struct Batch {
  std::vector<AdmittedUpload> admitted;
  std::unordered_set<std::string> seen;
};

std::expected<void, std::string> admit_upload_file(Batch& batch, const fs::path& path,
                                                   const std::optional<std::string>& folder) {
  // Duplicates answer success before the limit is looked at, so a repeated file cannot fail a full
  // batch. The first arrival decides the remote folder: a file dropped by itself before its parent
  // folder keeps the plain destination.
  if (!batch.seen.insert(path_key(path)).second) return {};
  if (batch.admitted.size() >= kUploadBatchLimit) return std::unexpected(std::string(kUploadBatchLimitMessage));
  batch.admitted.push_back(AdmittedUpload{path, folder});
  return {};
}

// Both flags stay false for links, sockets and other special files, which is how the walk
// recognises what to pass over.
struct WalkEntry {
  std::string name;
  fs::path path;
  bool is_dir = false;
  bool is_regular = false;
};

// The entries of one folder sorted by raw name, types read without
// following links. The error text names the failing path.
std::expected<std::vector<WalkEntry>, std::string> list_folder(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(fmt::format("{}: {}", shown(dir), std::strerror(errno)));
  std::vector<WalkEntry> out;
  for (;;) {
    // readdir() returns null both at the end and on failure; only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // Saved at once because closedir() may overwrite errno before the message is built.
      const int err = errno;
      if (err != 0) {
        ::closedir(d);
        return std::unexpected(fmt::format("{}: {}", shown(dir), std::strerror(err)));
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    WalkEntry w;
    w.path = dir / name;
    struct stat st {};
    // lstat() describes a link itself, so a link to a folder is not seen as a directory and the
    // walk cannot run in circles through it. An entry that vanishes between the two calls fails
    // the listing.
    if (::lstat(w.path.c_str(), &st) != 0) {
      const int err = errno;
      ::closedir(d);
      return std::unexpected(fmt::format("{}: {}", shown(w.path), std::strerror(err)));
    }
    w.is_dir = S_ISDIR(st.st_mode);
    w.is_regular = S_ISREG(st.st_mode);
    w.name = std::move(name);
    out.push_back(std::move(w));
  }
  ::closedir(d);
  // readdir() gives no useful order; sorting makes the queue order, and which files come before
  // the limit, repeatable.
  std::sort(out.begin(), out.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
  return out;
}

// Whether a folder below the root is entered.
bool should_descend_folder(std::string_view name) {
  // An undecodable name is entered even though it cannot be uploaded; walk_folder() reports it
  // only once a file below it would be admitted, so such a folder without uploadable files does no
  // harm.
  if (!util::is_valid_utf8(name)) return true;
  return !(name.starts_with(".") || is_ignored_upload_name(name));
}

std::string join_folder(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// Walks one dropped folder in pre-order; `below` holds the local folder
// names from the root (exclusive) to the folder being listed.
std::expected<void, std::string> walk_folder(Batch& batch, const fs::path& root, const fs::path& dir,
                                             const std::vector<std::string>& prefix, std::vector<std::string>& below) {
  // The whole listing is read and its handle closed before any recursion, so deep trees do not
  // hold one open directory per level.
  auto entries = list_folder(dir);
  if (!entries) return std::unexpected(fmt::format("Read upload folder '{}' failed: {}", shown(root), entries.error()));
  for (auto& e : *entries) {
    if (e.is_dir) {
      if (!should_descend_folder(e.name)) continue;
      below.push_back(e.name);
      auto r = walk_folder(batch, root, e.path, prefix, below);
      // Popped before the result is examined, so `below` matches the current folder again on
      // success and on failure alike.
      below.pop_back();
      if (!r) return r;
      continue;
    }
    if (!e.is_regular) continue;
    // Tested after the type but before the skip list: a link with an undecodable name is ignored,
    // while a regular file with one fails the batch even if it starts with "._".
    if (!util::is_valid_utf8(e.name)) {
      return std::unexpected(
          fmt::format("Upload path '{}' contains a filename that is not valid Unicode.", shown(e.path)));
    }
    if (skipped_file_name(e.name)) continue;
    // Rebuilt for each file from the remote prefix plus the local levels: prefix "X", "Shots" and
    // below "A" give "X/Shots/A".
    std::vector<std::string> segments = prefix;
    for (const auto& name : below) {
      if (!util::is_valid_utf8(name)) {
        return std::unexpected(std::string("Folder names must be valid Unicode to upload them."));
      }
      if (name == "." || name == "..") {
        return std::unexpected(std::string("Upload folder hierarchy contains an unsafe segment."));
      }
      segments.push_back(name);
    }
    if (auto r = admit_upload_file(batch, e.path, join_folder(segments)); !r) return r;
  }
  return {};
}

}  // namespace

bool is_ignored_upload_name(std::string_view name) {
  return std::find(kIgnoredNames.begin(), kIgnoredNames.end(), name) != kIgnoredNames.end();
}

std::expected<std::vector<std::string>, std::string> normalize_upload_batch_paths(
    const std::vector<std::string>& paths) {
  // Counts the raw entries, before blanks and repeats are dropped, so 10,001 copies of one path
  // are refused.
  if (paths.size() > kUploadBatchLimit) return std::unexpected(std::string(kUploadBatchLimitMessage));
  std::vector<std::string> out;
  std::unordered_set<std::string> kept;
  for (const auto& raw : paths) {
    std::string t(url::trim_unicode_whitespace(raw));
    if (t.empty()) continue;
    // Compares trimmed text only; "/a" and "/a/" both pass and are merged later by path_key(). The
    // first occurrence keeps its place in the order.
    if (!kept.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  if (out.empty()) return std::unexpected(std::string("No upload files were provided."));
  return out;
}

std::expected<std::optional<std::string>, std::string> normalize_remote_folder_path(
    const std::optional<std::string>& folder) {
  if (!folder) return std::optional<std::string>{};
  std::string text(url::trim_unicode_whitespace(*folder));
  if (text.empty()) return std::optional<std::string>{};
  // Runs before the split so that Windows-style separators divide segments too; "a\..\b" is
  // therefore caught by the ".." check.
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> segments;
  std::size_t pos = 0;
  // The last round sets `pos` one past the size, which ends the loop. Empty pieces are dropped, so
  // "/a//b/" yields "a/b".
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string seg = text.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") {
      return std::unexpected(std::string("Upload destination contains an unsafe folder segment."));
    }
    segments.push_back(std::move(seg));
  }
  // Text made only of separators, such as "//", counts as no folder, the same as blank or absent
  // input.
  if (segments.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{join_folder(segments)};
}

std::expected<std::vector<AdmittedUpload>, std::string> expand_upload_paths(const std::vector<std::string>& cleaned,
                                                                            const std::optional<std::string>& folder) {
  auto destination = normalize_remote_folder_path(folder);
  if (!destination) return std::unexpected(std::move(destination).error());
  std::vector<std::string> prefix;
  if (*destination) {
    // The normalised text has no empty segments, so each piece found here is a real folder name.
    std::size_t pos = 0;
    const std::string& d = **destination;
    while (pos <= d.size()) {
      std::size_t end = d.find('/', pos);
      if (end == std::string::npos) end = d.size();
      prefix.push_back(d.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  Batch batch;
  for (const auto& entry : cleaned) {
    const fs::path path(entry);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected(fmt::format("Read dropped path '{}' failed: {}", shown(path), std::strerror(errno)));
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISREG(st.st_mode)) {
      auto name = final_name(path);
      if (!name || !util::is_valid_utf8(*name)) {
        return std::unexpected(fmt::format("Upload path '{}' has no valid filename.", shown(path)));
      }
      if (skipped_file_name(*name)) continue;
      // A single file lands in the destination itself, or in none when no folder was given; only
      // dropped folders add their own name.
      if (auto r = admit_upload_file(batch, path, *destination); !r) return std::unexpected(std::move(r).error());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto name = final_name(path);
      if (!name || !util::is_valid_utf8(*name)) {
        return std::unexpected(fmt::format("Upload folder '{}' has no valid name.", shown(path)));
      }
      // The dropped folder obeys the same hidden and metadata rules as those below it, and is
      // passed over without an error.
      if (name->starts_with(".") || is_ignored_upload_name(*name)) continue;
      std::vector<std::string> root_prefix = prefix;
      root_prefix.push_back(*name);
      std::vector<std::string> below;
      if (auto r = walk_folder(batch, path, path, root_prefix, below); !r) {
        return std::unexpected(std::move(r).error());
      }
      continue;
    }
    // Stricter than the walk: a socket or device dropped directly is an error, while one found
    // inside a folder is ignored.
    return std::unexpected(fmt::format("Dropped path '{}' is not a regular file or folder.", shown(path)));
  }
  // Reached when everything was skipped, for example a selection of links only, so success implies
  // at least one file.
  if (batch.admitted.empty()) {
    return std::unexpected(std::string("No uploadable files were found in the selected files or folders."));
  }
  // A member is not moved implicitly on return; without std::move the whole list would be copied.
  return std::move(batch.admitted);
}

}  // namespace tessellane::commands
