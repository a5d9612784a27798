// Range-resume manifest: segment arithmetic, strict JSON reading, atomic save.
#include "state/range_resume.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace tessellane::state {

namespace {

// This bound holds on both ways in: create refuses a plan with more segments, and the reader
// refuses a larger index, so each segment index fits the std::uint32_t that completed stores.
constexpr std::uint64_t kMaxSegments = std::numeric_limits<std::uint32_t>::max();

// The error number comes in as an argument because later calls, such as the cleanup after a failed
// rename, can overwrite errno before the text is built.
CoreError os_error(std::string_view what, int err) {
  return CoreError::io(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

// Closes a descriptor on every path out.
struct Fd {
  // A negative value means nothing is owned, and the destructor then closes nothing.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A descriptor from ManifestFileOps, closed through it.
struct OpsFd {
  // Held by reference, so the ops object must outlive this guard.
  ManifestFileOps& ops;
  int fd = -1;
  OpsFd(ManifestFileOps& o, int f) : ops(o), fd(f) {}
  OpsFd(const OpsFd&) = delete;
  OpsFd& operator=(const OpsFd&) = delete;
  ~OpsFd() {
    if (fd >= 0) ops.close(fd);
  }
};

// Passes each call straight to the system and leaves errno as the system set it, which the save
// code reads right after a failure. It holds no state, so one shared instance serves every caller.
class SystemFileOps final : public ManifestFileOps {
 public:
  int open(const char* path, int flags, unsigned mode) override { return ::open(path, flags, mode); }
  long write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int fsync(int fd) override { return ::fsync(fd); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int close(int fd) override { return ::close(fd); }
};

// SAX reader for the manifest object. It sees every token once, so it can
// refuse a repeated member (the tree parser would silently keep the last),
// a value of the wrong type or range, and anything that is not one object.
class ManifestReader {
 public:
  using json = nlohmann::json;

  // Called after a successful parse. The four plan members must all have appeared, even if
  // "completed" is an empty array; "validator" may be missing. Whether the values fit a given
  // download is left to matches.
  std::optional<RangeResumeManifest> result() const {
    if (!have_version_ || !have_total_ || !have_chunk_ || !have_completed_) return std::nullopt;
    return manifest_;
  }

  bool null() { return scalar(Value::Other); }
  bool boolean(bool) { return scalar(Value::Other); }
  // The parser reports numbers written with a minus sign here and the others through
  // number_unsigned. A negative value counts as a wrong type, so it is refused in a known member
  // and skipped in an ignored one.
  bool number_integer(json::number_integer_t v) {
    if (v < 0) return scalar(Value::Other);
    return number(static_cast<std::uint64_t>(v));
  }
  bool number_unsigned(json::number_unsigned_t v) { return number(v); }
  // Fractions, exponents and integers too large for 64 bits arrive as floats, so "chunk_size":1e3
  // is refused rather than converted.
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Value::Other); }
  bool string(json::string_t& v) {
    if (depth_ == 1 && member_ == Member::Validator) {
      manifest_.validator = v;
      member_ = Member::None;
      return true;
    }
    return scalar(Value::Other);
  }
  bool binary(json::binary_t&) { return scalar(Value::Other); }

  // The first object opens the manifest itself. A later one is accepted only within an ignored
  // member, where just the depth is tracked so that its end can be recognised.
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (in_known_member()) return false;  // a known member must be a number or, for "completed", an array
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    // Back at depth 1, the ignored member's value is complete and the next key may start. Closing
    // the manifest itself brings the depth to 0 instead.
    if (depth_ == 1) member_ = Member::None;
    return true;
  }
  // Only keys at depth 1 select a member. A "version" nested inside an ignored object therefore
  // neither sets the version nor counts as a repeat. Unknown keys are ignored, so a manifest with
  // extra members still loads.
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;  // keys inside an ignored member
    if (k == "version") return begin_member(Member::Version, have_version_);
    if (k == "total_bytes") return begin_member(Member::Total, have_total_);
    if (k == "chunk_size") return begin_member(Member::Chunk, have_chunk_);
    if (k == "completed") return begin_member(Member::Completed, have_completed_);
    if (k == "validator") return begin_member(Member::Validator, have_validator_);
    member_ = Member::Ignored;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // the top level must be an object
    if (depth_ == 1 && member_ == Member::Completed) {
      depth_ = 2;
      // Depth 2 is also reached inside an ignored array or object; this flag tells the two apart,
      // so that numbers are collected only from "completed".
      in_completed_ = true;
      return true;
    }
    if (in_known_member()) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 1) {
      in_completed_ = false;
      member_ = Member::None;
    }
    return true;
  }
  // Returning false makes sax_parse report failure, which the decoder turns into an empty result.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Member { None, Version, Total, Chunk, Completed, Validator, Ignored };
  enum class Value { Other };

