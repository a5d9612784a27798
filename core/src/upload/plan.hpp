// Upload plans, session phases, source fingerprints and the numbers the
// backend sends as text.
//
// The backend hands out a direct-upload plan with every session. Before a
// byte moves the plan is checked against the object store's limits; the
// checks run in a fixed order so the first problem found is the one the
// user reads:
//
//   auto plan = transfer::require_direct_r2_upload_plan(reply.direct_upload, record.total_bytes);
//   if (!plan) return fail(plan.error());          // caller releases the session
//   auto strategy = transfer::direct_r2_upload_strategy(*plan);  // "direct_r2_multipart"
//
// A source fingerprint (device, inode, size, modification time) ties the
// bytes read to the file that was checked: `open_upload_source` opens
// without following a symbolic link and refuses a descriptor whose
// fingerprint differs, so a file swapped between the check and the read is
// never sent.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "error.hpp"

namespace tessellane::transfer {

inline constexpr std::uint32_t kMaxDirectUploadParts = 10'000;
inline constexpr std::uint64_t kMinMultipartPartBytes = 5ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxMultipartPartBytes = 5ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kMaxMultipartFileBytes = 5ull * 1024 * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kMaxSinglePutBytes = 5ull * 1024 * 1024 * 1024;

inline constexpr std::string_view kModeSinglePut = "s3_single_put";
inline constexpr std::string_view kModeMultipart = "s3_multipart";
inline constexpr std::string_view kStrategySinglePut = "direct_r2_single_put";
inline constexpr std::string_view kStrategyMultipart = "direct_r2_multipart";

// An unsigned decimal number as the backend writes it: an optional "+",
// then digits only, within 64 bits. No trimming.
[[nodiscard]] Result<std::uint64_t> parse_u64(std::string_view text);

// Nanoseconds since the Unix epoch of the metadata's modification time.
[[nodiscard]] Result<std::int64_t> metadata_modified_ns(const struct stat& st);

// The plan unchanged when it passes every check, else InvalidInput.
[[nodiscard]] Result<api::DirectUploadInfo> require_direct_r2_upload_plan(
    const std::optional<api::DirectUploadInfo>& plan, std::uint64_t file_size);

// "direct_r2_single_put" or "direct_r2_multipart".
[[nodiscard]] Result<std::string> direct_r2_upload_strategy(const api::DirectUploadInfo& plan);

enum class RemoteUploadPhase : std::uint8_t { Uploading, Finalizing, Completed, Failed, Cancelled };

// The phase of a session status text, trimmed and ASCII lower-cased first.
[[nodiscard]] Result<RemoteUploadPhase> remote_upload_phase(std::string_view status);

// Whether `value` is "r2" in any ASCII letter case.
bool is_r2(std::string_view value);

// What identifies the file behind a path at one instant.
struct SourceFingerprint {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const SourceFingerprint&, const SourceFingerprint&) = default;
};

// The path's own metadata (symbolic links not followed) as a fingerprint.
// Io "read upload source metadata failed: {}" when lstat fails;
// InvalidInput "upload source must remain a regular file and cannot be a
// symlink" for anything but a regular file.
[[nodiscard]] Result<SourceFingerprint> read_source_fingerprint(const std::filesystem::path& path);

// An open read-only descriptor of an upload source; closed on destruction.
class SourceFile {
 public:
  SourceFile() = default;
  explicit SourceFile(int fd) : fd_(fd) {}
  SourceFile(SourceFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SourceFile& operator=(SourceFile&& o) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Opens `path` for reading without following a symbolic link and checks the
// descriptor against `expected`: Io "open upload file failed: {}" when the
// open fails (a symbolic link fails here), InvalidInput "upload source
// changed after it was checked; queue the current file again" when the
// opened file is not the one fingerprinted.
[[nodiscard]] Result<SourceFile> open_upload_source(const std::filesystem::path& path,
                                                    const SourceFingerprint& expected);

// Reads up to `len` bytes at `offset`; fewer at the end of the file.
[[nodiscard]] Result<std::size_t> read_at(int fd, char* out, std::size_t len, std::uint64_t offset);

}  // namespace tessellane::transfer
