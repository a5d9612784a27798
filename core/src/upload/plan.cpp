/*
 * Checks what the backend and the file system report about an upload before its bytes are sent.
 * Text from the backend is turned into a number, an accepted plan or a session phase, or into an
 * error that says why not. On the file side the path's metadata becomes a fingerprint first;
 * opening the source later compares the descriptor with that fingerprint, so the two steps must
 * run in this order. Both take the modification time from the same conversion and therefore agree
 * to the nanosecond. Apart from the descriptor that SourceFile owns, nothing is held between
 * calls.
 */
#include "upload/plan.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace tessellane::transfer {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Result<std::uint64_t> parse_u64(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(CoreError::invalid_input(fmt::format("invalid numeric string '{}': {}", text, why)));
  };
  if (text.empty()) return bad("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return bad("invalid digit found in string");
  std::uint64_t value = 0;
  // The scan goes on after an overflow with the value frozen, so a bad character further along is
  // reported in preference to the size of the number.
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return bad("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 collected, a next digit 5 gives a bound of 1844674407370955161 and
    // passes, while 6 lowers the bound to 1844674407370955160 and counts as overflow.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return bad("number too large to fit in target type");
  return value;
}

Result<std::int64_t> metadata_modified_ns(const struct stat& st) {
  const auto sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  const auto nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  if (sec < 0) return fail(CoreError::invalid_input("upload modification time predates Unix epoch"));
  constexpr std::int64_t kMaxSec = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // The last whole second that fits is 9223372036, and within it only nanoseconds up to 854775807
  // fit. Checking first keeps the multiplication below from overflowing a signed integer, which is
  // undefined behaviour.
  if (sec > kMaxSec || (sec == kMaxSec && nsec > std::numeric_limits<std::int64_t>::max() - sec * 1'000'000'000))
    return fail(CoreError::invalid_input("upload modification time is out of range"));
  return sec * 1'000'000'000 + nsec;
}

bool is_r2(std::string_view value) {
  return value.size() == 2 && (value[0] == 'r' || value[0] == 'R') && value[1] == '2';
}

// The provider is looked at before the mode, so a room on other storage gets the advice to switch
// even when its mode is unknown too. Unlike the provider, the mode must match exactly, letter case
// included.
Result<std::string> direct_r2_upload_strategy(const api::DirectUploadInfo& plan) {
  if (!is_r2(plan.provider))
    return fail(CoreError::invalid_input(
        fmt::format("Glimmerhold requires direct R2 uploads, but this room uses '{}'. Switch the room to R2 and queue "
                    "the upload again",
                    plan.provider)));
  if (plan.mode == kModeSinglePut) return std::string(kStrategySinglePut);
  if (plan.mode == kModeMultipart) return std::string(kStrategyMultipart);
  return fail(CoreError::invalid_input(
      fmt::format("Glimmerhold received an unsupported direct R2 upload mode '{}'", plan.mode)));
}

Result<api::DirectUploadInfo> require_direct_r2_upload_plan(const std::optional<api::DirectUploadInfo>& plan,
                                                            std::uint64_t file_size) {
  using E = CoreError;
  if (!plan)
    return fail(E::invalid_input(
        "Glimmerhold requires direct R2 uploads. This server returned a legacy proxied upload session; update "
        "Harborkeep or switch the room to R2"));
  // Called only for its refusals. Once it passes, the mode is one of the two known ones, which is
  // why the else branch below can take single PUT for granted.
  if (auto s = direct_r2_upload_strategy(*plan); !s) return fail(s.error());
  auto declared = parse_u64(plan->file_size);
  if (!declared) return fail(declared.error());
  if (*declared != file_size)
    return fail(
        E::invalid_input(fmt::format("direct R2 upload plan size changed from {} to {}", file_size, *declared)));
  // A part size of zero must be refused here, since the layout check below divides by it.
  if (plan->part_size == 0 || plan->part_count == 0)
    return fail(E::invalid_input("direct R2 upload plan has an empty part layout"));
  if (plan->part_count > kMaxDirectUploadParts)
    return fail(E::invalid_input(fmt::format("direct R2 upload plan exceeds {} parts", kMaxDirectUploadParts)));
  if (plan->mode == kModeMultipart) {
    if (file_size > kMaxMultipartFileBytes)
      return fail(E::invalid_input("direct R2 multipart uploads cannot exceed 5 TiB"));
    // A plan with a single part is exempt, because that part is also the final one.
    if (plan->part_count >= 2 && plan->part_size < kMinMultipartPartBytes)
      return fail(E::invalid_input("direct R2 multipart parts must be at least 5 MiB except for the final part"));
    if (plan->part_size > kMaxMultipartPartBytes)
      return fail(E::invalid_input("direct R2 multipart parts cannot exceed 5 GiB"));
  } else {
    if (file_size > kMaxSinglePutBytes)
      return fail(
          E::invalid_input("direct R2 single-PUT plans cannot exceed 5 GiB; Harborkeep must return a multipart plan"));
    if (plan->part_count != 1)
      return fail(E::invalid_input("direct R2 single-PUT plans must contain exactly one part"));
  }
  // Rounds up without adding to the file size, so it cannot overflow. A 12 MiB file in 5 MiB parts
  // gives 2 full parts and a remainder, hence 3.
  const std::uint64_t expected = file_size / plan->part_size + (file_size % plan->part_size != 0 ? 1 : 0);
  if (expected != plan->part_count)
    return fail(E::invalid_input(
        fmt::format("direct R2 upload plan expected {} parts but declared {}", expected, plan->part_count)));
  if (plan->mode == kModeSinglePut && !plan->upload_url)
    return fail(E::invalid_input("direct R2 single-part upload plan is missing its upload URL"));
  return *plan;
}

Result<RemoteUploadPhase> remote_upload_phase(std::string_view status) {
  const std::string s = util::ascii_lowered(util::trim_white_space(status));
  if (s == "uploading") return RemoteUploadPhase::Uploading;
  if (s == "queued" || s == "assembling" || s == "finalizing") return RemoteUploadPhase::Finalizing;
  if (s == "complete" || s == "completed") return RemoteUploadPhase::Completed;
  if (s == "failed") return RemoteUploadPhase::Failed;
  if (s == "canceled" || s == "cancelled") return RemoteUploadPhase::Cancelled;
  return fail(CoreError::state(fmt::format("unsupported remote upload status '{}'", s)));
}

Result<SourceFingerprint> read_source_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a symbolic link itself, so a link fails the regular-file test below instead of
  // passing as its target.
  if (::lstat(path.c_str(), &st) != 0)
    return fail(CoreError::io(fmt::format("read upload source metadata failed: {}", errno_text(errno))));
  if (!S_ISREG(st.st_mode))
    return fail(CoreError::invalid_input("upload source must remain a regular file and cannot be a symlink"));
  auto ns = metadata_modified_ns(st);
  if (!ns) return fail(ns.error());
  return SourceFingerprint{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::uint64_t>(st.st_size), *ns};
}

SourceFile& SourceFile::operator=(SourceFile&& o) noexcept {
  // Assigning an object to itself must not close the descriptor it is meant to keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

SourceFile::~SourceFile() { close(); }

void SourceFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second close harmless; the process may already have given the
  // same number to another file.
  fd_ = -1;
}

Result<SourceFile> open_upload_source(const std::filesystem::path& path, const SourceFingerprint& expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(CoreError::io(fmt::format("open upload file failed: {}", errno_text(errno))));
  // Ownership starts before the checks, so the early returns below close the descriptor.
  SourceFile file(fd);
  struct stat st {};
  // Asks the descriptor rather than the path: the answer stays about the file that will be read,
  // even if the name now points elsewhere.
  if (::fstat(fd, &st) != 0)
    return fail(CoreError::io(fmt::format("read upload metadata failed: {}", errno_text(errno))));
  auto ns = metadata_modified_ns(st);
  // The test of ns has to come before its value is read at the end of the condition.
  if (!S_ISREG(st.st_mode) || !ns || static_cast<std::uint64_t>(st.st_dev) != expected.device ||
      static_cast<std::uint64_t>(st.st_ino) != expected.inode ||
      static_cast<std::uint64_t>(st.st_size) != expected.size || *ns != expected.modified_ns)
    return fail(CoreError::invalid_input("upload source changed after it was checked; queue the current file again"));
  // Regular files ignore O_NONBLOCK for reads; it only kept open() from
  // hanging on a FIFO swapped in under the name.
  return file;
}

Result<std::size_t> read_at(int fd, char* out, std::size_t len, std::uint64_t offset) {
  for (;;) {
    // pread takes its own offset and leaves the file position alone, so readers of different
    // ranges can share one descriptor. Zero bytes means the offset is at or past the end; a short
    // count goes to the caller as it is.
    const ssize_t n = ::pread(fd, out, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(CoreError::io(fmt::format("read upload file failed: {}", errno_text(errno))));
  }
}

}  // namespace tessellane::transfer