  // True where a nested object or array would be wrong: as the value of a known member, or as an
  // element of "completed".
  bool in_known_member() const {
    return (depth_ == 1 && member_ != Member::Ignored && member_ != Member::None) || (depth_ == 2 && in_completed_);
  }

  bool begin_member(Member m, bool& seen) {
    if (seen) return false;  // repeated member
    seen = true;
    member_ = m;
    return true;
  }

  // Handles values that are neither usable numbers nor the validator string. They are valid only
  // in an ignored member; at depth 1 the value also finishes that member, while deeper ones leave
  // it open until its bracket closes.
  bool scalar(Value) {
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      if (member_ != Member::Ignored) return false;
      member_ = Member::None;
      return true;
    }
    if (depth_ == 2 && in_completed_) return false;  // non-number in "completed"
    return true;                                     // inside an ignored member
  }

  bool number(std::uint64_t v) {
    if (depth_ == 0) return false;
    if (depth_ == 2 && in_completed_) {
      // Checked before the cast, which would otherwise wrap 4294967296 to segment 0. The index is
      // not compared with the plan here, because "completed" may come before the sizes in the
      // text; matches does that later. Repeated indexes collapse in the set.
      if (v > kMaxSegments) return false;
      manifest_.completed.insert(static_cast<std::uint32_t>(v));
      return true;
    }
    if (depth_ != 1) return true;  // inside an ignored member
    switch (member_) {
      case Member::Version:
        // Without this check the cast would turn 257 into version 1, which matches accepts. Other
        // values up to 255 pass the reader and are refused by matches.
        if (v > 255) return false;
        manifest_.version = static_cast<std::uint8_t>(v);
        break;
      case Member::Total: manifest_.total_bytes = v; break;
      case Member::Chunk: manifest_.chunk_size = v; break;
      case Member::Completed: return false;  // must be an array
      case Member::Validator: return false;  // must be a string
      case Member::Ignored:
      case Member::None: break;
    }
    member_ = Member::None;
    return true;
  }

  // 0 is outside the manifest, 1 directly inside its object, 2 inside "completed" or an ignored
  // container, and anything deeper belongs to an ignored member.
  int depth_ = 0;
  // The member whose value is expected or being read; it returns to None once that value is
  // complete.
  Member member_ = Member::None;
  bool in_completed_ = false;
  bool have_version_ = false, have_total_ = false, have_chunk_ = false, have_completed_ = false;
  bool have_validator_ = false;
  RangeResumeManifest manifest_;
};

}  // namespace

// ---- The value ---------------------------------------------------------------------

Result<RangeResumeManifest> RangeResumeManifest::create(std::uint64_t total_bytes, std::uint64_t chunk_size) {
  if (total_bytes == 0) return fail(CoreError::invalid_input("range download total_bytes must be greater than zero"));
  if (chunk_size == 0) return fail(CoreError::invalid_input("range download chunk_size must be greater than zero"));
  RangeResumeManifest m;
  m.total_bytes = total_bytes;
  m.chunk_size = chunk_size;
  // With a chunk size of 1, a total of 4294967295 bytes is accepted and 4294967296 is refused.
  if (m.segment_count() > kMaxSegments) {
    return fail(CoreError::invalid_input("range download requires too many segments"));
  }
  return m;
}

