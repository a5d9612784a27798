// The backend address the user types or the environment gives, reduced
// to its origin, and the settings file that keeps the chosen origin.
//
// Every answer is either the origin text or a sentence meant for the user:
//
//   normalize_backend_server_url("  HTTPS://Files.Example.com:443/ ")
//       == "https://files.example.com"
//   normalize_backend_server_url("files.example.com").error()
//       == "Backend URL is invalid: relative URL without a base"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessellane::url {

// The settings file's name inside the state directory.
inline constexpr std::string_view kBackendSettingsFileName = "backend-settings.json";

// Trims Unicode white space, parses, and checks in this order; the first
// failing check answers its message:
//   "Backend URL is required."
//   "Backend URL is invalid: <parser description>"
//   "Backend URL must use HTTPS outside this computer."
//   "Unsupported backend URL scheme '<scheme>'."
//   "Backend URL must include a host."
//   "Backend URL cannot include credentials."
//   "Backend URL must be a root server origin."
// Success answers "scheme://host" plus ":port" for a non-default port.
[[nodiscard]] std::expected<std::string, std::string> normalize_backend_server_url(std::string_view input);

// The file's bytes for an origin: three lines, two-space indent, no final
// line feed. Failure answers "Encode backend settings failed: <reason>".
[[nodiscard]] std::expected<std::string, std::string> encode_backend_settings(std::string_view origin);

// The "serverUrl" text of a settings file's content; none when the content
// is not a JSON object with a text "serverUrl". Other keys are ignored.
// The value is returned as stored: callers check it with
// normalize_backend_server_url before use.
[[nodiscard]] std::optional<std::string> decode_backend_settings(std::string_view content);

}  // namespace tessellane::url
