// Range-resume manifest: segment arithmetic, strict decoding, atomic files.
#include "state/range_resume.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "state/fixtures.hpp"

namespace tessellane::state {
namespace {

using ::testing::StartsWith;
using RangeResumeFiles = testing::Sandbox;

// A missing file reads as an empty string, so callers compare with non-empty text or check
// existence separately.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be read right after.
void write_all(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The first case has both sizes zero and expects the error for total_bytes, which fixes the order
// of the checks. The count of segments must fit 32 bits: 4294967295 is the last accepted. The
// ~0ull cases also catch a rounding that adds first: 2^64-1 plus 2^32-1 would wrap and come out as
// 0 segments, when the true count is 2^32.
TEST(RangeResumeManifest, CreateChecksSizesInOrder) {
  struct Case {
    std::uint64_t total, chunk;
    const char* error;  // null: succeeds
  } cases[] = {
      {0, 0, "range download total_bytes must be greater than zero"},
      {10, 0, "range download chunk_size must be greater than zero"},
      {4294967296ull, 1, "range download requires too many segments"},
      {4294967295ull, 1, nullptr},
      {~0ull, 1ull << 32, "range download requires too many segments"},
      {~0ull, 1ull << 33, nullptr},
  };
  for (const auto& c : cases) {
    auto m = RangeResumeManifest::create(c.total, c.chunk);
    if (c.error == nullptr) {
      ASSERT_TRUE(m) << c.total;
      EXPECT_EQ(m->version, 1);
      EXPECT_TRUE(m->completed.empty());
    } else {
      ASSERT_FALSE(m) << c.total;
      EXPECT_EQ(m.error(), CoreError::invalid_input(c.error));
    }
  }
  EXPECT_EQ(RangeResumeManifest::create(4294967295ull, 1)->segment_count(), 4294967295ull);
}

TEST(RangeResumeManifest, SegmentPlanBoundsAndCounts) {
  // Ten bytes in fours make segments 0-3, 4-7 and 8-9. Both ends are inclusive and the last
  // segment is cut short at the total.
  auto m = *RangeResumeManifest::create(10, 4);
  EXPECT_EQ(m.segment_count(), 3u);
  EXPECT_EQ(*m.chunk_bounds(0), (std::pair<std::uint64_t, std::uint64_t>{0, 3}));
  EXPECT_EQ(*m.chunk_bounds(1), (std::pair<std::uint64_t, std::uint64_t>{4, 7}));
  EXPECT_EQ(*m.chunk_bounds(2), (std::pair<std::uint64_t, std::uint64_t>{8, 9}));
  EXPECT_EQ(m.chunk_bounds(3).error(), CoreError::state("range segment 3 is outside the download plan"));

  EXPECT_TRUE(*m.mark_completed(2));
  EXPECT_TRUE(*m.mark_completed(0));
  // True means newly marked; marking again is no error but reports false, and the set stays as it
  // was.
  EXPECT_FALSE(*m.mark_completed(2));
  EXPECT_EQ(m.mark_completed(3).error(), CoreError::state("range segment 3 is outside the download plan"));
  EXPECT_EQ(m.completed, (std::set<std::uint32_t>{0, 2}));
  // Segment 0 has 4 bytes and segment 2 only 2, so the sum is 6, not two full chunks of 4.
  EXPECT_EQ(m.completed_bytes(), 6u);
  EXPECT_EQ(m.completed_chunks(), 2u);
  EXPECT_TRUE(m.is_completed(0));
  EXPECT_FALSE(m.is_completed(1));
  // The indexes come out in ascending order although 2 was marked before 0, because they are held
  // in a set.
  EXPECT_EQ(encode_range_resume_manifest(m), R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[0,2]})");

  // The last segment of a file near the top of the range does not wrap.
  auto huge = *RangeResumeManifest::create(~0ull, 1ull << 40);
  // The plan has 2^24 segments, and the last starts at 2^64 - 2^40. Start plus chunk size would be
  // 2^64, which wraps to 0, so the end has to be limited without forming that sum.
  const auto last = static_cast<std::uint32_t>(huge.segment_count() - 1);
  EXPECT_EQ(huge.chunk_bounds(last)->second, ~0ull - 1);
  ASSERT_TRUE(huge.mark_completed(last));
  ASSERT_TRUE(huge.mark_completed(0));
  // One full segment of 2^40 bytes and a last one that is a byte shorter, 2^41 - 1 together.
  EXPECT_EQ(huge.completed_bytes(), (1ull << 40) + ((~0ull - 1) - static_cast<std::uint64_t>(last) * (1ull << 40) + 1));
}

TEST(RangeResumeManifest, MatchesOnlyTheSamePlan) {
  auto base = *RangeResumeManifest::create(10, 4);
  struct Case {
    const char* name;
    RangeResumeManifest m;
    bool matches;
  };
  RangeResumeManifest v2 = base;
  v2.version = 2;
  RangeResumeManifest edge = base;
  // A plan of 3 segments allows the indexes 0 to 2, so 3 is the first one out of range.
  edge.completed = {3};  // equal to the segment count
  RangeResumeManifest inside = base;
  inside.completed = {0, 2};
  const Case cases[] = {
      {"fresh", base, true}, {"version 2", v2, false}, {"index == count", edge, false}, {"inside", inside, true}};
  for (const auto& c : cases) EXPECT_EQ(c.m.matches(10, 4), c.matches) << c.name;
  EXPECT_FALSE(base.matches(10, 5));
  // A total of 11 also gives 3 segments of 4, so comparing segment counts would not tell the plans
  // apart; the total itself must be compared.
  EXPECT_FALSE(base.matches(11, 4));
}

// What is accepted: the four keys in any order, unknown extra keys, and white space around the
// object. What is refused: a missing or repeated key, anything but plain integers (even 1.0),
// trailing text, and numbers too large for their field. The limits are tested at the edge: 255
// passes as a version and 256 does not, and likewise at 2^32 for an index and 2^64 for the total.
TEST(RangeResumeManifest, DecodingIsStrict) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[2,0,2]})", true},
      {" {\"completed\":[],\"chunk_size\":4,\"total_bytes\":10,\"version\":1,\"extra\":{\"a\":[1,{}]}}\n", true},
      {R"({"version":255,"total_bytes":18446744073709551615,"chunk_size":1,"completed":[4294967295]})", true},
      {R"({"version":1,"total_bytes":10,"chunk_size":4})", false},
      {R"({"version":1,"version":1,"total_bytes":10,"chunk_size":4,"completed":[]})", false},
      {R"({"version":256,"total_bytes":10,"chunk_size":4,"completed":[]})", false},
      {R"({"version":-1,"total_bytes":10,"chunk_size":4,"completed":[]})", false},
      {R"({"version":1.0,"total_bytes":10,"chunk_size":4,"completed":[]})", false},
      {R"({"version":"1","total_bytes":10,"chunk_size":4,"completed":[]})", false},
      {R"({"version":1,"total_bytes":18446744073709551616,"chunk_size":4,"completed":[]})", false},
      {R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[4294967296]})", false},
      {R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[[1]]})", false},
      {R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":{}})", false},
      {R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":3})", false},
      {R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[]} x)", false},
      {R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[]}{})", false},
      {R"([{"version":1,"total_bytes":10,"chunk_size":4,"completed":[]}])", false},
      {"", false},
      {"null", false},
      {R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[1,)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_range_resume_manifest(c.text).has_value(), c.ok) << c.text;
  auto m = decode_range_resume_manifest(cases[0].text);
  // The list [2,0,2] is accepted, and its order and its duplicate vanish in the set.
  EXPECT_EQ(m->completed, (std::set<std::uint32_t>{0, 2}));
  // Sizes are not judged when reading: a zero chunk size loads and simply matches nothing.
  auto zero = decode_range_resume_manifest(R"({"version":1,"total_bytes":10,"chunk_size":0,"completed":[1]})");
  ASSERT_TRUE(zero);
  // Segment 1 is listed as complete, yet with a chunk size of zero it counts for no bytes.
  EXPECT_EQ(zero->completed_bytes(), 0u);
  EXPECT_FALSE(zero->matches(10, 4));
}