// Rounds up without adding to total_bytes, which could overflow: 10 bytes in chunks of 4 give 2 +
// 1 = 3 segments. A chunk size of zero, possible in a decoded manifest, gives no segments, so
// every index is then outside the plan.
std::uint64_t RangeResumeManifest::segment_count() const {
  if (chunk_size == 0) return 0;
  return total_bytes / chunk_size + (total_bytes % chunk_size != 0 ? 1 : 0);
}

// Decides whether a loaded manifest describes this very download. Only the last completed index is
// checked, which relies on the set being in ascending order: with 3 segments, a last index of 2
// passes and 3 fails. The validator is not compared here.
bool RangeResumeManifest::matches(std::uint64_t total, std::uint64_t chunk) const {
  if (version != 1 || total_bytes != total || chunk_size != chunk) return false;
  return completed.empty() || *completed.rbegin() < segment_count();
}

// Returns the first and last byte offsets, both inclusive. For 10 bytes in chunks of 4, segment 1
// is 4 to 7 and segment 2 is 8 to 9.
Result<std::pair<std::uint64_t, std::uint64_t>> RangeResumeManifest::chunk_bounds(std::uint32_t index) const {
  if (index >= segment_count()) {
    return fail(CoreError::state(fmt::format("range segment {} is outside the download plan", index)));
  }
  std::uint64_t first = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(index), chunk_size, &first)) {
    return fail(CoreError::state("range segment offset overflow"));
  }
  // Inside the plan, first < total_bytes; the last segment takes the rest.
  const std::uint64_t last = chunk_size >= total_bytes - first ? total_bytes - 1 : first + chunk_size - 1;
  return std::pair{first, last};
}

// Returns true when the segment is newly marked and false when it was marked before. Only the
// value in memory changes; a save is needed to keep it.
Result<bool> RangeResumeManifest::mark_completed(std::uint32_t index) {
  if (index >= segment_count()) {
    return fail(CoreError::state(fmt::format("range segment {} is outside the download plan", index)));
  }
  return completed.insert(index).second;
}

// Adds the real segment lengths, so a short last segment counts as short: segments 0 and 2 of 10
// bytes in chunks of 4 give 4 + 2 = 6. A sum that would overflow is reported as the largest value.
std::uint64_t RangeResumeManifest::completed_bytes() const {
  std::uint64_t sum = 0;
  for (std::uint32_t index : completed) {
    auto bounds = chunk_bounds(index);
    if (!bounds) continue;  // outside the plan: counts nothing
    const std::uint64_t len = bounds->second - bounds->first + 1;
    if (__builtin_add_overflow(sum, len, &sum)) return std::numeric_limits<std::uint64_t>::max();
  }
  return sum;
}

// Counts every index in the set, including one outside the plan that completed_bytes would skip.
std::uint32_t RangeResumeManifest::completed_chunks() const {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(completed.size(), kMaxSegments));
}

// ---- Text form -----------------------------------------------------------------------

std::filesystem::path range_resume_path(const std::filesystem::path& partial_path) {
  // A path ending in a slash has no file name to extend, so the manifest goes inside that folder.
  // Otherwise the suffix is appended to the whole name: "a.bin" becomes "a.bin.ranges.json".
  if (!partial_path.has_filename()) return partial_path / ".ranges.json";
  std::filesystem::path p = partial_path;
  p += ".ranges.json";
  return p;
}

// Writes the members the reader requires, for example
// {"version":1,"total_bytes":10,"chunk_size":4,"completed":[0,2]}, and adds the validator only
// when there is one.
std::string encode_range_resume_manifest(const RangeResumeManifest& m) {
  std::string out = fmt::format(R"({{"version":{},"total_bytes":{},"chunk_size":{},"completed":[)", m.version,
                                m.total_bytes, m.chunk_size);
  bool first = true;
  for (std::uint32_t index : m.completed) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("{}", index);
  }
  out += ']';
  if (m.validator) {
    out += R"(,"validator":)";
    // The JSON library quotes and escapes the text here. It throws on invalid UTF-8, which the
    // save reports as a state error.
    out += nlohmann::json(*m.validator).dump();
  }
  out += '}';
  return out;
}

