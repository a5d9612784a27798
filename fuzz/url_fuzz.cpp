// links: tl_url
// Fuzzes the URL parser and the address rules built on it.
//
// Input: a URL text, or "base\0reference". Whatever parses must serialise
// to a text that parses to the same URL again; the address checks must
// agree with each other; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_require.hpp"
#include "url/backend_address.hpp"
#include "url/encoding.hpp"
#include "url/origin.hpp"
#include "url/url.hpp"

namespace {

using namespace tessellane::url;

void check_round_trip(const Url& url) {
  const std::string href = url.href();
  const auto again = Url::parse(href);
  require(again.has_value());
  require(again->href() == href);
  require(again->origin() == url.origin());
  if (url.query()) {
    const QueryPairs pairs = form_urlencoded_parse(*url.query());
    require(form_urlencoded_parse(form_urlencoded_serialize(pairs)) == pairs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input{reinterpret_cast<const char*>(data), size};

  const auto nul = input.find('\0');
  if (nul != std::string_view::npos) {
    const auto base = Url::parse(input.substr(0, nul));
    if (base) {
      const auto joined = base->join(input.substr(nul + 1));
      if (joined) check_round_trip(*joined);
    }
  }

  const auto url = Url::parse(input);
  if (url) check_round_trip(*url);

  // The server-origin rule and the backend-address check accept the same
  // addresses (after trimming), and the latter's answer is a fixed point.
  const auto server = normalize_server_origin(input);
  const auto backend = normalize_backend_server_url(input);
  if (server) {
    require(backend.has_value());
    require(*backend == origin_key(*server));
  }
  if (backend) {
    const auto again = normalize_backend_server_url(*backend);
    require(again.has_value() && *again == *backend);
    const auto as_server = normalize_server_origin(*backend);
    require(as_server.has_value() && origin_key(*as_server) == *backend);
  }

  const auto transfer = validate_transfer_target_url(input);
  if (transfer) require(!transfer->fragment() && transfer->username().empty());

  // An identifier never leaves its one path segment.
  const auto segment = encode_path_segment(input);
  if (segment) {
    static const Url origin = *Url::parse("https://files.example.com");
    const auto request = join_path(origin, "/rooms/" + *segment + "/files");
    require(request.has_value());
    require(request->path_segments().size() == 3 && request->path_segments()[1] == *segment);
    require(!request->query() && !request->fragment());
  }
  return 0;
}
