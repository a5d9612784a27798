// Summaries of the object storage's XML error documents.
#include "upload/storage_error.hpp"

namespace tessellane::transfer {

namespace {

// The text between <tag> and </tag>, first occurrence; none without both.
std::optional<std::string_view> element_text(std::string_view doc, std::string_view tag) {
  // The tag must appear exactly as built here, so an opening tag that carries attributes is not
  // found.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = doc.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = doc.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return doc.substr(from, end - from);
}

std::string decode_entities(std::string_view text) {
  struct Entity {
    std::string_view name;
    char ch;
  };
  static constexpr Entity kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  // One pass from left to right, and decoded text is not looked at again: &amp;lt; becomes &lt;
  // and stays that way. An ampersand that starts none of the five entities is copied unchanged.
  for (std::size_t i = 0; i < text.size();) {
    bool decoded = false;
    if (text[i] == '&') {
      for (const Entity& e : kEntities) {
        if (text.substr(i, e.name.size()) == e.name) {
          out.push_back(e.ch);
          i += e.name.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out.push_back(text[i++]);
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> storage_error_summary(std::string_view body) {
  const std::string_view doc = trimmed(body);
  // Plain text and JSON bodies leave here, so the caller keeps their original wording.
  if (!doc.starts_with("<")) return std::nullopt;
  const auto error = element_text(doc, "Error");
  if (!error) return std::nullopt;
  // Code and Message are searched inside the Error element only, so elements of the same name
  // elsewhere in the document are ignored.
  const auto code = element_text(*error, "Code");
  const auto message = element_text(*error, "Message");
  const std::string c = code ? decode_entities(trimmed(*code)) : std::string();
  const std::string m = message ? decode_entities(trimmed(*message)) : std::string();
  if (c.empty() && m.empty()) return std::nullopt;
  if (c.empty()) return m;
  if (m.empty()) return c;
  return c + ": " + m;
}

CoreError readable_storage_error(CoreError error) {
  // Other kinds pass through even when their text happens to look like XML.
  if (error.kind() != ErrorKind::Server) return error;
  auto summary = storage_error_summary(error.message());
  if (!summary) return error;
  // The status is carried over, so code that decides by it sees the same answer as before the text
  // was replaced.
  return CoreError::server(error.server_status(), std::move(*summary));
}

}  // namespace tessellane::transfer
