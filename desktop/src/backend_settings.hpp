// The backend origin the program talks to: which one to use at start-up,
// and storing the one the user chose.
//
// Start-up takes the first usable source: $TESSELLANE_LINK_SERVER_URL, then
// "backend-settings.json" in the state directory, then the built-in origin.
// An invalid environment value or stored value is logged as a WARN and
// skipped; a missing or unreadable file is skipped silently. The update
// origin can be set for a run the same way ($TESSELLANE_LINK_UPDATE_URL).
//
//   auto origin = app::resolve_backend_origin(std::getenv("TESSELLANE_LINK_SERVER_URL"), state_dir, builtin);
//   auto saved  = app::write_persisted_backend_server_url("https://files.example.com/", state_dir);
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessellane::app {

inline constexpr const char* kServerUrlEnv = "TESSELLANE_LINK_SERVER_URL";
inline constexpr const char* kUpdateUrlEnv = "TESSELLANE_LINK_UPDATE_URL";

// The origin to start with. `env_value` is the environment variable's value
// (none when unset); `builtin` must itself be a valid origin.
std::string resolve_backend_origin(std::optional<std::string_view> env_value, const std::filesystem::path& state_dir,
                                   std::string_view builtin);

// The update origin of this run: `env_value` (TESSELLANE_LINK_UPDATE_URL)
// when it is an origin by the backend address's rules (https, or plain http
// on this computer only, no path), else `builtin`; an invalid value is
// logged as a WARN and skipped. Whichever origin describes a release, it is
// installed only when its signature verifies with the built-in key.
std::string resolve_update_origin(std::optional<std::string_view> env_value, std::string_view builtin);

// Checks `input` and stores its origin in `state_dir`/"backend-settings.json";
// answers the origin or a sentence for the user. The file is replaced
// atomically (temporary file, sync, rename, folder sync), so a crash never
// leaves a half-written file that would send the next start elsewhere. An
// input that fails the check leaves the file as it was.
[[nodiscard]] std::expected<std::string, std::string> write_persisted_backend_server_url(
    std::string_view input, const std::filesystem::path& state_dir);

}  // namespace tessellane::app
