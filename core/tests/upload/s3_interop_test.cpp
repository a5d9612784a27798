// Uploads through the client into s3rver, an S3-compatible object store
// written by others: the development backend presigns the addresses for it
// and completes the multipart upload there. Run by tools/s3-interop/run-test,
// which starts s3rver and names it in TL_TEST_S3_ENDPOINT.
#include <openssl/evp.h>

#include "fixture.hpp"

namespace tessellane::upload::test {
namespace {

using state::PersistedTransferState;

std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

class S3Interop : public UploadTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TL_TEST_S3_ENDPOINT"), nullptr) << "run through tools/s3-interop/run-test";
    UploadTest::SetUp();
  }
};

TEST_F(S3Interop, SinglePutAndMultipartLandByteForByte) {
  struct File {
    std::string name;
    std::uint64_t size;
  };
  const std::vector<File> files = {{"small.txt", 1000}, {"large.mov", 3 * 5 * MiB + 4321}};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto q = queue(write_file(files[i].name, files[i].size, 100 + i));
    ASSERT_TRUE(q) << q.error().display();
    ids.push_back(q->transfer_id);
  }
  for (auto& id : ids) wait_for(id, PersistedTransferState::Completed, 60000ms);
  EXPECT_EQ(record(ids[0]).transfer_strategy, "direct_r2_single_put");
  EXPECT_EQ(record(ids[1]).transfer_strategy, "direct_r2_multipart");

  auto objects = backend().control("GET", "/s3-objects")["objects"];
  for (auto& f : files) {
    const auto data = file_bytes(f.size, 100 + (&f - files.data()));
    bool found = false;
    for (auto& o : objects) {
      const std::string key = o["key"];
      if (!key.ends_with("/" + f.name)) continue;
      found = true;
      EXPECT_EQ(o["size"], f.size) << f.name;
      EXPECT_EQ(o["sha256"], sha256_hex(data)) << f.name;
    }
    EXPECT_TRUE(found) << f.name << " is not in s3rver";
  }
}

}  // namespace
}  // namespace tessellane::upload::test
