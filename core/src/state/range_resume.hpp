// The range-resume manifest: which fixed-size segments of a parallel range
// download are already complete in its partial file.
//
// The partial file has its full size from the start; segments are fetched as
// HTTP range requests in any order. After each finished segment the download
// marks it and saves the manifest beside the partial file
// ("<partial>.ranges.json"), so an interrupted download fetches only what is
// missing. A manifest is only a hint: one that is missing, does not parse,
// or does not describe the current download (matches()) is treated as
// absent and the download starts its segments over.
//
//   auto m = RangeResumeManifest::create(total, 32 << 20);
//   ... segment i written and synced ...
//   m->mark_completed(i);
//   save_range_resume_manifest(range_resume_path(partial), *m);
//
// Saving is atomic and durable (temporary file in the same folder, data
// sync, rename, folder sync): after a crash or a power cut the file is the
// old manifest or the new one, never a torn mix, and the new one once the
// save has returned. The file functions block; run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tessellane::state {

struct RangeResumeManifest {
  std::uint8_t version = 1;
  std::uint64_t total_bytes = 0;
  std::uint64_t chunk_size = 0;
  std::set<std::uint32_t> completed;  // segment indices, ascending
  // The ETag (else Last-Modified) of the object the completed segments came
  // from, sent as If-Range on every later range request so that bytes of a
  // changed object are never mixed in. Manifests written before it existed
  // have none.
  std::optional<std::string> validator;

  // A manifest of version 1 with nothing completed. InvalidInput when a
  // size is 0 or the plan would need more than 4294967295 segments.
  [[nodiscard]] static Result<RangeResumeManifest> create(std::uint64_t total_bytes, std::uint64_t chunk_size);

  // ceil(total_bytes / chunk_size); 0 when chunk_size is 0 (only possible
  // in a loaded manifest).
  std::uint64_t segment_count() const;

  // Fit to resume a download of that size with that segment size: version
  // 1, both sizes equal, every completed index inside the plan.
  bool matches(std::uint64_t total_bytes, std::uint64_t chunk_size) const;

  // First and last byte (inclusive) of segment `index`; State "range segment
  // {} is outside the download plan" or "range segment offset overflow".
  [[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> chunk_bounds(std::uint32_t index) const;

  bool is_completed(std::uint32_t index) const { return completed.contains(index); }
  // True when newly added; State error for an index outside the plan.
  [[nodiscard]] Result<bool> mark_completed(std::uint32_t index);
  // Bytes of the completed segments inside the plan, saturating.
  std::uint64_t completed_bytes() const;
  std::uint32_t completed_chunks() const;

  friend bool operator==(const RangeResumeManifest&, const RangeResumeManifest&) = default;
};

// "<partial file name>.ranges.json" beside the partial file. Touches no file.
std::filesystem::path range_resume_path(const std::filesystem::path& partial_path);

// The compact JSON text: {"version":1,"total_bytes":N,"chunk_size":N,"completed":[...]}, with
// ,"validator":"..." before the closing brace when there is one.
std::string encode_range_resume_manifest(const RangeResumeManifest& m);

// Strict reading of a manifest text: one JSON object holding "version"
// (0..255), "total_bytes", "chunk_size" (unsigned 64-bit) and "completed"
// (array of unsigned 32-bit, any order, repeats collapse), and optionally
// "validator" (string); other members are ignored. Missing or repeated members, wrong types or ranges, trailing
// content or non-JSON give none. Sizes are not checked here (see matches).
std::optional<RangeResumeManifest> decode_range_resume_manifest(std::string_view text);

// The file operations a manifest save makes, with the POSIX calls' contract
// (-1 and errno on failure). The system ones are the default; tests put a
// recorder in between to see which data and folder syncs a save makes.
class ManifestFileOps {
 public:
  virtual ~ManifestFileOps() = default;
  virtual int open(const char* path, int flags, unsigned mode) = 0;
  virtual long write(int fd, const void* data, std::size_t size) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int fsync(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int close(int fd) = 0;
  // The folder-relative forms; AT_FDCWD goes to the path forms above.
  virtual int openat(int dir, const char* name, int flags, unsigned mode);
  virtual int renameat(int dir, const char* from, const char* to);
  virtual int unlinkat(int dir, const char* name);
};
ManifestFileOps& system_manifest_file_ops();

// Writes the manifest atomically; the temporary file is the manifest's name
// with ".tmp" appended. A stale temporary file (or anything else planted
// under its name, a symbolic link included) is removed first and the file is
// created afresh, never opened through a link. Io errors: "open/write/sync/
// commit/replace range resume metadata failed: {}"; State "encode range
// resume metadata failed: {}".
[[nodiscard]] Result<void> save_range_resume_manifest(const std::filesystem::path& manifest_path,
                                                      const RangeResumeManifest& m,
                                                      ManifestFileOps& files = system_manifest_file_ops());

// The same save inside an open folder: the temporary file, the rename and
// the folder sync all go through `folder_fd` (openat, O_NOFOLLOW), so a
// folder or link swapped in after the folder was opened is never written
// through.
[[nodiscard]] Result<void> save_range_resume_manifest_at(int folder_fd, const std::string& name,
                                                         const RangeResumeManifest& m,
                                                         ManifestFileOps& files = system_manifest_file_ops());

// None when the file is missing or undecodable; Io "read range resume
// metadata failed: {}" for any other read failure.
[[nodiscard]] Result<std::optional<RangeResumeManifest>> load_range_resume_manifest(
    const std::filesystem::path& manifest_path);

// Reads `name` inside an open folder without following a link: a symbolic
// link there counts as no manifest.
[[nodiscard]] Result<std::optional<RangeResumeManifest>> load_range_resume_manifest_at(int folder_fd,
                                                                                       const std::string& name);

// The manifest beside `partial_path`, only when it can be trusted for this
// download: it decodes, matches(total_bytes, chunk_size), and the partial
// file is a regular file of exactly total_bytes. None otherwise; Io only
// for a manifest read failure as above.
[[nodiscard]] Result<std::optional<RangeResumeManifest>> load_resumable_range_manifest(
    const std::filesystem::path& partial_path, std::uint64_t total_bytes, std::uint64_t chunk_size);

}  // namespace tessellane::state
