// Deep-link dispatch, redaction of refused links and second-start handling.
#include "deep_link/dispatch.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "deep_link/parse.hpp"
#include "url/encoding.hpp"
#include "url/url.hpp"
#include "util/ascii.hpp"

namespace tessellane::deep_link {
namespace {

bool is_secret_name(std::string_view name) {
  // Case is ignored, so "launchtoken" also covers "launchToken"; the underscore spelling needs its
  // own entry.
  static constexpr std::array<std::string_view, 4> kSecret{"token", "password", "launchtoken", "launch_token"};
  return std::ranges::any_of(kSecret, [name](std::string_view secret) { return util::ascii_iequals(name, secret); });
}

}  // namespace

std::pair<std::string, std::string> redact_deep_link_query(std::pair<std::string, std::string> pair) {
  if (is_secret_name(pair.first)) pair.second = "redacted";
  return pair;
}

std::string redacted_raw_url(std::string_view link) {
  auto parsed = url::Url::parse(url::trim_unicode_whitespace(link));
  if (!parsed) return "redacted invalid link";
  std::string href = parsed->href();
  url::QueryPairs pairs;
  if (const auto& query = parsed->query()) {
    pairs = url::form_urlencoded_parse(*query);
    for (auto& pair : pairs) pair = redact_deep_link_query(std::move(pair));
  }
  // Rebuild from the serialised URL: everything before "?" (or "#"), the new
  // query, then the fragment as it was.
  std::string fragment;
  if (const auto& f = parsed->fragment()) fragment = "#" + *f;
  std::string base = href.substr(0, href.size() - fragment.size());
  if (parsed->query()) base.resize(base.size() - parsed->query()->size() - 1);
  if (!pairs.empty()) base += "?" + url::form_urlencoded_serialize(pairs);
  return base + fragment;
}

void dispatch_urls(LinkSink& sink, const std::vector<std::string>& links) {
  for (const auto& link : links) {
    auto intent = parse_deep_link(link);
    if (intent) {
      sink.focus_main_window();
      sink.emit(kOpenEvent, to_json_text(*intent));
    } else {
      // A refused link does not bring the window forward, and the loop goes on to the links after
      // it.
      sink.emit(kErrorEvent, to_json_text(DeepLinkError{redacted_raw_url(link), intent.error()}));
    }
  }
}

void handle_open_url_event(LinkSink& sink, std::string_view payload_json) {
  // With exceptions off, malformed JSON yields a discarded value, which the array test below turns
  // away.
  auto payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : payload) {
    // One unsuitable item drops the whole payload, since nothing is dispatched until every item
    // has passed.
    if (!item.is_string()) return;
    auto text = item.get<std::string>();
    if (!url::Url::parse(text)) return;
    links.push_back(std::move(text));
  }
  dispatch_urls(sink, links);
}

std::optional<std::string> facility_link_from_arguments(const std::vector<std::string>& arguments) {
  // With two or more arguments after the program path nothing is returned, and
  // handle_second_instance scans them itself.
  if (arguments.size() != 2) return std::nullopt;
  auto parsed = url::Url::parse(arguments[1]);
  if (!parsed || parsed->scheme() != "tessellane") return std::nullopt;
  return parsed->href();
}

void handle_second_instance(LinkSink& sink, const std::vector<std::string>& arguments) {
  // The window comes forward even when the start carried no link.
  sink.focus_main_window();
  if (auto link = facility_link_from_arguments(arguments)) {
    dispatch_urls(sink, {*link});
    // Without this return the scan below would dispatch the same link again.
    return;
  }
  std::vector<std::string> links;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    // This prefix test is stricter than the scheme test above: "tessellane:room?slug=x" is
    // accepted as the sole argument but skipped among several.
    if (arguments[i].starts_with(kLinkPrefix)) links.push_back(arguments[i]);
  }
  if (!links.empty()) dispatch_urls(sink, links);
}

}  // namespace tessellane::deep_link
