// The generic record operations, declared without their definitions (which
// live in record.hpp and are instantiated for every backend record in
// types.cpp), so that headers of records stay light.
#pragma once

#include <string>
#include <string_view>

#include "api/json_reader.hpp"

namespace tessellane::api {

// Specialised once per record (record.hpp): its name and its fields.
template <typename T>
struct RecordTraits;

// Reads one record from a whole document (JSON whitespace allowed around
// it): the record, or the one error that stopped the read.
template <typename T>
[[nodiscard]] JsonResult<T> read_record(std::string_view body);

// The record as compact JSON text, keys in declared order, no whitespace.
template <typename T>
[[nodiscard]] std::string to_text(const T& value);

}  // namespace tessellane::api
