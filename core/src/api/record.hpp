// Declaring a record's fields once, and reading and writing it from that.
//
// A record is a plain struct with a specialisation of RecordTraits that
// names it and lists its fields in declared order:
//
//   template <> struct RecordTraits<UploadPartUrl> {
//     static constexpr std::string_view name = "UploadPartUrl";
//     static constexpr auto fields = std::tuple{
//         record::required("partNumber", &UploadPartUrl::part_number),
//         record::required("url", &UploadPartUrl::url),
//         record::required("contentLength", &UploadPartUrl::content_length)};
//   };
//
// From that list come the reader of the object form and of the array form
// (elements in declared order), the compact text writer (keys in declared
// order) and, in record_tree.hpp, the writer into a JSON value tree.
//
// Field kinds:
//   required   key absent: "missing field `key`"; null refused by the type
//              (a string-or-number field reads null as "0"); array form: the
//              element must be there.
//   optional   member is std::optional<T>; absent or null give none; array
//              form: the element must be there (null allowed).
//   defaulted  member is std::optional<T>, std::vector<T> or bool; absent
//              gives the empty value; null gives none for an optional and is
//              refused for a list or a boolean; array form: may be left off
//              the end.
//
// Value types: std::string (JSON string), bool, std::uint32_t and
// std::uint64_t (JSON integers only), std::optional<T>, std::vector<T>,
// another record, and text read by the string-or-number rule.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/json_reader.hpp"
#include "api/record_fwd.hpp"
#include "api/string_or_number.hpp"

namespace tessellane::api {

template <typename T>
concept Record = requires {
  RecordTraits<T>::name;
  RecordTraits<T>::fields;
};

namespace record {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <typename T>
struct ValueReader;

// Reads text by the string-or-number rule into a std::string member.
struct StringOrNumberReader {
  static bool read(JsonReader& r, std::string& out) { return deserialize_string_or_number(r, out); }
};

template <typename Owner, typename Member, typename Reader>
struct Field {
  using member_type = Member;
  using reader_type = Reader;
  std::string_view key;
  Member Owner::*member;
  Presence presence;
};

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <typename O, typename M>
constexpr auto required(std::string_view key, M O::*member) {
  static_assert(!kIsOptional<M>, "a required field is not optional");
  return Field<O, M, ValueReader<M>>{key, member, Presence::Required};
}

template <typename O, typename M>
constexpr auto optional(std::string_view key, std::optional<M> O::*member) {
  return Field<O, std::optional<M>, ValueReader<std::optional<M>>>{key, member, Presence::Optional};
}

template <typename O, typename M>
constexpr auto defaulted(std::string_view key, M O::*member) {
  static_assert(kIsOptional<M> || kIsVector<M> || std::is_same_v<M, bool>,
                "a defaulted field is an optional value, a list or a boolean");
  return Field<O, M, ValueReader<M>>{key, member, Presence::Defaulted};
}

template <typename O>
constexpr auto required_string_or_number(std::string_view key, std::string O::*member) {
  return Field<O, std::string, StringOrNumberReader>{key, member, Presence::Required};
}

template <typename T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<T>::fields)>>;

// Calls fn(std::integral_constant<size_t, I>, field) for every field in order.
template <typename T, typename Fn>
void for_each_field(Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(RecordTraits<T>::fields)), ...);
  }
  (std::make_index_sequence<kFieldCount<T>>{});
}

template <typename T>
std::string type_text() {
  return fmt::format("struct {}", RecordTraits<T>::name);
}

template <typename T>
std::string array_type_text() {
  constexpr std::size_t n = kFieldCount<T>;
  return fmt::format("struct {} with {} element{}", RecordTraits<T>::name, n, n == 1 ? "" : "s");
}

template <typename T>
bool read_object_form(JsonReader& r, T& out) {
  std::array<bool, kFieldCount<T>> seen{};
  if (!r.begin_object()) return false;
  std::string key;
  for (;;) {
    bool has_key = false;
    if (!r.next_key(key, has_key)) return false;
    if (!has_key) break;
    bool known = false;
    bool ok = true;
    for_each_field<T>([&](auto index, const auto& field) {
      if (known || key != field.key) return;
      known = true;
      if (seen[index]) {
        ok = r.fail(fmt::format("duplicate field `{}`", field.key));
        return;
      }
      seen[index] = true;
      using F = std::remove_cvref_t<decltype(field)>;
      ok = r.colon() && F::reader_type::read(r, out.*(field.member));
    });
    if (!known) ok = r.colon() && r.skip_value();
    if (!ok) return false;
  }
  bool ok = true;
  for_each_field<T>([&](auto index, const auto& field) {
    if (!ok || seen[index]) return;
    if (field.presence == Presence::Required) {
      ok = r.fail(fmt::format("missing field `{}`", field.key));
    } else {
      out.*(field.member) = {};
    }
  });
  return ok;
}

