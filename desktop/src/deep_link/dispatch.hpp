// Handing deep links that arrive while the program runs to the page.
//
// A link that parses becomes the event "deep-link-open" carrying its intent,
// after the main window is brought forward; a refused link becomes
// "deep-link-error" carrying the reason and the link with its secret query
// values replaced. Links come from two places: the deep-link facility's
// announcement "deep-link://new-url" (a JSON array of URL texts) and the
// arguments of a second start.
//
//   deep_link::dispatch_urls(sink, {"tessellane://login"});   // focus + "deep-link-open"
//   deep_link::handle_second_instance(sink, {"tessellane-link", "tessellane://room?slug=x"});
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessellane::deep_link {

// What dispatch needs of the window shell. Both calls are best effort:
// failures are the shell's to swallow.
class LinkSink {
 public:
  virtual ~LinkSink() = default;
  // Shows, un-minimises and focuses the window "main" when it exists.
  virtual void focus_main_window() = 0;
  // Emits `event` to the whole application with a JSON payload text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

inline constexpr std::string_view kOpenEvent = "deep-link-open";
inline constexpr std::string_view kErrorEvent = "deep-link-error";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kLinkPrefix = "tessellane://";

// The pair with its value replaced by "redacted" when the name is one of
// "token", "password", "launchToken", "launch_token", in any letter case.
std::pair<std::string, std::string> redact_deep_link_query(std::pair<std::string, std::string> pair);

// The link as a refused-link event shows it: secret values redacted and
// the query rewritten in form encoding; "redacted invalid link" for text
// that is not a URL.
std::string redacted_raw_url(std::string_view link);

// Dispatches every link in order.
void dispatch_urls(LinkSink& sink, const std::vector<std::string>& links);

// The listener of "deep-link://new-url": a payload that is not a JSON array
// of URL texts is dropped.
void handle_open_url_event(LinkSink& sink, std::string_view payload_json);

// The link the deep-link facility records from a start's arguments (program
// path first): the serialised URL when the list holds exactly one argument
// after the program and that argument is a URL of the "tessellane" scheme.
std::optional<std::string> facility_link_from_arguments(const std::vector<std::string>& arguments);

// A second start: the window comes forward, then each argument after the
// program path that begins with "tessellane://" is dispatched. A single
// link is delivered once, in the facility's serialised form, even though
// the facility and the argument scan would each see it.
void handle_second_instance(LinkSink& sink, const std::vector<std::string>& arguments);

}  // namespace tessellane::deep_link
