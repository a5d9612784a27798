// Reading control-plane replies under byte caps and turning failed ones into
// CoreError kinds.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "api_client/client.hpp"
#include "api_client/client_internal.hpp"
#include "runtime/errors.hpp"
#include "url/encoding.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace tessellane::api {

namespace asio = boost::asio;

namespace {

// Turns control-plane replies into either body text or a CoreError. map_reply_body picks the path
// by status: a 2xx body is read whole under one cap, and another status has its body read under a
// separate cap, reduced to a message and mapped to an error kind. Both paths share
// read_response_body_limited, which counts bytes as they arrive. The remaining helpers check
// header values and need no particular call order.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The shift gives whole MiB, rounded down: a limit of 1572864 bytes is reported as 1 MiB.
CoreError too_large(std::uint64_t limit) {
  return CoreError::invalid_input(fmt::format("server JSON response exceeds {} MiB", limit >> 20));
}

}  // namespace

bool should_surface_unauthorized_message(std::string_view text) {
  const std::string folded = util::ascii_lowered(text);
  // The phrases must stay lower case, since they are sought in folded text: "Requires2FA" matches
  // only through its folded form.
  for (std::string_view phrase :
       {"password required", "invalid password", "invalid credentials", "two-factor required", "requires2fa"}) {
    if (contains(folded, phrase)) return true;
  }
  return false;
}

std::string error_text_from_body(std::string_view body) {
  const std::string text = util::to_utf8_lossy(body);
  const std::string_view trimmed = url::trim_unicode_whitespace(text);
  if (trimmed.empty()) return {};
  auto doc = read_json_value(trimmed);
  if (doc && doc->is_object()) {
    if (auto m = doc->find("message"); m != doc->end() && m->is_string()) {
      const std::string& s = m->get_ref<const std::string&>();
      const std::string_view t = url::trim_unicode_whitespace(s);
      if (!t.empty()) return std::string(t);
    }
    // Reached when "message" is absent, not a string or blank, so {"message":" ","error":"Locked"}
    // gives "Locked". A blank "error" gives an empty string, not the raw JSON.
    if (auto e = doc->find("error"); e != doc->end() && e->is_string()) {
      return std::string(url::trim_unicode_whitespace(e->get_ref<const std::string&>()));
    }
  }
  return std::string(trimmed);
}

// The order of the tests decides the kind: a 429 that mentions a quota is still rate_limited,
// while a 413 saying "Quota exceeded" becomes quota_exceeded and keeps its text.
CoreError map_error_status(std::uint16_t status, std::string text) {
  if (text.empty()) text = std::string(reason_phrase(status));
  if (text.empty()) text = "request failed";
  const std::string folded = util::ascii_lowered(text);
  if (status == 401) {
    if (should_surface_unauthorized_message(text)) return CoreError::server(401, std::move(text));
    return CoreError::unauthorized();
  }
  if (status == 403) return CoreError::forbidden();
  // A 404 whose text has "link not found" falls through, so its wording survives in a server or
  // quota error.
  if (status == 404 && !contains(folded, "link not found")) return CoreError::not_found();
  if (status == 429) return CoreError::rate_limited();
  if (contains(folded, "quota")) return CoreError::quota_exceeded(std::move(text));
  return CoreError::server(status, std::move(text));
}

std::optional<std::string> usable_etag(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  // The whole header is checked before trimming, so a line break at either end rejects the value
  // instead of being stripped.
  for (const char c : *header) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

bool has_line_break(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

asio::awaitable<Result<std::string>> ApiClient::read_response_body_limited(http::BodyStream& reply,
                                                                           std::uint64_t limit) {
  const auto declared = reply.head().content_length;
  // A declared length over the cap fails before any body is read; a missing or understated one is
  // caught by the running count below.
  if (declared && *declared > limit) co_return fail(too_large(limit));
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(declared.value_or(0), limit)));
  for (;;) {
    auto chunk = co_await reply.next();
    if (!chunk) {
      if (runtime::is_cancelled(chunk.error())) {
        co_return fail(std::move(chunk).error());
      }
      const CoreError& e = chunk.error();
      co_return fail(e.kind() == ErrorKind::Network ? e : CoreError::network("error decoding response body"));
    }
    if (!*chunk) break;
    const std::uint64_t held = out.size();
    const std::uint64_t piece = (*chunk)->size();
    // The sum saturates instead of wrapping, so a huge piece cannot slip under the limit. A total
    // equal to the limit is accepted.
    const std::uint64_t total = piece > std::numeric_limits<std::uint64_t>::max() - held
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : held + piece;
    if (total > limit) {
      reply.cancel();
      co_return fail(too_large(limit));
    }
    out += **chunk;
  }
  co_return out;
}

asio::awaitable<std::string> ApiClient::response_error_message(http::BodyStream& reply) {
  // A failed or oversized read yields empty text, leaving map_error_status to fall back on the
  // status's reason phrase.
  auto body = co_await read_response_body_limited(reply, kErrorTextLimit);
  if (!body) co_return std::string();
  co_return error_text_from_body(*body);
}

asio::awaitable<Result<std::string>> ApiClient::map_reply_body(http::BodyStream reply) {
  const std::uint16_t status = reply.status();
  if (status >= 200 && status <= 299) co_return co_await read_response_body_limited(reply, kJsonReplyLimit);
  std::string text = co_await response_error_message(reply);
  co_return fail(map_error_status(status, std::move(text)));
}

}  // namespace tessellane::api
