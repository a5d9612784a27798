// Which files already at a batch's targets are the room's own: real files,
// links, a FIFO and rewritten files against manifest entries with and
// without a digest.
#include "download/present_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "util/sha256.hpp"

namespace tessellane::download {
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

PresentCopies find(const fs::path& dest, const std::vector<api::DownloadManifestFile>& files) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  auto done = boost::asio::co_spawn(io, find_present_copies(pool.get_executor(), dest, files), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(PresentCopy, OnlyARegularFileOfTheEntrysSizeAndDigestIsTheRoomsFile) {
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
  write(dest / "flipped.bin", flipped);
  write(dest / "short.bin", room.substr(1));
  write(dest / "sized.bin", flipped);
  write(dest / "unsized.bin", "mine");
  fs::create_symlink(dest / "same.bin", dest / "link.bin");
  fs::create_directory(dest / "elsewhere");
  write(dest / "elsewhere" / "x.bin", room);
  fs::create_directory_symlink(dest / "elsewhere", dest / "Linked");
  ASSERT_EQ(::mkfifo((dest / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::optional<std::string> sha;
    std::size_t size;
    bool listed;  // hashed and found to be the room's
    bool room_file;
  };
  const Case cases[] = {
      {"same.bin", digest, room.size(), true, true},
      {"upper.bin", upper, room.size(), true, true},
      {"flipped.bin", digest, room.size(), false, false},
      {"short.bin", digest, room.size(), false, false},
      // Without a digest the size alone tells.
      {"sized.bin", std::nullopt, room.size(), false, true},
      {"unsized.bin", std::nullopt, room.size(), false, false},
      {"link.bin", digest, room.size(), false, false},
      {"Linked/x.bin", digest, room.size(), false, false},
      {"fifo", sha_of(""), 0, false, false},
      {"fifo", std::nullopt, 0, false, false},
      // A second entry for a path found to hold the first one's file, with
      // another digest, is not taken for that file.
      {"same.bin", sha_of(flipped), room.size(), true, false},
  };
  std::vector<api::DownloadManifestFile> files;
  for (const auto& c : cases) files.push_back(entry(c.name, c.size, c.sha));
  const PresentCopies copies = find(dest, files);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copies.contains((dest / c.name).native()), c.listed);
    EXPECT_EQ(holds_room_file(copies, dest / c.name, files[i]), c.room_file);
  }
  EXPECT_EQ(copies.size(), 2u);

  // The same bytes written again since the hash: not the file that was
  // hashed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write(dest / "same.bin", room);
  EXPECT_FALSE(holds_room_file(copies, dest / "same.bin", files[0]));
  EXPECT_TRUE(holds_room_file(find(dest, files), dest / "same.bin", files[0]));
  fs::remove_all(dest);
}

}  // namespace
}  // namespace tessellane::download
