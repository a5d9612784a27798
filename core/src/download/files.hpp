// Files of a download on disk: the disk-space check, descriptors of the
// destination folder, the partial file, the durable no-replace commit and
// SHA-256.
//
// Every file of a download is reached through a descriptor of its folder,
// opened one component at a time below the chosen destination with
// O_NOFOLLOW, so a symbolic link swapped in after planning is refused
// instead of written through. A finished partial becomes the destination
// like this:
//
//   fdatasync(partial)                                data on the device
//   renameat2(dir, partial, dir, final, NOREPLACE)   never replaces a file
//     (or link + unlink where the file system refuses the flag)
//   fsync(dir)                                        the new name is durable
//
// and only then does the store record the transfer as completed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "download/plan.hpp"
#include "error.hpp"
#include "util/sha256.hpp"

namespace tessellane::download {

namespace fs = std::filesystem;

// ---- disk space ----------------------------------------------------------------

// Bytes available to an unprivileged user on the file system holding a path.
using FreeSpaceProbe = std::function<Result<std::uint64_t>(const fs::path&)>;

// statvfs: f_bavail × f_frsize. Io "read free space for '{}' failed: {}".
[[nodiscard]] Result<std::uint64_t> statvfs_free_space(const fs::path& path);

// The working margin beside the bytes: download_space_margin (plan.hpp).

// Accepts 0 bytes without asking; otherwise DiskFull "download needs {bytes}
// bytes plus {margin} bytes of working space ({required} bytes in all), but
// only {available} bytes are available" when the probe reports less than
// bytes + margin. The page reads the numbers from this text (a command's
// refusal reaches it as text alone) to tell the user what the download needs:
// keep its form.
[[nodiscard]] Result<void> ensure_download_space(const fs::path& path, std::uint64_t bytes,
                                                 const FreeSpaceProbe& probe = statvfs_free_space);

// ---- errors ----------------------------------------------------------------------

// "context: os text": DiskFull for ENOSPC and EDQUOT, Io otherwise.
CoreError map_write_error(std::string_view context, int err);

// ---- descriptors -----------------------------------------------------------------

// An owned file descriptor; closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// The folder holding `file`, opened as a descriptor: `root` is opened as it
// is (the user chose it), every component between it and the file's folder
// with O_NOFOLLOW | O_DIRECTORY. A file not below `root` has its own folder
// opened with O_NOFOLLOW. A link on the way is invalid_input "download
// destination contains a symbolic link: {}"; other failures Io "open download
// folder failed for '{}': {}".
[[nodiscard]] Result<Fd> open_download_folder(const fs::path& root, const fs::path& file);

// The longest name the file system of the open `folder` takes (fstatvfs
// f_namemax), 255 when it cannot be asked.
std::size_t folder_name_limit(const Fd& folder);

// ---- the partial file ----------------------------------------------------------

// Open flags of a partial inside its folder (O_NOFOLLOW and O_CLOEXEC
// always).
enum class PartialOpen { Existing, CreateKeep, CreateTruncate };

// openat(folder, name, O_RDWR | ...) with mode 0666; a failure is
// map_write_error(context, errno).
[[nodiscard]] Result<Fd> open_partial(const Fd& folder, const std::string& name, PartialOpen how,
                                      std::string_view context);

// Length of a regular file at `name` in `folder` (no link followed); none
// when missing or not a regular file.
std::optional<std::uint64_t> partial_length(const Fd& folder, const std::string& name);

// unlinkat; a missing file is success. Returns errno or 0.
int remove_in_folder(const Fd& folder, const std::string& name);

// The validator (ETag or Last-Modified) of the response a partial was started
// from, kept in a small file beside it, "<partial>.validator", which every
// file system keeps (extended attributes are lost on FAT, exFAT, many NFS
// mounts and some FUSE file systems, and with them every resume of a file
// without a SHA-256). Partials written before carry it as the attribute
// user.tessellane.validator, which is still read when there is no file.
std::string partial_validator_name(const std::string& partial_name);
inline fs::path partial_validator_path(const fs::path& partial) {
  return partial.parent_path() / partial_validator_name(partial.filename().string());
}
// Replaces the file; errno or 0.
int store_partial_validator(const Fd& folder, const std::string& partial_name, std::string_view validator);
std::optional<std::string> load_partial_validator(const Fd& folder, const std::string& partial_name, const Fd& partial);

// pwrite of the whole buffer at `offset`, retried on short writes; errno or 0.
int write_all_at(int fd, std::span<const char> data, std::uint64_t offset);

// ---- commit ----------------------------------------------------------------------

// renameat2(RENAME_NOREPLACE) inside one folder; where the file system
// refuses the flag, link + unlink, which cannot replace either. Returns 0 or
// the errno (EEXIST when the destination exists).
int rename_no_replace_in(const Fd& folder, const std::string& from, const std::string& to);

// The durable commit of a finished partial: fdatasync of the partial, the
// no-replace rename, fsync of the folder. invalid_input "download destination
// already exists: {}" when something holds the final name (the partial
// stays); disk_full or io "commit download file failed: {}" otherwise.
// Blocking.
[[nodiscard]] Result<void> commit_download_part_no_replace(const fs::path& root, const fs::path& partial,
                                                           const fs::path& destination);

// The same commit of a partial already open as `partial` (any descriptor
// of the file) inside the open `folder`, from name `from` to name `to`;
// `destination` names the final path in the error texts. Blocking.
[[nodiscard]] Result<void> commit_open_partial(const Fd& folder, const Fd& partial, const std::string& from,
                                               const std::string& to, const fs::path& destination);

// ---- SHA-256 -----------------------------------------------------------------------

using util::Sha256;

}  // namespace tessellane::download
