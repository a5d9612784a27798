// How the web view draws: with the GPU where the computer has one, on the
// CPU where it has none.
//
// Without a GPU, WebKit's GPU drawing runs on Mesa's software rasterizer,
// which spends more CPU on every frame than WebKit's own CPU drawing does,
// and which compiles each new kind of drawing into machine code the first
// time it shows (a drop overlay, a toast sliding in): the page's frames wait
// hundreds of milliseconds for it. WebKit reads its switch
// WEBKIT_SKIA_ENABLE_CPU_RENDERING when it starts a web process, from the
// environment it inherits from this one.
//
//   if (auto why = app::choose_web_rendering()) log::info(..., *why);  // first thing in main
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessellane::app {

inline constexpr const char* kCpuRenderingEnv = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Why the web view should draw on the CPU, or nothing when it should keep
// the GPU: Mesa is told to draw in software (LIBGL_ALWAYS_SOFTWARE true, as
// Mesa reads it), or `dri_dir` holds no DRM render node ("renderD*"), so
// that no GPU can draw for the web process.
std::optional<std::string> cpu_rendering_reason(const std::filesystem::path& dri_dir,
                                                const char* libgl_always_software);

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 when cpu_rendering_reason says so
// for this computer and the variable is not set already (a value the user
// set, either way, stays). Returns what it did, for the log, or nothing
// when it left the environment alone. It changes the environment: call it
// before any other thread runs.
std::optional<std::string> choose_web_rendering();

}  // namespace tessellane::app
