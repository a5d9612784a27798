// Which files already at a batch's targets are the room's own, and how many
// are of their entry's size: real files, links, a FIFO, folders in the way
// and rewritten files against manifest entries with a digest, without one
// and with an empty one.
#include "download/present_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <thread>

#include "util/sha256.hpp"

namespace tessellane::download {

void PrintTo(FileThere there, std::ostream* os) {
  *os << (there == FileThere::RoomFile ? "RoomFile" : there == FileThere::Unchecked ? "Unchecked" : "OtherFile");
}

namespace {

namespace fs = std::filesystem;

std::string sha_of(const std::string& bytes) {
  util::Sha256 sha;
  sha.update(std::string_view(bytes));
  return sha.hex_digest();
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

api::DownloadManifestFile entry(std::string name, std::size_t size, std::optional<std::string> sha) {
  api::DownloadManifestFile f;
  f.media_id = "m-" + name;
  f.file_name = name;
  f.relative_path = name;
  f.size_bytes = std::to_string(size);
  f.sha256 = std::move(sha);
  return f;
}

// `told`, when given, gets what the pass tells of the targets of their
// entry's size.
PresentCopies find(const fs::path& dest, const std::vector<api::DownloadManifestFile>& files,
                   std::vector<std::size_t>* told = nullptr) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  SameSizeTargets on_same_size;
  if (told) on_same_size = [told](std::size_t n) { told->push_back(n); };
  auto done = boost::asio::co_spawn(io, find_present_copies(pool.get_executor(), dest, files, on_same_size),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(PresentCopy, OnlyARegularFileOfTheEntrysSizeAndDigestIsTheRoomsFile) {
  using enum FileThere;
  std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/tl-dlp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dest = tmpl;
  // More than one hop of reads.
  std::string room(17u << 20, '\0');
  for (std::size_t i = 0; i < room.size(); ++i) room[i] = static_cast<char>((i * 131) >> 7);
  const std::string digest = sha_of(room);
  std::string flipped = room;
  flipped[room.size() - 1] ^= 1;
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  write(dest / "same.bin", room);
  write(dest / "upper.bin", room);
  write(dest / "bare.bin", room);
  write(dest / "flipped.bin", flipped);
  write(dest / "short.bin", room.substr(1));
  write(dest / "sized.bin", flipped);
  write(dest / "unsized.bin", "mine");
  fs::create_symlink(dest / "same.bin", dest / "link.bin");
  fs::create_directory(dest / "elsewhere");
  write(dest / "elsewhere" / "x.bin", room);
  fs::create_directory_symlink(dest / "elsewhere", dest / "Linked");
  ASSERT_EQ(::mkfifo((dest / "fifo").c_str(), 0600), 0);
  fs::create_directory(dest / "folder.bin");
  write(dest / ".hidden.bin", room);

  struct Case {
    const char* name;
    std::optional<std::string> sha;
    std::size_t size;
    bool counted;  // told as a file of the entry's size
    bool listed;   // hashed and found to be the room's
    FileThere there;
  };
  const Case cases[] = {
      {"same.bin", digest, room.size(), true, true, RoomFile},
      {"upper.bin", upper, room.size(), true, true, RoomFile},
      {"flipped.bin", digest, room.size(), true, false, OtherFile},
      {"short.bin", digest, room.size(), false, false, OtherFile},
      // Without a digest a file of the size cannot be told from the room's,
      // not even the room's own bytes; one of another size is another file.
      {"sized.bin", std::nullopt, room.size(), true, false, Unchecked},
      {"unsized.bin", std::nullopt, room.size(), false, false, OtherFile},
      // An empty digest is none.
      {"bare.bin", "", room.size(), true, false, Unchecked},
      {"sized.bin", "", room.size(), true, false, Unchecked},
      {"unsized.bin", "", room.size(), false, false, OtherFile},
      {"link.bin", digest, room.size(), false, false, OtherFile},
      {"link.bin", std::nullopt, room.size(), false, false, OtherFile},
      // Of the size below a linked folder, though the link keeps it from
      // being read.
      {"Linked/x.bin", digest, room.size(), true, false, OtherFile},
      {"fifo", sha_of(""), 0, false, false, OtherFile},
      {"fifo", std::nullopt, 0, false, false, OtherFile},
      // A folder in the way, and a file where a folder should be.
      {"folder.bin", digest, room.size(), false, false, OtherFile},
      {"folder.bin", std::nullopt, room.size(), false, false, OtherFile},
      {"same.bin/x.bin", digest, room.size(), false, false, OtherFile},
      // A name planning refuses is counted, never read.
      {".hidden.bin", digest, room.size(), true, false, OtherFile},
      // A second entry for a path found to hold the first one's file, with
      // another digest, is not taken for that file; it counts again.
      {"same.bin", sha_of(flipped), room.size(), true, true, OtherFile},
  };
  std::vector<api::DownloadManifestFile> files;
  for (const auto& c : cases) files.push_back(entry(c.name, c.size, c.sha));
  std::vector<std::size_t> told;
  const PresentCopies copies = find(dest, files, &told);
  const auto counted = static_cast<std::size_t>(std::count_if(std::begin(cases), std::end(cases),
                                                               [](const Case& c) { return c.counted; }));
  EXPECT_EQ(told, std::vector<std::size_t>{counted});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copies.contains((dest / c.name).native()), c.listed);
    EXPECT_EQ(file_there(copies, dest / c.name, files[i]), c.there);
  }
  EXPECT_EQ(copies.size(), 2u);
  // Not asked for the count, the pass finds the same copies.
  const PresentCopies uncounted = find(dest, files);
  EXPECT_EQ(uncounted.size(), copies.size());
  for (const auto& [path, hashed] : copies) EXPECT_TRUE(uncounted.contains(path)) << path;
  // Nothing of an entry's size: nothing is told.
  told.clear();
  EXPECT_TRUE(find(dest, {entry("short.bin", room.size(), digest), entry("absent.bin", 1, std::nullopt)}, &told).empty());
  EXPECT_EQ(told, std::vector<std::size_t>{});

  // The same bytes written again since the hash: not the file that was
  // hashed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write(dest / "same.bin", room);
  EXPECT_EQ(file_there(copies, dest / "same.bin", files[0]), OtherFile);
  EXPECT_EQ(file_there(find(dest, files), dest / "same.bin", files[0]), RoomFile);
  fs::remove_all(dest);
}

}  // namespace
}  // namespace tessellane::download