// Any malformed, incomplete or refused text gives an empty result without a reason. The final true
// asks for strict parsing, so text after the closing brace is refused too.
std::optional<RangeResumeManifest> decode_range_resume_manifest(std::string_view text) {
  ManifestReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return reader.result();
}

// ---- Files ---------------------------------------------------------------------------

int ManifestFileOps::openat(int dir, const char* name, int flags, unsigned mode) {
  // With AT_FDCWD the call goes through this object's own open, so an implementation that replaces
  // the path-based calls also sees the save by full path. The two functions below follow the same
  // pattern.
  return dir == AT_FDCWD ? open(name, flags, mode) : ::openat(dir, name, flags, mode);
}
int ManifestFileOps::renameat(int dir, const char* from, const char* to) {
  return dir == AT_FDCWD ? rename(from, to) : ::renameat(dir, from, dir, to);
}
int ManifestFileOps::unlinkat(int dir, const char* name) {
  return dir == AT_FDCWD ? unlink(name) : ::unlinkat(dir, name, 0);
}

ManifestFileOps& system_manifest_file_ops() {
  static SystemFileOps ops;
  return ops;
}

namespace {

// The save of both forms: `dir` is AT_FDCWD with full paths, or an open
// folder with plain names. `sync_dir` is the descriptor whose fsync makes the
// rename durable (-1: open the folder of `name`).
Result<void> save_manifest_in(int dir, const std::string& name, int sync_dir, const RangeResumeManifest& m,
                              ManifestFileOps& files) {
  std::string buffer;
  // Encoding comes before any file call, so a failure here leaves the previous manifest untouched.
  try {
    buffer = encode_range_resume_manifest(m);
  } catch (const std::exception& e) {
    return fail(CoreError::state(fmt::format("encode range resume metadata failed: {}", e.what())));
  }
  // The temporary file sits beside its target, so the rename stays within one folder.
  const std::string tmp = name + ".tmp";

  {
    // The folder may be shared with other users' files: whatever sits under
    // the temporary name (a stale file of an interrupted save, or a planted
    // symbolic link) is removed, and the file is created new. O_EXCL and
    // O_NOFOLLOW refuse anything that appears there in between instead of
    // writing through it.
    if (files.unlinkat(dir, tmp.c_str()) != 0 && errno != ENOENT) {
      return fail(os_error("open range resume metadata failed", errno));
    }
    OpsFd fd(files, files.openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.fd < 0) return fail(os_error("open range resume metadata failed", errno));
    std::size_t done = 0;
    // A write may take only part of the buffer: if 60 of 100 bytes go out, the next pass starts at
    // byte 60. An interrupted call is simply repeated.
    while (done < buffer.size()) {
      const long n = files.write(fd.fd, buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error("write range resume metadata failed", errno));
      // Treated as an error because a write that makes no progress would keep this loop running
      // forever.
      if (n == 0) return fail(CoreError::io("write range resume metadata failed: failed to write whole buffer"));
      done += static_cast<std::size_t>(n);
    }
    // Unbuffered writes: nothing to flush before the sync. The data must be
    // on the device before the rename can be, or a power cut could leave
    // the new name on an empty file.
    if (files.fdatasync(fd.fd) != 0) return fail(os_error("sync range resume metadata failed", errno));
  }

  if (files.renameat(dir, tmp.c_str(), name.c_str()) != 0) {
    // Saved because the unlink below may change errno. If the target turns out not to exist, it
    // was not what blocked the rename, and this first error is the one reported.
    const int rename_err = errno;
    if (files.unlinkat(dir, name.c_str()) != 0) {
      const int remove_err = errno;
      if (remove_err == ENOENT) return fail(os_error("commit range resume metadata failed", rename_err));
      return fail(os_error("replace range resume metadata failed", remove_err));
    }
    if (files.renameat(dir, tmp.c_str(), name.c_str()) != 0) {
      return fail(os_error("commit range resume metadata failed", errno));
    }
  }

  // Make the rename itself durable, so a power cut after a successful save
  // cannot bring back the previous manifest.
  if (sync_dir >= 0) {
    // EINVAL and ENOTSUP mean the file system cannot sync a folder, and the save still counts as
    // successful. On any other error the save fails although the new manifest already has its
    // final name.
    if (files.fsync(sync_dir) != 0 && errno != EINVAL && errno != ENOTSUP) {
      return fail(os_error("sync range resume metadata failed", errno));
    }
    return {};
  }
  std::filesystem::path folder = std::filesystem::path(name).parent_path();
  // A bare file name has no parent part, and an empty path cannot be opened, so the current folder
  // is used.
  if (folder.empty()) folder = ".";
  OpsFd dfd(files, files.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dfd.fd < 0) return fail(os_error("sync range resume metadata failed", errno));
  if (files.fsync(dfd.fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(os_error("sync range resume metadata failed", errno));
  }
  return {};
}

// Takes ownership of the descriptor and closes it on every return. A read error is a failure,
// while content that does not decode is a success holding no manifest, so callers can start
// afresh.
Result<std::optional<RangeResumeManifest>> read_manifest(int fd_in) {
  Fd fd(fd_in);
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("read range resume metadata failed", errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return decode_range_resume_manifest(content);
}

}  // namespace

Result<void> save_range_resume_manifest(const std::filesystem::path& manifest_path, const RangeResumeManifest& m,
                                        ManifestFileOps& files) {
  return save_manifest_in(AT_FDCWD, manifest_path.string(), -1, m, files);
}

Result<void> save_range_resume_manifest_at(int folder_fd, const std::string& name, const RangeResumeManifest& m,
                                           ManifestFileOps& files) {
  // A slash would let the name reach outside the folder. The sign check also turns away AT_FDCWD,
  // which is negative. The folder descriptor stays open and serves for the final sync as well.
  if (folder_fd < 0 || name.empty() || name.find('/') != std::string::npos) {
    return fail(CoreError::state("range resume metadata needs an open folder and a plain file name"));
  }
  return save_manifest_in(folder_fd, name, folder_fd, m, files);
}

Result<std::optional<RangeResumeManifest>> load_range_resume_manifest_at(int folder_fd, const std::string& name) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, which counts as no manifest. O_NONBLOCK
  // keeps the open from waiting for a writer if the name belongs to a FIFO.
  int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::optional<RangeResumeManifest>();
    return fail(os_error("read range resume metadata failed", errno));
  }
  struct stat st {};
  // Only a regular file is read. The descriptor is closed by hand here because read_manifest takes
  // it over only on the path below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<RangeResumeManifest>();
  }
  return read_manifest(fd);
}

