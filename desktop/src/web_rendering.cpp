// The web view's drawing on the CPU where no GPU can draw for it.
#include "web_rendering.hpp"

#include <cstdlib>
#include <system_error>

#include "util/ascii.hpp"

namespace tessellane::app {
namespace {

// Mesa's reading of a boolean variable: "1", "y", "yes", "true" in any case.
bool mesa_true(const char* value) {
  if (value == nullptr) return false;
  const std::string lower = util::ascii_lowered(value);
  return lower == "1" || lower == "y" || lower == "yes" || lower == "true";
}

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dri_dir, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> cpu_rendering_reason(const std::filesystem::path& dri_dir,
                                                const char* libgl_always_software) {
  if (mesa_true(libgl_always_software)) return "LIBGL_ALWAYS_SOFTWARE asks for software drawing";
  if (!has_render_node(dri_dir)) return "no GPU render node under " + dri_dir.string();
  return std::nullopt;
}

std::optional<std::string> choose_web_rendering() {
  if (std::getenv(kCpuRenderingEnv) != nullptr) return std::nullopt;
  auto reason = cpu_rendering_reason("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  if (!reason) return std::nullopt;
  if (::setenv(kCpuRenderingEnv, "1", 0) != 0) return std::nullopt;
  return "the web view draws on the CPU: " + *reason;
}

}  // namespace tessellane::app
