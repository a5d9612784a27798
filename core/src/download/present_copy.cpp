#include "download/present_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "download/files.hpp"
#include "download/paths.hpp"
#include "runtime/runtime.hpp"
#include "util/ascii.hpp"

namespace tessellane::download {

namespace asio = boost::asio;

namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev,         st.st_ino,          static_cast<std::uint64_t>(st.st_size),
                   st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec};
}

// A target worth hashing: where it points, and the digest it must have.
struct Candidate {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string digest;
};

// The file of a candidate, opened below the destination without following
// a link, when it is still a regular file of the candidate's size.
struct Opened {
  Fd file;
  FileStamp stamp;
};

std::optional<Opened> open_candidate(const std::filesystem::path& destination, const Candidate& c) {
  auto folder = open_download_folder(destination, c.path);
  if (!folder) return std::nullopt;
  const std::string name = c.path.filename().string();
  // Non-blocking, so that a FIFO of that name cannot hold the open.
  int fd = ::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != c.size) {
    return std::nullopt;
  }
  return Opened{std::move(file), stamp_of(st)};
}

}  // namespace

std::optional<std::string> manifest_digest(const api::DownloadManifestFile& entry) {
  if (!entry.sha256 || entry.sha256->empty()) return std::nullopt;
  return util::ascii_lowered(*entry.sha256);
}

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

asio::awaitable<PresentCopies> find_present_copies(asio::thread_pool::executor_type pool,
                                                   std::filesystem::path destination,
                                                   const std::vector<api::DownloadManifestFile>& files,
                                                   SameSizeTargets on_same_size) {
  struct Looked {
    std::vector<Candidate> candidates;
    std::size_t same_size = 0;
  };
  // One hop for the looks at every target; most batches hash nothing.
  auto looked = co_await runtime::run_blocking(pool, [&] {
    Looked found;
    // A path named by two entries (a backend's mistake, refused when the
    // batch is planned) is read once, for the first.
    std::unordered_set<std::string> seen;
    for (const auto& f : files) {
      auto size = parse_size(f.size_bytes);
      auto target = download_local_path(destination, f);
      if (!size || !target) continue;
      auto digest = manifest_digest(f);
      // Only a target of a safe name whose entry has a digest can be read;
      // the others are looked at only when they are to be counted.
      const bool readable = digest && !refuse_unsafe_download_name(*target);
      if (!readable && !on_same_size) continue;
      auto stamp = regular_file_stamp(target->path);
      if (!stamp || stamp->size != *size) continue;
      ++found.same_size;
      if (!readable || !seen.insert(target->path.native()).second) continue;
      found.candidates.push_back(Candidate{std::move(target->path), *size, std::move(*digest)});
    }
    return found;
  });
  if (on_same_size && looked.same_size > 0) on_same_size(looked.same_size);
  const std::vector<Candidate>& candidates = looked.candidates;
  PresentCopies copies;
  constexpr std::size_t kBlock = 1 << 20;
  constexpr int kBlocksPerHop = 16;
  std::vector<char> buf(kBlock);
  for (const auto& c : candidates) {
    auto opened = co_await runtime::run_blocking(pool, [&] { return open_candidate(destination, c); });
    if (!opened) continue;
    Sha256 sha;
    enum class Step { More, Read, Failed };
    Step step = Step::More;
    while (step == Step::More) {
      step = co_await runtime::run_blocking(pool, [&] {
        for (int i = 0; i < kBlocksPerHop; ++i) {
          ssize_t n = ::read(opened->file.get(), buf.data(), buf.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return Step::Failed;
          }
          if (n == 0) {
            // A file written while it was read is not the one hashed.
            struct stat st {};
            bool same = ::fstat(opened->file.get(), &st) == 0 && stamp_of(st) == opened->stamp;
            return same ? Step::Read : Step::Failed;
          }
          sha.update(std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
        }
        return Step::More;
      });
    }
    if (step != Step::Read || sha.hex_digest() != c.digest) continue;
    copies.emplace(c.path.native(), HashedFile{opened->stamp, c.digest});
  }
  co_return copies;
}

FileThere file_there(const PresentCopies& copies, const std::filesystem::path& path,
                     const api::DownloadManifestFile& entry) {
  auto size = parse_size(entry.size_bytes);
  auto stamp = regular_file_stamp(path);
  if (!size || !stamp || stamp->size != *size) return FileThere::OtherFile;
  auto digest = manifest_digest(entry);
  if (!digest) return FileThere::Unchecked;
  auto it = copies.find(path.native());
  bool hashed = it != copies.end() && it->second.sha256 == *digest && it->second.stamp == *stamp;
  return hashed ? FileThere::RoomFile : FileThere::OtherFile;
}

}  // namespace tessellane::download
