// Reading string-or-number fields and turning them into text.
#include "api/string_or_number.hpp"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>

namespace tessellane::api {

namespace {

// Reads a field that may arrive as a string, a number or null and leaves it as text.
// deserialize_string_or_number picks the branch from the first byte and holds the value in the
// variant, which to_string_value then visits with ToText. `out` is written only on success, so a
// failed read leaves it unchanged.
struct ToText {
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(std::uint64_t u) const { return fmt::format("{}", u); }
  std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
  std::string operator()(double d) const {
    // DBL_EPSILON is 2^-52. 1024.0 prints as "1024", 0.5 goes to the positional form, and 1e-20 is
    // close enough to zero to print as "0".
    if (std::fabs(d - std::trunc(d)) < DBL_EPSILON) return fmt::format("{:.0f}", d);
    return format_shortest_positional(d);
  }
};

}  // namespace

std::string to_string_value(const StringOrNumber& value) { return std::visit(ToText{}, value.value); }

bool deserialize_string_or_number(JsonReader& reader, std::string& out) {
  const int c = reader.peek();
  // Null is handled before the variant because none of its alternatives can hold it.
  if (c == 'n') {
    if (!reader.read_null()) return false;
    out.assign(1, '0');
    return true;
  }
  StringOrNumber value;
  if (c == '"') {
    std::string text;
    if (!reader.read_string(text)) return false;
    value.value = std::move(text);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    JsonNumber n;
    if (!reader.read_number(n)) return false;
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned: value.value = n.unsigned_value; break;
      case JsonNumber::Kind::Signed: value.value = n.signed_value; break;
      case JsonNumber::Kind::Float: value.value = n.float_value; break;
    }
  } else {
    // Booleans, arrays and objects match no alternative, but must still be
    // well-formed before that is reported.
    if (!reader.skip_value()) return false;
    return reader.fail("data did not match any variant of untagged enum StringOrNumber");
  }
  out = to_string_value(value);
  return true;
}

}  // namespace tessellane::api
