// Plan checks, session phases, numbers as text and source fingerprints.
#include "upload/plan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "upload/storage_error.hpp"

namespace tessellane::transfer {
namespace {

// Covers the decisions made before and around an upload: whether the server's plan is acceptable,
// what its status words and number texts mean, how a storage refusal reads to the user, and
// whether a source file is still the one that was checked. Most tests are tables of input and
// exact expected text, so changing a message means changing its row. The source tests work on real
// files in a directory of their own, where a fingerprint is taken first and the file is then
// opened against it.
constexpr std::uint64_t MiB = 1024 * 1024;

// Builds a plan with provider "r2" and, unless url is false, an upload address. The sizes are not
// checked against each other, so a row can describe a broken layout. file_size is text, as
// parse_u64 expects it.
api::DirectUploadInfo plan(std::string mode, std::uint64_t file_size, std::uint64_t part_size, std::uint32_t part_count,
                           bool url = true) {
  api::DirectUploadInfo p;
  p.provider = "r2";
  p.mode = std::move(mode);
  p.file_size = std::to_string(file_size);
  p.part_size = part_size;
  p.part_count = part_count;
  if (url) p.upload_url = "https://storage.example/put";
  return p;
}

// Turns the result into one string so that accepted and refused plans fit the same table. Each
// refusal must also be of kind InvalidInput, whichever check raised it.
std::string plan_error(const std::optional<api::DirectUploadInfo>& p, std::uint64_t size) {
  auto r = require_direct_r2_upload_plan(p, size);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  return r.error().message();
}

TEST(UploadPlan, ChecksRunInOrderWithInclusiveLimits) {
  const std::uint64_t GiB5 = 5ull << 30;
  const std::uint64_t TiB5 = 5ull << 40;
  // Takes the plan by value, lets f change one field and returns the copy, so a row shows just
  // what differs from a valid plan.
  auto with = [](api::DirectUploadInfo p, auto f) {
    f(p);
    return p;
  };
  struct Case {
    std::optional<api::DirectUploadInfo> plan;
    std::uint64_t size;
    std::string expect;
  };
  // A row that breaks several rules expects the message of the check that runs first, so
  // reordering the checks breaks rows. 20 bytes in parts of 10 with a declared count of 1 fails on
  // the count (2 expected); with a count of 2 it gets as far as the single-PUT rule. Limits come
  // in pairs: 5 GiB passes and 5 GiB + 1 fails. 12 MiB in 5 MiB parts is 5 + 5 + 2, so 3 parts.
  // The 1000-byte multipart plan passes because its only part is also the final one.
  const std::vector<Case> cases = {
      {std::nullopt, 10,
       "Glimmerhold requires direct R2 uploads. This server returned a legacy proxied upload session; update "
       "Harborkeep or switch the room to R2"},
      {with(plan("s3_single_put", 10, 10, 1), [](auto& p) { p.provider = "R2"; }), 10, "ok"},
      {with(plan("s3_single_put", 10, 10, 1), [](auto& p) { p.provider = "r2 "; }), 10,
       "Glimmerhold requires direct R2 uploads, but this room uses 'r2 '. Switch the room to R2 and queue the upload "
       "again"},
      {plan("S3_MULTIPART", 10, 10, 1), 10, "Glimmerhold received an unsupported direct R2 upload mode 'S3_MULTIPART'"},
      {with(plan("s3_single_put", 10, 10, 1), [](auto& p) { p.file_size = "1x"; }), 10,
       "invalid numeric string '1x': invalid digit found in string"},
      {plan("s3_single_put", 11, 10, 1), 10, "direct R2 upload plan size changed from 10 to 11"},
      {plan("s3_multipart", 10, 0, 1), 10, "direct R2 upload plan has an empty part layout"},
      {plan("s3_multipart", 10, 1, 0), 10, "direct R2 upload plan has an empty part layout"},
      // The part-count ceiling comes before any mode check.
      {plan("s3_single_put", 10, 1, 10001), 10, "direct R2 upload plan exceeds 10000 parts"},
      {plan("s3_multipart", 10000 * 5 * MiB, 5 * MiB, 10000), 10000 * 5 * MiB, "ok"},
      {plan("s3_multipart", 12 * MiB, 5 * MiB, 3), 12 * MiB, "ok"},
      {plan("s3_multipart", 12 * MiB, 5 * MiB, 2), 12 * MiB, "direct R2 upload plan expected 3 parts but declared 2"},
      {plan("s3_multipart", 1000, 1000, 1), 1000, "ok"},
      {plan("s3_multipart", 10 * MiB, 5 * MiB - 1, 3), 10 * MiB,
       "direct R2 multipart parts must be at least 5 MiB except for the final part"},
      {plan("s3_multipart", GiB5 + 1, GiB5 + 1, 1), GiB5 + 1, "direct R2 multipart parts cannot exceed 5 GiB"},
      {plan("s3_multipart", GiB5, GiB5, 1), GiB5, "ok"},
      {plan("s3_multipart", TiB5, 1ull << 30, 5120), TiB5, "ok"},
      {plan("s3_multipart", TiB5 + 1, 1ull << 30, 5121), TiB5 + 1, "direct R2 multipart uploads cannot exceed 5 TiB"},
      {plan("s3_single_put", GiB5, GiB5, 1), GiB5, "ok"},
      {plan("s3_single_put", GiB5 + 1, GiB5 + 1, 1), GiB5 + 1,
       "direct R2 single-PUT plans cannot exceed 5 GiB; Harborkeep must return a multipart plan"},
      {plan("s3_single_put", 20, 10, 2), 20, "direct R2 single-PUT plans must contain exactly one part"},
      // A single part smaller than the file fails at the part count.
      {plan("s3_single_put", 20, 10, 1), 20, "direct R2 upload plan expected 2 parts but declared 1"},
      {plan("s3_single_put", 20, 20, 1, false), 20, "direct R2 single-part upload plan is missing its upload URL"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(plan_error(cases[i].plan, cases[i].size), cases[i].expect) << "case " << i;
}

// What the user reads when the storage refuses a PUT: the code and message
// of its XML error document, never the markup; other texts stay as they are.
TEST(StorageErrors, XmlDocumentsAreShownAsCodeAndMessage) {
  struct Case {
    std::string body;
    std::optional<std::string> summary;
  };
  // Code and message are trimmed and the XML entities decoded. Either one alone is enough, but
  // when both are blank, the root is not Error or a tag is unclosed, there is no summary.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Request has "
       "expired</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>",
       "AccessDenied: Request has expired"},
      {"  <Error>\n  <Code> SignatureDoesNotMatch </Code>\n  <Message>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;"
       "</Message>\n</Error>\n",
       "SignatureDoesNotMatch: a <b> & \"c\" 'd'"},
      {"<Error><Code>NoSuchUpload</Code></Error>", "NoSuchUpload"},
      {"<Error><Message>Only a message</Message></Error>", "Only a message"},
      {"<Error><Code></Code><Message> </Message></Error>", std::nullopt},
      {"<Other><Code>X</Code></Other>", std::nullopt},
      {"<Error><Code>Unclosed", std::nullopt},
      {"upload part too large", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(storage_error_summary(c.body), c.summary) << c.body;

  const auto xml = "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>";
  const CoreError readable = readable_storage_error(CoreError::server(403, xml));
  // The status 403 is kept; only the text is replaced.
  EXPECT_EQ(readable, CoreError::server(403, "AccessDenied: Request has expired"));
  EXPECT_EQ(readable.display(), "server error 403: AccessDenied: Request has expired");
  EXPECT_EQ(readable_storage_error(CoreError::server(500, "busy")), CoreError::server(500, "busy"));
  // The same XML inside a network error stays as it is, so the kind of error decides and not the
  // text alone.
  EXPECT_EQ(readable_storage_error(CoreError::network(xml)), CoreError::network(xml)) << "only storage answers";
}

TEST(UploadPlan, StrategyTexts) {
  EXPECT_EQ(direct_r2_upload_strategy(plan("s3_single_put", 1, 1, 1)).value(), "direct_r2_single_put");
  EXPECT_EQ(direct_r2_upload_strategy(plan("s3_multipart", 1, 1, 1)).value(), "direct_r2_multipart");
}

TEST(UploadPlan, RemotePhases) {
  using P = RemoteUploadPhase;
  // Matching ignores case and surrounding white space, including the UTF-8 no-break space and
  // ideographic space in the last row. That literal is split because the "ca" of "cancelled" would
  // otherwise be read as more hex digits of the \xa0 escape. Queued, assembling and finalizing all
  // map to one phase.
  const std::vector<std::pair<std::string, P>> ok = {
      {"uploading", P::Uploading},
      {"  QUEUED\t", P::Finalizing},
      {"Assembling", P::Finalizing},
      {"finalizing", P::Finalizing},
      {"complete", P::Completed},
      {"COMPLETED\n", P::Completed},
      {"failed", P::Failed},
      {"canceled", P::Cancelled},
      {"\xc2\xa0"
       "cancelled\xe3\x80\x80",
       P::Cancelled},
  };
  for (const auto& [text, phase] : ok) EXPECT_EQ(remote_upload_phase(text).value(), phase) << text;
  for (std::string bad : {"", "up loading", "done", "  "}) {
    auto r = remote_upload_phase(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::State);
  }
  // The message quotes the trimmed, lower-cased text; the space inside the word stays and makes it
  // unknown.
  EXPECT_EQ(remote_upload_phase(" Up Loading ").error().message(), "unsupported remote upload status 'up loading'");
  EXPECT_EQ(remote_upload_phase("").error().message(), "unsupported remote upload status ''");
}

TEST(UploadPlan, ParseU64) {
  EXPECT_EQ(parse_u64("+007").value(), 7u);
  EXPECT_EQ(parse_u64("18446744073709551615").value(), UINT64_MAX);
  // A sign is accepted only as a leading plus with digits after it, so "-0" fails although its
  // value is 0. The last row is UINT64_MAX + 1, one past the largest value accepted above.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "cannot parse integer from empty string"},
      {" 1", "invalid digit found in string"},
      {"-0", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"12a", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  for (const auto& [text, why] : bad)
    EXPECT_EQ(parse_u64(text).error().message(), "invalid numeric string '" + text + "': " + why);
}

TEST(UploadPlan, ModifiedNs) {
  struct stat st {};
  st.st_mtim.tv_sec = 1700000000;
  st.st_mtim.tv_nsec = 123;
  EXPECT_EQ(metadata_modified_ns(st).value(), 1700000000'000000123);
  st.st_mtim.tv_sec = -1;
  EXPECT_EQ(metadata_modified_ns(st).error().message(), "upload modification time predates Unix epoch");
  // 9223372036 s and 854775808 ns make 2^63 ns, one more than an int64 holds. One nanosecond less,
  // below, is exactly INT64_MAX and must pass.
  st.st_mtim.tv_sec = 9223372036;
  st.st_mtim.tv_nsec = 854775808;  // 2^63 ns
  EXPECT_EQ(metadata_modified_ns(st).error().message(), "upload modification time is out of range");
  st.st_mtim.tv_nsec = 854775807;
  EXPECT_EQ(metadata_modified_ns(st).value(), INT64_MAX);
}

// Gives each test an empty directory named after the process id. SetUp removes it first, since an
// earlier run that ended early may have left files under the same id.
class SourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tl-upload-src-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(SourceFiles, OpenRefusesSwappedFilesAndLinks) {
  auto a = write("a.bin", "original");
  auto fp = read_source_fingerprint(a).value();
  EXPECT_EQ(fp.size, 8u);
  EXPECT_TRUE(open_upload_source(a, fp));

  // Another file put in its place (same size, same modification time).
  auto b = write("b.bin", "imposter");
  // UTIME_OMIT leaves the access time alone. The modification time is the fingerprint's
  // nanoseconds split into seconds and remainder.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  times[1].tv_sec = fp.modified_ns / 1'000'000'000;
  times[1].tv_nsec = fp.modified_ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
  // The rename puts a different file under the checked path. Size and modification time agree with
  // fp, so the refusal has to rest on something else in the fingerprint.
  std::filesystem::rename(b, a);
  auto swapped = open_upload_source(a, fp);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "upload source changed after it was checked; queue the current file again");

  // A symbolic link to the checked file is not followed.
  auto c = write("c.bin", "original");
  auto cfp = read_source_fingerprint(c).value();
  auto link = dir_ / "link.bin";
  std::filesystem::create_symlink(c, link);
  // cfp describes the link's target correctly, so the link itself is the reason for the refusal.
  auto via_link = open_upload_source(link, cfp);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_source_fingerprint(link).error().message(),
            "upload source must remain a regular file and cannot be a symlink");
  EXPECT_EQ(read_source_fingerprint(dir_ / "missing").error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace tessellane::transfer
