// Backend address checks and the settings file's JSON form.
#include "url/backend_address.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "url/encoding.hpp"
#include "url/origin.hpp"
#include "url/url.hpp"

namespace tessellane::url {

// Turns typed address text into a bare origin and moves that origin in and out of a small JSON
// object. Normalizing is a chain of early returns over one parsed URL, so later checks can rely on
// the parse having succeeded. Expected failures come back as values: an error sentence when
// normalizing or encoding, an empty optional when decoding.
std::expected<std::string, std::string> normalize_backend_server_url(std::string_view input) {
  const std::string_view trimmed = trim_unicode_whitespace(input);
  if (trimmed.empty()) return std::unexpected("Backend URL is required.");
  auto parsed = Url::parse(trimmed);
  if (!parsed) return std::unexpected(fmt::format("Backend URL is invalid: {}", describe(parsed.error())));
  const Url& url = *parsed;
  const bool this_computer = is_loopback_host(url);
  if (url.scheme() == "http") {
    // Plain http passes only for a loopback host; https skips this test.
    if (!this_computer) return std::unexpected("Backend URL must use HTTPS outside this computer.");
  } else if (url.scheme() != "https") {
    return std::unexpected(fmt::format("Unsupported backend URL scheme '{}'.", url.scheme()));
  }
  if (!url.host() || url.host()->empty()) return std::unexpected("Backend URL must include a host.");
  if (!url.username().empty() || !url.password().empty())
    return std::unexpected("Backend URL cannot include credentials.");
  if (url.pathname() != "/" || url.query() || url.fragment())
    return std::unexpected("Backend URL must be a root server origin.");
  return origin_key(url);
}

std::expected<std::string, std::string> encode_backend_settings(std::string_view origin) {
  try {
    // The nested braces matter: a list of pairs whose first items are strings becomes a JSON
    // object, not an array.
    const nlohmann::ordered_json settings = {{"serverUrl", std::string{origin}}};
    // dump throws on text that is not valid UTF-8, which the catch below turns into the error
    // result.
    return settings.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Encode backend settings failed: {}", e.what()));
  }
}

std::optional<std::string> decode_backend_settings(std::string_view content) {
  // With exceptions turned off, malformed JSON yields a discarded value, tested next.
  const nlohmann::json settings = nlohmann::json::parse(content, nullptr, false);
  if (settings.is_discarded() || !settings.is_object()) return std::nullopt;
  const auto it = settings.find("serverUrl");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tessellane::url
