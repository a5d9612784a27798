// links: tl_deep_link
// Fuzzes deep-link parsing and the redaction of refused links.
//
// Whatever parses must respect the limits and carry the trimmed input as its
// raw text; the JSON forms must be valid JSON; redaction never lets a value
// of a secret pair through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "deep_link/dispatch.hpp"
#include "deep_link/parse.hpp"
#include "fuzz_require.hpp"
#include "url/encoding.hpp"

namespace {

using namespace tessellane;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = deep_link::parse_deep_link(input);
  if (parsed) {
    require(parsed->raw_url == url::trim_unicode_whitespace(input));
    require(parsed->media_ids.size() <= deep_link::kMaxMediaIds);
    require(!parsed->token || parsed->token->size() <= deep_link::kMaxTokenBytes);
    require(!parsed->launch_token || parsed->launch_token->size() <= deep_link::kMaxTokenBytes);
    for (const auto& id : parsed->media_ids) require(!id.empty());
    require(nlohmann::json::accept(deep_link::to_json_text(*parsed)));
  } else {
    require(!parsed.error().empty());
    const std::string raw = deep_link::redacted_raw_url(input);
    require(nlohmann::json::accept(deep_link::to_json_text(deep_link::DeepLinkError{raw, parsed.error()})));
    const auto hash = raw.find('#');
    if (auto q = raw.find('?'); q < hash) {
      const auto query_end = hash == std::string::npos ? raw.size() : hash;
      for (const auto& [name, value] :
           url::form_urlencoded_parse(std::string_view(raw).substr(q + 1, query_end - q - 1))) {
        if (deep_link::redact_deep_link_query({name, "x"}).second == "redacted") require(value == "redacted");
      }
    }
  }
  return 0;
}
