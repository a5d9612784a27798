// Deep-link parsing: the checks run in a fixed order and the first refusal
// decides the reason.
#include "deep_link/parse.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "url/encoding.hpp"
#include "url/url.hpp"
#include "util/ascii.hpp"

namespace tessellane::deep_link {
namespace {

constexpr std::string_view kScheme = "tessellane";

// The four action words are ASCII and contain no "k", so no non-ASCII
// character lower-cases onto one of them (the Kelvin sign is the only
// non-ASCII character whose lower case is an ASCII letter). Comparing
// ASCII-lower-cased text therefore matches exactly what full Unicode
// lower-casing would match.
std::optional<DeepLinkAction> action_from(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, DeepLinkAction>, 4> kActions{{
      {"login", DeepLinkAction::Login},
      {"room", DeepLinkAction::Room},
      {"review", DeepLinkAction::Review},
      {"download", DeepLinkAction::Download},
  }};
  for (const auto& [name, action] : kActions) {
    if (util::ascii_iequals(text, name)) return action;
  }
  return std::nullopt;
}

// The host when it is non-empty, else the first path segment.
std::string action_text(const url::Url& u) {
  if (auto host = u.host(); host && !host->empty()) return std::string(*host);
  std::string path = u.pathname();
  std::size_t start = path.find_first_not_of('/');
  if (start == std::string::npos) return {};
  std::size_t end = path.find('/', start);
  return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void append_media_ids(std::vector<std::string>& ids, std::string_view value) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t comma = value.find(',', pos);
    std::string_view piece = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    piece = url::trim_unicode_whitespace(piece);
    if (!piece.empty()) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Values are valid UTF-8 (the form parser replaces invalid sequences), but
// the raw link text may not be; write such bytes lossily rather than throw.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view action_name(DeepLinkAction action) {
  switch (action) {
    case DeepLinkAction::Login: return "login";
    case DeepLinkAction::Room: return "room";
    case DeepLinkAction::Review: return "review";
    case DeepLinkAction::Download: return "download";
  }
  return "login";
}

std::expected<DeepLinkIntent, std::string> parse_deep_link(std::string_view link) {
  const std::string_view trimmed = url::trim_unicode_whitespace(link);
  if (trimmed.size() > kMaxLinkBytes) return std::unexpected(std::string("deep link is too large"));

  auto parsed = url::Url::parse(trimmed);
  if (!parsed) return std::unexpected(fmt::format("invalid deep link URL: {}", url::describe(parsed.error())));
  if (parsed->scheme() != kScheme) return std::unexpected(fmt::format("unsupported scheme '{}'", parsed->scheme()));

  std::string text = action_text(*parsed);
  if (text.empty()) return std::unexpected(std::string("missing action in deep link"));

  const url::QueryPairs pairs = parsed->query() ? url::form_urlencoded_parse(*parsed->query()) : url::QueryPairs{};

  if (util::ascii_iequals(text, "open")) {
    const url::QueryPairs::value_type* first_action = nullptr;
    for (const auto& pair : pairs) {
      if (pair.first == "action") {
        first_action = &pair;
        break;
      }
    }
    if (!first_action) return std::unexpected(std::string("missing action query parameter"));
    text = first_action->second;
  }
  const auto action = action_from(text);
  if (!action) return std::unexpected(fmt::format("unknown action '{}'", text));

  DeepLinkIntent intent;
  intent.action = *action;
  for (const auto& [name, value] : pairs) {
    if (name == "slug") {
      intent.slug = value;
    } else if (name == "token") {
      intent.token = value;
    } else if (name == "server") {
      intent.server = value;
    } else if (name == "subroom") {
      intent.subroom = value;
    } else if (name == "launchToken" || name == "launch_token") {
      intent.launch_token = value;
    } else if (name == "mediaIds" || name == "media_ids") {
      append_media_ids(intent.media_ids, value);
      if (intent.media_ids.size() > kMaxMediaIds) {
        return std::unexpected(fmt::format("deep link exceeds {} media ids", kMaxMediaIds));
      }
    }
  }
  if ((intent.token && intent.token->size() > kMaxTokenBytes) ||
      (intent.launch_token && intent.launch_token->size() > kMaxTokenBytes)) {
    return std::unexpected(std::string("deep link token is too large"));
  }
  intent.raw_url = std::string(trimmed);
  return intent;
}

std::string to_json_text(const DeepLinkIntent& intent) {
  nlohmann::ordered_json j;
  j["action"] = action_name(intent.action);
  j["slug"] = optional_json(intent.slug);
  j["subroom"] = optional_json(intent.subroom);
  j["token"] = optional_json(intent.token);
  j["server"] = optional_json(intent.server);
  j["launchToken"] = optional_json(intent.launch_token);
  j["mediaIds"] = intent.media_ids;
  j["rawUrl"] = intent.raw_url;
  return dump(j);
}

std::string to_json_text(const DeepLinkError& error) {
  nlohmann::ordered_json j;
  j["rawUrl"] = error.raw_url;
  j["reason"] = error.reason;
  return dump(j);
}

}  // namespace tessellane::deep_link
