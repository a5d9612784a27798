// An upload whose account token the backend stops accepting half way: the
// refused control call renews the session and the upload goes on, against
// the development backend.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace tessellane::upload::test {
namespace {

using state::PersistedTransferState;

class UploadTokenRenewal : public UploadTest {
 protected:
  std::size_t stored_parts() {
    std::size_t n = 0;
    for (auto& r : backend().requests("/storage/uploads/", "PUT"))
      if (r["status"] == 200) ++n;
    return n;
  }
};

TEST_F(UploadTokenRenewal, TokenRefusedMidUploadIsRenewedOnceAndTheUploadCompletes) {
  start_engine({.connections_per_file = 2});
  // Small signing batches, so control calls keep coming while parts go up.
  backend().config({{"maxPartBatchSize", 2}});
  const std::uint64_t size = 6 * 5 * MiB;
  auto path = write_file("renewed.bin", size, 21);
  auto q = queue(path, std::nullopt, 20 * MiB);  // paced: about 1.5 s of parts
  ASSERT_TRUE(q) << q.error().display();
  for (int i = 0; i < 500 && stored_parts() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(stored_parts(), 0u);
  ASSERT_LT(stored_parts(), 6u) << "the token must go while parts are still to come";
  backend().control("DELETE", "/requests");
  // The backend stops taking the access token long before the client's
  // own 20-minute estimate says it ends.
  backend().control("POST", "/expire-tokens", json{{"kind", "account"}});

  auto done = wait_for(q->transfer_id, PersistedTransferState::Completed);
  EXPECT_EQ(done.state, PersistedTransferState::Completed) << done.error.value_or("");
  EXPECT_EQ(done.transferred_bytes, size);
  EXPECT_EQ(backend().requests("/api/desktop-transfer/v1/auth/refresh").size(), 1u);
  std::size_t refused = 0;
  for (auto& r : backend().requests("/api/desktop-transfer/v1/uploads/"))
    if (r["status"] == 401) ++refused;
  EXPECT_GE(refused, 1u) << "the old token was refused at least once";
  ASSERT_TRUE(done.remote_id);
  auto s = session(*done.remote_id);
  EXPECT_EQ(s["status"], "completed") << s.dump();
}

}  // namespace
}  // namespace tessellane::upload::test
