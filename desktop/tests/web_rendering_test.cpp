// The web view's choice of CPU drawing on computers without a GPU.
#include "web_rendering.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_dir.hpp"

namespace tessellane::app {
namespace {

// Checks when the web view falls back to CPU drawing. The first test passes a device directory and
// a software setting straight to the decision function, so the machine's own GPU and environment
// play no part; the second goes through the process environment.
TEST(WebRendering, CpuOnlyWithoutARenderNodeOrWhenMesaIsToldToDrawInSoftware) {
  testing::TempDir tmp;
  const auto none = tmp.path() / "missing";
  const auto empty = tmp.path() / "empty";
  const auto display_only = tmp.path() / "card-only";
  const auto gpu = tmp.path() / "gpu";
  for (const auto& d : {empty, display_only, gpu}) std::filesystem::create_directories(d);
  // Plain one-byte files take the place of device nodes; each temporary stream closes at the end
  // of its statement, so the files exist before any case runs.
  std::ofstream(display_only / "card0").put('x');
  std::ofstream(gpu / "card0").put('x');
  std::ofstream(gpu / "renderD128").put('x');

  struct Case {
    std::filesystem::path dri;
    // Null means the variable is unset, which is distinct from the set but empty "" row.
    const char* software;
    bool cpu;
  };
  // With renderD128 present, "1", "true", "YES" and "y" force CPU drawing, while "2" does not:
  // being nonzero is not enough.
  const std::vector<Case> cases = {
      {none, nullptr, true},         {empty, nullptr, true},   {display_only, nullptr, true},
      {gpu, nullptr, false},         {gpu, "1", true},         {gpu, "true", true},
      {gpu, "YES", true},            {gpu, "y", true},         {gpu, "0", false},
      {gpu, "false", false},         {gpu, "", false},         {gpu, "2", false},
  };
  for (const auto& c : cases) {
    const auto reason = cpu_rendering_reason(c.dri, c.software);
    // Streaming a null char pointer is undefined, hence the "(unset)" substitute.
    EXPECT_EQ(reason.has_value(), c.cpu) << c.dri << " LIBGL_ALWAYS_SOFTWARE=" << (c.software ? c.software : "(unset)");
    if (reason) {
      EXPECT_FALSE(reason->empty());
    }
  }
}

TEST(WebRendering, AValueTheUserSetStays) {
  for (const char* value : {"0", "1"}) {
    // The final 1 overwrites, so the second pass replaces "0" with "1".
    ASSERT_EQ(::setenv(kCpuRenderingEnv, value, 1), 0);
    EXPECT_FALSE(choose_web_rendering().has_value());
    EXPECT_STREQ(std::getenv(kCpuRenderingEnv), value);
  }
  ::unsetenv(kCpuRenderingEnv);
}

}  // namespace
}  // namespace tessellane::app