TEST(RangeResumeManifest, ManifestPathSitsBesideThePartial) {
  // The suffix is added to the full name and does not replace `.part`, so each partial has a
  // manifest name of its own.
  EXPECT_EQ(range_resume_path("/d/clip.mov.abc.part"), std::filesystem::path("/d/clip.mov.abc.part.ranges.json"));
  EXPECT_EQ(range_resume_path("/d/"), std::filesystem::path("/d/.ranges.json"));
}

TEST_F(RangeResumeFiles, SaveLoadRoundTripAndReplace) {
  const auto path = range_resume_path(dir() / "a.bin.t1.part");
  // The result has two layers: the outer one says whether reading worked, the inner one whether
  // there is a manifest. A missing file is a success with nothing inside.
  auto missing = load_range_resume_manifest(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto m = *RangeResumeManifest::create(10, 4);
  ASSERT_TRUE(m.mark_completed(2));
  ASSERT_TRUE(save_range_resume_manifest(path, m));
  // Saved a second time with different content, so the check below also proves that an existing
  // manifest is replaced.
  ASSERT_TRUE(m.mark_completed(0));
  ASSERT_TRUE(save_range_resume_manifest(path, m));
  EXPECT_EQ(read_all(path), R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[0,2]})");
  // The temporary name is gone because the save renames that file onto the final one.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  auto loaded = load_range_resume_manifest(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, m);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The saved file gets the usual mode for new files: with a umask of 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(RangeResumeFiles, TornOrForeignManifestsAreNotTrusted) {
  const auto partial = dir() / "a.bin.t1.part";
  const auto path = range_resume_path(partial);
  // The partial must be exactly total_bytes long, here 10, for its manifest to be believed.
  write_all(partial, std::string(10, 'x'));
  auto good = *RangeResumeManifest::create(10, 4);
  ASSERT_TRUE(good.mark_completed(1));
  const std::string text = encode_range_resume_manifest(good);

  // Every cut of a real manifest is rejected, never half-read.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    write_all(path, text.substr(0, cut));
    auto r = load_range_resume_manifest(path);
    // Damaged text is not reported as an error: the outer result succeeds and the inner one is
    // empty, just as for a missing file.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "cut at " << cut;
  }
  write_all(path, text);
  // The accepting case comes first, so that each refusal below can be put down to the one thing
  // changed.
  auto trusted = load_resumable_range_manifest(partial, 10, 4);
  ASSERT_TRUE(trusted && *trusted);
  EXPECT_EQ(**trusted, good);

  // Another download's plan, or a partial of the wrong size, is not trusted.
  EXPECT_FALSE(*load_resumable_range_manifest(partial, 10, 5));
  // A total of 12 in fours has 3 segments as well, and index 1 fits both plans; only the total
  // differs.
  EXPECT_FALSE(*load_resumable_range_manifest(partial, 12, 4));
  // One byte short of the planned 10, with the manifest untouched.
  write_all(partial, std::string(9, 'x'));
  EXPECT_FALSE(*load_resumable_range_manifest(partial, 10, 4));
  std::filesystem::remove(partial);
  // A sound manifest is worth nothing without the partial it describes.
  EXPECT_FALSE(*load_resumable_range_manifest(partial, 10, 4));
}

