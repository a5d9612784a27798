// Whether a file already at a download's destination is the room's file.
//
// Downloading a folder again leaves the files it already holds as they are
// and says so; a different file that only shares a name is in the way, is
// left as it is too, and is told as not downloaded. A file counts as the
// room's when it is a regular file of the manifest's size and of the
// manifest's SHA-256. Where the manifest gives no digest (or an empty one),
// a file of the right size cannot be told from another: it is left as it
// is and told as not downloaded, for that reason. Digests are taken before
// the batch is planned, on the blocking pool in short hops, and only of
// files whose size matches; planning then checks that the file is still the
// one that was hashed:
//
//   auto copies = co_await find_present_copies(pool, dest, manifest.files,
//                                              [](std::size_t n) { /* n files to check */ });
//   ... under the planning lock, for a target that exists:
//   switch (file_there(copies, path, entry)) { ... }
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/types.hpp"

namespace tessellane::download {

// What tells one file on the disk from another, or from itself rewritten.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  std::int64_t ctime_sec = 0, ctime_nsec = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the regular file at `path` (links not followed); none for
// anything else or nothing.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

// A file found to hold a digest, with the stamp it had while it was hashed.
struct HashedFile {
  FileStamp stamp;
  std::string sha256;  // lower-case hex
};

// Destinations, by their path's native text, found to hold the digest of an
// entry that points there.
using PresentCopies = std::unordered_map<std::string, HashedFile>;

// Told how many targets of a batch hold a regular file of their entry's
// size, once all were looked at and before any is read.
using SameSizeTargets = std::function<void(std::size_t files)>;

// Hashes every existing target of `files` below `destination` whose entry
// has a digest and whose size is the entry's; a target with a link on the
// way, an unreadable file or one that changed while it was read is not
// listed. Reads run on `pool`, at most 16 MiB a hop.
//
// Each target is looked at once (one lstat). When `on_same_size` is given,
// it is called once, on the caller's executor, with the number of entries
// whose target holds a regular file of the entry's size, whether or not
// that file is then read: an entry without a digest, with an empty one or
// with a name planning refuses counts too, and two entries naming one path
// count twice (as they were named). It is not called when that number is 0.
// Without it, only the targets that can be read are looked at.
boost::asio::awaitable<PresentCopies> find_present_copies(boost::asio::thread_pool::executor_type pool,
                                                          std::filesystem::path destination,
                                                          const std::vector<api::DownloadManifestFile>& files,
                                                          SameSizeTargets on_same_size = {});

// The digest of a manifest entry in lower case; none when the entry has
// none or an empty one (no digest to check against).
std::optional<std::string> manifest_digest(const api::DownloadManifestFile& entry);

// What the existing file at a target is, against its manifest entry.
enum class FileThere {
  RoomFile,   // of the entry's size and digest: already there
  Unchecked,  // of the entry's size, and the entry has no digest to tell
  OtherFile,  // anything else
};

// The room's file when the existing file at `path` is a regular file of the
// entry's size listed in `copies` with its digest and the stamp it still
// has; unchecked for a regular file of that size when the entry has no
// digest. Blocking (one lstat).
FileThere file_there(const PresentCopies& copies, const std::filesystem::path& path,
                     const api::DownloadManifestFile& entry);

// The reasons a target held by another file is left out with: a different
// file, and a file of the entry's size that no digest can tell.
inline constexpr std::string_view kOtherFileInTheWay = "download destination holds a different file: ";
inline constexpr std::string_view kUncheckedFileInTheWay =
    "download destination holds a file of the same size that could not be checked: ";

}  // namespace tessellane::download
