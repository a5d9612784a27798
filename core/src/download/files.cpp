/*
 * Does the disk work of a download with plain Linux calls, working on names relative to an open
 * folder descriptor. open_download_folder yields that descriptor; the partial and its validator
 * are then opened, measured, written and removed through it, and commit_open_partial finally gives
 * the partial its destination name. Low-level helpers return 0 or an errno so that the caller can
 * choose the error text, while the others return a Result. Descriptors are held in Fd, which
 * closes them on early returns too. The order inside the commit matters: data first, then the
 * name, then the folder.
 */
#include "download/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "download/paths.hpp"
#include "util/utf8.hpp"

namespace tessellane::download {

namespace {

constexpr const char* kValidatorAttr = "user.tessellane.validator";

// The conversion may lose bytes of a name that is not valid UTF-8, so the result belongs in
// messages and not in a file call.
std::string shown(const fs::path& p) { return util::path_to_utf8_lossy(p); }

}  // namespace

// ---- disk space ----

Result<std::uint64_t> statvfs_free_space(const fs::path& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) {
    return fail(CoreError::io(fmt::format("read free space for '{}' failed: {}", shown(path), std::strerror(errno))));
  }
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000 bytes. Both factors
  // are widened first so that the product is not cut to 32 bits where the fields are narrower.
  return static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
}

Result<void> ensure_download_space(const fs::path& path, std::uint64_t bytes, const FreeSpaceProbe& probe) {
  if (bytes == 0) return {};
  // An empty probe falls back to statvfs_free_space instead of throwing bad_function_call.
  auto available = probe ? probe(path) : statvfs_free_space(path);
  if (!available) return fail(std::move(available).error());
  std::uint64_t margin = download_space_margin(bytes);
  // The sum saturates instead of wrapping. With a margin of 100, a request of UINT64_MAX - 50
  // would wrap to 49 and pass on a nearly full disk.
  std::uint64_t required = bytes > UINT64_MAX - margin ? UINT64_MAX : bytes + margin;
  if (*available < required) {
    return fail(CoreError::disk_full(
        fmt::format("download needs {} bytes plus {} bytes of working space ({} bytes in all), but only {} bytes "
                    "are available",
                    bytes, margin, required, *available)));
  }
  return {};
}

// ---- errors ----

CoreError map_write_error(std::string_view context, int err) {
  std::string text = fmt::format("{}: {}", context, std::strerror(err));
  if (err == ENOSPC || err == EDQUOT) return CoreError::disk_full(std::move(text));
  return CoreError::io(std::move(text));
}

// ---- descriptors ----

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks down one component at a time, each opened relative to the descriptor of its parent. For
// root /d and file /d/a/b/f.bin it opens /d, then a, then b, and returns the descriptor of b. A
// file directly in the root gives the relative path ".", which is skipped, so the root's own
// descriptor is returned.
Result<Fd> open_download_folder(const fs::path& root, const fs::path& file) {
  fs::path folder = file.parent_path();
  auto link_error = [](const fs::path& p) {
    return CoreError::invalid_input(fmt::format("download destination contains a symbolic link: {}", shown(p)));
  };
  auto open_error = [](const fs::path& p, int err) {
    return CoreError::io(fmt::format("open download folder failed for '{}': {}", shown(p), std::strerror(err)));
  };
  if (root.empty() || !path_within(root, folder)) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) return fail(link_error(folder));
      return fail(open_error(folder, err));
    }
    return Fd(fd);
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(open_error(root, errno));
  Fd current(fd);
  fs::path walked = root;
  for (const auto& part : folder.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // errno is saved before fstatat below can overwrite it.
      int err = errno;
      struct stat st {};
      // Linux reports a link opened with O_DIRECTORY and O_NOFOLLOW as ENOTDIR, the same as an
      // ordinary file, so the entry itself is looked at to tell the two apart.
      if (err == ELOOP || (err == ENOTDIR && ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(st.st_mode))) {
        return fail(link_error(walked));
      }
      return fail(open_error(walked, err));
    }
    // The move closes the parent only now, after the child was opened through it, so the walk
    // holds at most two descriptors.
    current = Fd(next);
  }
  return current;
}

std::size_t folder_name_limit(const Fd& folder) {
  struct statvfs sv {};
  // A reported limit of 0 counts as unknown, since no name would fit it.
  if (::fstatvfs(folder.get(), &sv) != 0 || sv.f_namemax == 0) return 255;
  return static_cast<std::size_t>(sv.f_namemax);
}

// ---- the partial file ----