TEST_F(RangeResumeFiles, FileErrors) {
  const auto as_dir = dir() / "m.ranges.json";
  // A directory exists but cannot be read as a file, so this has to be an Io error and not the
  // empty success of a missing manifest.
  std::filesystem::create_directory(as_dir);
  auto read = load_range_resume_manifest(as_dir);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Io);
  EXPECT_THAT(read.error().message(), StartsWith("read range resume metadata failed: "));

  auto m = *RangeResumeManifest::create(10, 4);
  // The save does not create missing folders; it already fails when opening its temporary file.
  auto nowhere = save_range_resume_manifest(dir() / "no-such-dir" / "m.ranges.json", m);
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error().message(), StartsWith("open range resume metadata failed: "));

  // A directory in the manifest's place cannot be replaced by a file; a
  // non-empty one cannot be removed either.
  std::ofstream(as_dir / "inside") << "x";
  // The temporary file sits beside the directory and can be written, so only the final rename
  // fails.
  auto blocked = save_range_resume_manifest(as_dir, m);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
  EXPECT_THAT(blocked.error().message(), StartsWith("replace range resume metadata failed: "));
  EXPECT_TRUE(std::filesystem::exists(as_dir.string() + ".tmp"));  // kept for the next save to reuse
}

// A planted link under the temporary name must not redirect the save.
TEST_F(RangeResumeFiles, SaveNeverWritesThroughALinkAtTheTemporaryName) {
  const auto path = range_resume_path(dir() / "a.bin.t1.part");
  // Must be the same name that the save uses for its temporary file, or the cases below would test
  // nothing.
  const auto tmp = std::filesystem::path(path.string() + ".tmp");
  const auto victim = dir() / "victim.txt";
  // Opening a dangling link with plain O_CREAT would create its target, so this file appearing
  // would show that the link was followed.
  const auto dangling = dir() / "created-through-link";
  auto m = *RangeResumeManifest::create(10, 4);
  ASSERT_TRUE(m.mark_completed(1));
  const std::string want = encode_range_resume_manifest(m);

  struct Case {
    const char* name;
    // Run inside the loop, not up front, because all the cases use the same temporary name and
    // need it free.
    std::function<void()> plant;
  } cases[] = {
      {"link to a file",
       [&] {
         write_all(victim, "precious");
         std::filesystem::create_symlink(victim, tmp);
       }},
      {"dangling link", [&] { std::filesystem::create_symlink(dangling, tmp); }},
      {"stale temporary file", [&] { write_all(tmp, std::string(100, 'z')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the manifest of the previous case, so the content checked below can only come from
    // this save.
    std::filesystem::remove(path);
    c.plant();
    auto saved = save_range_resume_manifest(path, m);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(read_all(path), want);
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    // symlink_status does not follow links. A plain exists() would also be false for a dangling
    // link that was still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
    EXPECT_FALSE(std::filesystem::exists(dangling));
    // The first case creates the victim and nothing removes it, so its content is checked again
    // after the later cases.
    if (std::filesystem::exists(victim)) {
      EXPECT_EQ(read_all(victim), "precious");
    }
  }
}

// Passes every call to the system and keeps a model of what a power cut
// at this moment would leave on the device: a file's data survives only up
// to its last data sync, a name (creation, rename, removal) only once its
// folder has been synced after it.
class PowerCutRecorder final : public ManifestFileOps {
 public:
  // When set, the sync returns 0 without doing anything. The save still reports success, and only
  // after_power_cut() shows the loss.
  bool skip_data_sync = false;  // to show the model catches a missing sync
  bool skip_folder_sync = false;

  // A file that is already on the device, as after an earlier save.
  void adopt(const std::string& path, std::string content) {
    const int id = next_id_++;
    // Current and durable content start out equal, and the name goes into both maps, as if data
    // and folder had been synced.
    files_[id] = {content, content};
    names_[path] = id;
    durable_names_[path] = id;
  }

  // What a power cut now leaves under `path`: none when the name is gone.
  std::optional<std::string> after_power_cut(const std::string& path) const {
    // Starts from the durable names and then takes the durable content. A name that reached the
    // device before its data therefore gives an empty string, not nullopt.
    auto it = durable_names_.find(path);
    if (it == durable_names_.end()) return std::nullopt;
    return files_.at(it->second).durable;
  }

  int open(const char* path, int flags, unsigned mode) override {
    const int fd = system_manifest_file_ops().open(path, flags, mode);
    if (fd < 0) return fd;
    // Folders have no content in the model. Their descriptors are kept apart so that fsync can
    // tell a folder from a file.
    if ((flags & O_DIRECTORY) != 0) {
      dirs_.insert(fd);
      return fd;
    }
    auto it = names_.find(path);
    // A new, truncated or exclusively created file gets a fresh id. Whatever a durable name
    // pointed to keeps its old id and content, as a cut before the folder sync would leave it.
    if (it == names_.end() || (flags & O_TRUNC) != 0 || (flags & O_EXCL) != 0) {
      const int id = next_id_++;
      files_[id] = {};
      names_[path] = id;
    }
    fds_[fd] = names_[path];
    return fd;
  }
  long write(int fd, const void* data, std::size_t size) override {
    const long n = system_manifest_file_ops().write(fd, data, size);
    // Only the n bytes the system took are recorded, so a short write is modelled as it happened.
    // They are appended, which assumes that files are written from start to end.
    if (n > 0) files_[fds_.at(fd)].current.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
    return n;
  }
  int fdatasync(int fd) override {
    if (skip_data_sync) return 0;
    const int r = system_manifest_file_ops().fdatasync(fd);
    // Takes over the content only if the real sync succeeded; bytes written afterwards are not
    // durable until the next one.
    if (r == 0) files_[fds_.at(fd)].durable = files_[fds_.at(fd)].current;
    return r;
  }
  // On a folder this makes the names durable, on a file its data. With skip_folder_sync set
  // neither happens.
  int fsync(int fd) override {
    if (skip_folder_sync) return 0;
    const int r = system_manifest_file_ops().fsync(fd);
    if (r == 0 && dirs_.contains(fd)) durable_names_ = names_;  // one folder in these tests
    if (r == 0 && fds_.contains(fd)) files_[fds_.at(fd)].durable = files_[fds_.at(fd)].current;
    return r;
  }
  int rename(const char* from, const char* to) override {
    const int r = system_manifest_file_ops().rename(from, to);
    if (r == 0) {
      // Only the live name moves. durable_names_ keeps pointing to the replaced file until the
      // folder is synced, which is how an older manifest can survive a cut. Its entry in files_ is
      // kept for the same reason.
      names_[to] = names_.at(from);
      names_.erase(from);
    }
    return r;
  }
  int unlink(const char* path) override {
    const int r = system_manifest_file_ops().unlink(path);
    if (r == 0) names_.erase(path);
    return r;
  }
  int close(int fd) override {
    // Forgotten before the real close, since the system may give the same number to the next file
    // opened.
    fds_.erase(fd);
    dirs_.erase(fd);
    return system_manifest_file_ops().close(fd);
  }

 private:
  struct File {
    std::string current, durable;
  };
  int next_id_ = 0;
  std::map<int, File> files_;
  // Both map a path to an id in files_, so a rename carries the content along without copying it.
  // names_ is the live view, durable_names_ the one at the last folder sync.
  std::map<std::string, int> names_, durable_names_;
  std::map<int, int> fds_;
  std::set<int> dirs_;
};

TEST_F(RangeResumeFiles, ASavedManifestSurvivesAPowerCut) {
  const auto path = range_resume_path(dir() / "a.bin.t1.part");
  auto older = *RangeResumeManifest::create(10, 4);
  ASSERT_TRUE(older.mark_completed(0));
  // The older manifest has segment 0 and the newer one 0 and 2, so the encoded text shows which of
  // them survived.
  auto newer = older;
  ASSERT_TRUE(newer.mark_completed(2));

  struct Case {
    const char* name;
    bool skip_data_sync, skip_folder_sync;
    // Without the data sync the new name is durable but its content is not, hence the empty
    // string. Without the folder sync the name still leads to the older manifest.
    std::optional<std::string> survives;
  } cases[] = {
      {"as written", false, false, encode_range_resume_manifest(newer)},
      // The model itself: without either sync a cut loses the save.
      {"without the data sync", true, false, ""},
      {"without the folder sync", false, true, encode_range_resume_manifest(older)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the system calls directly, to put the older manifest back in place for each
    // case.
    ASSERT_TRUE(save_range_resume_manifest(path, older));
    PowerCutRecorder files;
    // The recorder did not see the older save, so it is told of it. Otherwise the case without a
    // folder sync would find no durable name at all.
    files.adopt(path.string(), read_all(path));
    files.skip_data_sync = c.skip_data_sync;
    files.skip_folder_sync = c.skip_folder_sync;
    auto saved = save_range_resume_manifest(path, newer, files);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(read_all(path), encode_range_resume_manifest(newer));  // the live file system has it either way
    EXPECT_EQ(files.after_power_cut(path.string()), c.survives);
  }
}

}  // namespace
}  // namespace tessellane::state

namespace tessellane::state {
namespace {

using RangeResumeFolder = testing::Sandbox;

// The validator of the object the segments came from rides in the manifest;
// manifests written before it existed load as they did, without one.
TEST(RangeResumeManifest, ValidatorIsOptionalAndRoundTrips) {
  auto old = decode_range_resume_manifest(R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[0,2]})");
  ASSERT_TRUE(old);
  // An absent key leaves the field empty, and the manifest still matches its plan.
  EXPECT_FALSE(old->validator);
  EXPECT_EQ(old->completed, (std::set<std::uint32_t>{0, 2}));
  EXPECT_TRUE(old->matches(10, 4));

  auto m = *RangeResumeManifest::create(10, 4);
  ASSERT_TRUE(m.mark_completed(1));
  // Holds both quotes and a backslash, so the round trip also covers the escaping: each of them
  // gains a backslash in the JSON text.
  m.validator = R"("etag-\1")";
  const std::string text = encode_range_resume_manifest(m);
  EXPECT_EQ(text, R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[1],"validator":"\"etag-\\1\""})");
  auto back = decode_range_resume_manifest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // Leaving the key out is the only way to have no validator. A null, a number or a list in its
  // place refuses the whole manifest, as does a repeated key.
  const char* refused[] = {
      R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[],"validator":7})",
      R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[],"validator":null})",
      R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[],"validator":["x"]})",
      R"({"version":1,"total_bytes":10,"chunk_size":4,"completed":[],"validator":"a","validator":"b"})",
  };
  for (const char* t : refused) EXPECT_FALSE(decode_range_resume_manifest(t)) << t;
}

