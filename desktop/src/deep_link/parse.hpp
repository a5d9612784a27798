// Deep links of the "tessellane" scheme: one link text in, one intent or a
// refusal reason out.
//
// A link names an action (login, room, review, download) either as its host
// ("tessellane://room?slug=x") or as its first path segment
// ("tessellane:room?slug=x"); "open" defers to an "action" query pair
// ("tessellane://open?action=review"). The query carries the data pairs.
// Parsing is pure: no state, no files, no log lines; any thread may call it.
//
//   auto r = deep_link::parse_deep_link("tessellane://download?mediaIds=a,b");
//   r->action == DeepLinkAction::Download; r->media_ids == {"a", "b"}
//   deep_link::parse_deep_link("other:login").error() == "unsupported scheme 'other'"
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellane::deep_link {

enum class DeepLinkAction { Login, Room, Review, Download };

// "login", "room", "review" or "download".
std::string_view action_name(DeepLinkAction action);

struct DeepLinkIntent {
  DeepLinkAction action = DeepLinkAction::Login;
  std::optional<std::string> slug;
  std::optional<std::string> subroom;
  std::optional<std::string> token;
  std::optional<std::string> server;
  std::optional<std::string> launch_token;
  std::vector<std::string> media_ids;
  std::string raw_url;  // the link as received, trimmed of white space

  friend bool operator==(const DeepLinkIntent&, const DeepLinkIntent&) = default;
};

// A refused link as the page receives it; `raw_url` is already redacted.
struct DeepLinkError {
  std::string raw_url;
  std::string reason;
};

// The limits a link must stay within.
inline constexpr std::size_t kMaxLinkBytes = 1'048'576;
inline constexpr std::size_t kMaxMediaIds = 10'000;
inline constexpr std::size_t kMaxTokenBytes = 8'192;

// Parses one link; the error is the reason text shown to the user.
[[nodiscard]] std::expected<DeepLinkIntent, std::string> parse_deep_link(std::string_view link);

// JSON texts with the keys in their fixed order: "action", "slug",
// "subroom", "token", "server", "launchToken", "mediaIds", "rawUrl"
// (absent values as null), and "rawUrl", "reason".
std::string to_json_text(const DeepLinkIntent& intent);
std::string to_json_text(const DeepLinkError& error);

}  // namespace tessellane::deep_link
