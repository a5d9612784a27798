// Records into JSON value trees, and whole documents into untyped values.
//
// A value tree keeps each object's keys in ascending byte order, so a record
// written here and printed later shows its keys sorted, not in declared
// order. Every field is written; none becomes null; string-or-number fields
// are strings.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "api/json_reader.hpp"

namespace tessellane::api {

// The record as a JSON object value (instantiated for every backend record).
template <typename T>
[[nodiscard]] nlohmann::json to_json(const T& value);

// Any JSON document as an untyped value, read by the same reader and with
// the same error texts as the records (nesting limited to 127 levels;
// a repeated key keeps its last value).
[[nodiscard]] JsonResult<nlohmann::json> read_json_value(std::string_view body);

}  // namespace tessellane::api
