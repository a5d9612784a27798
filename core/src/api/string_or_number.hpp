// Byte counts that the backend sends either as a JSON number or as JSON text.
//
// A string-or-number field is read into one of four alternatives, tried in
// this order: Text (a JSON string, unchanged), Unsigned (an integer without
// fraction or exponent within 0..2^64-1), Signed (a negative such integer
// within the signed 64-bit range), Float (every other number, minus zero
// included). The record keeps the text of the alternative, so 1024 and
// "1024" read the same; null reads as "0".
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "api/json_reader.hpp"

namespace tessellane::api {

struct StringOrNumber {
  std::variant<std::string, std::uint64_t, std::int64_t, double> value;
};

// Text: unchanged. Unsigned/Signed: decimal digits (minus sign when
// negative). Float: a value less than 2^-52 away from a whole number is
// printed as that whole number with every digit exact and no decimal point
// (2^64 -> "18446744073709551616", -0.0 -> "-0"); any other value as the
// shortest decimal that reads back to it, in positional notation
// (1e-7 -> "0.0000001").
std::string to_string_value(const StringOrNumber& value);

// Reads the value at the reader's position as a string-or-number field into
// `out`. A boolean, array or object fails with "data did not match any
// variant of untagged enum StringOrNumber" after the whole value was read.
[[nodiscard]] bool deserialize_string_or_number(JsonReader& reader, std::string& out);

}  // namespace tessellane::api
