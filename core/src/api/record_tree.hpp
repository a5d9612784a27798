// Writing records into nlohmann::json value trees, from the same field
// declarations as reading (record.hpp).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/json_tree.hpp"
#include "api/record.hpp"

namespace tessellane::api {

namespace record {

// Turns a record into a JSON value tree, picking a TreeWriter specialisation for each member type
// at compile time. The primary template walks a record's RecordTraits fields, and the optional and
// vector forms recurse into the writer of their element, so nested records and lists need no extra
// code. to_json is the entry point and also takes a bare vector or optional. A type with neither a
// specialisation nor traits stops at the static_assert.
template <typename T>
struct TreeWriter {
  static nlohmann::json write(const T& v) {
    static_assert(Record<T>, "not a record: specialise RecordTraits");
    nlohmann::json out = nlohmann::json::object();
    for_each_field<T>([&](auto, const auto& field) {
      using F = std::remove_cvref_t<decltype(field)>;
      out[std::string(field.key)] = TreeWriter<typename F::member_type>::write(v.*(field.member));
    });
    return out;
  }
};

template <>
struct TreeWriter<std::string> {
  static nlohmann::json write(const std::string& v) { return v; }
};

template <>
struct TreeWriter<bool> {
  static nlohmann::json write(bool v) { return v; }
};

template <>
struct TreeWriter<std::uint32_t> {
  static nlohmann::json write(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
};

template <>
struct TreeWriter<std::uint64_t> {
  static nlohmann::json write(std::uint64_t v) { return v; }
};

template <typename T>
struct TreeWriter<std::optional<T>> {
  static nlohmann::json write(const std::optional<T>& v) {
    if (!v) return nullptr;
    return TreeWriter<T>::write(*v);
  }
};

template <typename T>
struct TreeWriter<std::vector<T>> {
  static nlohmann::json write(const std::vector<T>& v) {
    // Starting from array() makes an empty list come out as []; a default-constructed json would
    // be null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(TreeWriter<T>::write(item));
    return out;
  }
};

}  // namespace record

template <typename T>
nlohmann::json to_json(const T& value) {
  return record::TreeWriter<T>::write(value);
}

}  // namespace tessellane::api
