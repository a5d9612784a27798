// Release descriptions, semantic versions and the update status record.
//
// A release description is the JSON an update endpoint serves:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2024-05-01T09:30:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../tessellane-link", "signature": "<base64>"}}}
// ("name" may stand for "version"; "url" and "signature" may sit at the top
// level instead of under "platforms").
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellane::updater {

template <typename T>
using Checked = std::expected<T, std::string>;

// A semantic version (major.minor.patch, optional pre-release and build);
// ordered by semantic-version precedence, the build ignored.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers

  [[nodiscard]] static Checked<SemVer> parse(std::string_view text);
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

struct ReleaseDescription {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as written (RFC 3339)
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

inline constexpr std::string_view kPlatformKey = "linux-x86_64";

[[nodiscard]] Checked<ReleaseDescription> parse_release_description(std::string_view json_text,
                                                                    std::string_view platform = kPlatformKey);

// "2024-05-01T09:30:00Z" -> "2024-05-01 9:30:00.0 +00:00:00": the time of
// day as written, its fraction without trailing zeros, the offset with seconds.
[[nodiscard]] Checked<std::string> format_pub_date(std::string_view rfc3339);

// The JSON answer of the update check: "available", "currentVersion",
// "latestVersion", "notes", "pubDate" in that order.
struct UpdateStatus {
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // already formatted
};
std::string to_json_text(const UpdateStatus& status);

}  // namespace tessellane::updater
