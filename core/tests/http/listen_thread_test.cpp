// The listen helper of the test servers gives up clearly, within its limit,
// on a listen loop that does not start. Run under hold_listen_shim (the
// http_test_listen_held_back entry), which holds every loop back.
#include "support/listen_thread.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

namespace tessellane::test {
namespace {

TEST(ListenThreadDeathTest, ALoopThatDoesNotStartInTimeAbortsWithAReason) {
  const char* held = std::getenv("TL_HOLD_LISTEN_MS");
  if (held == nullptr || std::atoi(held) < 200) GTEST_SKIP() << "needs listen loops held back 200 ms or more";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        httplib::Server server;
        ASSERT_GT(server.bind_to_any_port("127.0.0.1"), 0);
        ListenThread listener(server, std::chrono::milliseconds(50));
      },
      "the cpp-httplib listen loop did not start within the limit");
}

}  // namespace
}  // namespace tessellane::test
