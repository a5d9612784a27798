#include "download/made_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessellane::download {

namespace fs = std::filesystem;

std::optional<std::string> MadeFolders::create(const fs::path& folder) {
  const fs::path target = folder.has_filename() || !folder.has_parent_path() ? folder : folder.parent_path();
  // The missing folders, deepest first, up to the nearest existing one.
  std::vector<fs::path> missing;
  for (fs::path p = target;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::string(std::strerror(ENOTDIR));
      break;
    }
    if (int err = errno; err != ENOENT) return std::string(std::strerror(err));
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      int err = errno;
      struct stat st {};
      // Made meanwhile by someone else: theirs, and fine.
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::string(std::strerror(err));
    }
    struct stat st {};
    if (::lstat(it->c_str(), &st) == 0) {
      paths_.push_back(*it);
      ids_.push_back(Identity{st.st_dev, st.st_ino});
    }
  }
  return std::nullopt;
}

void MadeFolders::remove_empty(const std::function<bool(const fs::path&)>& keep) {
  // Later folders lie below earlier ones or beside them, so the reverse
  // order empties a folder of its own children before trying it.
  for (std::size_t k = paths_.size(); k-- > 0;) {
    const fs::path& p = paths_[k];
    if (keep && keep(p)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != ids_[k].dev || st.st_ino != ids_[k].ino) {
      continue;
    }
    (void)::rmdir(p.c_str());  // refused while anything is inside
  }
  paths_.clear();
  ids_.clear();
}

}  // namespace tessellane::download
