// The folders a download batch creates, so that a batch that fails can take
// back the ones it made while they are still empty.
//
//   MadeFolders made;
//   if (auto err = made.create(dest / "Docs")) return fail(...*err...);
//   ...the batch fails...
//   made.remove_empty([&](const fs::path& f) { return in_use.contains(f); });
//
// Only folders this object created are ever removed, each only while it is
// still the same folder (device and inode) and empty; a folder that existed
// before is never touched. Blocking; not safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessellane::download {

class MadeFolders {
 public:
  // Creates `folder` and its missing parents, as create_directories does
  // (an existing folder, or a link to one, is fine), and remembers each one
  // this call made. The operating system's error text on failure; the
  // folders made before the failure are remembered all the same.
  std::optional<std::string> create(const std::filesystem::path& folder);

  // Removes the remembered folders, deepest first, that are still empty and
  // for which `keep` is false; forgets them all.
  void remove_empty(const std::function<bool(const std::filesystem::path&)>& keep);

  const std::vector<std::filesystem::path>& folders() const { return paths_; }
  bool empty() const { return paths_.empty(); }

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<std::filesystem::path> paths_;  // in the order made
  std::vector<Identity> ids_;
};

}  // namespace tessellane::download