Result<std::optional<RangeResumeManifest>> load_range_resume_manifest(const std::filesystem::path& manifest_path) {
  int fd = ::open(manifest_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<RangeResumeManifest>();
    return fail(os_error("read range resume metadata failed", errno));
  }
  return read_manifest(fd);
}

// Gives a manifest only when both it and the partial file fit the requested download. A missing or
// unsuitable one yields an empty result; an error is returned only when the manifest cannot be
// opened or read.
Result<std::optional<RangeResumeManifest>> load_resumable_range_manifest(const std::filesystem::path& partial_path,
                                                                         std::uint64_t total_bytes,
                                                                         std::uint64_t chunk_size) {
  auto loaded = load_range_resume_manifest(range_resume_path(partial_path));
  if (!loaded) return fail(loaded.error());
  if (!*loaded || !(*loaded)->matches(total_bytes, chunk_size)) return std::optional<RangeResumeManifest>();
  struct stat st {};
  // The partial file must already have the full length, so its size says nothing about progress:
  // for a 10-byte download, a 6-byte file is not resumed even if segment 0 is marked. A failed
  // stat also means no resume.
  if (::stat(partial_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != total_bytes) {
    return std::optional<RangeResumeManifest>();
  }
  return loaded;
}

}  // namespace tessellane::state