Result<Fd> open_partial(const Fd& folder, const std::string& name, PartialOpen how, std::string_view context) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  // Existing fails with ENOENT when there is no partial, CreateKeep leaves earlier bytes in place
  // for a resume, and CreateTruncate starts from zero length.
  if (how != PartialOpen::Existing) flags |= O_CREAT;
  if (how == PartialOpen::CreateTruncate) flags |= O_TRUNC;
  int fd = ::openat(folder.get(), name.c_str(), flags, 0666);
  if (fd < 0) return fail(map_write_error(context, errno));
  return Fd(fd);
}

std::optional<std::uint64_t> partial_length(const Fd& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

int remove_in_folder(const Fd& folder, const std::string& name) {
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
    int err = errno;
    return err == ENOENT ? 0 : err;
  }
  return 0;
}

std::string partial_validator_name(const std::string& partial_name) { return partial_name + ".validator"; }

int store_partial_validator(const Fd& folder, const std::string& partial_name, std::string_view validator) {
  const std::string name = partial_validator_name(partial_name);
  int fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  Fd file(fd);
  std::size_t done = 0;
  while (done < validator.size()) {
    ssize_t n = ::write(file.get(), validator.data() + done, validator.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is turned into EIO, otherwise the loop could spin forever. The
    // incomplete file is removed so that a cut-off validator is not loaded later.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      (void)::unlinkat(folder.get(), name.c_str(), 0);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<std::string> load_partial_validator(const Fd& folder, const std::string& partial_name,
                                                  const Fd& partial) {
  // Validators are short header values; anything longer was not written here.
  constexpr std::size_t kMax = 512;
  char buf[kMax];
  const std::string name = partial_validator_name(partial_name);
  // O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer; the S_ISREG
  // check then rejects it.
  int fd = ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Once the file opens, it alone decides: an empty, oversized or unreadable one gives none, and
  // the attribute is not consulted.
  if (fd >= 0) {
    Fd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(file.get(), buf + got, kMax - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      // A full buffer means the value may go on, and the next read of zero bytes would look like
      // the end of the file. So 511 bytes are accepted and 512 are not.
      if (got == kMax) return std::nullopt;
    }
    if (got == 0) return std::nullopt;
    return std::string(buf, got);
  }
  // A missing attribute and one larger than the buffer both return -1, and so give none.
  ssize_t n = ::fgetxattr(partial.get(), kValidatorAttr, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// pwrite leaves the file position alone, so writers of separate ranges can share one descriptor.
// If 4 of 10 bytes at offset 100 are taken, the next call writes the other 6 at 104. After an
// error the bytes already written stay in the file.
int write_all_at(int fd, std::span<const char> data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// ---- commit ----

int rename_no_replace_in(const Fd& folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder.get(), from.c_str(), folder.get(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // These codes say that the kernel or file system lacks the flag; others, EEXIST among them, are
  // final and skip the fallback.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP && err != ENOTSUP) return err;
  // The file system does not know the flag: a hard link fails on an existing
  // name just the same, and the partial name goes afterwards.
  if (::linkat(folder.get(), from.c_str(), folder.get(), to.c_str(), 0) != 0) return errno;
  if (::unlinkat(folder.get(), from.c_str(), 0) != 0) {
    // Both names now hold the finished file; the destination is complete.
    return 0;
  }
  return 0;
}

Result<void> commit_download_part_no_replace(const fs::path& root, const fs::path& partial,
                                             const fs::path& destination) {
  // Both names are resolved in the one folder opened below. The comparison is by text, so two
  // spellings of the same folder are refused as well.
  if (partial.parent_path() != destination.parent_path()) {
    return fail(CoreError::state("download partial must sit beside its destination"));
  }
  auto folder = open_download_folder(root, destination);
  if (!folder) return fail(std::move(folder).error());
  std::string from = partial.filename().string();
  std::string to = destination.filename().string();
  int fd = ::openat(folder->get(), from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(map_write_error("commit download file failed", errno));
  Fd file(fd);
  return commit_open_partial(*folder, file, from, to, destination);
}

Result<void> commit_open_partial(const Fd& folder, const Fd& partial, const std::string& from, const std::string& to,
                                 const fs::path& destination) {
  // Must come before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fdatasync(partial.get()) != 0) return fail(map_write_error("commit download file failed", errno));
  int err = rename_no_replace_in(folder, from, to);
  if (err == EEXIST) {
    return fail(CoreError::invalid_input(fmt::format("download destination already exists: {}", shown(destination))));
  }
  if (err != 0) return fail(map_write_error("commit download file failed", err));
  // By now the file already stands under its final name; an error here means only that the new
  // name may not survive a crash.
  if (::fsync(folder.get()) != 0) return fail(map_write_error("commit download file failed", errno));
  return {};
}

}  // namespace tessellane::download