// Saved and read through a descriptor of the folder: a folder swapped for a
// link after it was opened is never written through, and a link planted at
// the manifest's name is not read.
TEST_F(RangeResumeFolder, SaveAndLoadStayInsideTheOpenedFolder) {
  const auto folder = dir() / "dl";
  const auto outside = dir() / "outside";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(outside);
  // Opened before the rename, so the descriptor keeps referring to the folder now called `moved`,
  // while the path `dl` leads to `outside`.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::rename(folder, dir() / "moved");
  std::filesystem::create_directory_symlink(outside, folder);

  auto m = *RangeResumeManifest::create(10, 4);
  ASSERT_TRUE(m.mark_completed(0));
  m.validator = "\"v1\"";
  ASSERT_TRUE(save_range_resume_manifest_at(fd, "a.part.ranges.json", m));
  // A save that went by the path again would have left its file here.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(read_all(dir() / "moved" / "a.part.ranges.json"), encode_range_resume_manifest(m));
  auto loaded = load_range_resume_manifest_at(fd, "a.part.ranges.json");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, m);

  // A link at the name, even to a well-formed manifest, counts as none.
  write_all(outside / "forged.json", encode_range_resume_manifest(m));
  // The linked content is a valid manifest, so only its being a link can be the reason it is not
  // loaded.
  std::filesystem::create_symlink(outside / "forged.json", dir() / "moved" / "b.part.ranges.json");
  auto linked = load_range_resume_manifest_at(fd, "b.part.ranges.json");
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked);
  // Saving over it replaces the link itself, never the file it names.
  ASSERT_TRUE(save_range_resume_manifest_at(fd, "b.part.ranges.json", *RangeResumeManifest::create(10, 4)));
  // `outside` still has the manifest with segment 0, while the one just saved has none, so writing
  // through the link would show.
  EXPECT_EQ(read_all(outside / "forged.json"), encode_range_resume_manifest(m));
  EXPECT_FALSE(std::filesystem::is_symlink(dir() / "moved" / "b.part.ranges.json"));

  // The name stands for an entry of the opened folder itself; one that reaches into a subfolder
  // comes back as an error.
  EXPECT_FALSE(save_range_resume_manifest_at(fd, "sub/x.json", m));
  ::close(fd);
}

}  // namespace
}  // namespace tessellane::state