template <typename T>
bool read_array_form(JsonReader& r, T& out) {
  if (!r.begin_array()) return false;
  bool ended = false;
  bool ok = true;
  for_each_field<T>([&](auto index, const auto& field) {
    if (!ok) return;
    if (!ended) {
      bool has_element = false;
      if (!r.next_element(has_element)) {
        ok = false;
        return;
      }
      ended = !has_element;
    }
    if (ended) {
      if (field.presence == Presence::Defaulted) {
        out.*(field.member) = {};
      } else {
        ok = r.fail(fmt::format("invalid length {}, expected {}", index.value, array_type_text<T>()));
      }
      return;
    }
    using F = std::remove_cvref_t<decltype(field)>;
    ok = F::reader_type::read(r, out.*(field.member));
  });
  if (!ok) return false;
  if (!ended) {
    bool has_element = false;
    if (!r.next_element(has_element)) return false;
    if (has_element) return r.fail_next("trailing characters");
  }
  return true;
}

// A record: an object, or an array of its field values in declared order.
template <typename T>
struct ValueReader {
  static bool read(JsonReader& r, T& out) {
    static_assert(Record<T>, "not a record: specialise RecordTraits");
    const int c = r.peek();
    if (c == '{') return read_object_form(r, out);
    if (c == '[') return read_array_form(r, out);
    return r.invalid_type(type_text<T>());
  }
};

template <>
struct ValueReader<std::string> {
  static bool read(JsonReader& r, std::string& out) { return r.read_string(out, "a string"); }
};

template <>
struct ValueReader<bool> {
  static bool read(JsonReader& r, bool& out) { return r.read_bool(out, "a boolean"); }
};

template <>
struct ValueReader<std::uint32_t> {
  static bool read(JsonReader& r, std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!r.read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
};

template <>
struct ValueReader<std::uint64_t> {
  static bool read(JsonReader& r, std::uint64_t& out) {
    return r.read_unsigned(out, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
};

template <typename T>
struct ValueReader<std::optional<T>> {
  static bool read(JsonReader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.read_null();
    }
    T value{};
    if (!ValueReader<T>::read(r, value)) return false;
    out = std::move(value);
    return true;
  }
};

// The number of elements of the array whose '[' `r` has just consumed,
// counted on a copy of the reader (the reader itself does not move); the
// count so far when the array is malformed, which the real read reports.
inline std::size_t count_elements(JsonReader r) {
  std::size_t n = 0;
  for (;;) {
    bool has_element = false;
    if (!r.next_element(has_element) || !has_element || !r.skip_value()) return n;
    ++n;
  }
}

template <typename T>
struct ValueReader<std::vector<T>> {
  static bool read(JsonReader& r, std::vector<T>& out) {
    if (r.peek() != '[') return r.invalid_type("a sequence");
    if (!r.begin_array()) return false;
    out.clear();
    if constexpr (Record<T>) {
      // A list of records is sized once: growing it by doubling would hold
      // the old and the new array at once, the largest part of the memory
      // a long list takes while it is read. A list of empty objects still
      // reserves no more than a few times the size of its own text.
      const std::size_t n = count_elements(r);
      if (n > 1 && n * sizeof(T) <= 8 * r.input_size()) out.reserve(n);
    }
    for (;;) {
      bool has_element = false;
      if (!r.next_element(has_element)) return false;
      if (!has_element) return true;
      T value{};
      if (!ValueReader<T>::read(r, value)) return false;
      out.push_back(std::move(value));
    }
  }
};

// Compact JSON text, keys in declared order.
template <typename T>
struct TextWriter {
  static void write(std::string& out, const T& v) {
    static_assert(Record<T>, "not a record: specialise RecordTraits");
    out.push_back('{');
    for_each_field<T>([&](auto index, const auto& field) {
      if (index.value > 0) out.push_back(',');
      append_json_string(out, field.key);
      out.push_back(':');
      using F = std::remove_cvref_t<decltype(field)>;
      TextWriter<typename F::member_type>::write(out, v.*(field.member));
    });
    out.push_back('}');
  }
};

template <>
struct TextWriter<std::string> {
  static void write(std::string& out, const std::string& v) { append_json_string(out, v); }
};

template <>
struct TextWriter<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <>
struct TextWriter<std::uint32_t> {
  static void write(std::string& out, std::uint32_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
};

template <>
struct TextWriter<std::uint64_t> {
  static void write(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
};

template <typename T>
struct TextWriter<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      TextWriter<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
};

template <typename T>
struct TextWriter<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      const std::size_t at = out.size();
      TextWriter<T>::write(out, v[i]);
      if constexpr (Record<T>) {
        // A long list is written into room reserved once, from the first
        // element's length with a margin, instead of a buffer that doubles
        // (holding the old and the new one at once) as the text grows.
        // Room never written to takes address space, not memory.
        if (i == 0 && v.size() > 64) out.reserve(out.size() + 2 * (out.size() - at + 1) * v.size());
      }
    }
    out.push_back(']');
  }
};

}  // namespace record

template <typename T>
JsonResult<T> read_record(std::string_view body) {
  JsonReader reader(body);
  T out{};
  if (!record::ValueReader<T>::read(reader, out) || !reader.finish()) {
    if (!reader.failed()) reader.fail("invalid record");
    return std::unexpected(reader.error());
  }
  return out;
}

template <typename T>
std::string to_text(const T& value) {
  std::string out;
  record::TextWriter<T>::write(out, value);
  return out;
}

}  // namespace tessellane::api
